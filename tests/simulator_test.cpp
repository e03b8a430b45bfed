// kestrova-board as a real process, talked to over loopback.
#include "boardprocess.h"
#include "boardserver.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#ifdef Q_OS_UNIX
#include <csignal>
#include <signal.h>
#endif

namespace {

constexpr int timeoutMs = BoardProcess::timeoutMs;
// Long enough that an answer, had one been sent, would have arrived.
constexpr int silenceMs = 500;

[[nodiscard]] bool connectClient(QTcpSocket& socket, quint16 port,
                                 const QHostAddress& host = QHostAddress(QHostAddress::LocalHost))
{
    socket.connectToHost(host, port);
    return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; },
                           timeoutMs);
}

// Waits until as many bytes as expected are there, then checks that exactly those came.
[[nodiscard]] bool receive(QTcpSocket& socket, const QByteArray& expected)
{
    const bool enough =
        QTest::qWaitFor([&] { return socket.bytesAvailable() >= expected.size(); }, timeoutMs);
    // Give a stray extra byte the chance to show up before comparing.
    QCoreApplication::processEvents();
    const QByteArray received = socket.readAll();
    if (!enough || received != expected)
        qWarning() << "expected" << expected << "but received" << received;
    return enough && received == expected;
}

void send(QTcpSocket& socket, const QByteArray& bytes)
{
    socket.write(bytes);
    socket.flush();
}

[[nodiscard]] bool staysSilent(QTcpSocket& socket)
{
    return !QTest::qWaitFor([&] { return socket.bytesAvailable() > 0; }, silenceMs);
}

} // namespace

class SimulatorTest : public QObject {
    Q_OBJECT

private slots:
    void firstLineNamesAddressAndPort_data();
    void firstLineNamesAddressAndPort();
    void defaultsToLoopbackPort8899();
    void commandStream_data();
    void commandStream();
    void stateWordAfterSwitching_data();
    void stateWordAfterSwitching();
    void floodWithoutTerminatorIsDropped();
    void echoDelayHoldsRepliesBack();
    void splitStateIsSentInTwoWrites();
    void muteReadsButNeverAnswers();
    void closeAfterEndsTheConnection();
    void secondClientIsClosedAtOnce();
    void badOptionExitsWithUsage_data();
    void badOptionExitsWithUsage();
    void helpDocumentsEveryOption();
    void busyPortExitsWithOne();
#ifdef Q_OS_UNIX
    // Wine delivers no Ctrl+Break to another process group, so the Windows console handler is
    // not tested here.
    void signalStopsCleanly_data();
    void signalStopsCleanly();
#endif
};

void SimulatorTest::firstLineNamesAddressAndPort_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("address");
    QTest::newRow("default address") << QStringList{} << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv4 loopback")
        << QStringList{"--listen", "127.0.0.1"} << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv6 loopback") << QStringList{"--listen", "::1"} << QStringLiteral("::1");
}

void SimulatorTest::firstLineNamesAddressAndPort()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, address);
    const QHostAddress host(address);
    if (QTcpServer probe; !probe.listen(host, 0))
        QSKIP("this machine cannot listen on that loopback address");

    BoardProcess board(arguments + QStringList{"--port", "0"});
    const quint16 port = board.waitListening();
    QVERIFY2(port != 0, qPrintable(board.lines().join('\n')));
    const QString shown = host.protocol() == QAbstractSocket::IPv6Protocol
                              ? QStringLiteral("[%1]").arg(address)
                              : address;
    QCOMPARE(board.lines().constFirst(), QStringLiteral("listening on %1:%2").arg(shown).arg(port));
    QTcpSocket client;
    QVERIFY(connectClient(client, port, host));
    QVERIFY(board.waitForLine(
        QStringLiteral("client %1:%2 connected").arg(shown).arg(client.localPort())));
}

void SimulatorTest::defaultsToLoopbackPort8899()
{
    BoardProcess board({});
    if (board.waitListening() == 0 && board.waitFinished() && board.process.exitCode() == 1)
        QSKIP("port 8899 is taken on this machine");
    QCOMPARE(board.lines().value(0), QStringLiteral("listening on 127.0.0.1:8899"));
}

