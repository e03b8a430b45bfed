/*
 * Checks the relay protocol's text commands and two-byte state words as plain function calls,
 * without a socket, window or event loop. Relay numbers are turned into commands, reply bytes into
 * a 16-bit word with relay 1 in the highest bit, and stateReply() is checked against stateWord()
 * in a round trip. Input outside the protocol is expected to give an empty, absent, zero or
 * unchanged result.
 */
#include "relayprotocol.h"

#include <QTest>
#include <string>

class ProtocolTest : public QObject {
    Q_OBJECT

private slots:
    void relayCommandText_data();
    void relayCommandText();
    void relayCommandRefusesNumbersOutsideTheBoard();
    void fixedCommands();
    void stateWordFromReply_data();
    void stateWordFromReply();
    void stateWordNeedsTwoBytes();
    void stateReplyRoundTrips();
    void withRelaySwitchesOneBit_data();
    void withRelaySwitchesOneBit();
    void leadingConfirmation_data();
    void leadingConfirmation();
};

void ProtocolTest::relayCommandText_data()
{
    QTest::addColumn<int>("relay");
    QTest::addColumn<bool>("on");
    QTest::addColumn<QByteArray>("text");
    // The number is padded to two digits, 7 becoming "07", so each relay command is five bytes
    // long. The confirmation rows further down count on that length.
    QTest::newRow("7 on") << 7 << true << QByteArray("07+//");
    QTest::newRow("12 off") << 12 << false << QByteArray("12-//");
    QTest::newRow("10 on") << 10 << true << QByteArray("10+//");
    QTest::newRow("1 off") << 1 << false << QByteArray("01-//");
    QTest::newRow("16 on") << 16 << true << QByteArray("16+//");
}

void ProtocolTest::relayCommandText()
{
    // This local variable does not get in the way of relay::relayCommand: a name before :: is
    // looked up only among namespaces and types.
    QFETCH(int, relay);
    QFETCH(bool, on);
    QFETCH(QByteArray, text);
    QCOMPARE(QByteArray::fromStdString(relay::relayCommand(relay, on)), text);
}

void ProtocolTest::relayCommandRefusesNumbersOutsideTheBoard()
{
    // 0 and 17 lie just outside the range. 99 still fits two digits, so the width of the number
    // alone cannot be the limit.
    for (const int n : {-1, 0, 17, 99, 100})
        QVERIFY2(relay::relayCommand(n, true).empty(), qPrintable(QString::number(n)));
}

void ProtocolTest::fixedCommands()
{
    QCOMPARE(relay::askCommand, "ask//");
    // The sizes are checked apart from the text because a terminating zero counted in would be
    // sent along.
    QCOMPARE(relay::allOnCommand.size(), 4u);
    QCOMPARE(relay::allOnCommand, "on//");
    QCOMPARE(relay::allOffCommand.size(), 5u);
    QCOMPARE(relay::allOffCommand, "off//");
}

void ProtocolTest::stateWordFromReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QList<int>>("relaysOn");
    // The length is given because a QByteArray built from a plain literal ends at the first zero
    // byte and would keep only 80 here.
    QTest::newRow("80 00: relay 1") << QByteArray("\x80\x00", 2) << QList<int>{1};
    QTest::newRow("00 01: relay 16") << QByteArray("\x00\x01", 2) << QList<int>{16};
    // Relay 8 is the lowest bit of the first byte and relay 9 the highest of the second, so this
    // row pins down the order of bytes and bits at their border.
    QTest::newRow("01 80: relays 8, 9") << QByteArray("\x01\x80", 2) << QList<int>{8, 9};
    QTest::newRow("FF FF: all") << QByteArray("\xFF\xFF", 2)
                                << QList<int>{1, 2,  3,  4,  5,  6,  7,  8,
                                              9, 10, 11, 12, 13, 14, 15, 16};
    QTest::newRow("00 00: none") << QByteArray("\x00\x00", 2) << QList<int>{};
    QTest::newRow("three bytes: first two count")
        << QByteArray("\x80\x01\xFF", 3) << QList<int>{1, 16};
    // 0x41 has the bits of relays 2 and 8, and 0x42 those of relays 10 and 15: printable letters
    // are decoded like other bytes.
    QTest::newRow("AB") << QByteArray("AB") << QList<int>{2, 8, 10, 15};
}

