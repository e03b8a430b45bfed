// The hub's web page: a few files compiled in as resources, served with headers that let a
// browser run nothing but them.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

namespace hub {

class HttpFront;

// Serves the page on `front`: "/" and the script, style sheet and icon it loads.
void addWebPage(HttpFront& front);

// What a page file carries besides its Content-Type and Cache-Control: a Content-Security-Policy
// that forbids inline script and every other origin, and no guessing at types.
[[nodiscard]] QList<QPair<QByteArray, QByteArray>> pageHeaders();

} // namespace hub
