/*
 * Drives the panel against a board that misbehaves: it floods, drips or splits its replies, resets
 * or half-closes the connection, or says nothing. The tests click the panel's controls, compare
 * the exact commands that reach the board, send back chosen bytes and then check the boxes, the
 * status and the reply the panel waits for. Where timing matters, they hold back the event loop,
 * so that data or a reset is already waiting in the system when the panel next acts. Several end
 * by connecting again, to show that the panel still works.
 */
#include "panelharness.h"
#include "systemsocket.h"
#include "unansweredport.h"

#include <QTcpSocket>
#include <QTimer>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Counts what reaches the panel, and notes when the panel left any of it unread.
class ArrivalWatch : public QObject {
public:
    explicit ArrivalWatch(BoardSocket* socket)
    {
        // Connected after the panel's own handler, so this runs once the panel has read.
        connect(socket, &BoardSocket::dataArrival, this, [this, socket](qint64 byteCount) {
            bytes += byteCount;
            largest = std::max(largest, byteCount);
            ++arrivals;
            // Sticks once set: a single arrival with bytes left over fails the test, even if a
            // later read takes them.
            leftUnread = leftUnread || !socket->getData().isEmpty();
        });
    }

    qint64 bytes = 0;
    qint64 largest = 0;
    int arrivals = 0;
    bool leftUnread = false;
};

// The system socket under the panel's connection, to look at what the panel has not read yet.
QTcpSocket* panelSide(const PanelHarness& panel)
{
    // Sockets already unconnected are passed over. The result is null when no connection or
    // attempt is under way, so callers check it before use.
    for (auto* socket : panel.tcpClient()->findChildren<QTcpSocket*>()) {
        if (socket->state() != QAbstractSocket::UnconnectedState)
            return socket;
    }
    return nullptr;
}

// Waits, without running the event loop, until the system holds something for the panel to read
// (bytes, an end or a reset).
bool readableWithoutEventLoop(const QTcpSocket* socket)
{
    return systemsocket::waitReadable(socket->socketDescriptor(), 5000);
}

// A failed check returns from this helper only. The calling test is marked as failed but runs on.
void verifyDisconnectedView(const PanelHarness& panel)
{
    QCOMPARE(panel.status(), u"Disconnected"_s);
    QCOMPARE(panel.controls().connectButton->text(), u"Connect"_s);
    for (int n = 1; n <= 16; ++n)
        QVERIFY(!panel.relay(n)->isEnabled());
    QVERIFY(!panel.controls().refreshButton->isEnabled());
    QVERIFY(panel.tcpClient()->state() != BoardSocket::connectedState);
}

} // namespace

// Each test builds its own panel and board, so none depends on another having run. A slot ending
// in _data supplies the rows for the slot of the same name, which runs once per row.
class HostileTest : public QObject {
    Q_OBJECT

private slots:
    void floodReachesThePanelInBoundedPieces();
    void floodIsReadAsItComes_data();
    void floodIsReadAsItComes();
    void stateWordDrippedBytePerWrite();
    void splitEchoIsJoined_data();
    void splitEchoIsJoined();
    void sendingDropsAHeldEcho();
    void resetInTheMiddleOfACycle_data();
    void resetInTheMiddleOfACycle();
    void resetRightAfterAcceptLeavesTheBoxesDisabled();
    void halfCloseIsShownAsDisconnected_data();
    void halfCloseIsShownAsDisconnected();
    void silentBoardLeavesThePanelUsable();
    void unansweredAttemptLeavesThePanelUsable();
    void dataArrivingWhileDisconnectingChangesNothing();
    void replySizeInEveryWaitingState_data();
    void replySizeInEveryWaitingState();
};

