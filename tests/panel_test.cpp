/*
 * Drives the real panel window with mouse clicks against a fake board and checks the bytes sent,
 * the boxes and the status text. Each test builds its own PanelHarness, connects, then alternates
 * clicks, expectReceived() and boardSends(), so a body reads as one conversation in wire order. A
 * command sets respondWaiting to its code, an exactly matching echo clears it and makes the panel
 * send "ask//", and the two-byte answer sets the boxes. Where sentNothingMore() is used it comes
 * last, because it clicks All OFF itself and so starts a new command.
 */
#include "panelharness.h"

using namespace Qt::StringLiterals;

class PanelTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs these slots in declaration order. A slot ending in _data is no test of its own:
    // it fills the rows for its namesake, which then runs once per row.
    void roadOfOneSwitch();
    void relayConfirmation_data();
    void relayConfirmation();
    void allOnAndAllOffConfirmation_data();
    void allOnAndAllOffConfirmation();
    void stateWordSetsEveryBoxAndSendsNothing();
    void onlyTheLatestCommandIsConfirmed();
    void lateEchoIsNoStateWord_data();
    void lateEchoIsNoStateWord();
    void splitStateWordIsCompleted();
    void heldStateByteIsDroppedBySending();
    void shortAndLongStateReplies_data();
    void shortAndLongStateReplies();
};

void PanelTest::roadOfOneSwitch()
{
    PanelHarness panel;
    QVERIFY(panel.connectToBoard(0x0000));

    panel.clickRelay(5);
    QVERIFY(panel.board.expectReceived("05+//"));
    // While an echo is awaited, respondWaiting holds the relay's number; 0 means that nothing is
    // awaited.
    QCOMPARE(panel.state().respondWaiting, 5);
    // The box keeps the user's state until the board says otherwise.
    QVERIFY(panel.relay(5)->isChecked());

    QVERIFY(panel.boardSends("05+//"));
    QVERIFY(panel.board.expectReceived("ask//"));
    QCOMPARE(panel.state().respondWaiting, 0);

    // The board reports relay 5 and, unasked by the panel, relay 16 on.
    QVERIFY(panel.boardSends(stateBytes(0x0801)));
    // Relay n is the bit 0x8000 >> (n - 1): relay 5 gives 0x0800 and relay 16 gives 0x0001,
    // together 0x0801.
    QCOMPARE(panel.shownState(), 0x0801);
    QCOMPARE(panel.status(), u"Success"_s);
    QVERIFY(panel.sentNothingMore());
}

void PanelTest::relayConfirmation_data()
{
    QTest::addColumn<bool>("boxChecked");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("confirms");
    QTest::newRow("checked, on echo") << true << "03+//"_ba << true;
    QTest::newRow("checked, off echo") << true << "03-//"_ba << false;
    QTest::newRow("unchecked, off echo") << false << "03-//"_ba << true;
    QTest::newRow("unchecked, on echo") << false << "03+//"_ba << false;
    // The read must equal the command exactly. An echo with a line end behind it, or doubled as in
    // the next row, confirms nothing although it starts correctly.
    QTest::newRow("line end after echo") << true << "03+//\r\n"_ba << false;
    QTest::newRow("echo twice in one read") << true << "03+//03+//"_ba << false;
    QTest::newRow("other relay's echo") << true << "04+//"_ba << false;
    QTest::newRow("wrong case") << true << "03+//"_ba.toUpper().replace('+', '-') << false;
}

void PanelTest::relayConfirmation()
{
    QFETCH(bool, boxChecked);
    QFETCH(QByteArray, reply);
    QFETCH(bool, confirms);
    PanelHarness panel;
    // Relay 3 starts in the opposite state, so the user's click leaves it as the row says.
    QVERIFY(panel.connectToBoard(boxChecked ? 0x0000 : 0x2000));
    // The starting word 0x2000 is relay 3 alone (0x8000 >> 2), so this click clears the box in the
    // unchecked rows and sets it in the others.
    panel.clickRelay(3);
    QCOMPARE(panel.relay(3)->isChecked(), boxChecked);
    QVERIFY(panel.board.expectReceived(boxChecked ? "03+//" : "03-//"));

    QVERIFY(panel.boardSends(reply));
    if (confirms) {
        QVERIFY(panel.board.expectReceived("ask//"));
        QCOMPARE(panel.state().respondWaiting, 0);
    } else {
        // A reply that does not match is ignored: the panel goes on waiting for relay 3 and the
        // box keeps the click. "Success" is still the text left by connecting.
        QCOMPARE(panel.state().respondWaiting, 3);
        QCOMPARE(panel.relay(3)->isChecked(), boxChecked);
        QCOMPARE(panel.status(), u"Success"_s);
        QVERIFY(panel.sentNothingMore());
    }
}

