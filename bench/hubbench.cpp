// kestrova-bench-hub: the hub under load, beside the same switches made directly on a board.
// One switch is the command, its echo, "ask//" and the state word, as the panel makes it; over
// HTTP it is one PUT, which the hub turns into the same two exchanges. Every reply is checked:
// an echo that is not the client's own command, or a state that contradicts the client's own
// switch, counts as delivered to the wrong client. Everything talks to 127.0.0.1 only, except one
// switch through a hub beside a blocking client ("kestrova-bench-hub switches ..."), which
// bench/lanbench.py runs on the test network.
#include "boardprocess.h"
#include "floorclient.h"
#include "probekit.h"
#include "relayprotocol.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <QtCore/qtestsupport_core.h>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

constexpr int blocks = 10;
constexpr int switchesPerBlock = 200;
constexpr int httpClients = 32;
constexpr int protocolClients = 4;
constexpr auto loadTime = std::chrono::seconds(3);
constexpr int waitMs = 10000;

// Runs the event loop until a condition holds. Clients poke it after each step, so it wakes
// exactly then: QTest's waits sleep between looks, which would set the pace of a benchmark.
class Waiter {
public:
    // False when `done` does not hold within `timeoutMs`.
    bool wait(std::function<bool()> done, int timeoutMs)
    {
        if (done())
            return true;
        condition = std::move(done);
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, [this] { loop.exit(1); });
        limit.start(timeoutMs);
        const bool met = loop.exec() == 0;
        condition = nullptr;
        return met;
    }
    // Runs the event loop for `time`.
    void pass(std::chrono::milliseconds time)
    {
        QTimer::singleShot(time, &loop, [this] { loop.exit(0); });
        loop.exec();
    }
    void poke()
    {
        if (condition && condition())
            loop.exit(0);
    }

private:
    QEventLoop loop;
    std::function<bool()> condition;
};

struct Tally {
    std::vector<double> latencyUs;
    long lost = 0;
    long wrong = 0;
};

double sinceUs(std::int64_t startNs)
{
    return static_cast<double>(bench::monotonicNs() - startNs) / 1e3;
}

// One client switching its relay on and off, one switch at a time, until told to stop.
class Client : public QObject {
public:
    Client(quint16 port, int relay, Tally& tally, Waiter& waiter,
           QString address = QStringLiteral("127.0.0.1"), QByteArray token = {})
        : address(std::move(address))
        , token(std::move(token))
        , relay(relay)
        , tally(tally)
        , waiter(waiter)
    {
        socket.setParent(this);
        connect(&socket, &QTcpSocket::connected, this, [this] {
            socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
            next();
        });
        connect(&socket, &QTcpSocket::readyRead, this, [this] {
            inbox += socket.readAll();
            received();
        });
        connect(&socket, &QTcpSocket::disconnected, this, [this] {
            if (busy)
                ++this->tally.lost;
            busy = false;
            this->waiter.poke();
        });
        this->port = port;
    }

    // Makes `count` switches (or switches until stop()).
    void run(int count)
    {
        left = count;
        if (socket.state() == QAbstractSocket::ConnectedState)
            next();
        else
            socket.connectToHost(address, port);
    }
    void stop() { left = 0; }
    [[nodiscard]] bool idle() const { return !busy; }
    // A switch still waiting at the end was lost.
    void abandon()
    {
        if (busy)
            ++tally.lost;
        busy = false;
        left = 0;
    }

protected:
    virtual void send() = 0;
    virtual void received() = 0;

    void next()
    {
        if (left == 0)
            return;
        if (left > 0)
            --left;
        on = !on;
        busy = true;
        sentNs = bench::monotonicNs();
        send();
    }
    void done(bool right)
    {
        busy = false;
        tally.latencyUs.push_back(sinceUs(sentNs));
        if (!right)
            ++tally.wrong;
        next();
        waiter.poke();
    }