void HostileTest::floodReachesThePanelInBoundedPieces()
{
#ifdef Q_OS_WIN
    QSKIP("Under Wine timers and queued calls get no turn until a flood has been read");
#endif
    PanelHarness panel;
    QVERIFY(panel.connectToBoard(0x0000));
    // Created once the panel is connected, so its counts cover the flood alone.
    ArrivalWatch watch(panel.tcpClient());
    // Counts the passes of the event loop that run while the flood is being read.
    QTimer tick;
    int ticksDuringFlood = 0;
    connect(&tick, &QTimer::timeout, &watch, [&] {
        if (watch.bytes > 0)
            ++ticksDuringFlood;
    });
    // A timer of zero fires whenever the event loop gets round to it. If the panel read the whole
    // flood in one go, no tick would fall between the first arrival and the last.
    tick.start(0);
    constexpr qint64 total = 16 * 1024 * 1024;
    // One write: the system takes as much as it can hold at once.
    panel.board.reply(QByteArray(total, '\xA5'));
    QTRY_VERIFY_WITH_TIMEOUT(watch.bytes == total, 60000);
    tick.stop();

    QVERIFY(!watch.leftUnread);
    QVERIFY2(watch.largest <= 256 * 1024, qPrintable(QString::number(watch.largest)));
    // 16 MiB in pieces of at most 256 KiB takes at least 64 arrivals.
    QVERIFY(watch.arrivals >= total / (256 * 1024));
    QVERIFY(ticksDuringFlood > 0);
    // All the bytes are alike, so the word is 0xA5A5 wherever the pieces were cut.
    QCOMPARE(panel.shownState(), 0xA5A5);
}

void HostileTest::floodIsReadAsItComes_data()
{
    // Zero stands for no relay: the test then clicks Refresh, which makes the panel wait for a
    // state word instead of an echo.
    QTest::addColumn<int>("relay");
    QTest::newRow("waiting for a state word") << 0;
    QTest::newRow("waiting for a confirmation") << 5;
}

void HostileTest::floodIsReadAsItComes()
{
#ifdef Q_OS_WIN
    QSKIP("Under Wine timers and queued calls get no turn until a flood has been read");
#endif
    QFETCH(int, relay);
    PanelHarness panel;
    QVERIFY(panel.connectToBoard(0x0000));
    if (relay) {
        panel.clickRelay(relay);
        QVERIFY(panel.board.expectReceived("05+//"));
    } else {
        panel.click(panel.controls().refreshButton);
        QVERIFY(panel.board.expectReceived("ask//"));
    }
    // Taken after the click, so in the relay row it already holds the checked box: relay 1 is the
    // top bit, which makes relay 5 0x0800.
    const std::uint16_t before = panel.shownState();
    // Any two flood bytes read as a state word give this state.
    constexpr std::uint16_t floodState = 0xA5A5;
    constexpr int pieceSize = 64 * 1024;
    constexpr int pieces = 1024;
    // 1024 pieces of 64 KiB make 64 MiB, far more than one read, so the flood lasts over many
    // passes of the event loop.
    constexpr qint64 total = qint64{pieceSize} * pieces;

    ArrivalWatch watch(panel.tcpClient());
    bool onlyReportedStates = true;
    bool queued = false;
    // Stays -1 if the queued call never runs, which the check for a value above zero then catches.
    qint64 receivedWhenQueuedCallRan = -1;
    // Connected after the watch's own handler, and slots run in the order they were connected, so
    // watch.bytes already includes this arrival.
    connect(panel.tcpClient(), &BoardSocket::dataArrival, &watch, [&] {
        const std::uint16_t shown = panel.shownState();
        // While a confirmation is due, flood bytes must never reach the boxes. While a state word
        // is due, the boxes may change once, from the old state to the flood's.
        onlyReportedStates =
            onlyReportedStates && (shown == before || (relay == 0 && shown == floodState));
        if (queued || watch.bytes < total / 2)
            return;
        // Half way through, the user's click must still get its turn.
        queued = true;
        // Queued rather than clicked here, so that the click needs a pass of the event loop of its
        // own. A panel that kept reading without returning to the loop would let it run only after
        // all 64 MiB.
        QTimer::singleShot(0, &watch, [&] {
            receivedWhenQueuedCallRan = watch.bytes;
            panel.click(panel.controls().allOffButton);
        });
    });
    panel.board.stream(QByteArray(pieceSize, '\xA5'), pieces);
    QTRY_VERIFY_WITH_TIMEOUT(watch.bytes == total, 120000);

    QVERIFY(!watch.leftUnread);
    QVERIFY(onlyReportedStates);
    QVERIFY(receivedWhenQueuedCallRan > 0);
    QVERIFY(receivedWhenQueuedCallRan < total);
    // The click went out during the flood, and nothing else did.
    QVERIFY(panel.board.expectReceived("off//"));
    // All OFF does not clear the boxes by itself; they wait for the board's report. The flood
    // bytes after the click are no confirmation either, so the boxes keep what they showed before
    // it.
    QCOMPARE(panel.shownState(), relay ? before : floodState);
    QCOMPARE(panel.state().respondWaiting, Panel::allOffCode);
    QCOMPARE(panel.state().userClick, true);

    panel.click(panel.controls().refreshButton);
    QVERIFY(panel.board.expectReceived("ask//"));
    // A flood byte still held from before would pair with 0x12 and show 0xA512.
    QVERIFY(panel.boardSends(stateBytes(0x1234)));
    QCOMPARE(panel.shownState(), 0x1234);
    QCOMPARE(panel.status(), u"Success"_s);
}

