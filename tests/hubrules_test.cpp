// The names file's safety rules kept by the real hub for every kind of client: HTTP, the relay
// protocol and MQTT (a real mosquitto), against the simulated board, whose log shows the order.
#include "brokerprocess.h"
#include "hubharness.h"
#include "relayprotocol.h"
#include "testfile.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

// blinds = 1, 2; pumps = 5, 6, 7; relay 9 off 800 ms after it is first seen on, relay 8 after
// 1500 ms, relay 10 after 3000 ms.
const QByteArray rulesFile = "[relays]\n1=Blind up\n2=Blind down\n"
                             "[interlock]\nblinds = 1, 2\npumps = 5, 6, 7\n"
                             "[max-on]\n8 = 1500\n9 = 800 ; a short one\n10 = 3000\n";
constexpr qint64 maxOnNine = 800;
constexpr qint64 maxOnEight = 1500;

enum class Front { put, pulse, relayProtocol, mqtt };

// A state word in the board's --state form: the relays given on.
QString stateOption(const QList<int>& on)
{
    std::uint16_t state = 0;
    for (const int n : on)
        state = relay::withRelay(state, n, true);
    return QString::number(state, 16);
}

QList<int> numbersOn(const QJsonObject& state)
{
    QList<int> numbers;
    const QList<bool> on = relaysOn(state);
    for (qsizetype i = 0; i < on.size(); ++i) {
        if (on[i])
            numbers.append(static_cast<int>(i) + 1);
    }
    return numbers;
}

// `numbers` without those whose max-on may end while the test looks.
QList<int> without(QList<int> numbers, const QList<int>& left)
{
    numbers.removeIf([&](int n) { return left.contains(n); });
    return numbers;
}

QString mqttTopic(const QString& rest)
{
    return QStringLiteral("kestrova/lab/") + rest;
}

// The board, the hub with the rules file and, when asked, a broker and a subscriber to it.
struct RulesRig {
    [[nodiscard]] bool start(const QList<int>& boardOn, bool withMqtt)
    {
        const QString path = dir.filePath(QStringLiteral("names.ini"));
        if (!writeTestFile(path, rulesFile))
            return false;
        QStringList hubOptions{QStringLiteral("--names"), path};
        if (withMqtt) {
            broker = std::make_unique<BrokerProcess>();
            if (!broker->start())
                return false;
            watcher = std::make_unique<MqttSubscriber>(broker->port,
                                                       QStringList{QStringLiteral("kestrova/#")});
            if (!watcher->waitSubscribed())
                return false;
            hubOptions << QStringLiteral("--mqtt") << broker->address()
                       << QStringLiteral("--mqtt-id") << QStringLiteral("lab");
        }
        if (!hub.start({QStringLiteral("--state"), stateOption(boardOn)}, hubOptions) ||
            !hub.waitServed())
            return false;
        // Its commands are taken from when it says it is online.
        return !withMqtt ||
               watcher->waitForRetained(mqttTopic(QStringLiteral("availability")), "online") >= 0;
    }

    [[nodiscard]] QJsonObject state() const
    {
        return httpRequest(hub.http(), "GET", "/api/state").json();
    }

    [[nodiscard]] QStringList received() const { return hub.board->received(); }

    QTemporaryDir dir;
    HubRig hub;
    std::unique_ptr<BrokerProcess> broker;
    std::unique_ptr<MqttSubscriber> watcher;
};

// Index of `command` in the board's log from `from` on; -1 when it is not there.
qsizetype indexOf(const QStringList& received, const QString& command, qsizetype from = 0)
{
    return received.indexOf(command, from);
}

QDateTime utcTime(const QJsonValue& value)
{
    return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
}

} // namespace

class HubRulesTest : public QObject {
    Q_OBJECT

private slots:
    void mateGoesOffFirst_data();
    void mateGoesOffFirst();
    void allOnLeavesGroupsAsTheyAre_data();
    void allOnLeavesGroupsAsTheyAre();
    void maxOnEndsTheRelayNotBefore_data();
    void maxOnEndsTheRelayNotBefore();
    void shortPulseUnaffectedByMaxOn();
    void maxOnDueWhileTheBoardIsAwayGoesFirst();
    void stoppingEndsRunningMaxOns();
    void boardFoundBreakingAGroup();
    void badRulesStopTheHub();
};

void HubRulesTest::mateGoesOffFirst_data()
{
    QTest::addColumn<Front>("front");
    QTest::newRow("http put") << Front::put;
    QTest::newRow("http pulse") << Front::pulse;
    QTest::newRow("relay protocol") << Front::relayProtocol;
    QTest::newRow("mqtt on") << Front::mqtt;
}