void SimulatorTest::commandStream_data()
{
    // Each write is followed by waiting for exactly its replies (none, for an empty one).
    QTest::addColumn<QByteArrayList>("writes");
    QTest::addColumn<QByteArrayList>("replies");
    QTest::newRow("one command over two writes")
        << QByteArrayList{"ask//05", "+//"} << QByteArrayList{QByteArray("\x00\x00", 2), "05+//"};
    QTest::newRow("several commands in one write")
        << QByteArrayList{"01+//02+//ask//"}
        << QByteArrayList{QByteArray("01+//02+//\xC0\x00", 12)};
    QTest::newRow("garbage between commands")
        << QByteArrayList{"01+//\r\nnoise 02+//"} << QByteArrayList{"01+//02+//"};
    QTest::newRow("unknown commands ignored, connection kept")
        << QByteArrayList{"hello//17+//", "ON//", "ask//"}
        << QByteArrayList{"", "", QByteArray("\x00\x00", 2)};
}

void SimulatorTest::commandStream()
{
    QFETCH(QByteArrayList, writes);
    QFETCH(QByteArrayList, replies);
    BoardProcess board({"--port", "0"});
    const quint16 port = board.waitListening();
    QVERIFY(port != 0);
    QTcpSocket client;
    QVERIFY(connectClient(client, port));
    for (qsizetype i = 0; i < writes.size(); ++i) {
        send(client, writes[i]);
        QVERIFY2(receive(client, replies[i]), writes[i].constData());
    }
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
}

void SimulatorTest::stateWordAfterSwitching_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("replies");
    QTest::newRow("starts all off")
        << QStringList{} << QByteArray("ask//") << QByteArray("\x00\x00", 2);
    QTest::newRow("--state 8001") << QStringList{"--state", "8001"} << QByteArray("ask//")
                                  << QByteArray("\x80\x01");
    QTest::newRow("--state short, lower case")
        << QStringList{"--state", "c0"} << QByteArray("ask//") << QByteArray("\x00\xC0", 2);
    QTest::newRow("relay 5 on") << QStringList{"--state", "8001"} << QByteArray("05+//ask//")
                                << QByteArray("05+//\x88\x01");
    QTest::newRow("relays 8 and 9")
        << QStringList{} << QByteArray("08+//09+//ask//") << QByteArray("08+//09+//\x01\x80");
    QTest::newRow("all on, relay 16 off")
        << QStringList{} << QByteArray("on//16-//ask//") << QByteArray("on//16-//\xFF\xFE");
    QTest::newRow("relay 1 off") << QStringList{"--state", "FFFF"} << QByteArray("01-//ask//")
                                 << QByteArray("01-//\x7F\xFF");
    QTest::newRow("all off") << QStringList{"--state", "FFFF"} << QByteArray("off//ask//")
                             << QByteArray("off//\x00\x00", 7);
}

void SimulatorTest::stateWordAfterSwitching()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, replies);
    BoardProcess board(arguments + QStringList{"--port", "0"});
    const quint16 port = board.waitListening();
    QVERIFY(port != 0);
    QTcpSocket client;
    QVERIFY(connectClient(client, port));
    send(client, sent);
    QVERIFY(receive(client, replies));
}

void SimulatorTest::floodWithoutTerminatorIsDropped()
{
    constexpr int floodSize = 1024 * 1024;
    BoardProcess board({"--port", "0"});
    const quint16 port = board.waitListening();
    QVERIFY(port != 0);
    QTcpSocket client;
    QVERIFY(connectClient(client, port));
    send(client, QByteArray(floodSize, 'x') + "ask//");
    QVERIFY(receive(client, QByteArray("\x00\x00", 2)));
    QVERIFY(board.waitForLine(
        QStringLiteral("received \"ask//\" after %1 ignored bytes, state 0000").arg(floodSize)));
}

void SimulatorTest::echoDelayHoldsRepliesBack()
{
    BoardProcess board({"--port", "0", "--echo-delay", "1500"});
    const quint16 port = board.waitListening();
    QVERIFY(port != 0);
    QTcpSocket client;
    QVERIFY(connectClient(client, port));
    send(client, "05+//ask//");
    QVERIFY(board.waitForLine(QStringLiteral("received \"ask//\", state 0800")));
    QVERIFY(staysSilent(client));
    QVERIFY(receive(client, QByteArray("05+//\x08\x00", 7)));
}

