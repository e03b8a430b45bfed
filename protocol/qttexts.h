// The shared texts (texts.h) in Qt's types, for every program that logs what it does with a
// board. Named so that no overload of the standard library's (std::quoted) can be picked instead.
#pragma once

#include <QByteArrayView>
#include <QHostAddress>
#include <QString>
#include <cstdint>
#include <optional>

class QAbstractSocket;

namespace relay {

// Bytes as quoted() writes them.
[[nodiscard]] QString quotedText(QByteArrayView bytes);

// "host:port" as endpoint() writes it.
[[nodiscard]] QString endpointText(const QString& host, quint16 port);
[[nodiscard]] QString endpointText(const QHostAddress& address, quint16 port);
// The other end of a connected socket.
[[nodiscard]] QString peerText(const QAbstractSocket& socket);

// wholeNumber() for a Qt text.
[[nodiscard]] std::optional<long long> wholeNumberIn(const QString& text, long long least,
                                                     long long most);

// "0x2800": the state word as the JSON answers write it.
[[nodiscard]] QString stateWordHex(std::uint16_t state);
// "2800": the state word as the board's log writes it.
[[nodiscard]] QString stateWordDigits(std::uint16_t state);

} // namespace relay
