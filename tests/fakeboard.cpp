/*
 * Plays the board's end of a TCP connection on a loopback port the system picks. A newly accepted
 * socket replaces the one before it, and what arrives collects in one inbox that tests take or
 * compare. Replies, streams and the ways of ending a connection act on the current socket.
 */
#include "fakeboard.h"

#include "systemsocket.h"

#include <QTest>
#include <utility>

FakeBoard::FakeBoard(QObject* parent)
    : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, &FakeBoard::serverNewConnection);
    if (!server.listen(QHostAddress::LocalHost, 0))
        qFatal("fake board: cannot listen on loopback: %s", qPrintable(server.errorString()));
    listenPort = server.serverPort();
}

bool FakeBoard::hasClient() const
{
    return client && client->state() == QAbstractSocket::ConnectedState;
}

QByteArray FakeBoard::takeReceived()
{
    return std::exchange(inbox, {});
}

bool FakeBoard::expectReceived(const QByteArray& bytes, int timeoutMs)
{
    // Waiting for at least the expected size lets surplus bytes end the wait and then fail the
    // comparison. On failure the inbox is kept.
    const bool arrived = QTest::qWaitFor([&] { return inbox.size() >= bytes.size(); }, timeoutMs);
    // Give a stray extra byte the chance to show up before comparing.
    QCoreApplication::processEvents();
    if (!arrived || inbox != bytes) {
        qWarning() << "fake board expected" << bytes << "but received" << inbox;
        return false;
    }
    inbox.clear();
    return true;
}

void FakeBoard::pollNow(int timeoutMs)
{
    // The blocking waits emit the usual signals, so serverNewConnection() and the readyRead
    // handler still do the work.
    acceptNow(timeoutMs);
    if (client && client->bytesAvailable() == 0)
        client->waitForReadyRead(timeoutMs);
}

void FakeBoard::acceptNow(int timeoutMs)
{
    if (!client)
        server.waitForNewConnection(timeoutMs);
}

void FakeBoard::reply(const QByteArray& bytes)
{
    Q_ASSERT(client);
    client->write(bytes);
    client->flush();
}

void FakeBoard::stream(const QByteArray& piece, int count)
{
    Q_ASSERT(client && count > 0);
    streamPiece = piece;
    // Set before the write: with count 3, one piece goes out here and clientBytesWritten() sends
    // the other two.
    streamLeft = count - 1;
    client->write(piece);
}

void FakeBoard::clientBytesWritten()
{
    // bytesWritten can report part of a piece, so the next one waits until nothing is left to
    // write.
    if (streamLeft == 0 || !client || client->bytesToWrite() > 0)
        return;
    --streamLeft;
    client->write(streamPiece);
}

void FakeBoard::closeClient()
{
    if (client)
        client->disconnectFromHost();
}

void FakeBoard::resetClient()
{
    if (!client)
        return;
    // Must come before abort(), which gives up the descriptor.
    systemsocket::resetOnClose(client->socketDescriptor());
    client->abort();
}

void FakeBoard::halfClose()
{
    if (client)
        systemsocket::shutdownSending(client->socketDescriptor());
}

void FakeBoard::stopListening()
{
    server.close();
}

bool FakeBoard::listenAgain()
{
    return server.listen(QHostAddress::LocalHost, listenPort);
}

void FakeBoard::serverNewConnection()
{
    // One signal may stand for several waiting connections; the last one taken becomes the client.
    while (QTcpSocket* next = server.nextPendingConnection()) {
        ++accepted;
        if (client)
            client->deleteLater();
        client = next;
        connect(next, &QTcpSocket::readyRead, this, [this, next] { inbox += next->readAll(); });
        connect(next, &QTcpSocket::bytesWritten, this, &FakeBoard::clientBytesWritten);
    }
}