void HostileTest::stateWordDrippedBytePerWrite()
{
    PanelHarness panel;
    QVERIFY(panel.connectWithoutAnswer());
    const QByteArray drip("\x12\x34\x56\x78", 4);
    // The first byte, 0x12, is held without any visible change, and 0x34 completes 0x1234. Then
    // 0x56 is held in turn, the old word staying on show, until 0x78 makes 0x5678.
    const std::array<std::uint16_t, 4> shownAfter{0x0000, 0x1234, 0x1234, 0x5678};
    const std::array<QString, 4> statusAfter{u"Connected"_s, u"Success"_s, u"Success"_s,
                                             u"Success"_s};
    for (int i = 0; i < 4; ++i) {
        QVERIFY(panel.boardSends(drip.mid(i, 1)));
        QCOMPARE(panel.shownState(), shownAfter[i]);
        QCOMPARE(panel.status(), statusAfter[i]);
    }
    QVERIFY(panel.sentNothingMore());
}

void HostileTest::splitEchoIsJoined_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("confirms");
    QTest::newRow("a byte per write") << QList<QByteArray>{"0", "5", "+", "/", "/"} << true;
    QTest::newRow("two pieces") << QList<QByteArray>{"05+", "//"} << true;
    // Only the exact five bytes confirm. Here the last piece brings the total to seven, so the
    // line end spoils the match.
    QTest::newRow("then a line end") << QList<QByteArray>{"05+", "//\r\n"} << false;
    QTest::newRow("then the echo again") << QList<QByteArray>{"05", "+//05+//"} << false;
    QTest::newRow("a wrong rest") << QList<QByteArray>{"05+", "/x"} << false;
    // Joined, this is a well-formed echo, but of the command that switches relay 5 off, while the
    // panel sent the one that switches it on.
    QTest::newRow("the other way") << QList<QByteArray>{"05", "-//"} << false;
}

void HostileTest::splitEchoIsJoined()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, confirms);
    PanelHarness panel;
    QVERIFY(panel.connectToBoard(0x0000));
    panel.clickRelay(5);
    QVERIFY(panel.board.expectReceived("05+//"));
    for (const QByteArray& piece : pieces)
        QVERIFY(panel.boardSends(piece));
    if (confirms) {
        // A confirmed switch makes the panel ask for the state by itself, and the two bytes sent
        // next are read as that answer.
        QVERIFY(panel.board.expectReceived("ask//"));
        QCOMPARE(panel.state().respondWaiting, 0);
        QVERIFY(panel.boardSends(stateBytes(0x0800)));
        QCOMPARE(panel.shownState(), 0x0800);
        QCOMPARE(panel.status(), u"Success"_s);
    } else {
        // An unmatched reply leaves the panel waiting for relay 5 and sends no query.
        QCOMPARE(panel.state().respondWaiting, 5);
        QVERIFY(panel.sentNothingMore());
    }
}

