#include "owedswitches.h"

#include <algorithm>

namespace hub {

OwedSwitches::OwedSwitches(QObject* parent)
    : QObject(parent)
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &OwedSwitches::wake);
}

OwedSwitches::Id OwedSwitches::add(const OwedSwitch& owed)
{
    entries.push_back({++lastId, owed, false, false});
    sortByDue();
    arm();
    return lastId;
}

bool OwedSwitches::reschedule(Id id, Clock::time_point due)
{
    Entry* entry = find(id);
    if (entry == nullptr)
        return false;
    entry->owed.due = due;
    entry->told = false;
    sortByDue();
    arm();
    return true;
}

void OwedSwitches::allDueNow()
{
    const auto now = Clock::now();
    for (Entry& entry : entries) {
        if (entry.owed.due > now) {
            entry.owed.due = now;
            entry.told = false;
        }
    }
    sortByDue();
    arm();
}

std::optional<std::pair<OwedSwitches::Id, OwedSwitch>> OwedSwitches::takeDue()
{
    const auto now = Clock::now();
    const auto next = std::find_if(entries.begin(), entries.end(),
                                   [&](const Entry& entry) { return !entry.out; });
    if (next == entries.end() || next->owed.due > now)
        return std::nullopt;
    next->out = true;
    return std::pair{next->id, next->owed};
}

void OwedSwitches::done(Id id)
{
    std::erase_if(entries, [&](const Entry& entry) { return entry.id == id; });
    arm();
}

void OwedSwitches::retry(Id id)
{
    // It keeps its due time, which is earlier than that of any that fell due while it was out.
    if (Entry* entry = find(id))
        entry->out = false;
}

std::vector<OwedSwitch> OwedSwitches::giveUpAll()
{
    std::vector<OwedSwitch> owed = all();
    entries.clear();
    timer.stop();
    return owed;
}

bool OwedSwitches::owes(int relay, OwedKind kind) const
{
    return std::any_of(entries.cbegin(), entries.cend(), [&](const Entry& entry) {
        return entry.owed.relay == relay && entry.owed.kind == kind;
    });
}

std::vector<OwedSwitch> OwedSwitches::all() const
{
    std::vector<OwedSwitch> owed;
    owed.reserve(entries.size());
    for (const Entry& entry : entries)
        owed.push_back(entry.owed);
    return owed;
}

OwedSwitches::Entry* OwedSwitches::find(Id id)
{
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const Entry& candidate) { return candidate.id == id; });
    return entry == entries.end() ? nullptr : &*entry;
}

void OwedSwitches::sortByDue()
{
    // Ids grow with each switch added: equal due times keep the order they were owed in.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.owed.due != b.owed.due ? a.owed.due < b.owed.due : a.id < b.id;
    });
}

void OwedSwitches::arm()
{
    const auto next = std::find_if(entries.cbegin(), entries.cend(), [](const Entry& entry) {
        return !entry.told && entry.owed.due != OwedSwitch::notYet;
    });
    if (next == entries.cend()) {
        timer.stop();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next->owed.due - Clock::now());
    timer.start(std::max(wait, std::chrono::milliseconds::zero()));
}

void OwedSwitches::wake()
{
    const auto now = Clock::now();
    std::vector<OwedSwitch> fallen;
    for (Entry& entry : entries) {
        if (!entry.told && entry.owed.due <= now) {
            entry.told = true;
            fallen.push_back(entry.owed);
        }
    }
    arm();
    // Told after the bookkeeping: a listener may take, finish or add switches.
    for (const OwedSwitch& owed : fallen)
        emit fellDue(owed);
}

} // namespace hub
