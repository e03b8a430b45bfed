#include "fakeboard.h"

#include <QTest>
#include <sys/socket.h>

FakeBoard::FakeBoard(QObject* parent)
    : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, &FakeBoard::serverNewConnection);
    if (!server.listen(QHostAddress::LocalHost, 0))
        qFatal("fake board: cannot listen on loopback: %s", qPrintable(server.errorString()));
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
    if (!client)
        server.waitForNewConnection(timeoutMs);
    if (client && client->bytesAvailable() == 0)
        client->waitForReadyRead(timeoutMs);
}

void FakeBoard::reply(const QByteArray& bytes)
{
    Q_ASSERT(client);
    client->write(bytes);
    client->flush();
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
    // A zero linger time makes close() send RST instead of FIN.
    const linger noLinger{1, 0};
    ::setsockopt(static_cast<int>(client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger,
                 sizeof noLinger);
    client->abort();
}

void FakeBoard::serverNewConnection()
{
    while (QTcpSocket* next = server.nextPendingConnection()) {
        ++accepted;
        if (client)
            client->deleteLater();
        client = next;
        connect(next, &QTcpSocket::readyRead, this, [this, next] { inbox += next->readAll(); });
    }
}
