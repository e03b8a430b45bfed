#include "httpfront.h"

#include "qttexts.h"
#include "statebody.h"
#include "texts.h"
#include "webpage.h"

#include <QAbstractHttpServer>
#include <QFile>
#include <QHash>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <cmath>
#include <deque>
#include <optional>

namespace hub {

namespace {

using Status = QHttpServerResponder::StatusCode;
using Method = QHttpServerRequest::Method;
using Headers = QList<QPair<QByteArray, QByteArray>>;
using namespace std::chrono_literals;

// Qt HttpServer 6.4 gathers a whole request (head and body) before it hands it over, with no
// limit of its own. Each connection's socket buffer is bounded, and a request that grows past
// largestRequest is answered 413 without waiting for the rest.
constexpr qsizetype largestRequest = 12 * 1024;
constexpr qint64 socketReadBuffer = 16 * 1024;
// A request must be complete this long after its first byte; a connection with nothing to do
// is closed after idleTime.
constexpr auto requestTime = 10s;
constexpr auto idleTime = 60s;
// After refusing a request early, give the client time to read the answer before closing.
constexpr auto lingerTime = 1s;
constexpr auto tokenTime = 5s;
// A WebSocket client that stops reading is dropped before its backlog grows further.
constexpr qint64 largestWebSocketBacklog = 256 * 1024;
constexpr quint64 largestWebSocketMessage = 4096;

const QByteArray jsonType = QByteArrayLiteral("application/json");
const QString statePath = QStringLiteral("/api/state");
const QString webSocketPath = QStringLiteral("/api/ws");

[[nodiscard]] QByteArray errorBody(const QString& error)
{
    return R"({"error":)" + jsonString(error) + '}';
}

// Takes as long for every `given` of one length, wherever it differs from `secret`.
[[nodiscard]] bool sameSecret(QByteArrayView given, QByteArrayView secret)
{
    unsigned difference = given.size() == secret.size() ? 0U : 1U;
    for (qsizetype i = 0; i < given.size(); ++i) {
        const char expected = secret.isEmpty() ? '\0' : secret[i % secret.size()];
        difference |= static_cast<unsigned char>(given[i] ^ expected);
    }
    return difference == 0 && !secret.isEmpty();
}

[[nodiscard]] QString methodName(Method method)
{
    switch (method) {
    case Method::Get:
        return QStringLiteral("GET");
    case Method::Put:
        return QStringLiteral("PUT");
    case Method::Delete:
        return QStringLiteral("DELETE");
    case Method::Post:
        return QStringLiteral("POST");
    case Method::Head:
        return QStringLiteral("HEAD");
    case Method::Options:
        return QStringLiteral("OPTIONS");
    case Method::Patch:
        return QStringLiteral("PATCH");
    default:
        return QStringLiteral("other");
    }
}

[[nodiscard]] Status statusFor(Outcome outcome)
{
    switch (outcome) {
    case Outcome::done:
        return Status::Ok;
    case Outcome::unreachable:
        return Status::ServiceUnavailable;
    case Outcome::noReply:
    case Outcome::wrongReply:
        return Status::GatewayTimeout;
    case Outcome::pulseBusy:
    case Outcome::interlockHeld:
        return Status::Conflict;
    }
    return Status::InternalServerError;
}

// "ADDR" as it appears in a URL: an IPv6 address in brackets.
[[nodiscard]] QString urlHost(const QHostAddress& address)
{
    const QString text = address.toString();
    return address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + text + u']' : text;
}

} // namespace

// One answer owed on a connection; answers go out in the order the requests came.
struct Reply {
    explicit Reply(QHttpServerResponder&& responder)
        : responder(std::move(responder))
    {
    }

    QHttpServerResponder responder;
    bool ready = false;
    Status status = Status::Ok;
    QByteArray body;
    QByteArray contentType = jsonType;
    Headers headers;
    QString logLine;
};

// What the front knows of one HTTP connection: how much of the request under way Qt has taken
// from it, and the answers it still owes.
class Exchange : public QObject {
public:
    Exchange(ApiServer& front, QTcpSocket* socket);
    ~Exchange() override;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    void beforeParse() { available = socket->bytesAvailable(); }
    void afterParse();
    // Qt handed over a complete request.
    void requestDone();
    [[nodiscard]] std::shared_ptr<Reply> expect(QHttpServerResponder&& responder);
    void flush();
    // The connection becomes a WebSocket: not ours to time out or count any more.
    void upgraded();
    [[nodiscard]] bool isRejected() const { return rejected; }

private:
    void timerFired();
    void reject(Status status, const QString& error);

