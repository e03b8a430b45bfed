// kestrova-bench-mqtt: a fleet on one broker. A mosquitto broker on 127.0.0.1, then one board
// with its hub, then 50 boards with 50 hubs (each its own process). One client switches every
// relay of every hub, steadily and then all at once, and times each "set" until the retained
// state says so. Prints a table, then "mqtt p99-ms M" (the fleet's, steady) and
// "mqtt fleet-ratio R" (that over the one board's). Last, one hub gets a burst of "set"s while
// HTTP PUTs to it are timed: "mqtt burst-put-ms M", the slowest.
#include "boardprocess.h"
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
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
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
// Steady: each hub gets a command every `interval`, the hubs spread evenly across it, every relay
// in turn, ON for a pass of all sixteen and OFF for the next. At once: every relay of every hub
// in one burst, round after round.
constexpr std::chrono::milliseconds interval{20};
// Passes times sixteen relays gives the commands per hub: 20 passes are 320 commands over 6.4 s
// for the one board, while 3 passes on 50 hubs are 2400 commands in about a second. The p99 of
// either run so rests on a few hundred values at least.
constexpr int singleSteadyPasses = 20;
constexpr int fleetSteadyPasses = 3;
constexpr int singleBursts = 10;
constexpr int fleetBursts = 2;
constexpr auto startLimit = std::chrono::seconds(30);
// Beyond the last command's due time.
constexpr auto settleLimit = std::chrono::seconds(10);

// Declared apart from its definition to carry the attribute, which has the compiler check the
// arguments against the format string.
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
    // The condition is tested before the deadline, so one that already holds succeeds whatever the
    // limit. What it reads can change while events are processed below, so callers must expect
    // their slots to run inside this call.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// A child whose output nobody reads.
class Child {
public:
    Child(const QString& program, const QStringList& arguments)
    {
        // Both redirections have to precede start(), which is when QProcess applies them. The
        // constructor doesn't wait for the program to run; a caller that needs to know asks
        // `process` itself.
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(program, arguments);
    }

    ~Child() { stopProcess(process, 5000); }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The peak resident memory the system counted for it, in MiB.
    [[nodiscard]] double peakRssMib() const
    {
        // Works only while the process lives, since its /proc entry goes away with it. A file that
        // can't be opened or has no such line counts as 0, not as an error.
        QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        // The kernel gives the value in kB: "VmHWM:   20480 kB" captures 20480 and yields 20 MiB.
        // Static, so the pattern is built once for all the hubs.
        static const QRegularExpression peak(QStringLiteral("VmHWM:\\s+(\\d+) kB"));
        const auto match = peak.match(QString::fromLatin1(status.readAll()));
        return match.hasMatch() ? match.captured(1).toDouble() / 1024 : 0;
    }

    QProcess process;
};

struct Broker {
    // Declared before `child` so that it is destroyed after it: the broker is stopped before the
    // folder with its configuration is removed.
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
        // Listening on port 0 lets the system pick a free port. The number must be read before
        // close(), after which serverPort() is 0, and the probe must be closed before the broker
        // can bind the same port.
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
        const QByteArray text =
            QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\n"
                           "persistence false\nlog_dest none\n"
                           "max_queued_messages 0\nset_tcp_nodelay true\nuser %2\n")
                .arg(port)
                .arg(QString::fromLocal8Bit(self ? self->pw_name : "root"))
                .toUtf8();
        if (!config.open(QIODevice::WriteOnly) || config.write(text) != text.size())
            return false;
        // Closing flushes the buffered text to disk; the broker reads the file as soon as it
        // starts.
        config.close();
        child =
            std::make_unique<Child>(program, QStringList{QStringLiteral("-c"), config.fileName()});
        // True once the process has been launched, which says nothing yet about its listening.
        // Commander::start() covers that gap by waiting for its connection.
        return child->process.waitForStarted(5000);
    }
};

struct Pair {
    // The order matters on destruction: members go in reverse, so the hub is stopped first and its
    // board outlives it.
    std::unique_ptr<BoardProcess> board;
    std::unique_ptr<Child> hub;
    QString id;
};

