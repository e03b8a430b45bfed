#include "qttexts.h"

#include "texts.h"

#include <QAbstractSocket>

namespace relay {

QString quotedText(QByteArrayView bytes)
{
    return QString::fromStdString(
        quoted(std::string_view(bytes.data(), static_cast<std::size_t>(bytes.size()))));
}

QString endpointText(const QString& host, quint16 port)
{
    return QString::fromStdString(endpoint(host.toStdString(), port));
}

QString endpointText(const QHostAddress& address, quint16 port)
{
    return endpointText(address.toString(), port);
}

QString peerText(const QAbstractSocket& socket)
{
    return endpointText(socket.peerAddress(), socket.peerPort());
}

std::optional<long long> wholeNumberIn(const QString& text, long long least, long long most)
{
    return wholeNumber(text.toStdString(), least, most);
}

QString stateWordHex(std::uint16_t state)
{
    return QStringLiteral("0x%1").arg(state, 4, 16, QLatin1Char('0'));
}

QString stateWordDigits(std::uint16_t state)
{
    return QStringLiteral("%1").arg(state, 4, 16, QLatin1Char('0')).toUpper();
}

} // namespace relay
