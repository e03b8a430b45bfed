#include "saferules.h"

#include "qttexts.h"

#include <algorithm>
#include <bit>

namespace hub {

namespace {

// Exactly "1".."16", spaces around it aside.
[[nodiscard]] std::optional<int> relayNumber(const QString& text)
{
    const QString trimmed = text.trimmed();
    const auto n = relay::wholeNumberIn(trimmed, 1, relay::relayCount);
    if (!n || trimmed != QString::number(*n))
        return std::nullopt;
    return static_cast<int>(*n);
}

} // namespace

RelayMask relayMask(int relay)
{
    return relay::withRelay(0, relay, true);
}

QList<int> maskRelays(RelayMask mask)
{
    QList<int> relays;
    for (int n = 1; n <= relay::relayCount; ++n) {
        if (relay::relayBit(mask, n))
            relays.append(n);
    }
    return relays;
}

std::variant<RelayMask, QString> SafetyRules::parseGroup(const QString& value)
{
    RelayMask relays = 0;
    for (const QString& item : value.split(QLatin1Char(','))) {
        const auto n = relayNumber(item);
        if (!n)
            return QStringLiteral("\"%1\" is not a relay number 1..16").arg(item.trimmed());
        if (relays & relayMask(*n))
            return QStringLiteral("relay %1 is named twice").arg(*n);
        relays |= relayMask(*n);
    }
    if (std::popcount(relays) < smallestGroup)
        return QStringLiteral("a group has 2 to 16 relays");
    return relays;
}

std::optional<std::chrono::milliseconds> SafetyRules::parseMaxOn(const QString& value)
{
    const QString trimmed = value.trimmed();
    const auto ms = relay::wholeNumberIn(trimmed, 1, longestMaxOn.count());
    if (!ms || trimmed != QString::number(*ms))
        return std::nullopt;
    return std::chrono::milliseconds(*ms);
}

std::optional<QString> SafetyRules::addGroup(const QString& name, RelayMask relays)
{
    for (const Group& group : std::as_const(groups)) {
        if (const RelayMask shared = group.relays & relays)
            return QStringLiteral("relay %1 is in group \"%2\" already")
                .arg(maskRelays(shared).constFirst())
                .arg(group.name);
    }
    groups.append({name, relays});
    return std::nullopt;
}

void SafetyRules::setMaxOn(int relay, std::chrono::milliseconds length)
{
    if (relay::isRelayNumber(relay))
        maxOnTimes[relay - 1] = length;
}

QString SafetyRules::groupName(int relay) const
{
    for (const Group& group : groups) {
        if (group.relays & relayMask(relay))
            return group.name;
    }
    return {};
}

RelayMask SafetyRules::groupOf(int relay) const
{
    for (const Group& group : groups) {
        if (group.relays & relayMask(relay))
            return group.relays;
    }
    return 0;
}

std::optional<std::chrono::milliseconds> SafetyRules::maxOn(int relay) const
{
    return relay::isRelayNumber(relay) ? maxOnTimes[relay - 1] : std::nullopt;
}

bool SafetyRules::hasMaxOn() const
{
    return std::any_of(maxOnTimes.cbegin(), maxOnTimes.cend(),
                       [](const auto& length) { return length.has_value(); });
}

RelayMask SafetyRules::offBefore(int relay, std::uint16_t state) const
{
    return static_cast<RelayMask>(groupOf(relay) & state & ~relayMask(relay));
}

RelayMask SafetyRules::allOnRelays() const
{
    RelayMask grouped = 0;
    for (const Group& group : groups)
        grouped |= group.relays;
    return static_cast<RelayMask>(~grouped);
}

QList<SafetyRules::Breach> SafetyRules::breaches(std::uint16_t state) const
{
    QList<Breach> found;
    for (const Group& group : groups) {
        if (const RelayMask on = group.relays & state; std::popcount(on) >= smallestGroup)
            found.append({group.name, group.relays, on});
    }
    return found;
}

OnClock::Change OnClock::read(std::uint16_t state, const SafetyRules& rules, Steady steady,
                              const QDateTime& utc)
{
    Change change;
    for (int n = 1; n <= relay::relayCount; ++n) {
        auto& entry = running[n - 1];
        const auto length = rules.maxOn(n);
        if (!length || !relay::relayBit(state, n)) {
            if (entry)
                change.ended |= relayMask(n);
            entry.reset();
        } else if (!entry) {
            entry = Running{steady + *length, utc.addMSecs(length->count())};
            change.started |= relayMask(n);
        }
    }
    return change;
}

std::optional<OnClock::Steady> OnClock::due(int relay) const
{
    return relay::isRelayNumber(relay) && running[relay - 1]
               ? std::optional(running[relay - 1]->due)
               : std::nullopt;
}

void OnClock::resume(int relay, Steady due, const QDateTime& offAt)
{
    if (relay::isRelayNumber(relay))
        running[relay - 1] = Running{due, offAt};
}

QDateTime OnClock::offAt(int relay) const
{
    return relay::isRelayNumber(relay) && running[relay - 1] ? running[relay - 1]->offAt
                                                             : QDateTime();
}

} // namespace hub
