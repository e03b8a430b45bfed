// TCP keepalive tuned so that a peer that vanished without a reset (a pulled cable, a board
// without power) is found within about half a minute: one tuning for every connection the
// programs keep open to a board or a broker.
#pragma once

#include <QAbstractSocket>
#include <chrono>

namespace keepalive {

struct Tuning {
    // Silence before the first probe, then one probe per interval; `count` unanswered probes end
    // the connection.
    std::chrono::seconds idle{10};
    std::chrono::seconds interval{5};
    int count = 4;

    // How long after the peer's last sign of life the connection ends at the latest, also when
    // data of ours is waiting for its acknowledgement.
    [[nodiscard]] constexpr std::chrono::seconds bound() const { return idle + interval * count; }
};

inline constexpr Tuning standard{};

// Turns keepalive on for a connected socket (Qt's option) and tunes it on its descriptor where
// the system has the options; false when the system refused any of it.
[[nodiscard]] bool apply(QAbstractSocket& socket, const Tuning& tuning = standard);

// The same on a descriptor that another library owns (libmosquitto's socket).
[[nodiscard]] bool applyToDescriptor(qintptr descriptor, const Tuning& tuning = standard);

} // namespace keepalive