// Sending a command discards any part of an echo held from the command before. Otherwise pieces
// meant for two different commands could join into a false confirmation.
void HostileTest::sendingDropsAHeldEcho()
{
    PanelHarness panel;
    QVERIFY(panel.connectToBoard(0x0000));
    panel.clickRelay(5);
    QVERIFY(panel.board.expectReceived("05+//"));
    QVERIFY(panel.boardSends("05"));
    // The box is unchecked again before the rest comes: "05" + "-//" would be that command's echo.
    panel.clickRelay(5);
    QVERIFY(panel.board.expectReceived("05-//"));
    QVERIFY(panel.boardSends("-//"));
    // With "05" dropped, "-//" alone is no echo, so the panel goes on waiting for relay 5.
    QCOMPARE(panel.state().respondWaiting, 5);
    QVERIFY(panel.sentNothingMore());
}

void HostileTest::resetInTheMiddleOfACycle_data()
{
    QTest::addColumn<bool>("echoHandled");
    QTest::newRow("after the state query went out") << true;
    QTest::newRow("right behind the echo") << false;
}

void HostileTest::resetInTheMiddleOfACycle()
{
    QFETCH(bool, echoHandled);
    PanelHarness panel;
    QVERIFY(panel.connectToBoard(0x0000));
    panel.clickRelay(5);
    QVERIFY(panel.board.expectReceived("05+//"));
    if (echoHandled) {
        QVERIFY(panel.boardSends("05+//"));
        QVERIFY(panel.board.expectReceived("ask//"));
    } else {
        // The panel finds the echo and the reset waiting together; its "ask//" meets a dead line.
        panel.board.reply("05+//");
    }
    panel.board.resetClient();
    QTRY_COMPARE(panel.status(), u"Disconnected"_s);
    verifyDisconnectedView(panel);
    QCOMPARE(panel.state().userClick, true);
    // The user's click stays shown; no state word came to change it.
    QCOMPARE(panel.shownState(), 0x0800);

    // The new state word replaces the click left on show: 0x0800 gives way to 0x0001, relay 16
    // alone.
    QVERIFY(panel.connectToBoard(0x0001));
    QCOMPARE(panel.shownState(), 0x0001);
}

void HostileTest::resetRightAfterAcceptLeavesTheBoxesDisabled()
{
    PanelHarness panel;
    panel.typeAddress(u"127.0.0.1"_s, QString::number(panel.board.port()));
    panel.clickConnect();
    // Looked up before the event loop runs again, while the attempt is still pending, so that the
    // handler below is in place when the connection is made.
    QTcpSocket* attempt = panelSide(panel);
    QVERIFY(attempt);
    // Stage the board's reset between the connection being made and the panel's first send.
    bool staged = false;
    // QTcpSocket emits stateChanged before connected, so this handler runs ahead of whatever the
    // panel does on being connected.
    connect(attempt, &QTcpSocket::stateChanged, this, [&](QAbstractSocket::SocketState state) {
        if (state != QAbstractSocket::ConnectedState)
            return;
        panel.board.acceptNow(5000);
        // Read before the reset, after which the board no longer counts as having a client.
        staged = panel.board.hasClient();
        panel.board.resetClient();
        // Holds the panel here until the reset has reached its side. If any step failed, staged
        // stays false and the test stops at the check below.
        staged = staged && readableWithoutEventLoop(attempt);
    });
    QTRY_VERIFY(staged);
    QTRY_COMPARE(panel.status(), u"Disconnected"_s);
    verifyDisconnectedView(panel);

    QVERIFY(panel.connectToBoard(0x4000));
    QVERIFY(panel.relay(2)->isEnabled());
}

void HostileTest::halfCloseIsShownAsDisconnected_data()
{
    QTest::addColumn<bool>("stateWordFirst");
    QTest::newRow("silent") << false;
    QTest::newRow("state word, then the end") << true;
}

