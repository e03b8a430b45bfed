#include "webpage.h"

#include "httpfront.h"

namespace hub {

void addWebPage(HttpFront& front)
{
    front.addStaticFile(QStringLiteral("/"), "text/html; charset=utf-8",
                        QStringLiteral(":/kestrova/hub/index.html"));
    front.addStaticFile(QStringLiteral("/app.js"), "text/javascript; charset=utf-8",
                        QStringLiteral(":/kestrova/hub/app.js"));
    front.addStaticFile(QStringLiteral("/style.css"), "text/css; charset=utf-8",
                        QStringLiteral(":/kestrova/hub/style.css"));
    front.addStaticFile(QStringLiteral("/icon.svg"), "image/svg+xml",
                        QStringLiteral(":/kestrova/hub/icon.svg"));
}

QHttpServerResponse pageResponse(const QByteArray& contentType, QByteArray body)
{
    QHttpServerResponse response(contentType, std::move(body));
    // Small files: asked for again each time, so a new hub never runs an old script.
    response.setHeader("Cache-Control", "no-cache");
    // The page's own files only, no inline script or style; the socket and the API are on this
    // origin too.
    response.setHeader("Content-Security-Policy",
                       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                       "connect-src 'self'; base-uri 'none'; form-action 'none'; "
                       "frame-ancestors 'none'");
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setHeader("Referrer-Policy", "no-referrer");
    return response;
}

} // namespace hub
