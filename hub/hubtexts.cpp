#include "hubtexts.h"

#include "texts.h"

#include <QAbstractSocket>

namespace hub {

QString quoted(QByteArrayView bytes)
{
    return QString::fromStdString(
        relay::quoted(std::string_view(bytes.data(), static_cast<std::size_t>(bytes.size()))));
}

QString endpoint(const QString& host, quint16 port)
{
    return QString::fromStdString(relay::endpoint(host.toStdString(), port));
}

QString endpoint(const QHostAddress& address, quint16 port)
{
    return endpoint(address.toString(), port);
}

QString peerOf(const QAbstractSocket& socket)
{
    return endpoint(socket.peerAddress(), socket.peerPort());
}

} // namespace hub
