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

QList<QPair<QByteArray, QByteArray>> pageHeaders()
{
    // The page's own files only, no inline script or style; the socket and the API are on this
    // origin too.
    return {{"Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
             "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"}};
}

} // namespace hub