    QTcpSocket socket;
    QByteArray inbox;
    quint16 port = 0;
    const QString address;
    // Sent as a bearer token when not empty.
    const QByteArray token;
    const int relay;
    bool on = false;

private:
    Tally& tally;
    Waiter& waiter;
    std::int64_t sentNs = 0;
    // Negative: until stop().
    int left = 0;
    bool busy = false;
};

// The board's own protocol, as the panel speaks it, directly or through the hub.
class ProtocolClient : public Client {
public:
    using Client::Client;

private:
    void send() override
    {
        command = QByteArray::fromStdString(relay::relayCommand(relay, on));
        awaitingState = false;
        socket.write(command);
    }
    void received() override
    {
        if (!awaitingState && inbox.size() >= command.size()) {
            const bool right = inbox.first(command.size()) == command;
            inbox.remove(0, command.size());
            if (!right)
                return done(false);
            awaitingState = true;
            socket.write(relay::askCommand.data(), static_cast<qint64>(relay::askCommand.size()));
        }
        if (awaitingState && inbox.size() >= 2) {
            const auto state = relay::stateWord(inbox.first(2).toStdString());
            inbox.remove(0, 2);
            done(state && relay::relayBit(*state, relay) == on);
        }
    }

    QByteArray command;
    bool awaitingState = false;
};

