#include "httpfront.h"

#include "statebody.h"
#include "webpage.h"

#include <QAbstractHttpServer>
#include <QFile>
#include <QHash>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpServer>

namespace hub {

class HttpFront::Private : public QAbstractHttpServer {
public:
    Private(HttpFront& front, BoardSession& session, const RelayNames& names,
            FrontSettings settings)
        : front(front)
        , session(session)
        , names(names)
        , settings(std::move(settings))
    {
    }

    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        auto responder = makeResponder(request, socket);
        if (request.url().path() == QStringLiteral("/api/state")) {
            responder.write(stateBody(session.state(), names), QByteArrayLiteral("application/json"),
                            session.state().connected
                                ? QHttpServerResponder::StatusCode::Ok
                                : QHttpServerResponder::StatusCode::ServiceUnavailable);
            return true;
        }
        if (const auto file = files.find(request.url().path()); file != files.end()) {
            QFile content(file->resource);
            if (content.open(QIODevice::ReadOnly)) {
                pageResponse(file->contentType, content.readAll()).write(std::move(responder));
                return true;
            }
        }
        return false;
    }

    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        makeResponder(request, socket)
            .write(QByteArrayLiteral(R"({"error":"not found"})"),
                   QByteArrayLiteral("application/json"),
                   QHttpServerResponder::StatusCode::NotFound);
    }

    HttpFront& front;
    BoardSession& session;
    const RelayNames& names;
    FrontSettings settings;
    QTcpServer* server = nullptr;

    struct StaticFile {
        QByteArray contentType;
        QString resource;
    };
    QHash<QString, StaticFile> files;
};

HttpFront::HttpFront(BoardSession& session, const RelayNames& names, FrontSettings settings,
                     QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>(*this, session, names, std::move(settings)))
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
    d->server = new QTcpServer(d.get());
    if (!d->server->listen(d->settings.address, d->settings.port))
        return false;
    d->bind(d->server);
    return true;
}

QString HttpFront::errorString() const
{
    return d->server ? d->server->errorString() : QString();
}

quint16 HttpFront::port() const
{
    return d->server ? d->server->serverPort() : 0;
}

} // namespace hub