void HubRulesTest::mateGoesOffFirst()
{
    QFETCH(Front, front);
    RulesRig rig;
    // Blind down and two pumps on, and relay 3 outside every group.
    QVERIFY(rig.start({2, 3, 6}, front == Front::mqtt));
    const qsizetype from = rig.received().size();

    switch (front) {
    case Front::put: {
        const HttpReply reply = putRelay(rig.hub.http(), 1, true);
        QCOMPARE(reply.status, 200);
        // The answer is the state read back after the on.
        QCOMPARE(numbersOn(reply.json()), (QList<int>{1, 3, 6}));
        break;
    }
    case Front::pulse: {
        const HttpReply reply =
            httpRequest(rig.hub.http(), "POST", "/api/relays/1/pulse", jsonType, R"({"ms":300})");
        QCOMPARE(reply.status, 200);
        QCOMPARE(numbersOn(reply.json()), (QList<int>{1, 3, 6}));
        break;
    }
    case Front::relayProtocol: {
        RelayClient client(rig.hub.relay());
        QVERIFY(client.waitConnected());
        client.send("01+//");
        // Its own command's echo only: the mate's off is the hub's, not this client's.
        QCOMPARE(client.take(5), QByteArray("01+//"));
        client.send("ask//");
        const QByteArray state = client.take(2);
        QCOMPARE(state.size(), 2);
        QCOMPARE(stateOption({1, 3, 6}),
                 QString::number(*relay::stateWord(state.toStdString()), 16));
        QVERIFY(client.received.isEmpty());
        break;
    }
    case Front::mqtt: {
        const qsizetype mark = rig.watcher->messages.size();
        QVERIFY(publishMqtt(rig.broker->port, mqttTopic(QStringLiteral("relay/1/set")), "ON"));
        QVERIFY(rig.watcher->waitForRetained(mqttTopic(QStringLiteral("relay/1/state")), "ON",
                                             mark) >= 0);
        QVERIFY(rig.watcher->waitForRetained(mqttTopic(QStringLiteral("relay/2/state")), "OFF",
                                             mark) >= 0);
        break;
    }
    }

    QTRY_VERIFY_WITH_TIMEOUT(indexOf(rig.received(), QStringLiteral("01+//"), from) >= 0, 5000);
    const QStringList received = rig.received().mid(from);
    const qsizetype off = received.indexOf(QStringLiteral("02-//"));
    const qsizetype on = received.indexOf(QStringLiteral("01+//"));
    QVERIFY2(off >= 0 && off < on, qPrintable(received.join(u' ')));
    // Confirmed by a read between the two; nothing of the other group moved.
    QVERIFY2(received.mid(off, on - off).contains(QStringLiteral("ask//")),
             qPrintable(received.join(u' ')));
    for (const QString& other : {QStringLiteral("06-//"), QStringLiteral("03-//")})
        QVERIFY2(!received.contains(other), qPrintable(received.join(u' ')));
    if (front != Front::pulse)
        QCOMPARE(numbersOn(rig.state()), (QList<int>{1, 3, 6}));
}

void HubRulesTest::allOnLeavesGroupsAsTheyAre_data()
{
    QTest::addColumn<Front>("front");
    QTest::newRow("http") << Front::put;
    QTest::newRow("relay protocol") << Front::relayProtocol;
    QTest::newRow("mqtt") << Front::mqtt;
}

