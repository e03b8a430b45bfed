#include "relayserver.h"

namespace hub {

RelayServer::RelayServer(BoardSession& session, QObject* parent)
    : QObject(parent)
    , session(session)
{
    connect(&server, &QTcpServer::newConnection, this, &RelayServer::serverNewConnection);
    connect(&session, &BoardSession::lost, this, &RelayServer::sessionLost);
}

bool RelayServer::listen(const QHostAddress& address, quint16 port)
{
    return server.listen(address, port);
}

int RelayServer::clientCount() const
{
    return 0;
}

void RelayServer::serverNewConnection()
{
    while (QTcpSocket* socket = server.nextPendingConnection())
        socket->close();
}

void RelayServer::sessionLost() {}

} // namespace hub