void PanelTest::allOnAndAllOffConfirmation_data()
{
    QTest::addColumn<QByteArray>("buttonName");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("confirms");
    // Codes 17 and 18 follow the relay numbers 1 to 16, so one integer can tell which of the
    // eighteen commands is awaited.
    QTest::newRow("All ON, on echo") << "allOnButton"_ba
                                     << "on//"_ba << 17 << "on//"_ba << true;
    QTest::newRow("All ON, off echo") << "allOnButton"_ba
                                      << "on//"_ba << 17 << "off//"_ba << false;
    QTest::newRow("All OFF, off echo") << "allOffButton"_ba
                                       << "off//"_ba << 18 << "off//"_ba << true;
    QTest::newRow("All OFF, on echo") << "allOffButton"_ba
                                      << "off//"_ba << 18 << "on//"_ba << false;
    QTest::newRow("All ON, padded echo") << "allOnButton"_ba
                                         << "on//"_ba << 17 << "on// "_ba << false;
}

void PanelTest::allOnAndAllOffConfirmation()
{
    QFETCH(QByteArray, buttonName);
    QFETCH(QByteArray, command);
    QFETCH(int, code);
    QFETCH(QByteArray, reply);
    QFETCH(bool, confirms);
    PanelHarness panel;
    // A mixed word makes a wrong update visible: boxes set to all on or all off would both differ
    // from 0x1234.
    QVERIFY(panel.connectToBoard(0x1234));
    panel.click(buttonName.constData());
    QVERIFY(panel.board.expectReceived(command));
    QCOMPARE(panel.state().respondWaiting, code);

    QVERIFY(panel.boardSends(reply));
    if (confirms) {
        QVERIFY(panel.board.expectReceived("ask//"));
        QCOMPARE(panel.state().respondWaiting, 0);
    } else {
        QCOMPARE(panel.state().respondWaiting, code);
        // Neither the click on the button nor the wrong echo touches the boxes; they wait for a
        // state word.
        QCOMPARE(panel.shownState(), 0x1234);
    }
}

void PanelTest::stateWordSetsEveryBoxAndSendsNothing()
{
    PanelHarness panel;
    // Starting with all boxes on, "AB" has to clear twelve boxes and keep four. Those changes come
    // from code, and sentNothingMore() below shows that none of them goes out as a relay command.
    QVERIFY(panel.connectToBoard(0xFFFF));
    panel.click(panel.controls().refreshButton);
    QVERIFY(panel.board.expectReceived("ask//"));
    QVERIFY(panel.boardSends("AB"));
    // 0x41 0x42: relays 2, 8, 10 and 15.
    QCOMPARE(panel.shownState(), 0x4142);
    for (const int n : {2, 8, 10, 15})
        QVERIFY(panel.relay(n)->isChecked());
    QCOMPARE(panel.state().userClick, true);
    QCOMPARE(panel.state().respondWaiting, 0);
    QVERIFY(panel.sentNothingMore());
}

// respondWaiting has room for one command, so the second click overwrites 1 with 2, and the first
// echo then no longer matches.
void PanelTest::onlyTheLatestCommandIsConfirmed()
{
    PanelHarness panel;
    QVERIFY(panel.connectToBoard(0x0000));
    panel.clickRelay(1);
    panel.clickRelay(2);
    QVERIFY(panel.board.expectReceived("01+//02+//"));

    QVERIFY(panel.boardSends("01+//"));
    QCOMPARE(panel.state().respondWaiting, 2);
    // Looks at the received bytes directly instead of calling sentNothingMore(), whose All OFF
    // click would replace the awaited 2 with 18 and spoil the next step.
    QVERIFY(panel.board.received().isEmpty());

    QVERIFY(panel.boardSends("02+//"));
    QVERIFY(panel.board.expectReceived("ask//"));
    // The board refused relay 2: the display follows the board, not the click.
    QVERIFY(panel.boardSends(stateBytes(0x8000)));
    QVERIFY(panel.relay(1)->isChecked());
    QVERIFY(!panel.relay(2)->isChecked());
    QCOMPARE(panel.status(), u"Success"_s);
}

