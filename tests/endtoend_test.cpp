// The panel against the simulated board running as its own process.
#include "boardprocess.h"
#include "panelharness.h"

using namespace Qt::StringLiterals;

namespace {

// The relay state the board last reported in its log.
std::optional<std::uint16_t> boardState(const BoardProcess& board)
{
    static const QRegularExpression stateLine(u"state ([0-9A-F]{4})"_s);
    const QStringList lines = board.lines();
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        if (const auto match = stateLine.match(*line); match.hasMatch())
            return static_cast<std::uint16_t>(match.captured(1).toUInt(nullptr, 16));
    }
    return std::nullopt;
}

qsizetype statesSent(const BoardProcess& board)
{
    const QStringList lines = board.lines();
    return std::count_if(lines.cbegin(), lines.cend(), [](const QString& line) {
        return line.startsWith(u"sent state"_s) && !line.endsWith(u"first byte"_s);
    });
}

// Bytes the board says it sent: each echo as quoted, two for a state word, one for either half.
qint64 bytesSent(const BoardProcess& board)
{
    static const QRegularExpression echo(u"^sent \"([^\"]*)\"$"_s);
    qint64 bytes = 0;
    for (const QString& line : board.lines()) {
        if (const auto match = echo.match(line); match.hasMatch())
            bytes += match.capturedLength(1);
        else if (line.startsWith(u"sent state"_s))
            bytes += line.endsWith(u" byte"_s) ? 1 : 2;
    }
    return bytes;
}

// Counts the bytes the panel has been handed, once it has handled them.
class ArrivalCount : public QObject {
public:
    explicit ArrivalCount(BoardSocket* socket)
    {
        connect(socket, &BoardSocket::dataArrival, this, [this](qint64 count) { bytes += count; });
    }
    qint64 bytes = 0;
};

// Connects the panel to the board as a user would.
[[nodiscard]] bool connectPanel(PanelHarness& panel, BoardProcess& board)
{
    const quint16 port = board.waitListening();
    if (port == 0)
        return false;
    panel.typeAddress(u"127.0.0.1"_s, QString::number(port));
    panel.clickConnect();
    return QTest::qWaitFor([&] { return statesSent(board) == 1; }, BoardProcess::timeoutMs);
}

// After a user action: the board has sent one more state word, the panel has handled all the
// board sent, and it shows what the board last reported.
[[nodiscard]] bool showsBoardState(PanelHarness& panel, BoardProcess& board, qsizetype before,
                                   const ArrivalCount& arrived)
{
    const bool settled = QTest::qWaitFor(
        [&] {
            return statesSent(board) > before && arrived.bytes == bytesSent(board) &&
                   panel.state().respondWaiting == 0 && panel.status() == u"Success"_s &&
                   boardState(board) == panel.shownState();
        },
        BoardProcess::timeoutMs);
    if (!settled)
        qWarning() << "panel shows" << Qt::hex << panel.shownState() << "board said"
                   << board.lines();
    return settled;
}

} // namespace

class EndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void boxesFollowTheBoard_data();
    void boxesFollowTheBoard();
    void boardClosingAfterCommandsShowsDisconnected();
    void muteBoardLeavesThePanelUsable();
};

void EndToEndTest::boxesFollowTheBoard_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::newRow("plain") << QStringList{};
    QTest::newRow("state word in two pieces") << QStringList{u"--split-state"_s};
    QTest::newRow("slow echoes") << QStringList{u"--echo-delay"_s, u"30"_s};
}

void EndToEndTest::boxesFollowTheBoard()
{
    QFETCH(QStringList, faults);
    BoardProcess board(QStringList{u"--port"_s, u"0"_s, u"--state"_s, u"A5C3"_s} + faults);
    PanelHarness panel;
    const ArrivalCount arrived(panel.tcpClient());
    QVERIFY(connectPanel(panel, board));
    QVERIFY(showsBoardState(panel, board, 0, arrived));
    QCOMPARE(panel.shownState(), 0xA5C3);

    for (const int n : {1, 2, 9, 16, 1}) {
        const qsizetype before = statesSent(board);
        panel.clickRelay(n);
        QVERIFY2(showsBoardState(panel, board, before, arrived), qPrintable(QString::number(n)));
    }
    for (const char* button : {"allOnButton", "allOffButton", "refreshButton"}) {
        const qsizetype before = statesSent(board);
        panel.click(button);
        QVERIFY2(showsBoardState(panel, board, before, arrived), button);
    }
    QCOMPARE(panel.shownState(), 0x0000);
}

void EndToEndTest::boardClosingAfterCommandsShowsDisconnected()
{
#ifdef Q_OS_WIN
    QSKIP("Under Wine the panel is not told of a close that follows the reply at once");
#endif
    // The first "ask//" and one switch are obeyed; then the board hangs up.
    BoardProcess board({u"--port"_s, u"0"_s, u"--close-after"_s, u"2"_s});
    PanelHarness panel;
    const ArrivalCount arrived(panel.tcpClient());
    QVERIFY(connectPanel(panel, board));
    QVERIFY(showsBoardState(panel, board, 0, arrived));
    panel.clickRelay(4);
    QTRY_COMPARE(panel.status(), u"Disconnected"_s);
    QCOMPARE(panel.controls().connectButton->text(), u"Connect"_s);
    QVERIFY(!panel.relay(4)->isEnabled());
    QVERIFY(board.waitForLine(u"closing the connection after 2 commands"_s));
}

void EndToEndTest::muteBoardLeavesThePanelUsable()
{
    BoardProcess board({u"--port"_s, u"0"_s, u"--mute"_s});
    PanelHarness panel;
    const quint16 port = board.waitListening();
    QVERIFY(port != 0);
    panel.typeAddress(u"127.0.0.1"_s, QString::number(port));
    panel.clickConnect();
    QTRY_COMPARE(panel.status(), u"Connected"_s);
    QVERIFY(board.waitForLine(u"received \"ask//\", state 0000"_s));

    // No answer comes, yet every action still reaches the board.
    panel.clickRelay(7);
    QVERIFY(board.waitForLine(u"received \"07+//\", state 0200"_s));
    QCOMPARE(panel.state().respondWaiting, 7);
    panel.click(panel.controls().allOnButton);
    QVERIFY(board.waitForLine(u"received \"on//\", state FFFF"_s));
    panel.click(panel.controls().refreshButton);
    QTRY_COMPARE(board.lines().count(u"received \"ask//\", state FFFF"_s), 1);
    QCOMPARE(panel.status(), u"Connected"_s);
    QVERIFY(panel.relay(7)->isChecked());
    QVERIFY(!panel.relay(8)->isChecked());

    panel.clickConnect();
    QCOMPARE(panel.status(), u"Disconnected"_s);
}

QTEST_MAIN(EndToEndTest)
#include "endtoend_test.moc"
