// The JSON API over HTTP and the state feed over a WebSocket, with access tokens and the
// protections a service on a loopback address needs against web pages in a local browser.
#pragma once

#include "boardsession.h"
#include "relaynames.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <memory>

namespace hub {

class ApiServer;

struct FrontSettings {
    QHostAddress address{QHostAddress::LocalHost};
    quint16 port = 8080;
    // Empty: no token asked for (loopback only).
    QString token;
};

class HttpFront : public QObject {
    Q_OBJECT

public:
    static constexpr int maxConnections = 64;
    static constexpr qsizetype maxBody = 4096;

    HttpFront(BoardSession& session, const RelayNames& names, FrontSettings settings,
              QObject* parent = nullptr);
    ~HttpFront() override;

    // Serves a file from the Qt resources at `path` (outside /api/) for GET, with the same Host
    // and Origin protections as the API but no token: a browser cannot send one with a page.
    void addStaticFile(const QString& path, const QByteArray& contentType, const QString& resource);

    [[nodiscard]] bool listen();
    [[nodiscard]] QString errorString() const;
    [[nodiscard]] quint16 port() const;

signals:
    void message(const QString& line);

private:
    std::unique_ptr<ApiServer> d;
};

} // namespace hub