struct Figures {
    // Counts the states that came back, which equals the commands sent, as a run with a missing
    // state yields no figures at all.
    int commands = 0;
    double p50 = 0;
    double p99 = 0;
};

struct Run {
    Figures steady;
    Figures atOnce;
    // Of the hubs' peak resident memory: the largest and the mean.
    double peakRss = 0;
    double meanRss = 0;
};

double percentile(const std::vector<double>& sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    return sorted[static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1))];
}

// Takes the latencies by value because it sorts them, which percentile() relies on.
Figures figures(std::vector<double> latencies)
{
    std::sort(latencies.begin(), latencies.end());
    return {static_cast<int>(latencies.size()), percentile(latencies, 0.50),
            percentile(latencies, 0.99)};
}

// One "set": to relay `relay` of hub `id`, due `dueNs` after the schedule starts.
struct Command {
    QString id;
    // Counted from 1, as in the topics.
    int relay = 1;
    bool on = true;
    qint64 dueNs = 0;
};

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
        QObject::connect(&client, &hub::MosquittoClient::messageReceived, &client,
                         [this](const QString& topic, const QByteArray& payload, bool) {
                             take(topic, payload);
                         });
    }

    // Subscribing waits for the connection. The wildcards stand for one topic level each, so these
    // two subscriptions cover hubs that start later, in every measurement, and the state topics
    // are the very keys that run() puts in `pending`.
    bool start()
    {
        if (!client.start() || !waitUntil([this] { return client.isConnected(); }, startLimit))
            return false;
        return client.subscribe(QStringLiteral("kestrova/+/relay/+/state")) &&
               client.subscribe(QStringLiteral("kestrova/+/availability"));
    }

    [[nodiscard]] bool allOnline(const std::vector<Pair>& pairs) const
    {
        // A hub that has not reported yet is absent from the map and reads as false. Entries stay
        // from one measurement to the next, so an id must not be used again for a new hub: its old
        // "online" could be taken for the new one's.
        return std::all_of(pairs.begin(), pairs.end(),
                           [this](const Pair& pair) { return online.value(pair.id); });
    }

    // Sends every command when it falls due; the latency of each from "set" to the retained
    // state, in ms, or nothing when a state does not come in time.
    std::optional<std::vector<double>> run(const std::vector<Command>& schedule)
    {
        // The same commander serves many runs, so nothing may be left from the one before.
        pending.clear();
        latencies.clear();
        QTimer ticks;
        ticks.setTimerType(Qt::PreciseTimer);
        ticks.setInterval(1);
        std::size_t next = 0;
        bool failed = false;
        const auto sendDue = [&] {
            const qint64 now = clock.nsecsElapsed();
            // Stops at the first command not yet due, so the schedule must be sorted by due time.
            // A late tick catches up by sending everything that has fallen due since the last one.
            for (; next < schedule.size() && schedule[next].dueNs <= now; ++next) {
                const Command& command = schedule[next];
                const QString key =
                    QStringLiteral("kestrova/%1/relay/%2/").arg(command.id).arg(command.relay);
                const QByteArray payload =
                    command.on ? QByteArrayLiteral("ON") : QByteArrayLiteral("OFF");
                // Noted before publishing, so that the answer can't come before its entry exists.
                // Time counts from the actual sending, not from the due time, so a late tick adds
                // nothing to the latency. A topic holds one entry: a new command to the same relay
                // replaces an unanswered one. In the steady schedule that is 16 * 20 ms = 320 ms
                // later.
                pending.insert(key + QStringLiteral("state"), {clock.nsecsElapsed(), payload});
                // After one refused publish the short circuit skips the remaining ones, and the
                // wait below ends early.
                failed = failed || !client.publish(key + QStringLiteral("set"), payload, false);
            }
        };
        QObject::connect(&ticks, &QTimer::timeout, &ticks, sendDue);
        // The clock must run before the first sendDue(), which reads it. That direct call sends
        // what is due at 0 without waiting for a tick, so a burst goes out whole right here.
        clock.start();
        sendDue();
        ticks.start();
        // An empty schedule gives 0 and is done at once, with no latencies.
        const auto last = std::chrono::nanoseconds(schedule.empty() ? 0 : schedule.back().dueNs);
        const bool done =
            waitUntil([&] { return failed || (next == schedule.size() && pending.isEmpty()); },
                      std::chrono::duration_cast<std::chrono::milliseconds>(last) + settleLimit);
        if (!done || failed) {
            fail("%lld states did not come", static_cast<long long>(pending.size()));
            return std::nullopt;
        }
        return latencies;
    }