void SimulatorTest::splitStateIsSentInTwoWrites()
{
    BoardProcess board({"--port", "0", "--state", "8001", "--split-state"});
    const quint16 port = board.waitListening();
    QVERIFY(port != 0);
    QTcpSocket client;
    QVERIFY(connectClient(client, port));
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    send(client, "ask//");
    QVERIFY(receive(client, "\x80\x01"));
    // The second byte cannot be there before the gap has passed; a loaded machine only adds to it.
    QVERIFY(sinceAsked.elapsed() >= BoardServer::splitGap.count());
    // Two writes, one byte each, in order. Whether they also arrive in two reads depends on how
    // soon this process gets to read (on a loaded machine both bytes may be waiting), so the
    // board's own account of its writes is checked instead.
    QVERIFY(board.waitForLine(QStringLiteral("sent state 8001, second byte")));
    const QStringList sent = board.lines().filter(QStringLiteral("sent state 8001"));
    QCOMPARE(sent, QStringList({QStringLiteral("sent state 8001, first byte"),
                                QStringLiteral("sent state 8001, second byte")}));
}

void SimulatorTest::muteReadsButNeverAnswers()
{
    BoardProcess board({"--port", "0", "--mute"});
    const quint16 port = board.waitListening();
    QVERIFY(port != 0);
    QTcpSocket client;
    QVERIFY(connectClient(client, port));
    send(client, "ask//05+//");
    QVERIFY(board.waitForLine(QStringLiteral("received \"05+//\", state 0800")));
    QVERIFY(staysSilent(client));
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
}

void SimulatorTest::closeAfterEndsTheConnection()
{
    BoardProcess board({"--port", "0", "--close-after", "2"});
    const quint16 port = board.waitListening();
    QVERIFY(port != 0);

    QTcpSocket first;
    QVERIFY(connectClient(first, port));
    // The unknown command does not count; the third known one is not obeyed.
    send(first, "01+//nonsense//02+//03+//");
    QVERIFY(QTest::qWaitFor([&] { return first.state() == QAbstractSocket::UnconnectedState; },
                            timeoutMs));
    QCOMPARE(first.readAll(), QByteArray("01+//02+//"));

    // The next client counts afresh, and the relays kept their state.
    QTcpSocket second;
    QVERIFY(connectClient(second, port));
    send(second, "ask//");
    QVERIFY(receive(second, QByteArray("\xC0\x00", 2)));
    QCOMPARE(second.state(), QAbstractSocket::ConnectedState);
    send(second, "04+//");
    QVERIFY(QTest::qWaitFor([&] { return second.state() == QAbstractSocket::UnconnectedState; },
                            timeoutMs));
    QCOMPARE(second.readAll(), QByteArray("04+//"));
}

void SimulatorTest::secondClientIsClosedAtOnce()
{
    BoardProcess board({"--port", "0"});
    const quint16 port = board.waitListening();
    QVERIFY(port != 0);
    QTcpSocket first;
    QVERIFY(connectClient(first, port));
    const quint16 firstPort = first.localPort();
    QVERIFY(board.waitForLine(QStringLiteral("client 127.0.0.1:%1 connected").arg(firstPort)));

    QTcpSocket second;
    quint16 secondPort = 0;
    connect(&second, &QTcpSocket::connected, this, [&] { secondPort = second.localPort(); });
    QSignalSpy secondClosed(&second, &QTcpSocket::disconnected);
    second.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(secondClosed.wait(timeoutMs));
    QVERIFY(secondPort != 0);
    QVERIFY(second.readAll().isEmpty());
    QVERIFY(board.waitForLine(
        QStringLiteral("refused 127.0.0.1:%1: another client is connected").arg(secondPort)));

    send(first, "ask//");
    QVERIFY(receive(first, QByteArray("\x00\x00", 2)));

    // Once the first has left, the next one is served.
    first.disconnectFromHost();
    QVERIFY(board.waitForLine(QStringLiteral("client 127.0.0.1:%1 disconnected").arg(firstPort)));
    QTcpSocket third;
    QVERIFY(connectClient(third, port));
    send(third, "on//");
    QVERIFY(receive(third, "on//"));
}

