// The hub's web page: a few files compiled in as resources, each served with headers that let a
// browser run nothing but them.
#pragma once

#include <QByteArray>
#include <QHttpServerResponse>

namespace hub {

class HttpFront;

// Serves the page on `front`: "/" and the script, style sheet and icon it loads.
void addWebPage(HttpFront& front);

// A page file as served: its Content-Type, Cache-Control and a Content-Security-Policy that
// forbids inline script and every other origin.
[[nodiscard]] QHttpServerResponse pageResponse(const QByteArray& contentType, QByteArray body);

} // namespace hub
