// What every benchmark program shares: clocks, figures, peak memory and the first painted frame.
// Widgets only, so that the bare window links nothing the panel brings.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

class QWidget;

namespace bench {

// The system-wide monotonic clock, so that two processes can compare readings.
[[nodiscard]] std::int64_t monotonicNs();

// The only addresses a benchmark may talk to: loopback (127.0.0.0/8) and the test network's
// hosts (198.18.0.0/24), which exist only inside its namespaces.
[[nodiscard]] bool isTestAddress(std::string_view address);

// Peak resident set size of this process so far (VmHWM), in KiB; 0 when unknown.
[[nodiscard]] long peakRssKib();
// The same for another process, named as in /proc ("self" or its id).
[[nodiscard]] long peakRssKibOf(const QString& process);

// User plus system time of this process so far.
[[nodiscard]] double cpuMs();

struct Summary {
    double median = 0;
    double p99 = 0;
    double max = 0;
};
[[nodiscard]] Summary summarize(std::vector<double> samples);

// Calls `painted` once, on the event-loop pass after `window` first painted itself, when the
// frame has gone to the screen.
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget* window, std::function<void()> painted);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> painted;
    bool seen = false;
};

} // namespace bench
