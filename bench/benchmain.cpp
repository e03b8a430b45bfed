// kestrova-bench: measures the panel against its floors side by side in one run and prints one
// table. Every figure is a ratio of measurements taken in turns, so that the noise of a shared
// machine falls on both sides alike. Everything talks to 127.0.0.1 only.
#include "floorclient.h"
#include "mainwindow.h"
#include "paneldriver.h"
#include "probekit.h"
#include "processes.h"
#include "relayprotocol.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QWindow>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int cycleBlocks = 10;
constexpr int cyclesPerBlock = 200;
constexpr int warmUpCycles = 100;
constexpr int startupRuns = 15;
constexpr int memoryRuns = 5;
constexpr int memoryCycles = 2000;
constexpr int floodRuns = 3;
constexpr qint64 mebibyte = 1024 * 1024;
constexpr std::size_t floodChunk = 64 * 1024;
constexpr auto probeLimit = std::chrono::seconds(60);

const std::string panelProbe = KESTROVA_BENCH_PANEL;
const std::string bareProbe = KESTROVA_BENCH_BARE;
const std::string boardProgram = KESTROVA_BOARD;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "kestrova-bench: %s\n", what);
    std::exit(1);
}

int relayFor(int cycle)
{
    return cycle % relay::relayCount + 1;
}

double elapsedUs(std::int64_t since)
{
    return static_cast<double>(bench::monotonicNs() - since) / 1e3;
}

// The "name=value" pairs a probe prints.
std::map<std::string, double> values(const std::string& output)
{
    std::map<std::string, double> pairs;
    std::istringstream words(output);
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        if (equals != std::string::npos)
            pairs[word.substr(0, equals)] = std::strtod(word.c_str() + equals + 1, nullptr);
    }
    return pairs;
}

std::map<std::string, double> runProbe(const std::vector<std::string>& command,
                                       const std::vector<std::string>& environment,
                                       std::int64_t* startNs = nullptr)
{
    auto child = bench::Child::start(command, environment);
    if (!child)
        fail("cannot start a probe");
    const auto output = child->readOutput(probeLimit);
    if (!output || !child->wait())
        fail(("probe failed: " + command[0] + " " + command[1]).c_str());
    if (startNs)
        *startNs = child->startNs();
    return values(*output);
}

class Table {
public:
    void section(const std::string& title) { std::printf("\n%s\n", title.c_str()); }
    void row(const char* format, auto... values)
    {
        std::printf("  ");
        std::printf(format, values...);
        std::printf("\n");
    }
};

struct CycleFigures {
    bench::Summary panel, network, drawing;
    double panelPaints = 0, drawingPaints = 0;
};

