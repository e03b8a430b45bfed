// The switches the hub owes the relays, kept until the board confirms them: the return switch of
// every pulse, the off that ends a max-on, the offs of an interlock group found broken. Each falls
// due at its time and is then sent ahead of every request, in the order they fell due, across
// reconnects; one that is not confirmed is due again at once.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace hub {

enum class OwedKind {
    // The switch that ends a pulse, back to the state the relay had before it.
    pulseReturn,
    // The off at the end of a relay's max-on.
    maxOnOff,
    // The off of a relay whose interlock group a read showed broken (two of it on).
    interlockOff,
};

struct OwedSwitch {
    using Clock = std::chrono::steady_clock;
    // Not due until told otherwise (a pulse's return while its first switch is under way).
    static constexpr Clock::time_point notYet = Clock::time_point::max();

    int relay = 0;
    bool on = false;
    Clock::time_point due = notYet;
    OwedKind kind = OwedKind::pulseReturn;
    // For one not due yet: how long after its clock starts it falls due (a pulse's length).
    std::chrono::milliseconds after{0};
};

class OwedSwitches : public QObject {
    Q_OBJECT

public:
    using Clock = OwedSwitch::Clock;
    // Names one owed switch; never used again once it is done or given up.
    using Id = std::uint64_t;

    explicit OwedSwitches(QObject* parent = nullptr);

    [[nodiscard]] Id add(const OwedSwitch& owed);
    // Moves its due time; false when it is no longer owed.
    bool reschedule(Id id, Clock::time_point due);
    // Everything owed is due now (the hub is stopping).
    void allDueNow();

    // The earliest due switch that is not out already, now out: it waits for done() or retry().
    [[nodiscard]] std::optional<std::pair<Id, OwedSwitch>> takeDue();
    // The board confirmed it.
    void done(Id id);
    // Not confirmed: due again, ahead of those that fell due after it.
    void retry(Id id);
    // Owes nothing more; returns what was owed, in due order.
    std::vector<OwedSwitch> giveUpAll();

    // Out or not, due or not.
    [[nodiscard]] bool owes(int relay, OwedKind kind) const;
    [[nodiscard]] bool empty() const { return entries.empty(); }
    // Everything owed, in due order.
    [[nodiscard]] std::vector<OwedSwitch> all() const;

signals:
    // `owed` fell due (told once per due time, from the event loop).
    void fellDue(const hub::OwedSwitch& owed);

private:
    struct Entry {
        Id id = 0;
        OwedSwitch owed;
        bool out = false;
        bool told = false;
    };

    [[nodiscard]] Entry* find(Id id);
    void sortByDue();
    // Wakes up at the earliest due time not told yet.
    void arm();
    void wake();

    // A few at most (one per relay and kind), in due order.
    std::vector<Entry> entries;
    Id lastId = 0;
    QTimer timer;
};

} // namespace hub
