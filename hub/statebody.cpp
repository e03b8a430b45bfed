#include "statebody.h"

#include "relayprotocol.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace hub {

QString stateText(std::uint16_t state)
{
    return QStringLiteral("0x%1").arg(state, 4, 16, QLatin1Char('0'));
}

QJsonObject stateJson(const HubState& state, const RelayNames& names)
{
    if (!state.connected)
        return {{QStringLiteral("connected"), false}, {QStringLiteral("error"), state.error}};
    QJsonArray relays;
    for (int n = 1; n <= relay::relayCount; ++n) {
        QJsonObject entry{{QStringLiteral("relay"), n},
                          {QStringLiteral("name"), names.name(n)},
                          {QStringLiteral("on"), relay::relayBit(state.state, n)}};
        if (const auto pulse = names.givenPulse(n))
            entry.insert(QStringLiteral("pulse_ms"), static_cast<qint64>(pulse->count()));
        relays.append(entry);
    }
    return {{QStringLiteral("connected"), true},
            {QStringLiteral("board"), state.board},
            {QStringLiteral("state"), stateText(state.state)},
            {QStringLiteral("read_at"), state.readAt.toUTC().toString(Qt::ISODateWithMs)},
            {QStringLiteral("relays"), relays}};
}

QByteArray stateBody(const HubState& state, const RelayNames& names)
{
    return QJsonDocument(stateJson(state, names)).toJson(QJsonDocument::Compact);
}

} // namespace hub