// PUT /api/relays/N on one kept-alive connection.
class HttpClient : public Client {
public:
    using Client::Client;

private:
    void send() override
    {
        const QByteArray body = on ? R"({"on":true})" : R"({"on":false})";
        const QByteArray authorization =
            token.isEmpty() ? QByteArray() : "\r\nAuthorization: Bearer " + token;
        socket.write("PUT /api/relays/" + QByteArray::number(relay) +
                     " HTTP/1.1\r\nHost: " + address.toLatin1() + ':' + QByteArray::number(port) +
                     authorization + "\r\nContent-Type: application/json\r\nContent-Length: " +
                     QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }
    void received() override
    {
        const qsizetype end = inbox.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        static const QRegularExpression lengthHeader(QStringLiteral("\r\ncontent-length: *(\\d+)"),
                                                     QRegularExpression::CaseInsensitiveOption);
        const auto match = lengthHeader.match(QString::fromLatin1(inbox.first(end)));
        const qsizetype length = match.hasMatch() ? match.captured(1).toLongLong() : 0;
        if (inbox.size() < end + 4 + length)
            return;
        const bool ok = inbox.startsWith("HTTP/1.1 200 ");
        const QJsonObject state = QJsonDocument::fromJson(inbox.mid(end + 4, length)).object();
        inbox.remove(0, end + 4 + length);
        const QJsonArray relays = state.value(QStringLiteral("relays")).toArray();
        done(ok && relays.size() == relay::relayCount &&
             relays[relay - 1].toObject().value(QStringLiteral("on")).toBool() == on);
    }
};

std::optional<quint16> hubPort(const BoardProcess& hub, const QString& prefix)
{
    for (const QString& line : hub.lines()) {
        if (line.startsWith(prefix)) {
            static const QRegularExpression port(QStringLiteral(":(\\d+)/?$"));
            return port.match(line).captured(1).toUShort();
        }
    }
    return std::nullopt;
}

int fail(const char* what)
{
    std::fprintf(stderr, "kestrova-bench-hub: %s\n", what);
    return 1;
}

// `count` switches by `client`, one after another.
bool runBlock(Client& client, int count, const Tally& tally, Waiter& waiter)
{
    const std::size_t before = tally.latencyUs.size();
    client.run(count);
    return waiter.wait(
        [&] {
            return tally.latencyUs.size() - before == static_cast<std::size_t>(count) ||
                   tally.lost > 0;
        },
        waitMs);
}

void printSummary(const char* what, const Tally& tally)
{
    const bench::Summary summary = bench::summarize(tally.latencyUs);
    std::printf("  %-44s p50 %8.1f us  p99 %8.1f us  (%zu switches)\n", what, summary.median,
                summary.p99, tally.latencyUs.size());
}

// One HTTP client through the hub at HUB-ADDRESS:HTTP-PORT (its token, if any, in
// KESTROVA_BENCH_TOKEN) and the blocking client directly on the board at BOARD-ADDRESS:BOARD-PORT,
// a block each in turns after one block of each not counted; figures as "name=value" pairs.
int switchesOnly(const QStringList& arguments, Waiter& waiter)
{
    const QString hubAddress = arguments.value(0);
    const quint16 httpPort = arguments.value(1).toUShort();
    const std::string boardAddress = arguments.value(2).toStdString();
    const quint16 boardPort = arguments.value(3).toUShort();
    const int counted = std::clamp(arguments.value(4).toInt(), 1, blocks);
    const int perBlock = std::clamp(arguments.value(5).toInt(), 1, switchesPerBlock);
    if (arguments.size() != 6 || httpPort == 0 || boardPort == 0 ||
        !bench::isTestAddress(hubAddress.toStdString()) || !bench::isTestAddress(boardAddress)) {
        std::fprintf(stderr, "usage: kestrova-bench-hub switches HUB-ADDRESS HTTP-PORT "
                             "BOARD-ADDRESS BOARD-PORT BLOCKS PER-BLOCK (loopback or "
                             "198.18.0.0/24)\n");
        return 2;
    }
    Tally viaHttp;
    HttpClient httpClient(httpPort, 1, viaHttp, waiter, hubAddress,
                          qgetenv("KESTROVA_BENCH_TOKEN"));
    bench::FloorClient floor;
    std::vector<double> direct;
    for (int block = -1; block < counted; ++block) {
        const std::size_t before = viaHttp.latencyUs.size();
        if (!runBlock(httpClient, perBlock, viaHttp, waiter) || viaHttp.wrong > 0)
            return fail("a switch through the hub failed");
        if (block < 0)
            viaHttp.latencyUs.resize(before);
        if (!floor.open(boardPort, boardAddress))
            return fail("the blocking client cannot connect to the board");
        for (int i = 0; i < perBlock; ++i) {
            const std::int64_t start = bench::monotonicNs();
            if (!floor.switchRelay(i % relay::relayCount + 1))
                return fail("a switch by the blocking client failed");
            if (block >= 0)
                direct.push_back(sinceUs(start));
        }
        floor.close();
    }
    const bench::Summary hub = bench::summarize(viaHttp.latencyUs);
    const bench::Summary floorFigures = bench::summarize(direct);
    std::printf("switches=%zu hub-median-us=%.1f hub-p99-us=%.1f floor-median-us=%.1f "
                "floor-p99-us=%.1f\n",
                direct.size(), hub.median, hub.p99, floorFigures.median, floorFigures.p99);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (QCoreApplication::arguments().value(1) == QLatin1String("switches")) {
        Waiter waiter;
        return switchesOnly(QCoreApplication::arguments().mid(2), waiter);
    }
    const QString boardProgram = QStringLiteral(KESTROVA_BOARD);
    const QString hubProgram = QStringLiteral(KESTROVA_HUB);

    // One board for the direct client, one behind the hub, so both can be measured in turns.
    BoardProcess directBoard({QStringLiteral("--port"), QStringLiteral("0")}, boardProgram);
    BoardProcess hubBoard({QStringLiteral("--port"), QStringLiteral("0")}, boardProgram);
    const quint16 directPort = directBoard.waitListening();
    const quint16 hubBoardPort = hubBoard.waitListening();
    if (directPort == 0 || hubBoardPort == 0)
        return fail("the boards did not start");
    BoardProcess hub({QStringLiteral("--board"), QStringLiteral("127.0.0.1"),
                      QStringLiteral("--board-port"), QString::number(hubBoardPort),
                      QStringLiteral("--http-port"), QStringLiteral("0"),
                      QStringLiteral("--relay-port"), QStringLiteral("0")},
                     hubProgram);
    if (!QTest::qWaitFor(
            [&] { return hub.lines().filter(QStringLiteral("board connected")).size() == 1; },
            waitMs))
        return fail("the hub did not connect to its board");
    const auto httpPort = hubPort(hub, QStringLiteral("http on "));
    const auto relayPort = hubPort(hub, QStringLiteral("relay protocol on "));
    if (!httpPort || !relayPort)
        return fail("the hub did not say where it listens");

    // One client at a time: directly, then through the hub over HTTP and over the protocol.
    Waiter waiter;
    Tally direct;
    Tally viaHttp;
    Tally viaProtocol;
    ProtocolClient directClient(directPort, 1, direct, waiter);
    HttpClient httpClient(*httpPort, 1, viaHttp, waiter);
    ProtocolClient protocolClient(*relayPort, 2, viaProtocol, waiter);
    for (int block = 0; block < blocks; ++block) {
        if (!runBlock(directClient, switchesPerBlock, direct, waiter) ||
            !runBlock(httpClient, switchesPerBlock, viaHttp, waiter) ||
            !runBlock(protocolClient, switchesPerBlock, viaProtocol, waiter))
            return fail("a single client stalled");
    }

    // Then everyone at once: HTTP clients share relays 1..12, each protocol client has its own.
    Tally loadedHttp;
    Tally loadedProtocol;
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < httpClients; ++i)
        crowd.push_back(std::make_unique<HttpClient>(*httpPort, i % 12 + 1, loadedHttp, waiter));
    for (int i = 0; i < protocolClients; ++i)
        crowd.push_back(
            std::make_unique<ProtocolClient>(*relayPort, 13 + i, loadedProtocol, waiter));
    const std::int64_t loadStart = bench::monotonicNs();
    for (auto& client : crowd)
        client->run(-1);
    waiter.pass(loadTime);
    for (auto& client : crowd)
        client->stop();
    if (!waiter.wait(
            [&] {
                return std::all_of(crowd.cbegin(), crowd.cend(),
                                   [](const auto& client) { return client->idle(); });
            },
            waitMs))
        for (auto& client : crowd)
            client->abandon();
    const double loadSeconds = sinceUs(loadStart) / 1e6;
    const long hubPeakKib = bench::peakRssKibOf(QString::number(hub.process.processId()));