private:
    // `ns` is read from `clock`, which each run restarts, so it has a meaning only within its run.
    struct Sent {
        qint64 ns = 0;
        QByteArray payload;
    };

    void take(const QString& topic, const QByteArray& payload)
    {
        if (topic.endsWith(QStringLiteral("/availability"))) {
            // Section 1 of "kestrova/fleet-50-3/availability" is "fleet-50-3", the id that
            // allOnline() looks up. Any payload but "online" marks the hub as offline.
            online.insert(topic.section(QLatin1Char('/'), 1, 1), payload == "online");
            return;
        }
        const auto sent = pending.constFind(topic);
        // Skips states that nobody waits for, such as the retained ones sent on subscribing, and
        // those with the wrong value: an "OFF" that arrives while "ON" is awaited must not stop
        // the clock.
        if (sent == pending.cend() || sent->payload != payload)
            return;
        latencies.push_back(static_cast<double>(clock.nsecsElapsed() - sent->ns) / 1e6);
        // Erasing makes a repeated state count once, and an empty map is how run() knows that all
        // have come.
        pending.erase(sent);
    }

public:
    // Public because measureBurst() publishes through it directly, past the bookkeeping of run().
    hub::MosquittoClient client;

private:
    QHash<QString, bool> online;
    QHash<QString, Sent> pending;
    std::vector<double> latencies;
    QElapsedTimer clock;
};

std::vector<Command> steadySchedule(const std::vector<Pair>& pairs, int passes)
{
    std::vector<Command> schedule;
    const qint64 step = std::chrono::nanoseconds(interval).count();
    const auto hubs = static_cast<qint64>(pairs.size());
    // With 50 hubs the step of 20 ms puts neighbours 0.4 ms apart. For k = 17 the relay is 17 % 16
    // + 1 = 2, the pass 17 / 16 = 1 is odd and so OFF, and hub 3 is due at 340 + 1.2 ms. The
    // offset i * step / hubs stays below one step, which keeps the list in the order of due times
    // that run() needs.
    for (int k = 0; k < passes * relays; ++k) {
        for (qint64 i = 0; i < hubs; ++i)
            schedule.push_back({pairs[static_cast<std::size_t>(i)].id, k % relays + 1,
                                (k / relays) % 2 == 0, k * step + i * step / hubs});
    }
    return schedule;
}

std::vector<Command> burstSchedule(const std::vector<Pair>& pairs, bool on)
{
    std::vector<Command> schedule;
    // The relay is the outer loop, so every hub gets its first command before any gets its second.
    // All are due at 0.
    for (int n = 1; n <= relays; ++n) {
        for (const Pair& pair : pairs)
            schedule.push_back({pair.id, n, on, 0});
    }
    return schedule;
}

