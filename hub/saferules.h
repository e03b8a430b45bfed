// The names file's safety rules: interlock groups (relays never on together) and maximum
// on-times. Plain rules over state words; the board session keeps them for every front.
#pragma once

#include "relayprotocol.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

namespace hub {

// A set of relays as a state word's bits: relay 1 is bit 15, relay 16 bit 0.
using RelayMask = std::uint16_t;

[[nodiscard]] RelayMask relayMask(int relay);
// The relays of a mask, lowest number first.
[[nodiscard]] QList<int> maskRelays(RelayMask mask);

class SafetyRules {
public:
    static constexpr int smallestGroup = 2;
    static constexpr std::chrono::milliseconds longestMaxOn{86400000};

    // An [interlock] value: "1, 2, 5", 2 to 16 distinct relay numbers; or why not.
    [[nodiscard]] static std::variant<RelayMask, QString> parseGroup(const QString& value);
    // A [max-on] value: whole milliseconds, 1 to 86400000.
    [[nodiscard]] static std::optional<std::chrono::milliseconds> parseMaxOn(const QString& value);

    // Adds a group; why not when one of its relays is in another group already.
    [[nodiscard]] std::optional<QString> addGroup(const QString& name, RelayMask relays);
    void setMaxOn(int relay, std::chrono::milliseconds length);

    // The name of the relay's group; empty when it is in none. relay is 1..16.
    [[nodiscard]] QString groupName(int relay) const;
    // The relay's group, itself included; 0 when it is in none.
    [[nodiscard]] RelayMask groupOf(int relay) const;
    [[nodiscard]] std::optional<std::chrono::milliseconds> maxOn(int relay) const;
    [[nodiscard]] bool hasGroups() const { return !groups.isEmpty(); }
    [[nodiscard]] bool hasMaxOn() const;

    // What goes off, each confirmed, before `relay` goes on in `state`: its group mates that
    // are on.
    [[nodiscard]] RelayMask offBefore(int relay, std::uint16_t state) const;
    // What All ON switches on: every relay in no group (all 16 without groups).
    [[nodiscard]] RelayMask allOnRelays() const;

    struct Breach {
        QString group;
        // The whole group: it all goes off.
        RelayMask relays = 0;
        // Those the read showed on (two or more).
        RelayMask on = 0;
    };
    // The groups a read shows with two or more relays on.
    [[nodiscard]] QList<Breach> breaches(std::uint16_t state) const;

    friend bool operator==(const SafetyRules&, const SafetyRules&) = default;

private:
    struct Group {
        QString name;
        RelayMask relays = 0;
        friend bool operator==(const Group&, const Group&) = default;
    };
    QList<Group> groups;
    std::array<std::optional<std::chrono::milliseconds>, relay::relayCount> maxOnTimes{};
};

// When relays with a max-on fall due: counted from the first read that showed each on, however
// it got there; a read that shows it off forgets it.
class OnClock {
public:
    using Steady = std::chrono::steady_clock::time_point;

    struct Change {
        // Seen on for the first time: a max-on begins.
        RelayMask started = 0;
        // Seen off, or on without a max-on any more: it ends.
        RelayMask ended = 0;
    };

    // One read of the board: `steady` for the deadlines, `utc` for what is reported.
    Change read(std::uint16_t state, const SafetyRules& rules, Steady steady, const QDateTime& utc);
    // A max-on that ran before the hub started again: it ends at `due` (`offAt` in UTC) rather
    // than a whole max-on after the first read that shows the relay on.
    void resume(int relay, Steady due, const QDateTime& offAt);
    // When the relay's max-on ends; nothing while none runs on it.
    [[nodiscard]] std::optional<Steady> due(int relay) const;
    // The same time in UTC, for reports; null while none runs.
    [[nodiscard]] QDateTime offAt(int relay) const;

private:
    struct Running {
        Steady due;
        QDateTime offAt;
    };
    std::array<std::optional<Running>, relay::relayCount> running{};
};

} // namespace hub
