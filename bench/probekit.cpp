#include "probekit.h"

#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <ctime>
#include <string>
#include <sys/resource.h>

namespace bench {

std::int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool isTestAddress(std::string_view address)
{
    const std::string text(address);
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    const std::uint32_t host = ntohl(parsed.s_addr);
    return (host >> 24) == 127 || (host >> 8) == 0xC61200;
}

long peakRssKib()
{
    return peakRssKibOf(QStringLiteral("self"));
}

long peakRssKibOf(const QString& process)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').constFirst().toLong();
    }
    return 0;
}

double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

Summary summarize(std::vector<double> samples)
{
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double fraction) {
        const auto index =
            static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())) - 1);
        return samples[std::min(index, samples.size() - 1)];
    };
    const std::size_t middle = samples.size() / 2;
    const double median =
        samples.size() % 2 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
    return {median, at(0.99), samples.back()};
}

FirstPaint::FirstPaint(QWidget* window, std::function<void()> painted)
    : QObject(window)
    , painted(std::move(painted))
{
    window->installEventFilter(this);
}

bool FirstPaint::eventFilter(QObject* /*watched*/, QEvent* event)
{
    if (event->type() == QEvent::Paint && !seen) {
        seen = true;
        // The children paint and the frame is flushed before the loop comes round again.
        QTimer::singleShot(0, this, painted);
    }
    return false;
}

} // namespace bench