std::optional<Run> measure(const Broker& broker, Commander& commander, int boards, int passes,
                           int bursts)
{
    // Owns all the boards and hubs of this measurement. Every return, early or not, stops them, so
    // the fleet doesn't share the machine with the single pair before it.
    std::vector<Pair> pairs(static_cast<std::size_t>(boards));
    // All boards are launched before the first is waited for, so they start up side by side.
    for (int i = 0; i < boards; ++i) {
        Pair& pair = pairs[static_cast<std::size_t>(i)];
        pair.board = std::make_unique<BoardProcess>(
            QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                        QStringLiteral("--port"), QStringLiteral("0")});
    }
    for (int i = 0; i < boards; ++i) {
        Pair& pair = pairs[static_cast<std::size_t>(i)];
        const quint16 boardPort = pair.board->waitListening();
        if (boardPort == 0) {
            fail("a board did not start");
            return std::nullopt;
        }
        // The size of the fleet is part of the id, so "fleet-1-1" and "fleet-50-1" stay apart in
        // the commander's map.
        pair.id = QStringLiteral("fleet-%1-%2").arg(boards).arg(i + 1);
        pair.hub = std::make_unique<Child>(
            QStringLiteral(KESTROVA_HUB),
            QStringList{QStringLiteral("--board"), QStringLiteral("127.0.0.1"),
                        QStringLiteral("--board-port"), QString::number(boardPort),
                        QStringLiteral("--http-port"), QStringLiteral("0"),
                        QStringLiteral("--relay-port"), QStringLiteral("0"),
                        QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(broker.port),
                        QStringLiteral("--mqtt-id"), pair.id});
    }
    if (!waitUntil([&] { return commander.allOnline(pairs); }, startLimit)) {
        fail("the hubs did not come online");
        return std::nullopt;
    }

    Run run;
    const auto steady = commander.run(steadySchedule(pairs, passes));
    if (!steady)
        return std::nullopt;
    run.steady = figures(*steady);
    std::vector<double> atOnce;
    // After 20 passes the relays are left OFF, so the first burst is ON (20 % 2 == 0); after 3
    // passes they are left ON and it is OFF. A burst begins only when all states of the one before
    // have come.
    for (int b = 0; b < bursts; ++b) {
        // Each burst switches every relay the other way from where it was left.
        const auto burst = commander.run(burstSchedule(pairs, (passes + b) % 2 == 0));
        if (!burst)
            return std::nullopt;
        atOnce.insert(atOnce.end(), burst->begin(), burst->end());
    }
    run.atOnce = figures(std::move(atOnce));
    // Read while the hubs still run, as they are stopped on return. The peak covers their whole
    // life, startup included.
    for (const Pair& pair : pairs) {
        run.peakRss = std::max(run.peakRss, pair.hub->peakRssMib());
        run.meanRss += pair.hub->peakRssMib() / static_cast<double>(pairs.size());
    }
    return run;
}

constexpr int burstSets = 20000;
constexpr int burstPuts = 10;

