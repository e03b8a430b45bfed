// The hub's web page: a few files compiled in as resources, each served with the headers that
// keep a browser from running anything but them.
#pragma once

#include <QHttpServerResponse>
#include <QString>
#include <optional>

namespace hub {

// The page's file at `path` ("/", "/app.js", ...) with its Content-Type, Cache-Control and
// Content-Security-Policy; nullopt for any other path.
[[nodiscard]] std::optional<QHttpServerResponse> webPageFile(const QString& path);

// The paths webPageFile() answers, for routing.
[[nodiscard]] QStringList webPagePaths();

} // namespace hub