    ApiServer& front;
    QTcpSocket* socket;
    qint64 available = 0;
    qint64 requestBytes = 0;
    bool completed = false;
    bool rejected = false;
    bool webSocket = false;
    QTimer timer;
    std::deque<std::shared_ptr<Reply>> replies;
};

class WebSocketClient;
class Listener;

class ApiServer : public QAbstractHttpServer {
public:
    ApiServer(HttpFront& front, BoardSession& session, const RelayNames& names,
              FrontSettings settings);

    ~ApiServer() override;
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

    void log(const QString& line) { emit front.message(line); }
    void answer(Exchange& exchange, const std::shared_ptr<Reply>& reply, Status status,
                const QByteArray& body, Headers headers = {});
    [[nodiscard]] std::optional<QString> hostProblem(QByteArrayView host) const;
    [[nodiscard]] std::optional<QString> originProblem(QByteArrayView origin) const;
    [[nodiscard]] bool tokenMatches(QByteArrayView token) const;
    // Why an upgrade request may not become a WebSocket, if it may not.
    [[nodiscard]] std::optional<std::pair<Status, QString>>
    upgradeProblem(const QHttpServerRequest& request) const;

    void newConnection(QTcpSocket* socket);
    void webSocketArrived();

    HttpFront& front;
    BoardSession& session;
    const RelayNames& names;
    const FrontSettings settings;
    Listener* listener = nullptr;
    int connections = 0;
    QHash<QTcpSocket*, Exchange*> exchanges;
    QSet<WebSocketClient*> webSockets;

    struct StaticFile {
        QByteArray contentType;
        QString resource;
    };
    QHash<QString, StaticFile> files;

private:
    void dispatch(const QHttpServerRequest& request, Exchange& exchange,
                  const std::shared_ptr<Reply>& reply);
    void api(const QHttpServerRequest& request, Exchange& exchange,
             const std::shared_ptr<Reply>& reply);
    // Queues the request on the session; the answer follows its result.
    [[nodiscard]] Completion answerWith(Exchange& exchange, const std::shared_ptr<Reply>& reply);
    [[nodiscard]] QStringList ownOrigins() const;
};

// Hands Qt HttpServer sockets with a bounded read buffer, watched by an Exchange, and no more
// than the front's connection limit.
class Listener : public QTcpServer {
public:
    explicit Listener(ApiServer& front)
        : QTcpServer(&front)
        , front(front)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        if (front.connections >= HttpFront::maxConnections) {
            front.log(QStringLiteral("http %1 refused: %2 connections already")
                          .arg(relay::peerText(*socket))
                          .arg(HttpFront::maxConnections));
            socket->abort();
            socket->deleteLater();
            return;
        }
        front.newConnection(socket);
    }

public:
    using QTcpServer::addPendingConnection;

private:
    ApiServer& front;
};

class WebSocketClient : public QObject {
public:
    WebSocketClient(ApiServer& front, std::unique_ptr<QWebSocket> webSocket)
        : QObject(&front)
        , front(front)
        , socket(webSocket.release())
        , peer(relay::endpointText(socket->peerAddress(), socket->peerPort()))
    {
        socket->setParent(this);
        socket->setMaxAllowedIncomingFrameSize(largestWebSocketMessage);
        socket->setMaxAllowedIncomingMessageSize(largestWebSocketMessage);
        connect(socket, &QWebSocket::disconnected, this, [this] {
            this->front.log(QStringLiteral("websocket %1 closed").arg(peer));
            deleteLater();
        });
        connect(socket, &QWebSocket::textMessageReceived, this,
                &WebSocketClient::textMessageReceived);
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this] { refuse(QStringLiteral("binary message")); });
    }

    void start()
    {
        front.log(QStringLiteral("websocket %1 opened").arg(peer));
        if (front.settings.token.isEmpty()) {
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
        if (socket->bytesToWrite() > largestWebSocketBacklog)
            return refuse(QStringLiteral("not reading its messages"));
        socket->sendTextMessage(QString::fromUtf8(body));
    }

private:
    void textMessageReceived(const QString& message)
    {
        if (authorized)
            return;
        const QJsonObject object = QJsonDocument::fromJson(message.toUtf8()).object();
        if (object.size() != 1 || !object.value(QStringLiteral("token")).isString() ||
            !front.tokenMatches(object.value(QStringLiteral("token")).toString().toUtf8()))
            return refuse(QStringLiteral("wrong or missing token"));
        authorize();
    }

    void authorize()
    {
        authorized = true;
        send(stateBody(front.session.state(), front.names));
    }

    void refuse(const QString& why)
    {
        front.log(QStringLiteral("websocket %1 refused: %2").arg(peer, why));
        authorized = false;
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
    }

    ApiServer& front;
    QWebSocket* socket;
    const QString peer;
    bool authorized = false;
};

