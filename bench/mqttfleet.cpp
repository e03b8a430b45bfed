// kestrova-bench-mqtt: a fleet on one broker. A mosquitto broker on 127.0.0.1, then one board
// with its hub, then 50 boards with 50 hubs (each its own process); one client sends "set" to
// every relay at once, round after round, and times each until the retained state says so.
// Prints a table, then "mqtt p99-ms M" (the fleet's) and "mqtt fleet-ratio R" (the fleet's p99
// over the one board's).
#include "mosquittoclient.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int fleetSize = 50;
constexpr int relays = 16;
// Rounds alternate ON and OFF; a round is every relay of every hub switched once.
constexpr int singleRounds = 40;
constexpr int fleetRounds = 8;
constexpr auto startLimit = std::chrono::seconds(30);
constexpr auto roundLimit = std::chrono::seconds(20);

[[gnu::format(printf, 1, 2)]] void fail(const char* format, ...);

void fail(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::fputs("kestrova-bench-mqtt: ", stderr);
    std::vfprintf(stderr, format, arguments);
    std::fputs("\n", stderr);
    va_end(arguments);
}

// Runs the event loop until `done` or the limit; false on the limit.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// A child whose output is read and dropped, after its first line.
class Child {
public:
    Child(const QString& program, const QStringList& arguments)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            if (firstLine.isEmpty() && process.canReadLine())
                firstLine = QString::fromUtf8(process.readLine()).trimmed();
            if (!firstLine.isEmpty())
                process.readAllStandardOutput();
        });
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(program, arguments);
    }

    ~Child()
    {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The peak resident memory the system counted for it, in MiB.
    [[nodiscard]] double peakRssMib() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        static const QRegularExpression peak(QStringLiteral("VmHWM:\\s+(\\d+) kB"));
        const auto match = peak.match(QString::fromLatin1(status.readAll()));
        return match.hasMatch() ? match.captured(1).toDouble() / 1024 : 0;
    }

    QProcess process;
    QString firstLine;
};

struct Broker {
    QTemporaryDir folder;
    std::unique_ptr<Child> child;
    quint16 port = 0;

    bool start()
    {
        const QString program = QStandardPaths::findExecutable(
            QStringLiteral("mosquitto"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
        if (program.isEmpty()) {
            fail("no mosquitto broker installed");
            return false;
        }
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return false;
        port = probe.serverPort();
        probe.close();
        QFile config(folder.filePath(QStringLiteral("mosquitto.conf")));
        // Run as root, the broker would switch to a user who cannot read its folder.
        const passwd* self = ::getpwuid(::geteuid());
        // The one client that watches every relay of the fleet gets bursts of thousands of
        // states; the default queue of 1000 would drop some.
        const QByteArray text = QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\n"
                                               "persistence false\nlog_dest none\n"
                                               "max_queued_messages 0\nuser %2\n")
                                    .arg(port)
                                    .arg(QString::fromLocal8Bit(self ? self->pw_name : "root"))
                                    .toUtf8();
        if (!config.open(QIODevice::WriteOnly) || config.write(text) != text.size())
            return false;
        config.close();
        child =
            std::make_unique<Child>(program, QStringList{QStringLiteral("-c"), config.fileName()});
        return child->process.waitForStarted(5000);
    }
};

struct Pair {
    std::unique_ptr<Child> board;
    std::unique_ptr<Child> hub;
    QString id;
};

struct Figures {
    int commands = 0;
    double p50 = 0;
    double p99 = 0;
    double peakRss = 0;
};

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

// The client that commands every hub and watches every relay's state.
class Commander {
public:
    explicit Commander(quint16 port)
        : client(hub::BrokerSettings{QStringLiteral("127.0.0.1"),
                                     port,
                                     QStringLiteral("bench-commander"),
                                     {},
                                     {},
                                     std::chrono::milliseconds(2000)},
                 {QStringLiteral("bench/commander"), QByteArrayLiteral("gone")})
    {
        QObject::connect(
            &client, &hub::MosquittoClient::messageReceived, &client,
            [this](const QString& topic, const QByteArray& payload) { take(topic, payload); });
    }

    bool start()
    {
        if (!client.start() || !waitUntil([this] { return client.isConnected(); }, startLimit))
            return false;
        return client.subscribe(QStringLiteral("kestrova/+/relay/+/state")) &&
               client.subscribe(QStringLiteral("kestrova/+/availability"));
    }

    [[nodiscard]] bool allOnline(const std::vector<Pair>& pairs) const
    {
        return std::all_of(pairs.begin(), pairs.end(),
                           [this](const Pair& pair) { return online.value(pair.id); });
    }