CycleFigures measureCycle(quint16 port)
{
    MainWindow window;
    window.show();
    const QDeadlineTimer exposed(std::chrono::seconds(5));
    while (!window.windowHandle()->isExposed() && !exposed.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    bench::PanelDriver driver(&window);
    bench::FloorClient floor;

    std::vector<double> panel, network, drawing;
    long panelPaints = 0, drawingPaints = 0;
    // The first block warms caches and is not counted.
    for (int block = -1; block < cycleBlocks; ++block) {
        const int count = block < 0 ? warmUpCycles : cyclesPerBlock;
        const bool counted = block >= 0;

        if (!driver.connectTo(port))
            fail("the panel cannot connect to kestrova-board");
        long paintsBefore = driver.boxPaints();
        for (int i = 0; i < count; ++i) {
            const std::int64_t start = bench::monotonicNs();
            if (!driver.switchRelay(relayFor(i)))
                fail("a relay switch through the panel did not end in Success");
            if (counted)
                panel.push_back(elapsedUs(start));
        }
        if (counted)
            panelPaints += driver.boxPaints() - paintsBefore;

        paintsBefore = driver.boxPaints();
        for (int i = 0; i < count; ++i) {
            const std::int64_t start = bench::monotonicNs();
            driver.repaintBox(relayFor(i));
            if (counted)
                drawing.push_back(elapsedUs(start));
        }
        if (counted)
            drawingPaints += driver.boxPaints() - paintsBefore;
        driver.disconnectFromBoard();

        if (!floor.open(port))
            fail("the floor client cannot connect to kestrova-board");
        for (int i = 0; i < count; ++i) {
            const std::int64_t start = bench::monotonicNs();
            if (!floor.switchRelay(relayFor(i)))
                fail("a relay switch by the floor client failed");
            if (counted)
                network.push_back(elapsedUs(start));
        }
        floor.close();
    }
    const auto perCycle = [](long paints, const std::vector<double>& samples) {
        return static_cast<double>(paints) / static_cast<double>(samples.size());
    };
    return {bench::summarize(panel), bench::summarize(network), bench::summarize(drawing),
            perCycle(panelPaints, panel), perCycle(drawingPaints, drawing)};
}

struct Pair {
    double panel = 0, bare = 0;
    [[nodiscard]] double ratio() const { return bare > 0 ? panel / bare : 0; }
};

Pair measureStartup(const std::string& platform)
{
    const std::vector<std::string> environment{"QT_QPA_PLATFORM=" + platform};
    const auto firstPaintMs = [&](const std::string& probe) {
        std::int64_t startNs = 0;
        const auto values = runProbe({probe, "startup"}, environment, &startNs);
        return (values.at("painted-ns") - static_cast<double>(startNs)) / 1e6;
    };
    std::vector<double> panel, bare;
    // One run each first, to fill the page cache and the font cache.
    firstPaintMs(panelProbe);
    firstPaintMs(bareProbe);
    for (int run = 0; run < startupRuns; ++run) {
        // Taking turns at going first cancels any advantage of going second.
        if (run % 2) {
            bare.push_back(firstPaintMs(bareProbe));
            panel.push_back(firstPaintMs(panelProbe));
        } else {
            panel.push_back(firstPaintMs(panelProbe));
            bare.push_back(firstPaintMs(bareProbe));
        }
    }
    return {bench::summarize(panel).median, bench::summarize(bare).median};
}

Pair measureMemory(quint16 port)
{
    const std::vector<std::string> environment{"QT_QPA_PLATFORM=offscreen"};
    std::vector<double> panel, bare;
    for (int run = 0; run < memoryRuns; ++run) {
        panel.push_back(
            runProbe({panelProbe, "memory", std::to_string(port), std::to_string(memoryCycles)},
                     environment)
                .at("peak-rss-kib"));
        bare.push_back(runProbe({bareProbe, "memory"}, environment).at("peak-rss-kib"));
    }
    return {bench::summarize(panel).median / 1024, bench::summarize(bare).median / 1024};
}

// A loopback listener that plays a board sending nothing but unsolicited bytes.
class FloodSender {
public:
    FloodSender()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail("the flood sender cannot listen on 127.0.0.1");
        listeningPort = ntohs(address.sin_port);
        // Bytes that are no command, the same every run.
        std::uint32_t seed = 2463534242u;
        for (char& byte : chunk) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            byte = static_cast<char>(seed);
        }
    }
    FloodSender(const FloodSender&) = delete;
    FloodSender& operator=(const FloodSender&) = delete;
    ~FloodSender() { close(listener); }

    [[nodiscard]] std::uint16_t port() const { return listeningPort; }

    // Accepts the panel and sends it `bytes`, bounded in time by the socket's timeouts.
    [[nodiscard]] bool send(qint64 bytes)
    {
        pollfd waiting{listener, POLLIN, 0};
        if (poll(&waiting, 1, 10'000) != 1)
            return false;
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return false;
        constexpr timeval limit{10, 0};
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        bool sent = true;
        for (qint64 left = bytes; left > 0 && sent;) {
            const auto size = static_cast<std::size_t>(std::min<qint64>(left, floodChunk));
            const ssize_t written = ::send(client, chunk.data(), size, MSG_NOSIGNAL);
            sent = written > 0;
            left -= written;
        }
        // Closed only once the panel has read everything, when the probe has reported.
        pendingClient = client;
        return sent;
    }
    void closeClient()
    {
        if (pendingClient >= 0)
            close(pendingClient);
        pendingClient = -1;
    }

private:
    int listener = -1;
    int pendingClient = -1;
    std::uint16_t listeningPort = 0;
    std::array<char, floodChunk> chunk{};
};

struct FloodFigures {
    double lagMedianMs = 0, lagMaxMs = 0, wallMsPerMiB = 0, cpuMsPerMiB = 0, rssBeforeMiB = 0,
           rssPeakMiB = 0;
};

FloodFigures measureFlood(FloodSender& sender, qint64 mebibytes)
{
    std::vector<double> lagMedian, lagMax, wall, cpu, before, peak;
    for (int run = 0; run < floodRuns; ++run) {
        const qint64 bytes = mebibytes * mebibyte;
        auto child = bench::Child::start(
            {panelProbe, "flood", std::to_string(sender.port()), std::to_string(bytes)},
            {"QT_QPA_PLATFORM=offscreen"});
        if (!child || !sender.send(bytes))
            fail("the flood could not be sent");
        const auto output = child->readOutput(probeLimit);
        sender.closeClient();
        if (!output || !child->wait())
            fail("the panel did not take the flood");
        const auto figures = values(*output);
        lagMedian.push_back(figures.at("lag-median-ms"));
        lagMax.push_back(figures.at("lag-max-ms"));
        wall.push_back(figures.at("wall-ms") / static_cast<double>(mebibytes));
        cpu.push_back(figures.at("cpu-ms") / static_cast<double>(mebibytes));
        before.push_back(figures.at("rss-before-kib") / 1024);
        peak.push_back(figures.at("peak-rss-kib") / 1024);
    }
    return {bench::summarize(lagMedian).median, bench::summarize(lagMax).max,
            bench::summarize(wall).median,      bench::summarize(cpu).median,
            bench::summarize(before).median,    bench::summarize(peak).median};
}

} // namespace

