// kestrova-hub on a second MQTT 5 broker: Debian's ejabberd (its mod_mqtt), which shares no code
// with mosquitto or its client library, so what passes here is MQTT 5 and not one broker's
// habits. The real hub and board, Debian's MQTT clients, all on loopback.
#include "boardprocess.h"
#include "brokerprocess.h"
#include "ejabberdprocess.h"
#include "hubharness.h"
#include "hubprocess.h"
#include "testfile.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {

// Serves both as the hub's --mqtt-id and as the middle part of its topics, so the topics built
// here match only while both come from this one constant.
const QString hubId = QStringLiteral("lab");
// mod_mqtt wants a user name from every client; any password will do.
const QString hubUser = QStringLiteral("hub");
// Appended to the options of the MQTT client programs, watcher and publisher alike, so they log in
// as someone other than the hub.
const QStringList clientLogin{QStringLiteral("-u"), QStringLiteral("tester"), QStringLiteral("-P"),
                              QStringLiteral("anything")};

// "all/set" gives "kestrova/lab/all/set". Both values go in with one arg() call, so a percent sign
// in rest is not taken for a placeholder.
QString hubTopic(const QString& rest)
{
    return QStringLiteral("kestrova/%1/%2").arg(hubId, rest);
}

QString relayTopic(int relay, const QString& leaf)
{
    return hubTopic(QStringLiteral("relay/%1/%2").arg(relay).arg(leaf));
}

// The broker, a board, a subscriber to everything, and the hub between them.
struct Rig {
    // The order matters: the broker's and the board's ports must be known before the hub's options
    // are built, the password file must exist before the hub is pointed at it, and the watcher
    // must be subscribed before the hub can publish, or its first messages could be missed.
    [[nodiscard]] bool start()
    {
        if (!broker.start())
            return false;
        // Port 0 lets the system pick a free one. waitListening() then tells which, with 0 taken
        // as failure.
        board = std::make_unique<BoardProcess>(
            QStringList{QStringLiteral("--port"), QStringLiteral("0")});
        boardPort = board->waitListening();
        if (boardPort == 0)
            return false;
        watcher = std::make_unique<MqttSubscriber>(broker.port, QStringList{QStringLiteral("#")},
                                                   clientLogin);
        if (!watcher->waitSubscribed() ||
            !writeTestFile(folder.filePath(QStringLiteral("password")), "any\n"))
            return false;
        return startHub();
    }

    // A hub process, the first or again.
    [[nodiscard]] bool startHub()
    {
        // The new process object is built before the old one is destroyed, so on a restart the
        // caller must already have ended the old hub. Board port, id and password file stay the
        // same, so the broker meets the same client again.
        hub = std::make_unique<HubProcess>(QStringList{
            QStringLiteral("--board"), QStringLiteral("127.0.0.1"), QStringLiteral("--board-port"),
            QString::number(boardPort), QStringLiteral("--mqtt"), broker.address(),
            QStringLiteral("--mqtt-id"), hubId, QStringLiteral("--mqtt-user"), hubUser,
            QStringLiteral("--mqtt-password-file"), folder.filePath(QStringLiteral("password")),
            QStringLiteral("--timeout"), QStringLiteral("1000")});
        return hub->waitListening();
    }

    // from is an index into the watcher's messages. After a restart it must be a fresh mark, or
    // the first hub's "online" would satisfy the wait.
    [[nodiscard]] bool waitOnline(qsizetype from = 0) const
    {
        return watcher->waitForRetained(hubTopic(QStringLiteral("availability")), "online", from) >=
               0;
    }

    // The index the next message will get. Take it before the action under test, so that a quick
    // answer is still counted.
    [[nodiscard]] qsizetype mark() const { return watcher->messages.size(); }

    [[nodiscard]] bool publish(const QString& topic, const QByteArray& payload,
                               bool retained = false) const
    {
        return publishMqtt(broker.port, topic, payload, retained, clientLogin);
    }

    // Waits for the hub's log line that relay `relay`'s command is done: commands from one
    // client arrive in order, so every message published before it has been looked at.
    [[nodiscard]] bool waitDone(int relay) const
    {
        // The space after the number keeps relay 1 from matching a line about relay 12.
        return hub->waitForMatch(
            QRegularExpression(QStringLiteral("^mqtt: relay %1 .*: done$").arg(relay)));
    }

    // Members are destroyed in reverse order, so the hub goes first, while the broker, the board
    // and the password file's folder are still there.
    EjabberdProcess broker;
    QTemporaryDir folder;
    std::unique_ptr<BoardProcess> board;
    quint16 boardPort = 0;
    std::unique_ptr<MqttSubscriber> watcher;
    std::unique_ptr<HubProcess> hub;
};

} // namespace

// Each test builds its own Rig and so has its own broker, board and hub. The _data functions
// supply the rows that QFETCH reads.
class MqttEjabberdTest : public QObject {
    Q_OBJECT

private slots:
    void hubComesOnlineWithRetainedDiscovery();
    void setCommandsSwitchTheBoard();
    void retainedSetIsIgnored_data();
    void retainedSetIsIgnored();
    void pulseWithQosTwoIsCarriedOutOnce();
    void availabilityGoesOfflineWhenTheHubStops_data();
    void availabilityGoesOfflineWhenTheHubStops();
};

