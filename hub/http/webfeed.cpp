#include "webfeed.h"

#include "qttexts.h"
#include "statebody.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

namespace hub {

namespace {

using namespace std::chrono_literals;

constexpr auto tokenTime = 5s;
// A client that stops reading is dropped before its backlog grows further.
constexpr qint64 largestBacklog = 256 * 1024;
constexpr quint64 largestMessage = 4096;

[[nodiscard]] QString endpointKey(const QHostAddress& address, quint16 port)
{
    return relay::endpointText(address, port);
}

} // namespace

class FeedClient : public QObject {
public:
    FeedClient(WebFeed& feed, QWebSocket* webSocket, QPointer<Slot> slot)
        : QObject(&feed)
        , feed(feed)
        , socket(webSocket)
        , slot(std::move(slot))
        , peer(relay::endpointText(socket->peerAddress(), socket->peerPort()))
    {
        socket->setParent(this);
        socket->setMaxAllowedIncomingFrameSize(largestMessage);
        socket->setMaxAllowedIncomingMessageSize(largestMessage);
        connect(socket, &QWebSocket::disconnected, this, [this] {
            log(QStringLiteral("websocket %1 closed").arg(peer));
            deleteLater();
        });
        connect(socket, &QWebSocket::textMessageReceived, this, &FeedClient::textMessageReceived);
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this] { refuse(QStringLiteral("binary message")); });
    }

    void start()
    {
        log(QStringLiteral("websocket %1 opened").arg(peer));
        if (feed.policy.token.isEmpty()) {
            authorize();
            return;
        }
        // Nothing is sent before the token; without one in time the socket is closed.
        QTimer::singleShot(tokenTime, this, [this] {
            if (!authorized)
                refuse(QStringLiteral("no token within %1 s").arg(tokenTime.count()));
        });
    }

    void send(const QByteArray& body)
    {
        if (!authorized)
            return;
        if (socket->bytesToWrite() > largestBacklog)
            return refuse(QStringLiteral("not reading its messages"));
        socket->sendTextMessage(QString::fromUtf8(body));
    }

private:
    void log(const QString& line) { emit feed.message(line); }

    void textMessageReceived(const QString& message)
    {
        if (authorized)
            return;
        const QJsonObject object = QJsonDocument::fromJson(message.toUtf8()).object();
        const QJsonValue token = object.value(QStringLiteral("token"));
        if (object.size() != 1 || !token.isString() ||
            !sameSecret(token.toString().toUtf8(), feed.policy.token.toLatin1()))
            return refuse(QStringLiteral("wrong or missing token"));
        if (slot)
            slot->trust();
        authorize();
    }

    void authorize()
    {
        authorized = true;
        send(stateBody(feed.session.state(), feed.names));
    }

    void refuse(const QString& why)
    {
        log(QStringLiteral("websocket %1 refused: %2").arg(peer, why));
        authorized = false;
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
    }

    WebFeed& feed;
    QWebSocket* socket;
    QPointer<Slot> slot;
    const QString peer;
    bool authorized = false;
};

WebFeed::WebFeed(BoardSession& session, const RelayNames& names, const AccessPolicy& policy,
                 QObject* parent)
    : QObject(parent)
    , session(session)
    , names(names)
    , policy(policy)
    , server(QStringLiteral("kestrova-hub"), QWebSocketServer::NonSecureMode)
{
    connect(&server, &QWebSocketServer::newConnection, this, &WebFeed::connectionReady);
    connect(&session, &BoardSession::stateChanged, this, [this](const HubState& state) {
        if (clients.isEmpty())
            return;
        const QByteArray body = stateBody(state, this->names);
        for (FeedClient* client : std::as_const(clients))
            client->send(body);
    });
}

WebFeed::~WebFeed()
{
    // The clients go while the set they are kept in still exists.
    const QSet<FeedClient*> all = std::exchange(clients, {});
    qDeleteAll(all);
}

void WebFeed::take(QTcpSocket* socket, Slot* slot)
{
    handedOver.insert(endpointKey(socket->peerAddress(), socket->peerPort()), slot);
    server.handleConnection(socket);
}

void WebFeed::connectionReady()
{
    while (QWebSocket* webSocket = server.nextPendingConnection()) {
        const QPointer<Slot> slot =
            handedOver.take(endpointKey(webSocket->peerAddress(), webSocket->peerPort()));
        auto* client = new FeedClient(*this, webSocket, slot);
        clients.insert(client);
        connect(client, &QObject::destroyed, this, [this, client] { clients.remove(client); });
        client->start();
    }
    // Handshakes that failed left their sockets; their slots are gone with them.
    handedOver.removeIf([](const auto& entry) { return entry.value().isNull(); });
}

} // namespace hub