Exchange::Exchange(ApiServer& front, QTcpSocket* socket)
    : QObject(socket)
    , front(front)
    , socket(socket)
{
    socket->setReadBufferSize(socketReadBuffer);
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &Exchange::timerFired);
    timer.start(idleTime);
}

Exchange::~Exchange()
{
    // Qt cuts every signal of a socket it turns into a WebSocket, destroyed() among them: the
    // Exchange, its child, is what is sure to go with it.
    front.exchanges.remove(socket);
    if (!webSocket)
        --front.connections;
}

void Exchange::upgraded()
{
    timer.stop();
    webSocket = true;
    --front.connections;
}

void Exchange::afterParse()
{
    const qint64 taken = available - socket->bytesAvailable();
    // Qt stops at the end of a request, so what it took in a read that completed one was that
    // request's end.
    if (std::exchange(completed, false))
        return;
    if (requestBytes == 0 && taken > 0)
        timer.start(requestTime);
    requestBytes += taken;
    if (requestBytes > largestRequest && !rejected)
        reject(Status::PayloadTooLarge,
               QStringLiteral("a request is at most %1 bytes").arg(largestRequest));
}

void Exchange::requestDone()
{
    requestBytes = 0;
    completed = true;
    timer.start(idleTime);
}

std::shared_ptr<Reply> Exchange::expect(QHttpServerResponder&& responder)
{
    replies.push_back(std::make_shared<Reply>(std::move(responder)));
    return replies.back();
}

void Exchange::flush()
{
    while (!replies.empty() && replies.front()->ready) {
        const std::shared_ptr<Reply> reply = replies.front();
        replies.pop_front();
        if (socket->state() != QAbstractSocket::ConnectedState) {
            front.log(reply->logLine);
            continue;
        }
        QHttpServerResponder& responder = reply->responder;
        responder.writeStatusLine(reply->status);
        responder.writeHeader(QByteArrayLiteral("Content-Type"), reply->contentType);
        responder.writeHeader(QByteArrayLiteral("Content-Length"),
                              QByteArray::number(reply->body.size()));
        responder.writeHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
        for (const auto& [name, value] : reply->headers)
            responder.writeHeader(name, value);
        responder.writeBody(reply->body);
        socket->flush();
        // Logged once the answer is on its way.
        front.log(reply->logLine);
    }
    if (replies.empty() && requestBytes == 0)
        timer.start(idleTime);
}

void Exchange::timerFired()
{
    if (!replies.empty()) {
        // Waiting for the board, which has its own time-out.
        timer.start(idleTime);
        return;
    }
    if (requestBytes > 0 && !rejected) {
        reject(Status::RequestTimeout,
               QStringLiteral("the request was not complete within %1 s").arg(requestTime.count()));
        return;
    }
    socket->abort();
}

void Exchange::reject(Status status, const QString& error)
{
    // Qt is still gathering this request and will never hand it over: answer it here, once,
    // and close the connection a little later.
    rejected = true;
    const QByteArray body = errorBody(error);
    const auto code = static_cast<int>(status);
    const QByteArray reason =
        status == Status::PayloadTooLarge ? "Payload Too Large" : "Request Timeout";
    socket->write("HTTP/1.1 " + QByteArray::number(code) + ' ' + reason +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    front.log(
        QStringLiteral("http %1 -> %2: %3").arg(relay::peerText(*socket)).arg(code).arg(error));
    QTimer::singleShot(lingerTime, socket, &QTcpSocket::abort);
}

ApiServer::ApiServer(HttpFront& front, BoardSession& session, const RelayNames& names,
                     FrontSettings settings)
    : front(front)
    , session(session)
    , names(names)
    , settings(std::move(settings))
{
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &ApiServer::webSocketArrived);
    connect(&session, &BoardSession::stateChanged, this, [this](const HubState& state) {
        if (webSockets.isEmpty())
            return;
        const QByteArray body = stateBody(state, this->names);
        for (WebSocketClient* client : std::as_const(webSockets))
            client->send(body);
    });
}

