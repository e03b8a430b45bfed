// The state feed, /api/ws: every WebSocket gets the state body at once and again on every
// change. The front checks an upgrade request like any other and hands its socket here with the
// request still unread; Qt WebSockets does the handshake.
#pragma once

#include "accesspolicy.h"
#include "boardsession.h"
#include "connectionlimits.h"
#include "relaynames.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QWebSocketServer>

class QTcpSocket;

namespace hub {

class FeedClient;

class WebFeed : public QObject {
    Q_OBJECT

public:
    WebFeed(BoardSession& session, const RelayNames& names, const AccessPolicy& policy,
            QObject* parent = nullptr);
    ~WebFeed() override;

    // `socket` holds an upgrade request the front has accepted; its slot goes with it.
    void take(QTcpSocket* socket, Slot* slot);

signals:
    void message(const QString& line);

private:
    friend class FeedClient;
    void connectionReady();

    BoardSession& session;
    const RelayNames& names;
    const AccessPolicy& policy;
    QWebSocketServer server;
    // Sockets handed over, by their peer's endpoint, until the handshake is done.
    QHash<QString, QPointer<Slot>> handedOver;
    QSet<FeedClient*> clients;
};

} // namespace hub