int main(int argc, char* argv[])
{
    // The in-process panel runs headless; probes are told their platform one by one.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    auto board = bench::BoardProcess::start(boardProgram);
    if (!board)
        fail("cannot start kestrova-board");
    Table table;

    const CycleFigures cycle = measureCycle(board->port());
    const double limit = cycle.network.median + cycle.drawing.median;
    const double cycleRatio = cycle.panel.median / limit;
    table.section("Relay switch cycle (2,000 each, in blocks of 200 taken in turns), us per cycle");
    table.row("%-44s %9s %9s", "", "median", "p99");
    table.row("%-44s %9.1f %9.1f", "panel: click to Success, painted", cycle.panel.median,
              cycle.panel.p99);
    table.row("%-44s %9.1f %9.1f", "(a) network floor: blocking POSIX client", cycle.network.median,
              cycle.network.p99);
    table.row("%-44s %9.1f %9.1f", "(b) drawing floor: one box repainted", cycle.drawing.median,
              cycle.drawing.p99);
    table.row("%-44s %9.1f", "limit (a) + (b)", limit);
    table.row("%-44s %9.2f   target <= 1.2", "panel / limit", cycleRatio);
    table.row("box paints per cycle: panel %.2f, drawing floor %.2f", cycle.panelPaints,
              cycle.drawingPaints);

    std::vector<std::string> platforms{"offscreen"};
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        platforms.emplace_back("xcb");
    double startupRatio = 0;
    table.section("Start-up: process start to first painted frame, median of 15 runs each, ms");
    table.row("%-22s %9s %9s %9s", "", "panel", "bare", "ratio");
    for (const std::string& platform : platforms) {
        const Pair startup = measureStartup(platform);
        startupRatio = std::max(startupRatio, startup.ratio());
        table.row("%-22s %9.1f %9.1f %9.2f", (platform == "xcb" ? "Xvfb" : "offscreen"),
                  startup.panel, startup.bare, startup.ratio());
    }
    table.row("target <= 1.1; the figure below is the larger ratio");

    const Pair memory = measureMemory(board->port());
    table.section("Memory: peak RSS, median of 5 runs each, MiB");
    table.row("%-44s %9.1f", "panel: connected, after 2,000 cycles", memory.panel);
    table.row("%-44s %9.1f", "bare window, painted", memory.bare);
    table.row("%-44s %9.2f   target <= 1.15", "panel / bare", memory.ratio());

    FloodSender sender;
    const FloodFigures small = measureFlood(sender, 16);
    const FloodFigures large = measureFlood(sender, 64);
    table.section("Flood: unsolicited bytes from the board, 3 runs each");
    table.row("%-30s %12s %12s", "", "16 MiB", "64 MiB");
    table.row("%-30s %12.3f %12.3f", "lag median, ms (1 ms probe)", small.lagMedianMs,
              large.lagMedianMs);
    table.row("%-30s %12.3f %12.3f", "lag max, ms", small.lagMaxMs, large.lagMaxMs);
    table.row("%-30s %12.2f %12.2f", "CPU ms per MiB", small.cpuMsPerMiB, large.cpuMsPerMiB);
    table.row("%-30s %12.2f %12.2f", "wall ms per MiB", small.wallMsPerMiB, large.wallMsPerMiB);
    table.row("%-30s %12.1f %12.1f", "peak RSS before flood, MiB", small.rssBeforeMiB,
              large.rssBeforeMiB);
    table.row("%-30s %12.1f %12.1f", "peak RSS after flood, MiB", small.rssPeakMiB,
              large.rssPeakMiB);

    std::printf("\ncycle ratio %.3f\nstartup ratio %.3f\nmemory ratio %.3f\nflood lag-ms %.3f\n",
                cycleRatio, startupRatio, memory.ratio(), large.lagMaxMs);
    return 0;
}