void MqttEjabberdTest::hubComesOnlineWithRetainedDiscovery()
{
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.waitOnline());
    QVERIFY(!rig.broker.waitSession(hubUser, hubId).isEmpty());

    // A subscriber that comes later gets all of it from what the broker retained.
    MqttSubscriber late(rig.broker.port,
                        {hubTopic(QStringLiteral("availability")),
                         QStringLiteral("homeassistant/switch/%1/+/config").arg(hubId)},
                        clientLogin);
    QVERIFY(late.waitSubscribed());
    QVERIFY(late.waitForRetained(hubTopic(QStringLiteral("availability")), "online") >= 0);
    for (int n = 1; n <= 16; ++n) {
        const QString topic =
            QStringLiteral("homeassistant/switch/%1/relay_%2/config").arg(hubId).arg(n);
        // Searched by topic, since nothing here relies on the order in which the broker hands over
        // its retained messages.
        const qsizetype at = late.waitFor([&](const MqttSubscriber::Message& message) {
            return message.retained && message.topic == topic;
        });
        QVERIFY2(at >= 0, qPrintable(topic));
        // A payload that is not a JSON object yields an empty object, so the comparisons below
        // fail on empty strings.
        const QJsonObject config = QJsonDocument::fromJson(late.messages[at].payload).object();
        QCOMPARE(config.value(QStringLiteral("command_topic")).toString(),
                 relayTopic(n, QStringLiteral("set")));
        QCOMPARE(config.value(QStringLiteral("state_topic")).toString(),
                 relayTopic(n, QStringLiteral("state")));
        QCOMPARE(config.value(QStringLiteral("availability_topic")).toString(),
                 hubTopic(QStringLiteral("availability")));
    }
}

void MqttEjabberdTest::setCommandsSwitchTheBoard()
{
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.waitOnline());

    // command is what the board must receive, relay and state what the hub must then publish. For
    // "all/set" a single relay stands as a sample.
    struct Step {
        QString topic;
        QByteArray payload;
        QString command;
        int relay;
        QByteArray state;
    };
    // The steps share one rig, so each starts from what the last one left. Relay 3 goes on and off
    // again by its own topic, and relay 7 has had no command of its own before "on//".
    const QList<Step> steps{
        {relayTopic(3, QStringLiteral("set")), "ON", QStringLiteral("03+//"), 3, "ON"},
        {relayTopic(12, QStringLiteral("set")), "ON", QStringLiteral("12+//"), 12, "ON"},
        {relayTopic(3, QStringLiteral("set")), "OFF", QStringLiteral("03-//"), 3, "OFF"},
        {hubTopic(QStringLiteral("all/set")), "ON", QStringLiteral("on//"), 7, "ON"},
        {hubTopic(QStringLiteral("all/set")), "OFF", QStringLiteral("off//"), 12, "OFF"},
    };
    for (const Step& step : steps) {
        // Without the mark, a state published earlier, by a previous step or at startup, could
        // pass for the answer to this one.
        const qsizetype mark = rig.mark();
        const qsizetype commands = rig.board->received().size();
        QVERIFY(rig.publish(step.topic, step.payload));
        // Looks for the command among the new ones instead of comparing the whole list, because
        // the hub's own "ask//" may come in between.
        QTRY_VERIFY2_WITH_TIMEOUT(rig.board->received().mid(commands).contains(step.command),
                                  qPrintable(step.command), mqtttest::timeoutMs);
        QVERIFY2(rig.watcher->waitForRetained(relayTopic(step.relay, QStringLiteral("state")),
                                              step.state, mark) >= 0,
                 qPrintable(step.command));
    }
}

void MqttEjabberdTest::retainedSetIsIgnored_data()
{
    // True: published while the hub is away, so the broker hands it over on subscription.
    QTest::addColumn<bool>("beforeSubscribing");
    // MQTT 5 clears the retain flag when it forwards to an existing subscription, unless that
    // asked for Retain As Published. This row therefore needs the flag to reach a hub that is
    // already subscribed.
    QTest::newRow("live") << false;
    QTest::newRow("held for the next subscriber") << true;
}