    // Switches every relay of every hub to `on` at once; the latency of each, in ms, or
    // nothing when a state does not come in time.
    std::optional<std::vector<double>> round(const std::vector<Pair>& pairs, bool on)
    {
        const QByteArray payload = on ? QByteArrayLiteral("ON") : QByteArrayLiteral("OFF");
        expected = payload;
        pending.clear();
        latencies.clear();
        clock.start();
        for (const Pair& pair : pairs) {
            for (int n = 1; n <= relays; ++n) {
                const QString key = QStringLiteral("kestrova/%1/relay/%2/").arg(pair.id).arg(n);
                pending.insert(key + QStringLiteral("state"), clock.nsecsElapsed());
                if (!client.publish(key + QStringLiteral("set"), payload, false))
                    return std::nullopt;
            }
        }
        if (!waitUntil([this] { return pending.isEmpty(); }, roundLimit)) {
            fail("%lld states did not come", static_cast<long long>(pending.size()));
            return std::nullopt;
        }
        return latencies;
    }

private:
    void take(const QString& topic, const QByteArray& payload)
    {
        if (topic.endsWith(QStringLiteral("/availability"))) {
            online.insert(topic.section(QLatin1Char('/'), 1, 1), payload == "online");
            return;
        }
        if (payload != expected)
            return;
        const auto sent = pending.constFind(topic);
        if (sent == pending.cend())
            return;
        latencies.push_back(static_cast<double>(clock.nsecsElapsed() - *sent) / 1e6);
        pending.erase(sent);
    }

    hub::MosquittoClient client;
    QHash<QString, bool> online;
    QHash<QString, qint64> pending;
    QByteArray expected;
    std::vector<double> latencies;
    QElapsedTimer clock;
};

std::optional<Figures> measure(const Broker& broker, Commander& commander, int boards, int rounds)
{
    std::vector<Pair> pairs(static_cast<std::size_t>(boards));
    for (int i = 0; i < boards; ++i) {
        pairs[i].board = std::make_unique<Child>(
            QStringLiteral(KESTROVA_BOARD),
            QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                        QStringLiteral("--port"), QStringLiteral("0")});
    }
    static const QRegularExpression listening(QStringLiteral("^listening on .+:(\\d+)$"));
    if (!waitUntil(
            [&] {
                return std::all_of(pairs.begin(), pairs.end(), [](const Pair& pair) {
                    return listening.match(pair.board->firstLine).hasMatch();
                });
            },
            startLimit)) {
        fail("the boards did not start");
        return std::nullopt;
    }
    for (int i = 0; i < boards; ++i) {
        Pair& pair = pairs[i];
        pair.id = QStringLiteral("fleet-%1-%2").arg(boards).arg(i + 1);
        pair.hub = std::make_unique<Child>(
            QStringLiteral(KESTROVA_HUB),
            QStringList{QStringLiteral("--board"), QStringLiteral("127.0.0.1"),
                        QStringLiteral("--board-port"),
                        listening.match(pair.board->firstLine).captured(1),
                        QStringLiteral("--http-port"), QStringLiteral("0"),
                        QStringLiteral("--relay-port"), QStringLiteral("0"),
                        QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(broker.port),
                        QStringLiteral("--mqtt-id"), pair.id});
    }
    if (!waitUntil([&] { return commander.allOnline(pairs); }, startLimit)) {
        fail("the hubs did not come online");
        return std::nullopt;
    }

    std::vector<double> latencies;
    for (int r = 0; r < rounds; ++r) {
        const auto round = commander.round(pairs, r % 2 == 0);
        if (!round)
            return std::nullopt;
        latencies.insert(latencies.end(), round->begin(), round->end());
    }
    Figures figures;
    figures.commands = static_cast<int>(latencies.size());
    figures.p50 = percentile(latencies, 0.50);
    figures.p99 = percentile(latencies, 0.99);
    for (const Pair& pair : pairs)
        figures.peakRss = std::max(figures.peakRss, pair.hub->peakRssMib());
    return figures;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    Broker broker;
    if (!broker.start()) {
        fail("cannot start the broker");
        return 1;
    }
    Commander commander(broker.port);
    if (!commander.start()) {
        fail("cannot reach the broker");
        return 1;
    }
    const auto single = measure(broker, commander, 1, singleRounds);
    const auto fleet = single ? measure(broker, commander, fleetSize, fleetRounds) : std::nullopt;
    if (!single || !fleet)
        return 1;

    std::printf("\nMQTT: hubs, each with its own board, on one broker; one client switches "
                "every relay at once, set to retained state\n");
    std::printf("  %-12s %7s %9s %9s %9s %17s\n", "", "boards", "commands", "p50-ms", "p99-ms",
                "hub-peak-rss-mib");
    const auto line = [](const char* name, int boards, const Figures& figures) {
        std::printf("  %-12s %7d %9d %9.2f %9.2f %17.1f\n", name, boards, figures.commands,
                    figures.p50, figures.p99, figures.peakRss);
    };
    line("one board", 1, *single);
    line("fleet", fleetSize, *fleet);
    const double ratio = single->p99 > 0 ? fleet->p99 / single->p99 : 0;
    std::printf("  fleet p99 / one board's p99 = %.2f   target <= 2; memory: the largest hub\n",
                ratio);
    std::printf("\nmqtt p99-ms %.3f\nmqtt fleet-ratio %.3f\n", fleet->p99, ratio);
    return 0;
}
