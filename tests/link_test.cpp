#include "boardsocket.h"
#include "systemsocket.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <memory>

class LinkTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void connectRaisesConnectAndReportsState7();
    void sendDataWritesTheExactBytes();
    void getDataReturnsEveryUnreadByte();
    void peerCloseRaisesClose();
    void localCloseRaisesNothing();
    void sendWhileClosedFails();
    void sendOnAResetLineFailsAndRaisesCloseAfterwards_data();
    void sendOnAResetLineFailsAndRaisesCloseAfterwards();
    void connectRefusesWhileConnected();
    void connectRefusesPortsOutsideTheRange_data();
    void connectRefusesPortsOutsideTheRange();
    void refusedPortRaisesAttemptFailed();
    void unknownHostRaisesAttemptFailed();
    void newAttemptAbandonsTheOldOne();
    void connectionOutlivesTheAttemptTimeout();
    void acceptsIpv6Loopback();

private:
    // Connects `socket` to the test server and returns the server's side of the connection.
    QTcpSocket* connectSocket(BoardSocket& socket);

    std::unique_ptr<QTcpServer> server;
};

void LinkTest::init()
{
    server = std::make_unique<QTcpServer>();
    QVERIFY(server->listen(QHostAddress::LocalHost, 0));
}

QTcpSocket* LinkTest::connectSocket(BoardSocket& socket)
{
    QSignalSpy connected(&socket, &BoardSocket::connected);
    socket.setRemoteHost(QStringLiteral("127.0.0.1"));
    socket.setRemotePort(server->serverPort());
    if (!socket.connect() || !connected.wait() ||
        !QTest::qWaitFor([&] { return server->hasPendingConnections(); }))
        return nullptr;
    return server->nextPendingConnection();
}

void LinkTest::connectRaisesConnectAndReportsState7()
{
    BoardSocket socket;
    QCOMPARE(socket.state(), 0);
    QVERIFY(connectSocket(socket));
    QCOMPARE(socket.state(), 7);
}

void LinkTest::sendDataWritesTheExactBytes()
{
    BoardSocket socket;
    QTcpSocket* peer = connectSocket(socket);
    QVERIFY(peer);
    const QByteArray bytes("05+//\x00\xFF", 7);
    QVERIFY(socket.sendData(bytes));
    QTRY_COMPARE(peer->bytesAvailable(), bytes.size());
    QCOMPARE(peer->readAll(), bytes);
}

void LinkTest::getDataReturnsEveryUnreadByte()
{
    BoardSocket socket;
    QSignalSpy arrival(&socket, &BoardSocket::dataArrival);
    QTcpSocket* peer = connectSocket(socket);
    QVERIFY(peer);
    peer->write(QByteArray("\x80\x00", 2));
    peer->flush();
    QVERIFY(arrival.wait());
    peer->write("on//");
    peer->flush();
    // The notification carries how many bytes wait unread; read nothing until all six do.
    QTRY_COMPARE(arrival.last().at(0).toLongLong(), 6);
    QCOMPARE(socket.getData(), QByteArray("\x80\x00on//", 6));
    QVERIFY(socket.getData().isEmpty());
}

void LinkTest::peerCloseRaisesClose()
{
    BoardSocket socket;
    QSignalSpy closed(&socket, &BoardSocket::closed);
    QSignalSpy failed(&socket, &BoardSocket::attemptFailed);
    QTcpSocket* peer = connectSocket(socket);
    QVERIFY(peer);
    peer->disconnectFromHost();
    QVERIFY(closed.wait());
    QCOMPARE(socket.state() == 7, false);
    QCOMPARE(failed.size(), 0);
}

void LinkTest::localCloseRaisesNothing()
{
    BoardSocket socket;
    QSignalSpy closed(&socket, &BoardSocket::closed);
    QSignalSpy failed(&socket, &BoardSocket::attemptFailed);
    QTcpSocket* peer = connectSocket(socket);
    QVERIFY(peer);
    QSignalSpy peerGone(peer, &QTcpSocket::disconnected);
    socket.close();
    QCOMPARE(socket.state(), 0);
    // Once the peer has seen the end, any notification would have been delivered.
    QVERIFY(peerGone.wait());
    QCoreApplication::processEvents();
    QCOMPARE(closed.size(), 0);
    QCOMPARE(failed.size(), 0);
}

void LinkTest::sendWhileClosedFails()
{
    BoardSocket socket;
    QVERIFY(!socket.sendData("ask//"));
    QVERIFY(connectSocket(socket));
    socket.close();
    QVERIFY(!socket.sendData("ask//"));
    QVERIFY(socket.getData().isEmpty());
}

void LinkTest::sendOnAResetLineFailsAndRaisesCloseAfterwards_data()
{
    QTest::addColumn<bool>("closedByCaller");
    QTest::newRow("left alone") << false;
    QTest::newRow("closed by the caller first") << true;
}