void HostileTest::halfCloseIsShownAsDisconnected()
{
    QFETCH(bool, stateWordFirst);
    PanelHarness panel;
    QVERIFY(panel.connectWithoutAnswer());
    // The word and the end may be waiting together when the panel looks. It must still take the
    // word, as the check of 0x0F0F shows.
    if (stateWordFirst)
        panel.board.reply(stateBytes(0x0F0F));
    panel.board.halfClose();
    // The board will say nothing more: the panel counts that as the end of the connection.
    QTRY_COMPARE(panel.status(), u"Disconnected"_s);
    verifyDisconnectedView(panel);
    QCOMPARE(panel.shownState(), stateWordFirst ? 0x0F0F : 0x0000);
    // And lets go of its own side, so the board sees the end too.
    QTRY_VERIFY(!panel.board.hasClient());

    QVERIFY(panel.connectToBoard(0x0002));
}

void HostileTest::silentBoardLeavesThePanelUsable()
{
    PanelHarness panel;
    QVERIFY(panel.connectWithoutAnswer());
    // No command waits for the answer to the one before: two clicks on the same box send "03+//"
    // and then "03-//", with nothing received between them.
    panel.clickRelay(3);
    QVERIFY(panel.board.expectReceived("03+//"));
    panel.clickRelay(3);
    QVERIFY(panel.board.expectReceived("03-//"));
    panel.click(panel.controls().allOnButton);
    QVERIFY(panel.board.expectReceived("on//"));
    panel.click(panel.controls().refreshButton);
    QVERIFY(panel.board.expectReceived("ask//"));
    QCOMPARE(panel.status(), u"Connected"_s);
    QVERIFY(panel.relay(3)->isEnabled());

    // When the board does answer at last, the panel takes it.
    QVERIFY(panel.boardSends(stateBytes(0x2000)));
    QCOMPARE(panel.shownState(), 0x2000);
    QCOMPARE(panel.status(), u"Success"_s);
}

void HostileTest::unansweredAttemptLeavesThePanelUsable()
{
    PanelHarness panel;
    UnansweredPort silent;
    // Set before the attempt starts, and well below the five seconds that QTRY_COMPARE waits by
    // default.
    panel.tcpClient()->setAttemptTimeout(std::chrono::milliseconds(300));
    panel.typeAddress(u"127.0.0.1"_s, QString::number(silent.port()));
    panel.clickConnect();
    QCOMPARE(panel.status(), u"Connecting..."_s);
    // The buttons still answer while the attempt hangs.
    panel.click(panel.controls().allOnButton);
    // The send fails for want of a connection, yet the panel records All ON as the reply it waits
    // for.
    QCOMPARE(panel.status(), u"Error Sending Data."_s);
    QCOMPARE(panel.state().respondWaiting, Panel::allOnCode);

    // An attempt that runs out of time ends as "Error", not as "Disconnected", which the other
    // tests see after a connection that had been made.
    QTRY_COMPARE(panel.status(), u"Error"_s);
    QCOMPARE(panel.tcpClient()->state(), BoardSocket::closedState);
    QCOMPARE(panel.controls().connectButton->text(), u"Connect"_s);
    QVERIFY(panel.connectToBoard(0x0003));
}

void HostileTest::dataArrivingWhileDisconnectingChangesNothing()
{
#ifdef Q_OS_WIN
    QSKIP("Under Wine the board is not told of a close that leaves bytes unread");
#endif
    PanelHarness panel;
    QVERIFY(panel.connectToBoard(0x00FF));
    panel.click(panel.controls().refreshButton);
    QVERIFY(panel.board.expectReceived("ask//"));
    QTcpSocket* connection = panelSide(panel);
    QVERIFY(connection);

    // Installed after the first state word was handled, so a count of zero means that the later
    // reply was never announced.
    QSignalSpy arrival(panel.tcpClient(), &BoardSocket::dataArrival);
    panel.board.reply(stateBytes(0xFF00));
    // Blocks without running events: the two bytes are in the system's buffer, but the panel has
    // had no chance to read them.
    QVERIFY(readableWithoutEventLoop(connection));
    // The user disconnects before the panel got round to reading.
    panel.controls().connectButton->click();
    QTRY_VERIFY(!panel.board.hasClient());

    QCOMPARE(arrival.count(), 0);
    verifyDisconnectedView(panel);
    // The unread 0xFF00 is dropped with the connection, and the boxes keep the last state handled.
    QCOMPARE(panel.shownState(), 0x00FF);
}