void HubRulesTest::allOnLeavesGroupsAsTheyAre()
{
    QFETCH(Front, front);
    RulesRig rig;
    // One blind and one pump on; 8 and 9 have a max-on, which All ON starts too.
    QVERIFY(rig.start({2, 7}, front == Front::mqtt));
    const qsizetype from = rig.received().size();
    const QList<int> expected{2, 3, 4, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    switch (front) {
    case Front::put: {
        const HttpReply reply = httpRequest(rig.hub.http(), "POST", "/api/all-on", jsonType, "{}");
        QCOMPARE(reply.status, 200);
        QCOMPARE(numbersOn(reply.json()), expected);
        break;
    }
    case Front::relayProtocol: {
        RelayClient client(rig.hub.relay());
        QVERIFY(client.waitConnected());
        client.send("on//");
        // Carried out relay by relay, answered as the board answers "on//".
        QCOMPARE(client.take(4), QByteArray("on//"));
        client.send("ask//");
        QCOMPARE(client.take(2).size(), 2);
        QVERIFY(client.received.isEmpty());
        break;
    }
    case Front::mqtt: {
        const qsizetype mark = rig.watcher->messages.size();
        QVERIFY(publishMqtt(rig.broker->port, mqttTopic(QStringLiteral("all/set")), "ON"));
        QVERIFY(rig.watcher->waitForRetained(mqttTopic(QStringLiteral("relay/16/state")), "ON",
                                             mark) >= 0);
        break;
    }
    case Front::pulse:
        QFAIL("All ON has no pulse");
    }

    QTRY_VERIFY_WITH_TIMEOUT(indexOf(rig.received(), QStringLiteral("16+//"), from) >= 0, 5000);
    const QStringList received = rig.received().mid(from);
    QVERIFY2(!received.contains(QStringLiteral("on//")), qPrintable(received.join(u' ')));
    for (const int n : {1, 2, 5, 6, 7}) {
        QVERIFY2(!received.contains(QString::fromStdString(relay::relayCommand(n, true))),
                 qPrintable(received.join(u' ')));
        QVERIFY2(!received.contains(QString::fromStdString(relay::relayCommand(n, false))),
                 qPrintable(received.join(u' ')));
    }
    const QList<int> ended{8, 9, 10};
    QCOMPARE(without(numbersOn(rig.state()), ended), without(expected, ended));
    if (front == Front::mqtt) {
        // Every group member's published state is the board's: unchanged.
        for (const int n : {1, 5, 6})
            QCOMPARE(rig.watcher->on(mqttTopic(QStringLiteral("relay/%1/state").arg(n)))
                         .constLast()
                         .payload,
                     QByteArray("OFF"));
    }
}

void HubRulesTest::maxOnEndsTheRelayNotBefore_data()
{
    QTest::addColumn<Front>("front");
    QTest::newRow("http") << Front::put;
    QTest::newRow("relay protocol") << Front::relayProtocol;
}

void HubRulesTest::maxOnEndsTheRelayNotBefore()
{
    QFETCH(Front, front);
    RulesRig rig;
    QVERIFY(rig.start({}, false));
    const qsizetype from = rig.received().size();

    const QDateTime sentAt = QDateTime::currentDateTimeUtc();
    QElapsedTimer sinceSent;
    sinceSent.start();
    std::unique_ptr<RelayClient> client;
    QJsonObject after;
    if (front == Front::put) {
        const HttpReply reply = putRelay(rig.hub.http(), 9, true);
        QCOMPARE(reply.status, 200);
        after = reply.json();
    } else {
        client = std::make_unique<RelayClient>(rig.hub.relay());
        QVERIFY(client->waitConnected());
        client->send("09+//");
        QCOMPARE(client->take(5), QByteArray("09+//"));
        after = rig.state();
    }
    const QJsonObject entry = after.value("relays").toArray().at(8).toObject();
    QCOMPARE(entry.value("on").toBool(), true);
    QCOMPARE(entry.value("max_on_ms").toInteger(), maxOnNine);
    const QDateTime offAt = utcTime(entry.value("off_at"));
    QVERIFY2(offAt.isValid(), qPrintable(QJsonDocument(entry).toJson()));
    // Counted from the first read that showed it on: the read back after the switch.
    QVERIFY2(offAt >= sentAt.addMSecs(maxOnNine), qPrintable(offAt.toString(Qt::ISODateWithMs)));
    if (front == Front::put)
        QCOMPARE(offAt, utcTime(after.value("read_at")).addMSecs(maxOnNine));

    QTRY_VERIFY_WITH_TIMEOUT(indexOf(rig.received(), QStringLiteral("09-//"), from) >= 0,
                             maxOnNine + 5000);
    QVERIFY2(sinceSent.elapsed() >= maxOnNine, qPrintable(QString::number(sinceSent.elapsed())));
    // A command like any other: read back and reported from the board's word, no off_at left.
    QTRY_VERIFY_WITH_TIMEOUT(!numbersOn(rig.state()).contains(9), 5000);
    const QJsonObject ended = rig.state();
    QVERIFY(utcTime(ended.value("read_at")) >= offAt);
    QVERIFY(!ended.value("relays").toArray().at(8).toObject().contains("off_at"));
    if (client) {
        // The client's connection carries nothing it did not ask for.
        client->send("ask//");
        QCOMPARE(client->take(2).size(), 2);
        QVERIFY(client->received.isEmpty());
    }
}

void HubRulesTest::shortPulseUnaffectedByMaxOn()
{
    RulesRig rig;
    QVERIFY(rig.start({}, false));
    const qsizetype from = rig.received().size();
    QCOMPARE(httpRequest(rig.hub.http(), "POST", "/api/relays/9/pulse", jsonType, R"({"ms":200})")
                 .status,
             200);
    // Relay 8 runs a longer max-on begun after 9's would have: once 8 is off, a second off for
    // 9 would have come first.
    QCOMPARE(putRelay(rig.hub.http(), 8, true).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(indexOf(rig.received(), QStringLiteral("08-//"), from) >= 0,
                             maxOnEight + 5000);
    QCOMPARE(rig.received().mid(from).count(QStringLiteral("09-//")), 1);
    QCOMPARE(rig.received().mid(from).count(QStringLiteral("09+//")), 1);
}

void HubRulesTest::maxOnDueWhileTheBoardIsAwayGoesFirst()
{
    RulesRig rig;
    QVERIFY(rig.start({10}, false));
    // The board goes away with relay 10 on, its max-on running.
    rig.hub.board.reset();
    QTRY_VERIFY_WITH_TIMEOUT(rig.hub.hub->hasMatch(QRegularExpression(QStringLiteral(
                                 "^max-on of relay 10 due, sent once the board is back$"))),
                             10000);
    // Back (as after a power cut, with the relay still on): the off is the first command.
    BoardProcess board({QStringLiteral("--port"), QString::number(rig.hub.boardPort),
                        QStringLiteral("--state"), stateOption({10})});
    QCOMPARE(board.waitListening(), rig.hub.boardPort);
    QTRY_VERIFY_WITH_TIMEOUT(board.received().size() >= 2, 10000);
    QCOMPARE(board.received().mid(0, 2), (QStringList{"ask//", "10-//"}));
    QTRY_VERIFY_WITH_TIMEOUT(numbersOn(rig.state()).isEmpty(), 5000);
    // Kept, not counted afresh from the new connection's first read.
    const QStringList log = rig.hub.hub->lines;
    const auto connected = std::find_if(log.crbegin(), log.crend(), [](const QString& line) {
        return line.startsWith(QStringLiteral("board connected"));
    });
    QVERIFY(connected != log.crend());
    QVERIFY2(std::none_of(log.crbegin(), connected,
                          [](const QString& line) {
                              return line.startsWith(QStringLiteral("max-on of relay 10 due"));
                          }),
             qPrintable(log.join(u'\n')));
}

void HubRulesTest::stoppingEndsRunningMaxOns()
{
    RulesRig rig;
    QVERIFY(rig.start({}, false));
    QCOMPARE(putRelay(rig.hub.http(), 10, true).status, 200);
    QCOMPARE(putRelay(rig.hub.http(), 3, true).status, 200);
    const qsizetype from = rig.received().size();
    // Nothing would switch relay 10 off once the hub is gone: it goes off now. Relay 3 stays.
    rig.hub.hub->process.terminate();
    QVERIFY(rig.hub.hub->process.waitForFinished(10000));
    QCOMPARE(rig.hub.hub->process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(rig.hub.hub->process.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(rig.received().mid(from).contains(QStringLiteral("10-//")), 5000);
    const QStringList received = rig.received().mid(from);
    QVERIFY2(!received.contains(QStringLiteral("03-//")), qPrintable(received.join(u' ')));
}

void HubRulesTest::boardFoundBreakingAGroup()
{
    RulesRig rig;
    // Both blinds on, one pump, relay 3; relay 9 on with its max-on.
    QVERIFY(rig.start({1, 2, 3, 5, 9}, false));
    QTRY_VERIFY_WITH_TIMEOUT(numbersOn(rig.state()) == (QList<int>{3, 5}), 5000);
    const QStringList received = rig.received();
    for (const QString& off : {QStringLiteral("01-//"), QStringLiteral("02-//")})
        QVERIFY2(received.contains(off), qPrintable(received.join(u' ')));
    // Found on when the hub started: its max-on counts from that read.
    QVERIFY2(received.contains(QStringLiteral("09-//")), qPrintable(received.join(u' ')));
    for (const QString& other : {QStringLiteral("03-//"), QStringLiteral("05-//")})
        QVERIFY2(!received.contains(other), qPrintable(received.join(u' ')));
    QVERIFY(
        rig.hub.hub->hasMatch(QRegularExpression(QStringLiteral("interlock group \"blinds\""))));
}

void HubRulesTest::badRulesStopTheHub()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("names.ini"));
    QVERIFY(writeTestFile(path, "[interlock]\nblinds = 1, 2\nmotor = 2, 3\n"));
    QProcess hub;
    hub.start(QStringLiteral(KESTROVA_HUB),
              {QStringLiteral("--board"), QStringLiteral("127.0.0.1"), QStringLiteral("--names"),
               path, QStringLiteral("--http-port"), QStringLiteral("0"),
               QStringLiteral("--relay-port"), QStringLiteral("0")});
    QVERIFY(hub.waitForFinished(10000));
    QCOMPARE(hub.exitStatus(), QProcess::NormalExit);
    QCOMPARE(hub.exitCode(), 2);
    const QString error = QString::fromUtf8(hub.readAllStandardError());
    QVERIFY2(error.contains(path) &&
                 error.contains(QStringLiteral("[interlock] key \"motor\": relay 2 is in group "
                                               "\"blinds\" already")),
             qPrintable(error));
    QVERIFY(hub.readAllStandardOutput().isEmpty());
}

QTEST_GUILESS_MAIN(HubRulesTest)
#include "hubrules_test.moc"