// The first "ask//" is still open here, so a state word is due. Complete echoes at the front are
// skipped before decoding; otherwise "01-//" would be shown as 0x3031, the codes of its first two
// characters.
void PanelTest::lateEchoIsNoStateWord_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("applied");
    QTest::addColumn<int>("shown");
    QTest::newRow("relay echo alone") << "01-//"_ba << false << 0x0000;
    QTest::newRow("all-on echo alone") << "on//"_ba << false << 0x0000;
    QTest::newRow("two echoes") << "01+//off//"_ba << false << 0x0000;
    // The _ba literal keeps its full length, so the zero byte inside it survives. After the five
    // bytes of the echo, 00 03 remain and switch on relays 15 and 16.
    QTest::newRow("echo then state word") << "01-//\x00\x03"_ba << true << 0x0003;
    QTest::newRow("echoes then state word") << "on//16+//\x80\x01"_ba << true << 0x8001;
    // With one slash missing this is no echo, so nothing is skipped: '0' and '1' are taken as 0x30
    // and 0x31, and the last two bytes are ignored.
    QTest::newRow("incomplete echo decodes") << "01-/"_ba << true << 0x3031;
}

void PanelTest::lateEchoIsNoStateWord()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, applied);
    QFETCH(int, shown);
    PanelHarness panel;
    QVERIFY(panel.connectWithoutAnswer());
    QVERIFY(panel.boardSends(reply));
    QCOMPARE(panel.shownState(), shown);
    // The status tells an ignored reply from an applied one, even where the boxes would be all off
    // either way.
    QCOMPARE(panel.status(), applied ? u"Success"_s : u"Connected"_s);
    QVERIFY(panel.sentNothingMore());
}

void PanelTest::splitStateWordIsCompleted()
{
    PanelHarness panel;
    QVERIFY(panel.connectWithoutAnswer());
    // A single byte is half a word: it is held without changing boxes or status until the next
    // read brings the low byte.
    QVERIFY(panel.boardSends("\x80"_ba));
    QCOMPARE(panel.shownState(), 0x0000);
    QCOMPARE(panel.status(), u"Connected"_s);
    QVERIFY(panel.boardSends("\x01"_ba));
    QCOMPARE(panel.shownState(), 0x8001);
    QCOMPARE(panel.status(), u"Success"_s);
}

void PanelTest::heldStateByteIsDroppedBySending()
{
    PanelHarness panel;
    QVERIFY(panel.connectToBoard(0x0000));
    panel.click(panel.controls().refreshButton);
    QVERIFY(panel.board.expectReceived("ask//"));
    QVERIFY(panel.boardSends("\xFF"_ba));
    // Sending a new "ask//" must discard the held FF. If it were kept, the next answer 01 02 would
    // be read as FF 01 and show 0xFF01 instead of 0x0102.
    panel.click(panel.controls().refreshButton);
    QVERIFY(panel.board.expectReceived("ask//"));
    QVERIFY(panel.boardSends(stateBytes(0x0102)));
    QCOMPARE(panel.shownState(), 0x0102);
}

void PanelTest::shortAndLongStateReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("shown");
    QTest::newRow("three bytes") << "\x80\x01\xFF"_ba << 0x8001;
    // Whatever way the stream is cut into reads, any two neighbouring bytes are 55 55, so the
    // expected word does not depend on the split.
    QTest::newRow("4096 bytes") << QByteArray(4096, '\x55') << 0x5555;
}

void PanelTest::shortAndLongStateReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, shown);
    PanelHarness panel;
    QVERIFY(panel.connectToBoard(0x0000));
    panel.click(panel.controls().refreshButton);
    QVERIFY(panel.board.expectReceived("ask//"));
    QVERIFY(panel.boardSends(reply));
    // boardSends() returns at the first arrival, while a long reply may need several reads, so the
    // comparison is retried until it holds.
    QTRY_COMPARE(panel.shownState(), shown);
    QCOMPARE(panel.status(), u"Success"_s);
    QVERIFY(panel.sentNothingMore());
}

// The window consists of widgets and needs an application object with an event loop, which this
// macro sets up.
QTEST_MAIN(PanelTest)
#include "panel_test.moc"