void HostileTest::replySizeInEveryWaitingState_data()
{
    QTest::addColumn<QByteArray>("action");
    QTest::addColumn<int>("size");
    // The second text names the button to click. An empty one leaves the panel at its first,
    // unanswered query, and "relay5" goes through clickRelay() instead.
    const std::pair<const char*, const char*> actions[] = {{"just connected", ""},
                                                           {"Refresh", "refreshButton"},
                                                           {"relay 5", "relay5"},
                                                           {"All ON", "allOnButton"},
                                                           {"All OFF", "allOffButton"}};
    for (const auto& [label, action] : actions) {
        // The sizes lie around the two bytes of a state word: none, half, exactly one, one and a
        // half, and many. Five actions with five sizes make 25 rows.
        for (const int size : {0, 1, 2, 3, 4096})
            QTest::addRow("%s, %d bytes", label, size) << QByteArray(action) << size;
    }
}

void HostileTest::replySizeInEveryWaitingState()
{
    QFETCH(QByteArray, action);
    QFETCH(int, size);
    PanelHarness panel;
    if (action.isEmpty()) {
        QVERIFY(panel.connectWithoutAnswer());
    } else {
        QVERIFY(panel.connectToBoard(0x0F0F));
        if (action == "relay5") {
            panel.clickRelay(5);
            // 0x0F0F has relay 5 on (0x0800), so the click unchecks it and the command is "05-//".
            // It is built from the box as it stands after the click.
            QVERIFY(panel.board.expectReceived(
                QByteArray::fromStdString(relay::relayCommand(5, panel.relay(5)->isChecked()))));
        } else {
            panel.click(action.constData());
            QVERIFY(panel.board.expectReceived(action == "refreshButton" ? "ask//"
                                               : action == "allOnButton" ? "on//"
                                                                         : "off//"));
        }
    }
    // Taken after the action, since a click changes its box at once: for relay 5 this is 0x070F,
    // not 0x0F0F.
    const std::uint16_t before = panel.shownState();
    const QString statusBefore = panel.status();
    const qint16 waiting = panel.state().respondWaiting;

    if (size == 0) {
        // The only reply without bytes is the end of the connection.
        panel.board.closeClient();
        QTRY_COMPARE(panel.status(), u"Disconnected"_s);
        QCOMPARE(panel.shownState(), before);
        QCOMPARE(panel.state().respondWaiting, waiting);
        return;
    }

    ArrivalWatch watch(panel.tcpClient());
    panel.board.reply(QByteArray(size, '\xC3'));
    QTRY_COMPARE(watch.bytes, size);
    QVERIFY(!watch.leftUnread);
    // Only a panel waiting for a state word may use these bytes, and only when it has two of them.
    // Of three bytes the first two give 0xC3C3 and the odd one changes nothing on show. A single
    // byte leaves both boxes and status alone.
    const bool stateWordDue = waiting == Panel::stateWordCode && size >= 2;
    QCOMPARE(panel.shownState(), stateWordDue ? 0xC3C3 : before);
    QCOMPARE(panel.status(), stateWordDue ? u"Success"_s : statusBefore);
    // No run of 0xC3 is an echo, so a switch stays unconfirmed and no "ask//" follows.
    QCOMPARE(panel.state().respondWaiting, waiting);
    QCOMPARE(panel.state().userClick, true);
    QVERIFY(panel.sentNothingMore());
}

QTEST_MAIN(HostileTest)
#include "hostile_test.moc"