// How long one HTTP PUT to the hub on `port` takes to be answered, in ms; nothing on failure.
std::optional<double> timedPut(quint16 port, int relay, bool on)
{
    QTcpSocket socket;
    QElapsedTimer clock;
    // Started before connecting, so the figure includes the connection as well as the answer.
    clock.start();
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    const QByteArray body =
        on ? QByteArrayLiteral(R"({"on":true})") : QByteArrayLiteral(R"({"on":false})");
    QByteArray request = "PUT /api/relays/" + QByteArray::number(relay) +
                         " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                         "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                         "Content-Length: " +
                         QByteArray::number(body.size()) + "\r\n\r\n" + body;
    QByteArray answer;
    QObject::connect(&socket, &QTcpSocket::connected, &socket, [&] { socket.write(request); });
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { answer += socket.readAll(); });
    // The answer counts as complete once the blank line after the headers is followed by the
    // opening brace of the body. A closed or refused connection ends the wait too, and the status
    // check then tells success from failure.
    if (!waitUntil(
            [&] {
                return socket.state() == QAbstractSocket::UnconnectedState ||
                       answer.contains("\r\n\r\n{");
            },
            std::chrono::seconds(30)) ||
        !answer.startsWith("HTTP/1.1 200")) {
        fail("a PUT during the burst was not answered 200: %s", answer.left(40).constData());
        return std::nullopt;
    }
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// One hub gets `burstSets` "set"s at once from the commander; meanwhile PUTs through HTTP are
// timed one after another. The slowest, in ms.
std::optional<double> measureBurst(const Broker& broker, Commander& commander)
{
    BoardProcess board({QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                        QStringLiteral("--port"), QStringLiteral("0")});
    const quint16 boardPort = board.waitListening();
    // Here the hub gets a definite HTTP port instead of 0, because the PUTs have to know where to
    // go.
    QTcpServer probe;
    if (boardPort == 0 || !probe.listen(QHostAddress::LocalHost, 0)) {
        fail("no board or no free port for the burst");
        return std::nullopt;
    }
    const quint16 httpPort = probe.serverPort();
    probe.close();
    const QString id = QStringLiteral("burst");
    Child hub(QStringLiteral(KESTROVA_HUB),
              {QStringLiteral("--board"), QStringLiteral("127.0.0.1"),
               QStringLiteral("--board-port"), QString::number(boardPort),
               QStringLiteral("--http-port"), QString::number(httpPort),
               QStringLiteral("--relay-port"), QStringLiteral("0"), QStringLiteral("--mqtt"),
               QStringLiteral("127.0.0.1:%1").arg(broker.port), QStringLiteral("--mqtt-id"), id});
    // allOnline() looks at ids only, so a pair without board or hub is enough.
    std::vector<Pair> one(1);
    one[0].id = id;
    if (!waitUntil([&] { return commander.allOnline(one); }, startLimit)) {
        fail("the burst's hub did not come online");
        return std::nullopt;
    }
    const QString topic = QStringLiteral("kestrova/%1/relay/7/set").arg(id);
    // ON and OFF alternate, so each "set" asks for a change. `pending` is empty by now, so take()
    // ignores the states that come back. The PUTs start after the last publish and go to relay 2,
    // apart from relay 7 used here.
    for (int i = 0; i < burstSets; ++i) {
        if (!commander.client.publish(
                topic, i % 2 == 0 ? QByteArrayLiteral("ON") : QByteArrayLiteral("OFF"), false)) {
            fail("cannot publish the burst");
            return std::nullopt;
        }
    }
    double slowest = 0;
    for (int i = 0; i < burstPuts; ++i) {
        const auto ms = timedPut(httpPort, 2, i % 2 == 0);
        if (!ms)
            return std::nullopt;
        slowest = std::max(slowest, *ms);
    }
    return slowest;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // Declared before the commander, so the client is destroyed before its broker is stopped.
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
    const auto single = measure(broker, commander, 1, singleSteadyPasses, singleBursts);
    // The fleet is measured only if the single board succeeded, since the ratio needs both.
    const auto fleet = single
                           ? measure(broker, commander, fleetSize, fleetSteadyPasses, fleetBursts)
                           : std::nullopt;
    if (!single || !fleet)
        return 1;
    const auto burstPut = measureBurst(broker, commander);
    if (!burstPut)
        return 1;

    std::printf("\nMQTT: hubs, each with its own board, on one broker; one client switches "
                "relays, set to retained state\n");
    std::printf("  %-22s %7s %9s %9s %9s\n", "", "boards", "commands", "p50-ms", "p99-ms");
    const auto line = [](const char* name, int boards, const Figures& figures) {
        std::printf("  %-22s %7d %9d %9.2f %9.2f\n", name, boards, figures.commands, figures.p50,
                    figures.p99);
    };
    line("steady, one board", 1, single->steady);
    line("steady, fleet", fleetSize, fleet->steady);
    line("all at once, one board", 1, single->atOnce);
    line("all at once, fleet", fleetSize, fleet->atOnce);
    // Guards the division: a p99 of 0 for the single board gives a ratio of 0.
    const double ratio = single->steady.p99 > 0 ? fleet->steady.p99 / single->steady.p99 : 0;
    std::printf("  steady: a command to every hub each %lld ms; fleet p99 / one board's p99 = %.2f"
                "   target <= 2\n",
                static_cast<long long>(interval.count()), ratio);
    std::printf("  hub peak RSS: %.1f MiB with one board; in the fleet %.1f MiB the largest, "
                "%.1f MiB on average\n",
                single->peakRss, fleet->peakRss, fleet->meanRss);
    std::printf("  %d sets to one hub at once: the slowest of %d HTTP PUTs meanwhile %.2f ms\n",
                burstSets, burstPuts, *burstPut);
    std::printf("\nmqtt p99-ms %.3f\nmqtt fleet-ratio %.3f\nmqtt burst-put-ms %.3f\n",
                fleet->steady.p99, ratio, *burstPut);
    // The target is printed for the reader only; a ratio above 2 still exits with 0.
    return 0;
}