ApiServer::~ApiServer()
{
    // Connections and WebSockets go while the books they keep themselves in still exist.
    delete listener;
    const QSet<WebSocketClient*> clients = std::exchange(webSockets, {});
    qDeleteAll(clients);
}

void ApiServer::newConnection(QTcpSocket* socket)
{
    ++connections;
    auto* exchange = new Exchange(*this, socket);
    exchanges.insert(socket, exchange);
    // Slots run in the order they were connected: one before Qt's parser and one after it
    // tell how many bytes Qt took.
    connect(socket, &QTcpSocket::readyRead, exchange, &Exchange::beforeParse);
    listener->addPendingConnection(socket);
    connect(socket, &QTcpSocket::readyRead, exchange, &Exchange::afterParse);
}

void ApiServer::webSocketArrived()
{
    while (auto webSocket = nextPendingWebSocketConnection()) {
        auto* client = new WebSocketClient(*this, std::move(webSocket));
        webSockets.insert(client);
        ++connections;
        connect(client, &QObject::destroyed, this, [this, client] {
            webSockets.remove(client);
            --connections;
        });
        client->start();
    }
}

bool ApiServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    Exchange* exchange = exchanges.value(socket);
    if (!exchange || exchange->isRejected())
        return true;
    exchange->requestDone();
    // Qt makes a WebSocket of an upgrade request accepted here; one declined goes to
    // missingHandler(), which says why, before any handshake.
    if (request.value(QByteArrayLiteral("Upgrade")).compare("websocket", Qt::CaseInsensitive) ==
        0) {
        if (upgradeProblem(request))
            return false;
        exchange->upgraded();
        return true;
    }
    const std::shared_ptr<Reply> reply = exchange->expect(makeResponder(request, socket));
    reply->logLine =
        QStringLiteral("http %1 %2 %3")
            .arg(relay::peerText(*socket), methodName(request.method()), request.url().path());
    dispatch(request, *exchange, reply);
    return true;
}

void ApiServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const auto [status, error] =
        upgradeProblem(request).value_or(std::pair(Status::NotFound, QStringLiteral("not found")));
    log(QStringLiteral("http %1 websocket %2 -> %3: %4")
            .arg(relay::peerText(*socket), request.url().path())
            .arg(static_cast<int>(status))
            .arg(error));
    makeResponder(request, socket).write(errorBody(error), jsonType, status);
}

std::optional<std::pair<Status, QString>>
ApiServer::upgradeProblem(const QHttpServerRequest& request) const
{
    if (request.url().path() != webSocketPath || request.method() != Method::Get)
        return std::pair(Status::NotFound, QStringLiteral("no WebSocket here"));
    if (const auto problem = hostProblem(request.value(QByteArrayLiteral("Host"))))
        return std::pair(Status::Forbidden, *problem);
    if (const auto problem = originProblem(request.value(QByteArrayLiteral("Origin"))))
        return std::pair(Status::Forbidden, *problem);
    return std::nullopt;
}

void ApiServer::answer(Exchange& exchange, const std::shared_ptr<Reply>& reply, Status status,
                       const QByteArray& body, Headers headers)
{
    reply->ready = true;
    reply->status = status;
    reply->body = body;
    reply->headers = std::move(headers);
    reply->logLine += QStringLiteral(" -> %1").arg(static_cast<int>(status));
    if (status != Status::Ok) {
        const QString error =
            QJsonDocument::fromJson(body).object().value(QStringLiteral("error")).toString();
        reply->logLine += QStringLiteral(": ") + error;
    }
    exchange.flush();
}

void ApiServer::dispatch(const QHttpServerRequest& request, Exchange& exchange,
                         const std::shared_ptr<Reply>& reply)
{
    const auto fail = [&](Status status, const QString& error, Headers headers = {}) {
        answer(exchange, reply, status, errorBody(error), std::move(headers));
    };
    if (request.body().size() > HttpFront::maxBody)
        return fail(Status::PayloadTooLarge,
                    QStringLiteral("a body is at most %1 bytes").arg(HttpFront::maxBody));
    if (const auto problem = hostProblem(request.value(QByteArrayLiteral("Host"))))
        return fail(Status::Forbidden, *problem);
    if (const auto problem = originProblem(request.value(QByteArrayLiteral("Origin"))))
        return fail(Status::Forbidden, *problem);

    const QString path = request.url().path();
    if (path.startsWith(QStringLiteral("/api/")))
        return api(request, exchange, reply);
    const auto file = files.constFind(path);
    if (file == files.cend())
        return fail(Status::NotFound, QStringLiteral("no such page"));
    if (request.method() != Method::Get)
        return fail(Status::MethodNotAllowed, QStringLiteral("only GET here"),
                    {{QByteArrayLiteral("Allow"), QByteArrayLiteral("GET")}});
    QFile content(file->resource);
    if (!content.open(QIODevice::ReadOnly))
        return fail(Status::InternalServerError, QStringLiteral("page missing"));
    reply->contentType = file->contentType;
    answer(exchange, reply, Status::Ok, content.readAll(), pageHeaders());
}