void MqttEjabberdTest::retainedSetIsIgnored()
{
    QFETCH(bool, beforeSubscribing);
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.waitOnline());
    if (beforeSubscribing) {
        const qsizetype mark = rig.mark();
        rig.hub->process.kill();
        QVERIFY(rig.hub->process.waitForFinished(mqtttest::timeoutMs));
        // The "offline" shows that the broker has noticed the hub's end, so the commands below are
        // published with no hub connected.
        QVERIFY(rig.watcher->waitForRetained(hubTopic(QStringLiteral("availability")), "offline",
                                             mark) >= 0);
    }
    const qsizetype commands = rig.board->received().size();
    QVERIFY(rig.publish(relayTopic(6, QStringLiteral("set")), "ON", true));
    QVERIFY(rig.publish(hubTopic(QStringLiteral("all/set")), "ON", true));
    if (beforeSubscribing) {
        // A new mark, because the first hub's "online" is among the earlier messages.
        const qsizetype mark = rig.mark();
        QVERIFY(rig.startHub());
        QVERIFY(rig.waitOnline(mark));
    }
    // An ignored command leaves nothing on the board to wait for. This one, not retained, comes
    // after both and marks the point where they have been handled.
    QVERIFY(rig.publish(relayTopic(9, QStringLiteral("set")), "ON"));
    QVERIFY(rig.waitDone(9));
    // The hub reads the board's state now and then; only switching counts here.
    QStringList switched = rig.board->received().mid(commands);
    switched.removeAll(QStringLiteral("ask//"));
    // The whole list is compared: had a retained command been obeyed, "06+//" or "on//" would
    // stand here too.
    QCOMPARE(switched, QStringList{QStringLiteral("09+//")});
    // The log tells a refused command from one that never arrived, which would leave the same list
    // on the board.
    for (const QString& pattern :
         {QStringLiteral("^mqtt: ignored \"ON\" on \".*/relay/6/set\": a retained command$"),
          QStringLiteral("^mqtt: ignored \"ON\" on \".*/all/set\": a retained command$")})
        QVERIFY2(rig.hub->hasMatch(QRegularExpression(pattern)), qPrintable(pattern));
}

void MqttEjabberdTest::pulseWithQosTwoIsCarriedOutOnce()
{
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.waitOnline());

    const qsizetype before = rig.board->received().size();
    // Run directly because Rig::publish has no parameter for the quality of service.
    QProcess pub;
    pub.setProcessChannelMode(QProcess::MergedChannels);
    // Unbuffered, so that its packet log is there to show if it hangs.
    pub.start(mqtttest::program(QStringLiteral("stdbuf")),
              QStringList{QStringLiteral("-oL"), mqtttest::program(QStringLiteral("mosquitto_pub")),
                          QStringLiteral("-d"), QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("-p"), QString::number(rig.broker.port),
                          QStringLiteral("-V"), QStringLiteral("5"), QStringLiteral("-q"),
                          QStringLiteral("2"), QStringLiteral("-t"),
                          relayTopic(5, QStringLiteral("set")), QStringLiteral("-m"),
                          QStringLiteral("PULSE 200")} +
                  clientLogin);
    // At QoS 2 the client exits only after the whole handshake with the broker, so a broker that
    // leaves it unfinished shows up as a timeout, with the packet log as the message.
    QVERIFY2(pub.waitForFinished(mqtttest::timeoutMs), pub.readAll().constData());
    QCOMPARE(pub.exitCode(), 0);
    QVERIFY(rig.hub->waitForMatch(QRegularExpression(QStringLiteral("^pulse on relay 5 ended$"))));
    // Once more through the hub's queue: a second delivery of the pulse would be done by then.
    QVERIFY(rig.publish(relayTopic(9, QStringLiteral("set")), "ON"));
    QVERIFY(rig.waitDone(9));
    // filter() keeps entries containing "05", which drops "ask//" and "09+//". One pulse leaves
    // exactly on and off; a second would add another pair.
    QCOMPARE(rig.board->received().mid(before).filter(QStringLiteral("05")),
             (QStringList{QStringLiteral("05+//"), QStringLiteral("05-//")}));
}

void MqttEjabberdTest::availabilityGoesOfflineWhenTheHubStops_data()
{
    // True: killed, so only the broker can say it, with the hub's last will.
    QTest::addColumn<bool>("killed");
    QTest::newRow("asked to stop") << false;
    QTest::newRow("killed") << true;
}

void MqttEjabberdTest::availabilityGoesOfflineWhenTheHubStops()
{
    QFETCH(bool, killed);
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.waitOnline());

    const qsizetype mark = rig.mark();
    if (killed)
        rig.hub->process.kill();
    else
        rig.hub->process.terminate();
    QVERIFY(rig.hub->process.waitForFinished(mqtttest::timeoutMs));
    // The exit code means nothing after a kill, so it is checked only for the orderly stop.
    if (!killed)
        QCOMPARE(rig.hub->process.exitCode(), 0);
    QVERIFY(rig.watcher->waitForRetained(hubTopic(QStringLiteral("availability")), "offline",
                                         mark) >= 0);
    // And the broker keeps it for whoever asks later.
    MqttSubscriber late(rig.broker.port, {hubTopic(QStringLiteral("availability"))}, clientLogin);
    // This client subscribes after the hub has ended, so it can get "offline" only from the
    // broker's store. In the killed row that means the last will was itself published as retained.
    QVERIFY(late.waitSubscribed());
    QVERIFY(late.waitForRetained(hubTopic(QStringLiteral("availability")), "offline") >= 0);
}

// No widgets are used, so a core application is enough and no display is needed.
QTEST_GUILESS_MAIN(MqttEjabberdTest)
#include "mqttejabberd_test.moc"