    const double directP50 = bench::summarize(direct.latencyUs).median;
    const double hubP50 = bench::summarize(viaHttp.latencyUs).median;
    const std::size_t loadedSwitches =
        loadedHttp.latencyUs.size() + loadedProtocol.latencyUs.size();
    const long lost = direct.lost + direct.wrong + viaHttp.lost + viaHttp.wrong + viaProtocol.lost +
                      viaProtocol.wrong + loadedHttp.lost + loadedHttp.wrong + loadedProtocol.lost +
                      loadedProtocol.wrong;

    std::printf("kestrova-hub, one switch = command, echo, ask//, state word "
                "(%d blocks of %d, in turns)\n",
                blocks, switchesPerBlock);
    printSummary("directly on a board, one client", direct);
    printSummary("through the hub, one HTTP client (PUT)", viaHttp);
    printSummary("through the hub, one protocol client", viaProtocol);
    std::printf("kestrova-hub under load: %d HTTP and %d protocol clients for %.1f s\n",
                httpClients, protocolClients, loadSeconds);
    std::printf("  %.0f switches/s\n", static_cast<double>(loadedSwitches) / loadSeconds);
    printSummary("HTTP clients", loadedHttp);
    printSummary("protocol clients", loadedProtocol);
    std::printf("  lost %ld, delivered to the wrong client %ld; hub peak RSS %.1f MiB\n",
                loadedHttp.lost + loadedProtocol.lost, loadedHttp.wrong + loadedProtocol.wrong,
                static_cast<double>(hubPeakKib) / 1024);
    const double ratio = hubP50 / directP50;
    std::printf("hub ratio %.3f%s\n", ratio, ratio <= 1.5 ? "" : "  (missed: target 1.5)");
    std::printf("hub lost %ld%s\n", lost, lost == 0 ? "" : "  (missed: target 0)");
    std::printf("hub peak-rss-mib %.1f\n", static_cast<double>(hubPeakKib) / 1024);
    std::fflush(stdout);
    return 0;
}
