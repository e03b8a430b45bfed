// The shared texts (protocol/texts.h) in the Qt types the hub works with.
#pragma once

#include <QByteArrayView>
#include <QHostAddress>
#include <QString>

namespace hub {

// Bytes as relay::quoted writes them.
[[nodiscard]] QString quoted(QByteArrayView bytes);

// "host:port" as relay::endpoint writes it.
[[nodiscard]] QString endpoint(const QString& host, quint16 port);
[[nodiscard]] QString endpoint(const QHostAddress& address, quint16 port);

// The other end of a connected socket, as endpoint() writes it.
[[nodiscard]] QString peerOf(const QAbstractSocket& socket);

} // namespace hub
