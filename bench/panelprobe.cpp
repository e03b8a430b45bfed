// kestrova-bench-panel: the panel program as kestrova-tcp builds it, measuring itself.
//   startup              prints monotonicNs() once the first frame is painted, and quits
//   memory PORT CYCLES   then connects to a board, switches relays, prints its peak RSS
//   flood PORT BYTES     then connects to a sender of BYTES unsolicited bytes and prints the
//                        event-loop lag, time and memory they cost
#include "boardsocket.h"
#include "mainwindow.h"
#include "paneldriver.h"
#include "probekit.h"
#include "relayprotocol.h"

#include <QApplication>
#include <QEventLoop>
#include <algorithm>
#include <cstdio>

namespace {

constexpr auto floodLimit = std::chrono::seconds(60);
constexpr auto lagInterval = std::chrono::milliseconds(1);

bool memory(MainWindow* window, quint16 port, int cycles)
{
    bench::PanelDriver driver(window->controls(), window);
    if (!driver.connectTo(port))
        return false;
    for (int i = 0; i < cycles; ++i) {
        if (!driver.switchRelay(i % relay::relayCount + 1))
            return false;
    }
    driver.disconnectFromBoard();
    std::printf("peak-rss-kib=%ld\n", bench::peakRssKib());
    return true;
}

bool flood(MainWindow* window, quint16 port, qint64 bytes)
{
    bench::PanelDriver driver(window->controls(), window);
    if (!driver.connectOnly(port))
        return false;
    const long rssBefore = bench::peakRssKib();

    std::vector<double> lags;
    bool flooding = false;
    std::int64_t lastTick = bench::monotonicNs();
    std::int64_t startNs = 0;
    double startCpu = 0;
    QTimer lagProbe;
    lagProbe.setTimerType(Qt::PreciseTimer);
    lagProbe.setInterval(lagInterval);
    QObject::connect(&lagProbe, &QTimer::timeout, [&] {
        const std::int64_t now = bench::monotonicNs();
        if (flooding)
            lags.push_back(std::max(0.0, static_cast<double>(now - lastTick) / 1e6 -
                                             static_cast<double>(lagInterval.count())));
        lastTick = now;
    });
    lagProbe.start();

    QEventLoop loop;
    QObject::connect(driver.socket(), &BoardSocket::dataArrival, &loop, [&] {
        if (!flooding) {
            flooding = true;
            startNs = bench::monotonicNs();
            startCpu = bench::cpuMs();
        }
        if (driver.bytesArrived() >= bytes)
            loop.quit();
    });
    QTimer::singleShot(floodLimit, &loop, &QEventLoop::quit);
    loop.exec();
    if (driver.bytesArrived() < bytes)
        return false;
    const double wallMs = static_cast<double>(bench::monotonicNs() - startNs) / 1e6;
    const double cpuMs = bench::cpuMs() - startCpu;
    const bench::Summary lag = bench::summarize(lags);
    std::printf("lag-median-ms=%.3f lag-max-ms=%.3f wall-ms=%.3f cpu-ms=%.3f "
                "rss-before-kib=%ld peak-rss-kib=%ld\n",
                lag.median, lag.max, wallMs, cpuMs, rssBefore, bench::peakRssKib());
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    // As kestrova-tcp's main in window/main.cpp.
    QApplication app(argc, argv);
    describeApplication();

    MainWindow window;
    const QStringList arguments = QCoreApplication::arguments();
    const QString mode = arguments.value(1);
    const auto port = static_cast<quint16>(arguments.value(2).toUInt());
    new bench::FirstPaint(&window, [&] {
        bool done = false;
        if (mode == QLatin1String("startup")) {
            std::printf("painted-ns=%lld\n", static_cast<long long>(bench::monotonicNs()));
            done = true;
        } else if (mode == QLatin1String("memory")) {
            done = memory(&window, port, arguments.value(3).toInt());
        } else if (mode == QLatin1String("flood")) {
            done = flood(&window, port, arguments.value(3).toLongLong());
        } else {
            std::fprintf(stderr, "usage: kestrova-bench-panel startup | memory PORT CYCLES | "
                                 "flood PORT BYTES\n");
        }
        std::fflush(stdout);
        QCoreApplication::exit(done ? 0 : 1);
    });
    window.show();
    return QApplication::exec();
}