void ApiServer::api(const QHttpServerRequest& request, Exchange& exchange,
                    const std::shared_ptr<Reply>& reply)
{
    const auto fail = [&](Status status, const QString& error, Headers headers = {}) {
        answer(exchange, reply, status, errorBody(error), std::move(headers));
    };
    const QString path = request.url().path();
    const bool webSocket = path == webSocketPath;
    // A browser cannot put a header on a WebSocket: its token comes as the first message.
    if (!settings.token.isEmpty() && !webSocket) {
        const QByteArray authorization = request.value(QByteArrayLiteral("Authorization"));
        const qsizetype space = authorization.indexOf(' ');
        const bool bearer =
            space > 0 && authorization.first(space).compare("Bearer", Qt::CaseInsensitive) == 0;
        if (!bearer || !tokenMatches(authorization.sliced(space + 1).trimmed()))
            return fail(Status::Unauthorized, QStringLiteral("a valid access token is required"),
                        {{QByteArrayLiteral("WWW-Authenticate"), QByteArrayLiteral("Bearer")}});
    }

    const QStringList parts = path.mid(5).split(u'/');
    const auto allow = [&](Method method, const QByteArray& name) {
        if (request.method() == method)
            return true;
        fail(Status::MethodNotAllowed, QStringLiteral("use %1 here").arg(QLatin1String(name)),
             {{QByteArrayLiteral("Allow"), name}});
        return false;
    };
    // Every request that switches must be one a cross-site form or a simple fetch cannot make.
    const auto jsonBody = [&]() -> std::optional<QJsonObject> {
        const QByteArray type = request.value(QByteArrayLiteral("Content-Type"));
        if (type.split(';').constFirst().trimmed().compare(jsonType, Qt::CaseInsensitive) != 0) {
            fail(Status::UnsupportedMediaType,
                 QStringLiteral("a request that switches must be Content-Type: "
                                "application/json"));
            return std::nullopt;
        }
        if (request.body().trimmed().isEmpty())
            return QJsonObject();
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(request.body(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            fail(Status::BadRequest, QStringLiteral("the body must be a JSON object"));
            return std::nullopt;
        }
        return document.object();
    };

    if (path == statePath) {
        if (!allow(Method::Get, "GET"))
            return;
        const HubState& state = session.state();
        if (!state.connected)
            return fail(Status::ServiceUnavailable, state.error);
        return answer(exchange, reply, Status::Ok, stateBody(state, names));
    }
    if (webSocket) {
        if (!allow(Method::Get, "GET"))
            return;
        return fail(Status::UpgradeRequired, QStringLiteral("this is a WebSocket"),
                    {{QByteArrayLiteral("Upgrade"), QByteArrayLiteral("websocket")}});
    }
    if (parts.size() == 1 && (parts[0] == u"all-on" || parts[0] == u"all-off")) {
        if (!allow(Method::Post, "POST"))
            return;
        const auto body = jsonBody();
        if (!body)
            return;
        if (!body->isEmpty())
            return fail(Status::BadRequest, QStringLiteral("the body must be empty or {}"));
        session.switchAll(parts[0] == u"all-on", &exchange, answerWith(exchange, reply));
        return;
    }
    const bool pulse = parts.size() == 3 && parts[2] == u"pulse";
    if (parts[0] != u"relays" || (parts.size() != 2 && !pulse))
        return fail(Status::NotFound, QStringLiteral("no such path"));
    if (!allow(pulse ? Method::Post : Method::Put, pulse ? "POST" : "PUT"))
        return;
    const auto number = relay::wholeNumberIn(parts[1], 1, relay::relayCount);
    if (!number || parts[1] != QString::number(*number))
        return fail(Status::BadRequest, QStringLiteral("relays are numbered 1 to 16"));
    const int n = static_cast<int>(*number);
    const auto body = jsonBody();
    if (!body)
        return;
    if (!pulse) {
        if (body->size() != 1 || !body->value(QStringLiteral("on")).isBool())
            return fail(Status::BadRequest, QStringLiteral(R"(the body must be {"on": true} or )"
                                                           R"({"on": false})"));
        session.switchRelay(n, body->value(QStringLiteral("on")).toBool(), &exchange,
                            answerWith(exchange, reply));
        return;
    }
    std::chrono::milliseconds length = names.defaultPulse(n);
    if (!body->isEmpty()) {
        const QJsonValue ms = body->value(QStringLiteral("ms"));
        const double value = ms.toDouble(-1);
        if (body->size() != 1 || !ms.isDouble() || value != std::floor(value) || value < 1 ||
            value > static_cast<double>(RelayNames::longestPulse.count()))
            return fail(Status::BadRequest,
                        QStringLiteral(R"(the body must be {} or {"ms": M}, M from 1 to %1)")
                            .arg(RelayNames::longestPulse.count()));
        length = std::chrono::milliseconds(static_cast<long long>(value));
    }
    session.pulse(n, length, &exchange, answerWith(exchange, reply));
}

Completion ApiServer::answerWith(Exchange& exchange, const std::shared_ptr<Reply>& reply)
{
    return [this, &exchange, reply](const Result& result) {
        if (result.outcome == Outcome::done)
            answer(exchange, reply, Status::Ok, stateBody(result.state, names));
        else
            answer(exchange, reply, statusFor(result.outcome), errorBody(result.error));
    };
}

std::optional<QString> ApiServer::hostProblem(QByteArrayView host) const
{
    // With a token the hub may be reached under any name; without one, a page whose name
    // was made to resolve to this address must not get through.
    if (!settings.token.isEmpty())
        return std::nullopt;
    const QString text = QString::fromLatin1(host).trimmed().toLower();
    QString name = text;
    QString port;
    if (text.startsWith(u'[')) {
        const qsizetype end = text.indexOf(u']');
        name = text.mid(1, end - 1);
        if (end < 0 || (end + 1 < text.size() && text[end + 1] != u':'))
            name.clear();
        port = end < 0 ? QString() : text.mid(end + 2);
    } else if (const qsizetype colon = text.lastIndexOf(u':'); colon >= 0) {
        name = text.left(colon);
        port = text.mid(colon + 1);
    }
    const bool portOk = port.isEmpty() || port == QString::number(listener->serverPort());
    const bool nameOk =
        name == u"localhost" || (!name.isEmpty() && QHostAddress(name) == settings.address);
    if (portOk && nameOk)
        return std::nullopt;
    return QStringLiteral("Host \"%1\" is not this hub").arg(text.left(100));
}

QStringList ApiServer::ownOrigins() const
{
    const QString port = QString::number(listener->serverPort());
    QStringList origins{QStringLiteral("http://%1:%2").arg(urlHost(settings.address), port)};
    if (settings.address.isLoopback()) {
        origins << QStringLiteral("http://localhost:%1").arg(port)
                << QStringLiteral("http://127.0.0.1:%1").arg(port);
    }
    return origins;
}

std::optional<QString> ApiServer::originProblem(QByteArrayView origin) const
{
    if (origin.isNull())
        return std::nullopt;
    const QString text = QString::fromLatin1(origin).trimmed();
    if (ownOrigins().contains(text, Qt::CaseInsensitive))
        return std::nullopt;
    return QStringLiteral("requests from the page at \"%1\" are not allowed").arg(text.left(100));
}

bool ApiServer::tokenMatches(QByteArrayView token) const
{
    return sameSecret(token, settings.token.toLatin1());
}

HttpFront::HttpFront(BoardSession& session, const RelayNames& names, FrontSettings settings,
                     QObject* parent)
    : QObject(parent)
    , d(std::make_unique<ApiServer>(*this, session, names, std::move(settings)))
{
}

HttpFront::~HttpFront() = default;

void HttpFront::addStaticFile(const QString& path, const QByteArray& contentType,
                              const QString& resource)
{
    d->files.insert(path, {contentType, resource});
}

bool HttpFront::listen()
{
    d->listener = new Listener(*d);
    if (!d->listener->listen(d->settings.address, d->settings.port))
        return false;
    d->bind(d->listener);
    return true;
}

QString HttpFront::errorString() const
{
    return d->listener ? d->listener->errorString() : QString();
}

quint16 HttpFront::port() const
{
    return d->listener ? d->listener->serverPort() : 0;
}

} // namespace hub
