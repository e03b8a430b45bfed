#include "webpage.h"

#include <QFile>
#include <QStringList>
#include <array>

namespace hub {
namespace {

struct PageFile {
    const char* path;
    const char* resource;
    const char* type;
};

constexpr std::array pageFiles{
    PageFile{"/", ":/kestrova/hub/index.html", "text/html; charset=utf-8"},
    PageFile{"/app.js", ":/kestrova/hub/app.js", "text/javascript; charset=utf-8"},
    PageFile{"/style.css", ":/kestrova/hub/style.css", "text/css; charset=utf-8"},
    PageFile{"/icon.svg", ":/kestrova/hub/icon.svg", "image/svg+xml"},
};

// Only the page's own files, no inline script or style, nothing from another origin; the
// socket and the API are on this origin too.
constexpr char policy[] = "default-src 'none'; script-src 'self'; style-src 'self'; "
                          "img-src 'self'; connect-src 'self'; base-uri 'none'; "
                          "form-action 'none'; frame-ancestors 'none'";

} // namespace

std::optional<QHttpServerResponse> webPageFile(const QString& path)
{
    for (const PageFile& file : pageFiles) {
        if (path != QLatin1String(file.path))
            continue;
        QFile resource(QString::fromLatin1(file.resource));
        if (!resource.open(QIODevice::ReadOnly))
            return std::nullopt;
        QHttpServerResponse response(QByteArray(file.type), resource.readAll());
        // Small files: always asked for again, so a new hub never runs an old script.
        response.setHeader("Cache-Control", "no-cache");
        response.setHeader("Content-Security-Policy", policy);
        response.setHeader("X-Content-Type-Options", "nosniff");
        response.setHeader("Referrer-Policy", "no-referrer");
        return response;
    }
    return std::nullopt;
}

QStringList webPagePaths()
{
    QStringList paths;
    for (const PageFile& file : pageFiles)
        paths.append(QString::fromLatin1(file.path));
    return paths;
}

} // namespace hub