void SimulatorTest::badOptionExitsWithUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("unknown option") << QStringList{"--bogus"};
    QTest::newRow("missing value") << QStringList{"--port"};
    QTest::newRow("port not a number") << QStringList{"--port", "abc"};
    QTest::newRow("port too big") << QStringList{"--port", "65536"};
    QTest::newRow("port negative") << QStringList{"--port", "-1"};
    QTest::newRow("port with a plus sign") << QStringList{"--port", "+8899"};
    QTest::newRow("state too long") << QStringList{"--state", "10000"};
    QTest::newRow("state not hex") << QStringList{"--state", "80g1"};
    QTest::newRow("state empty") << QStringList{"--state", ""};
    QTest::newRow("state with a prefix") << QStringList{"--state", "0x80"};
    QTest::newRow("state in other digits") << QStringList{"--state", QStringLiteral("\u0668")};
    QTest::newRow("echo delay negative") << QStringList{"--echo-delay", "-5"};
    QTest::newRow("echo delay not a number") << QStringList{"--echo-delay", "soon"};
    QTest::newRow("close after zero") << QStringList{"--close-after", "0"};
    QTest::newRow("listen on a name") << QStringList{"--listen", "localhost"};
    QTest::newRow("listen on nonsense") << QStringList{"--listen", "300.1.2.3"};
    QTest::newRow("stray argument") << QStringList{"extra"};
}

void SimulatorTest::badOptionExitsWithUsage()
{
    QFETCH(QStringList, arguments);
    BoardProcess board(arguments);
    QVERIFY(board.waitFinished());
    QCOMPARE(board.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(board.process.exitCode(), 2);
    // What is wrong, and where to read more: no help dump.
    const QList<QByteArray> lines = board.process.readAllStandardError().split('\n');
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines.at(0).startsWith("kestrova-board: "), lines.at(0).constData());
    QCOMPARE(lines.at(1), "Try 'kestrova-board --help' for more information.");
    QCOMPARE(lines.at(2), QByteArray());
    QVERIFY(board.lines().isEmpty());
}

void SimulatorTest::helpDocumentsEveryOption()
{
    BoardProcess board({"--help"});
    QVERIFY(board.waitFinished());
    QCOMPARE(board.process.exitCode(), 0);
    const QString help = board.lines().join(QLatin1Char('\n'));
    for (const char* option : {"--help", "--listen <ADDR>", "--port <N>", "--state <HEX>",
                               "--echo-delay <MS>", "--split-state", "--mute", "--close-after <N>"})
        QVERIFY2(help.contains(QLatin1String(option)), option);
    QVERIFY(help.contains(QLatin1String("one client at a time")));
    QVERIFY(help.contains(QLatin1String("closed at once")));
}

void SimulatorTest::busyPortExitsWithOne()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    BoardProcess board({"--port", QString::number(holder.serverPort())});
    QVERIFY(board.waitFinished());
    QCOMPARE(board.process.exitCode(), 1);
    QVERIFY(board.process.readAllStandardError().contains("cannot listen"));
    QVERIFY(board.lines().isEmpty());
}

#ifdef Q_OS_UNIX
void SimulatorTest::signalStopsCleanly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("SIGTERM");
    QTest::newRow("SIGINT") << int(SIGINT) << QStringLiteral("SIGINT");
}

void SimulatorTest::signalStopsCleanly()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, name);
    BoardProcess board({"--port", "0"});
    const quint16 port = board.waitListening();
    QVERIFY(port != 0);
    QTcpSocket client;
    QVERIFY(connectClient(client, port));
    QVERIFY(
        board.waitForLine(QStringLiteral("client 127.0.0.1:%1 connected").arg(client.localPort())));

    QCOMPARE(::kill(static_cast<pid_t>(board.process.processId()), signalNumber), 0);
    QVERIFY(board.waitFinished());
    QCOMPARE(board.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(board.process.exitCode(), 0);
    QCOMPARE(board.lines().constLast(), QStringLiteral("stopping on %1").arg(name));
    QVERIFY(QTest::qWaitFor([&] { return client.state() == QAbstractSocket::UnconnectedState; },
                            timeoutMs));
}
#endif

QTEST_GUILESS_MAIN(SimulatorTest)
#include "simulator_test.moc"