void ProtocolTest::stateWordFromReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(QList<int>, relaysOn);
    const auto state = relay::stateWord(reply.toStdString());
    // QVERIFY leaves the function on failure, so *state below is read only when there is a value.
    QVERIFY(state.has_value());
    for (int n = 1; n <= relay::relayCount; ++n)
        QVERIFY2(relay::relayBit(*state, n) == relaysOn.contains(n),
                 qPrintable(QString::number(n)));
}

// With fewer than two bytes there is no word at all, rather than one filled up with zeros.
void ProtocolTest::stateWordNeedsTwoBytes()
{
    QVERIFY(!relay::stateWord("").has_value());
    QVERIFY(!relay::stateWord("\xFF").has_value());
}

void ProtocolTest::stateReplyRoundTrips()
{
    for (const std::uint16_t state : {0x0000, 0x8000, 0x0001, 0x0180, 0xFFFF, 0x4142}) {
        const std::string bytes = relay::stateReply(state);
        // A zero byte must not shorten the reply: 0x0000 still takes two bytes.
        QCOMPARE(bytes.size(), 2u);
        QCOMPARE(relay::stateWord(bytes), std::optional(state));
    }
}

void ProtocolTest::withRelaySwitchesOneBit_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("relay");
    QTest::addColumn<bool>("on");
    QTest::addColumn<int>("result");
    QTest::newRow("relay 1 on") << 0x0000 << 1 << true << 0x8000;
    QTest::newRow("relay 16 on") << 0x8000 << 16 << true << 0x8001;
    // Relay 8 is 0x0100, and clearing that bit in 0xFFFF leaves 0xFEFF.
    QTest::newRow("relay 8 off") << 0xFFFF << 8 << false << 0xFEFF;
    // The bit is set, not toggled, so repeating a command leaves the word as it was.
    QTest::newRow("relay 9 on, already on") << 0x0080 << 9 << true << 0x0080;
    QTest::newRow("relay 5 off, already off") << 0x8001 << 5 << false << 0x8001;
    QTest::newRow("relay 0 changes nothing") << 0x1234 << 0 << true << 0x1234;
    QTest::newRow("relay 17 changes nothing") << 0x1234 << 17 << false << 0x1234;
}

void ProtocolTest::withRelaySwitchesOneBit()
{
    QFETCH(int, state);
    QFETCH(int, relay);
    QFETCH(bool, on);
    QFETCH(int, result);
    const std::uint16_t switched = relay::withRelay(static_cast<std::uint16_t>(state), relay, on);
    QCOMPARE(switched, static_cast<std::uint16_t>(result));
    // Relays 0 and 17 have no bit to look at; for them the unchanged word is the whole check.
    if (relay::isRelayNumber(relay))
        QCOMPARE(relay::relayBit(switched, relay), on);
}

// The length is the number of bytes a caller can skip to reach what follows, and 0 means that the
// reply does not start with a confirmation.
void ProtocolTest::leadingConfirmation_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("length");
    QTest::newRow("relay on") << QByteArray("01+//") << 5;
    // Only the first five bytes count, which leaves "AB" to be decoded as a state word.
    QTest::newRow("relay off then more") << QByteArray("16-//AB") << 5;
    QTest::newRow("all on") << QByteArray("on//") << 4;
    QTest::newRow("all off") << QByteArray("off//\x80\x00", 7) << 5;
    QTest::newRow("relay 17 is none") << QByteArray("17+//") << 0;
    QTest::newRow("relay 00 is none") << QByteArray("00+//") << 0;
    QTest::newRow("incomplete") << QByteArray("01+/") << 0;
    // These bytes are the characters "01", the start of a relay echo, but without the sign and
    // slashes they stay a state word.
    QTest::newRow("state word") << QByteArray("\x30\x31", 2) << 0;
    QTest::newRow("ask is no confirmation") << QByteArray("ask//") << 0;
    QTest::newRow("wrong case") << QByteArray("ON//") << 0;
    QTest::newRow("empty") << QByteArray() << 0;
}

void ProtocolTest::leadingConfirmation()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, length);
    QCOMPARE(relay::leadingConfirmationLength(reply.toStdString()), std::size_t(length));
}

// Nothing here needs an application object, so the tests run without one.
QTEST_APPLESS_MAIN(ProtocolTest)
#include "protocol_test.moc"