void LinkTest::sendOnAResetLineFailsAndRaisesCloseAfterwards()
{
    QFETCH(bool, closedByCaller);
    BoardSocket socket;
    QTcpSocket* peer = connectSocket(socket);
    QVERIFY(peer);
    const auto* own = socket.findChild<QTcpSocket*>();
    QVERIFY(own);
    // The peer resets; wait, without the event loop, until that has reached our side.
    systemsocket::resetOnClose(peer->socketDescriptor());
    peer->abort();
    QVERIFY(systemsocket::waitReadable(own->socketDescriptor(), 5000));

    QSignalSpy closed(&socket, &BoardSocket::closed);
    QSignalSpy failed(&socket, &BoardSocket::attemptFailed);
    QVERIFY(!socket.sendData("ask//"));
    // Not inside the call: the caller's handler finishes before it hears of the end.
    QCOMPARE(closed.size(), 0);
    QCOMPARE(socket.state() == 7, false);
    if (closedByCaller) {
        socket.close();
        // Runs what the socket had queued for itself.
        QCoreApplication::sendPostedEvents(&socket, QEvent::MetaCall);
        QCOMPARE(closed.size(), 0);
    } else {
        QVERIFY(closed.wait());
        QCOMPARE(closed.size(), 1);
    }
    QCOMPARE(failed.size(), 0);
}

void LinkTest::connectRefusesWhileConnected()
{
    BoardSocket socket;
    QSignalSpy connected(&socket, &BoardSocket::connected);
    QVERIFY(connectSocket(socket));
    // The same board: the connection is kept, and nothing new starts.
    QVERIFY(socket.connect());
    QCOMPARE(socket.state(), 7);
    // Another port: refused while connected.
    socket.setRemotePort(server->serverPort() == 1 ? 2 : 1);
    QVERIFY(!socket.connect());
    QCOMPARE(socket.state(), 7);
    QCoreApplication::processEvents();
    QCOMPARE(connected.size(), 1);
    QVERIFY(!server->hasPendingConnections());
}

void LinkTest::connectRefusesPortsOutsideTheRange_data()
{
    QTest::addColumn<qint32>("port");
    QTest::newRow("0") << 0;
    QTest::newRow("-1") << -1;
    QTest::newRow("65536") << 65536;
    QTest::newRow("int max") << std::numeric_limits<qint32>::max();
}

void LinkTest::connectRefusesPortsOutsideTheRange()
{
    QFETCH(qint32, port);
    BoardSocket socket;
    socket.setRemoteHost(QStringLiteral("127.0.0.1"));
    socket.setRemotePort(port);
    QVERIFY(!socket.connect());
    QCOMPARE(socket.state(), 0);
}

void LinkTest::refusedPortRaisesAttemptFailed()
{
    const quint16 port = server->serverPort();
    server.reset();
    BoardSocket socket;
    QSignalSpy failed(&socket, &BoardSocket::attemptFailed);
    QSignalSpy closed(&socket, &BoardSocket::closed);
    socket.setRemoteHost(QStringLiteral("127.0.0.1"));
    socket.setRemotePort(port);
    QVERIFY(socket.connect());
    QVERIFY(failed.wait());
    QCOMPARE(failed.size(), 1);
    QCOMPARE(closed.size(), 0);
    QCOMPARE(socket.state(), 0);
}

void LinkTest::unknownHostRaisesAttemptFailed()
{
    BoardSocket socket;
    QSignalSpy failed(&socket, &BoardSocket::attemptFailed);
    socket.setRemoteHost(QStringLiteral("no such host.invalid"));
    socket.setRemotePort(8899);
    QVERIFY(socket.connect());
    QVERIFY(failed.wait(10000));
}

void LinkTest::newAttemptAbandonsTheOldOne()
{
    const quint16 refused = [] {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }();
    BoardSocket socket;
    QSignalSpy failed(&socket, &BoardSocket::attemptFailed);
    QSignalSpy connected(&socket, &BoardSocket::connected);
    socket.setRemoteHost(QStringLiteral("127.0.0.1"));
    socket.setRemotePort(refused);
    QVERIFY(socket.connect());
    socket.setRemotePort(server->serverPort());
    QVERIFY(socket.connect());
    QVERIFY(connected.wait());
    QTRY_VERIFY(server->hasPendingConnections());
    QCoreApplication::processEvents();
    QCOMPARE(failed.size(), 0);
    QCOMPARE(connected.size(), 1);
    QVERIFY(server->nextPendingConnection());
    QVERIFY(!server->hasPendingConnections());
}

void LinkTest::connectionOutlivesTheAttemptTimeout()
{
    BoardSocket socket;
    socket.setAttemptTimeout(std::chrono::milliseconds(50));
    QSignalSpy failed(&socket, &BoardSocket::attemptFailed);
    QSignalSpy closed(&socket, &BoardSocket::closed);
    QTcpSocket* peer = connectSocket(socket);
    QVERIFY(peer);
    // Well past the time the attempt was given.
    QTimer later;
    later.setSingleShot(true);
    QSignalSpy passed(&later, &QTimer::timeout);
    later.start(std::chrono::milliseconds(250));
    QVERIFY(passed.wait());

    QCOMPARE(failed.size(), 0);
    QCOMPARE(closed.size(), 0);
    QCOMPARE(socket.state(), 7);
    QVERIFY(socket.sendData("ask//"));
    QTRY_COMPARE(peer->bytesAvailable(), 5);
    QCOMPARE(peer->readAll(), QByteArray("ask//"));
}

void LinkTest::acceptsIpv6Loopback()
{
    QTcpServer server6;
    if (!server6.listen(QHostAddress::LocalHostIPv6, 0))
        QSKIP("no IPv6 loopback here");
    BoardSocket socket;
    QSignalSpy connected(&socket, &BoardSocket::connected);
    socket.setRemoteHost(QStringLiteral("::1"));
    socket.setRemotePort(server6.serverPort());
    QVERIFY(socket.connect());
    QVERIFY(connected.wait());
}

QTEST_GUILESS_MAIN(LinkTest)
#include "link_test.moc"
