// kestrova-hub on MQTT: the real program against real brokers and the simulated board, with
// Debian's MQTT clients on the other side, all on loopback. What any MQTT 5 broker must carry
// runs on two: mosquitto, and Debian's ejabberd (its mod_mqtt), which shares no code with
// mosquitto or its client library, so what passes there is MQTT 5 and not one broker's habits.
#include "boardprocess.h"
#include "brokerprocess.h"
#include "ejabberdprocess.h"
#include "hubharness.h"
#include "hubprocess.h"
#include "testfile.h"
#include "unansweredport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <array>
#include <csignal>
#include <memory>

using namespace Qt::StringLiterals;

enum class Broker { mosquitto, ejabberd };
Q_DECLARE_METATYPE(Broker)

namespace {

const QString hubId = QStringLiteral("lab");
// mod_mqtt wants a user name from every client; any password will do.
const QString ejabberdHubUser = QStringLiteral("hub");
const QStringList ejabberdLogin{QStringLiteral("-u"), QStringLiteral("tester"),
                                QStringLiteral("-P"), QStringLiteral("anything")};

constexpr std::array brokers{std::pair{Broker::mosquitto, "mosquitto"},
                             std::pair{Broker::ejabberd, "ejabberd"}};

// A test's only column: the broker, a row each.
void brokerRows()
{
    QTest::addColumn<Broker>("broker");
    for (const auto& [broker, name] : brokers)
        QTest::newRow(name) << broker;
}

QString hubTopic(const QString& rest, const QString& id = hubId)
{
    return QStringLiteral("kestrova/%1/%2").arg(id, rest);
}

QString relayTopic(int relay, const QString& leaf)
{
    return hubTopic(QStringLiteral("relay/%1/%2").arg(relay).arg(leaf));
}

// A broker, a board, a subscriber to everything on the broker, and the hub between them.
struct Rig {
    // `brokerConfig` and `watcherOptions` (for the subscriber's mosquitto_sub) are mosquitto's.
    explicit Rig(Broker kind = Broker::mosquitto, QStringList brokerConfig = {},
                 QStringList watcherOptions = {})
    {
        if (kind == Broker::ejabberd) {
            ejabberd = std::make_unique<EjabberdProcess>();
            login = ejabberdLogin;
        } else {
            mosquitto = std::make_unique<BrokerProcess>(std::move(brokerConfig));
        }
        this->watcherOptions = std::move(watcherOptions) + login;
    }

    // `hubOptions` come after --board, --mqtt and, with `ownId`, --mqtt-id lab.
    [[nodiscard]] bool start(const QStringList& hubOptions = {},
                             const QStringList& boardOptions = {}, bool ownId = true)
    {
        if (!(mosquitto ? mosquitto->start() : ejabberd->start()))
            return false;
        board = std::make_unique<BoardProcess>(
            QStringList{QStringLiteral("--port"), QStringLiteral("0")} + boardOptions);
        boardPort = board->waitListening();
        if (boardPort == 0)
            return false;
        watcher = subscriber({QStringLiteral("#")}, watcherOptions);
        if (!watcher->waitSubscribed())
            return false;
        QStringList arguments{QStringLiteral("--board"),      QStringLiteral("127.0.0.1"),
                              QStringLiteral("--board-port"), QString::number(boardPort),
                              QStringLiteral("--mqtt"),       address(),
                              QStringLiteral("--timeout"),    QStringLiteral("1000")};
        if (ownId)
            arguments << QStringLiteral("--mqtt-id") << hubId;
        if (ejabberd) {
            const QString password = folder.filePath(QStringLiteral("password"));
            if (!writeTestFile(password, "any\n"))
                return false;
            arguments << QStringLiteral("--mqtt-user") << ejabberdHubUser
                      << QStringLiteral("--mqtt-password-file") << password;
        }
        hubArguments = arguments + hubOptions;
        return startHubAgain();
    }

    // Another hub process with the same arguments.
    [[nodiscard]] bool startHubAgain()
    {
        hub = std::make_unique<HubProcess>(hubArguments);
        return hub->waitListening();
    }

    [[nodiscard]] bool waitOnline(qsizetype from = 0, const QString& id = hubId,
                                  const QByteArray& online = "online")
    {
        return watcher->waitForRetained(hubTopic(QStringLiteral("availability"), id), online,
                                        from) >= 0;
    }

    // Where the next message will be.
    [[nodiscard]] qsizetype mark() const { return watcher->messages.size(); }

    [[nodiscard]] quint16 port() const { return mosquitto ? mosquitto->port : ejabberd->port; }
    [[nodiscard]] QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }

    // mosquitto_pub with the broker's login.
    [[nodiscard]] bool publish(const QString& topic, const QByteArray& payload,
                               bool retained = false) const
    {
        return publishMqtt(port(), topic, payload, retained, login);
    }

    // Another mosquitto_sub, with the broker's login.
    [[nodiscard]] std::unique_ptr<MqttSubscriber> subscriber(const QStringList& topics,
                                                             const QStringList& options = {}) const
    {
        return std::make_unique<MqttSubscriber>(port(), topics,
                                                options.isEmpty() ? login : options);
    }

    // Waits for the hub's log line that relay `relay`'s command is done: commands from one
    // client arrive in order, so every message published before it has been looked at.
    [[nodiscard]] bool waitDone(int relay) const
    {
        return hub->waitForMatch(
            QRegularExpression(QStringLiteral("^mqtt: relay %1 .*: done$").arg(relay)));
    }

    // One of the two.
    std::unique_ptr<BrokerProcess> mosquitto;
    std::unique_ptr<EjabberdProcess> ejabberd;
    // What every other client gives the broker.
    QStringList login;
    QStringList watcherOptions;
    QTemporaryDir folder;
    std::unique_ptr<BoardProcess> board;
    quint16 boardPort = 0;
    std::unique_ptr<MqttSubscriber> watcher;
    QStringList hubArguments;
    std::unique_ptr<HubProcess> hub;
};

// The messages the broker holds on `filter`, read by a subscriber of its own: every retained one
// it hands over before a marker published after subscribing comes back.
[[nodiscard]] std::optional<QHash<QString, QByteArray>>
retainedOn(const Rig& rig, const QString& filter = u"homeassistant/+/%1/+/config"_s.arg(hubId))
{
    const QString marker = QStringLiteral("test/marker");
    const auto reader = rig.subscriber({filter, marker});
    if (!reader->waitSubscribed() || !rig.publish(marker, "end"))
        return std::nullopt;
    const qsizetype end = reader->waitFor(
        [&](const MqttSubscriber::Message& message) { return message.topic == marker; });
    if (end < 0)
        return std::nullopt;
    QHash<QString, QByteArray> configs;
    for (const MqttSubscriber::Message& message : reader->messages.first(end)) {
        if (message.retained)
            configs.insert(message.topic, message.payload);
    }
    return configs;
}

QString discoveryTopic(const QString& prefix, const QString& component, const QString& object)
{
    return QStringLiteral("%1/%2/%3/%4/config").arg(prefix, component, hubId, object);
}

// The relays a state body reports on, by number.
QList<int> relayNumbersOn(const QByteArray& body)
{
    QList<int> numbers;
    const QList<bool> on = relaysOn(QJsonDocument::fromJson(body).object());
    for (qsizetype i = 0; i < on.size(); ++i) {
        if (on[i])
            numbers.append(static_cast<int>(i) + 1);
    }
    return numbers;
}

} // namespace

class MqttTest : public QObject {
    Q_OBJECT

private slots:
    void discoveryDescribesEveryRelay_data();
    void discoveryDescribesEveryRelay();
    void aLateSubscriberGetsTheDeviceFromTheBroker_data() { brokerRows(); }
    void aLateSubscriberGetsTheDeviceFromTheBroker();
    void birthMessageBringsTheDeviceBack_data() { brokerRows(); }
    void birthMessageBringsTheDeviceBack();
    void readmeShowsTheDiscoveryAsPublished();
    void setCommandsSwitchTheBoardAndTheStateFollows_data() { brokerRows(); }
    void setCommandsSwitchTheBoardAndTheStateFollows();
    void payloadsPeopleSend();
    void changesThroughTheOtherFrontsArePublished();
    void availabilityFollowsTheBoardAndTheHub_data() { brokerRows(); }
    void availabilityFollowsTheBoardAndTheHub();
    void availabilityGoesOfflineWhenTheHubStops_data();
    void availabilityGoesOfflineWhenTheHubStops();
    void pulseOverMqttReturns_data();
    void pulseOverMqttReturns();
    void attributesFollowAPulse();
    void junkIsIgnored();
    void retainedCommandsAreIgnored_data();
    void retainedCommandsAreIgnored();
    void aBurstIsBoundedAndLeavesRoomForTheOtherFronts();
    void pulseWithQosTwoIsCarriedOutOnce_data() { brokerRows(); }
    void pulseWithQosTwoIsCarriedOutOnce();
    void brokerRestartedGetsEverythingAgain();
    void brokerThatNeverAnswersHoldsUpNothing();
    void brokerWithPasswords_data();
    void brokerWithPasswords();
    void staleDiscoveryIsCleared_data();
    void staleDiscoveryIsCleared();
    void badOptionsExitWithTwo_data();
    void badOptionsExitWithTwo();
};

void MqttTest::discoveryDescribesEveryRelay_data()
{
    QTest::addColumn<Broker>("broker");
    QTest::addColumn<QStringList>("options");
    // Empty: no discovery at all.
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<bool>("defaultId");
    // Empty: the id.
    QTest::addColumn<QString>("deviceName");
    // The device's configuration_url; "HTTP" for the hub's own HTTP address.
    QTest::addColumn<QString>("url");
    // The availability topic's words.
    QTest::addColumn<QString>("online");
    QTest::addColumn<QString>("offline");
    const QString on = u"online"_s;
    const QString off = u"offline"_s;
    for (const auto& [broker, name] : brokers) {
        QTest::addRow("%s: default prefix and id", name)
            << broker << QStringList{} << u"homeassistant"_s << true << QString() << u"HTTP"_s
            << on << off;
        QTest::addRow("%s: own prefix", name)
            << broker << QStringList{u"--mqtt-discovery-prefix"_s, u"ha/disc"_s} << u"ha/disc"_s
            << false << QString() << u"HTTP"_s << on << off;
        QTest::addRow("%s: off", name) << broker << QStringList{u"--no-mqtt-discovery"_s}
                                        << QString() << false << QString() << QString() << on
                                        << off;
        QTest::addRow("%s: own availability words", name)
            << broker
            << QStringList{u"--mqtt-payload-online"_s, u"Online"_s, u"--mqtt-payload-offline"_s,
                           u"Gone away"_s}
            << u"homeassistant"_s << false << QString() << u"HTTP"_s << u"Online"_s
            << u"Gone away"_s;
    }
    QTest::newRow("mosquitto: own name")
        << Broker::mosquitto << QStringList{u"--mqtt-name"_s, u"Bench rig, left"_s}
        << u"homeassistant"_s << false << u"Bench rig, left"_s << u"HTTP"_s << on << off;
    QTest::newRow("mosquitto: public URL")
        << Broker::mosquitto << QStringList{u"--public-url"_s, u"https://lab.example/relays/"_s}
        << u"homeassistant"_s << false << QString() << u"https://lab.example/relays/"_s << on
        << off;
}

void MqttTest::discoveryDescribesEveryRelay()
{
    QFETCH(Broker, broker);
    QFETCH(QStringList, options);
    QFETCH(QString, prefix);
    QFETCH(bool, defaultId);
    QFETCH(QString, deviceName);
    QFETCH(QString, url);
    QFETCH(QString, online);
    QFETCH(QString, offline);

    QTemporaryDir folder;
    const QString names = folder.filePath(QStringLiteral("names.ini"));
    // Names with characters that topics cannot carry; a relay of each kind.
    QVERIFY(writeTestFile(names, "[relays]\n1=Front door\n2=\"Lamp, desk/shelf\"\n3=Pump #3 +\n"
                                 "[pulse]\n1=250\n3=1000\n[cycle]\n3=4000\n9=1500\n"
                                 "[kind]\n4=outlet\n5=light\n6=valve\n7=fan\n8=switch\n"));
    Rig rig(broker);
    QVERIFY(rig.start(options + QStringList{QStringLiteral("--names"), names}, {}, !defaultId));
    // The board's port is not 8899, so it is part of the id.
    const QString id =
        defaultId ? QStringLiteral("kestrova-127-0-0-1-%1").arg(rig.boardPort) : hubId;
    if (url == u"HTTP"_s)
        url = u"http://127.0.0.1:%1/"_s.arg(rig.hub->httpPort);
    // Discovery goes out before availability on the same connection.
    QVERIFY(rig.waitOnline(0, id, online.toUtf8()));

    QHash<QString, QJsonObject> configs;
    for (const MqttSubscriber::Message& message : rig.watcher->messages) {
        QVERIFY2(message.topic.startsWith(QStringLiteral("kestrova/%1/").arg(id)) ||
                     (!prefix.isEmpty() && message.topic.startsWith(prefix + '/')),
                 qPrintable(message.topic));
        if (prefix.isEmpty() || !message.topic.startsWith(prefix + '/'))
            continue;
        QVERIFY2(message.retained, qPrintable(message.topic));
        QJsonParseError error{};
        const QJsonDocument json = QJsonDocument::fromJson(message.payload, &error);
        QVERIFY2(json.isObject(), qPrintable(error.errorString()));
        configs.insert(message.topic, json.object());
    }
    if (prefix.isEmpty()) {
        QVERIFY(configs.isEmpty());
        return;
    }
    // Sixteen relays, two pulse buttons, two cycle buttons, All ON and All OFF.
    QCOMPARE(configs.size(), 16 + 2 + 2 + 2);

    // What Home Assistant asks of every entity of a device, whatever its component.
    QSet<QString> uniqueIds;
    for (auto config = configs.cbegin(); config != configs.cend(); ++config) {
        const QJsonObject& entity = config.value();
        const QStringList levels = config.key().split('/');
        // prefix/component/node/object/config, the node and object ids of [a-zA-Z0-9_-].
        QCOMPARE(levels[levels.size() - 3], id);
        static const QRegularExpression plainId(u"^[a-zA-Z0-9_-]+$"_s);
        QVERIFY(plainId.match(levels[levels.size() - 2]).hasMatch());
        const QString uniqueId = entity.value("unique_id").toString();
        QCOMPARE(uniqueId, id + '_' + levels[levels.size() - 2]);
        uniqueIds.insert(uniqueId);
        QVERIFY2(!entity.value("name").toString().isEmpty(), qPrintable(config.key()));
        QVERIFY2(entity.value("command_topic").toString().startsWith(hubTopic({}, id)),
                 qPrintable(config.key()));
        QCOMPARE(entity.value("availability_topic").toString(),
                 hubTopic(QStringLiteral("availability"), id));
        QCOMPARE(entity.value("payload_available").toString(), online);
        QCOMPARE(entity.value("payload_not_available").toString(), offline);
        // Every command that must not be carried out twice goes with QoS 2.
        const bool once = entity.value("payload_press") == u"PULSE"_s ||
                          entity.value("payload_press") == u"CYCLE"_s;
        QCOMPARE(entity.value("qos").toInt(), once ? 2 : 1);
        QCOMPARE(entity.value("retain").toBool(true), false);
        const QJsonObject device = entity.value("device").toObject();
        QCOMPARE(device.value("identifiers").toArray(), QJsonArray{id});
        // Named after the id, never the board's address.
        QCOMPARE(device.value("name").toString(), deviceName.isEmpty() ? id : deviceName);
        QVERIFY(device.value("sw_version").toString().startsWith(QStringLiteral("kestrova-hub ")));
        QCOMPARE(device.value("configuration_url").toString(), url);
        QCOMPARE(device.contains("configuration_url"), !url.isEmpty());
        const QJsonObject origin = entity.value("origin").toObject();
        QCOMPARE(origin.value("name").toString(), u"kestrova-hub"_s);
        QCOMPARE(u"kestrova-hub "_s + origin.value("sw_version").toString(),
                 device.value("sw_version").toString());
        QVERIFY(origin.value("support_url").toString().startsWith(u"https://"_s));
    }
    QCOMPARE(uniqueIds.size(), configs.size());

    const QStringList expectedNames{QStringLiteral("Front door"),
                                    QStringLiteral("Lamp, desk/shelf"),
                                    QStringLiteral("Pump #3 +")};
    // Relays 4..8 by kind; the rest are switches.
    const QHash<int, QString> components{
        {5, u"light"_s}, {6, u"valve"_s}, {7, u"fan"_s}};
    for (int n = 1; n <= 16; ++n) {
        const QString component = components.value(n, u"switch"_s);
        const QString topic =
            QStringLiteral("%1/%2/%3/relay_%4/config").arg(prefix, component, id).arg(n);
        QVERIFY2(configs.contains(topic), qPrintable(topic));
        const QJsonObject entity = configs.value(topic);
        const QString base = QStringLiteral("kestrova/%1/relay/%2/").arg(id).arg(n);
        QCOMPARE(entity.value("name").toString(),
                 n <= 3 ? expectedNames[n - 1] : QStringLiteral("Relay %1").arg(n));
        QCOMPARE(entity.value("command_topic").toString(), base + "set");
        QCOMPARE(entity.value("state_topic").toString(), base + "state");
        QCOMPARE(entity.value("json_attributes_topic").toString(), base + "attributes");
        QCOMPARE(entity.value("optimistic").toBool(true), false);
        // On and off only, whatever the component: the relay's own ON and OFF.
        const QStringList commands = component == u"valve"_s
                                         ? QStringList{u"payload_open"_s, u"payload_close"_s,
                                                       u"state_open"_s, u"state_closed"_s}
                                         : QStringList{u"payload_on"_s, u"payload_off"_s};
        for (qsizetype i = 0; i < commands.size(); ++i)
            QCOMPARE(entity.value(commands[i]).toString(), i % 2 == 0 ? u"ON"_s : u"OFF"_s);
        for (const char* more : {"brightness_command_topic", "percentage_command_topic",
                                 "position_topic", "payload_stop", "reports_position"})
            QVERIFY2(!entity.contains(QLatin1String(more)), more);
        QCOMPARE(entity.value("device_class").toString(), n == 4 ? u"outlet"_s : QString());
    }
    for (int n : {1, 3}) {
        const QJsonObject button = configs.value(
            QStringLiteral("%1/button/%2/relay_%3_pulse/config").arg(prefix, id).arg(n));
        QCOMPARE(button.value("name").toString(), expectedNames[n - 1] + QStringLiteral(" pulse"));
        QCOMPARE(button.value("command_topic").toString(),
                 QStringLiteral("kestrova/%1/relay/%2/set").arg(id).arg(n));
        QCOMPARE(button.value("payload_press").toString(), QStringLiteral("PULSE"));
    }
    // A cycle button for the relays the names file gives a cycle, and for those only.
    for (int n = 1; n <= 16; ++n) {
        const QString topic =
            QStringLiteral("%1/button/%2/relay_%3_cycle/config").arg(prefix, id).arg(n);
        QCOMPARE(configs.contains(topic), n == 3 || n == 9);
        if (!configs.contains(topic))
            continue;
        const QJsonObject button = configs.value(topic);
        QCOMPARE(button.value("name").toString(),
                 (n == 3 ? expectedNames[2] : QStringLiteral("Relay 9")) + u" cycle"_s);
        QCOMPARE(button.value("command_topic").toString(),
                 QStringLiteral("kestrova/%1/relay/%2/set").arg(id).arg(n));
        QCOMPARE(button.value("payload_press").toString(), QStringLiteral("CYCLE"));
        QCOMPARE(button.value("qos").toInt(), 2);
    }
    for (const auto& [object, name, payload] : {std::tuple{"all_on", "All ON", "ON"},
                                                std::tuple{"all_off", "All OFF", "OFF"}}) {
        const QJsonObject button =
            configs.value(QStringLiteral("%1/button/%2/%3/config").arg(prefix, id, object));
        QCOMPARE(button.value("name").toString(), QLatin1String(name));
        QCOMPARE(button.value("command_topic").toString(), hubTopic(u"all/set"_s, id));
        QCOMPARE(button.value("payload_press").toString(), QLatin1String(payload));
    }
}

// The README's discovery and attributes examples, byte for byte what the hub publishes for them.
void MqttTest::aLateSubscriberGetsTheDeviceFromTheBroker()
{
    QFETCH(Broker, broker);
    Rig rig(broker);
    QVERIFY(rig.start());
    QVERIFY(rig.waitOnline());
    if (rig.ejabberd)
        QVERIFY(!rig.ejabberd->waitSession(ejabberdHubUser, hubId).isEmpty());

    // A subscriber that comes later gets all of it from what the broker retained.
    const auto late = rig.subscriber({hubTopic(QStringLiteral("availability")),
                                      QStringLiteral("homeassistant/switch/%1/+/config").arg(hubId)});
    QVERIFY(late->waitSubscribed());
    QVERIFY(late->waitForRetained(hubTopic(QStringLiteral("availability")), "online") >= 0);
    for (int n = 1; n <= 16; ++n) {
        const QString topic =
            QStringLiteral("homeassistant/switch/%1/relay_%2/config").arg(hubId).arg(n);
        const qsizetype at = late->waitFor([&](const MqttSubscriber::Message& message) {
            return message.retained && message.topic == topic;
        });
        QVERIFY2(at >= 0, qPrintable(topic));
        const QJsonObject config = QJsonDocument::fromJson(late->messages[at].payload).object();
        QCOMPARE(config.value(QStringLiteral("command_topic")).toString(),
                 relayTopic(n, QStringLiteral("set")));
        QCOMPARE(config.value(QStringLiteral("state_topic")).toString(),
                 relayTopic(n, QStringLiteral("state")));
        QCOMPARE(config.value(QStringLiteral("availability_topic")).toString(),
                 hubTopic(QStringLiteral("availability")));
    }
}

// A broker that lost its retained messages (no persistence, a cleared store) has lost the
// device; Home Assistant's birth message brings it back, the same as before.
void MqttTest::birthMessageBringsTheDeviceBack()
{
    QFETCH(Broker, broker);
    QTemporaryDir folder;
    const QString names = folder.filePath(u"names.ini"_s);
    QVERIFY(writeTestFile(names, "[pulse]\n2=300\n"));
    Rig rig(broker);
    QVERIFY(rig.start({u"--names"_s, names}, {u"--state"_s, u"4001"_s}));
    QVERIFY(rig.waitOnline());
    QVERIFY(rig.hub->waitForMatch(QRegularExpression(u"^mqtt: discovery read back"_s)));
    const QString everything = hubTopic(u"#"_s);
    const auto configs = retainedOn(rig);
    const auto hubs = retainedOn(rig, everything);
    QVERIFY(configs && hubs);
    QCOMPARE(configs->size(), 16 + 1 + 2);
    // Availability, the state body, and each relay's state and attributes.
    QCOMPARE(hubs->size(), 2 + 16 + 16);

    // The store wiped, as a broker restarted without persistence leaves it.
    for (const QHash<QString, QByteArray>* held : {&*configs, &*hubs}) {
        for (auto message = held->cbegin(); message != held->cend(); ++message)
            QVERIFY(rig.publish(message.key(), {}, true));
    }
    QCOMPARE(retainedOn(rig).value_or(QHash<QString, QByteArray>{{u"failed"_s, {}}}).size(), 0);
    QCOMPARE(retainedOn(rig, everything).value_or(QHash<QString, QByteArray>{{u"failed"_s, {}}})
                 .size(),
             0);

    // Home Assistant starts: a burst of births, as from a few restarts in a row, in one client.
    QProcess births;
    births.start(mqtttest::program(u"mosquitto_pub"_s),
                 QStringList{u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(rig.port()),
                             u"-q"_s, u"1"_s, u"-t"_s, u"homeassistant/status"_s, u"-l"_s} +
                     rig.login);
    QVERIFY(births.waitForStarted(mqtttest::timeoutMs));
    births.write("online\nonline\nonline\n");
    births.closeWriteChannel();
    QVERIFY(births.waitForFinished(mqtttest::timeoutMs));
    QCOMPARE(births.exitCode(), 0);
    const QRegularExpression republished(u"^mqtt: Home Assistant is online: "_s);
    QVERIFY(rig.hub->waitForMatch(republished));
    // Every birth has reached the hub once a later command from another client is done.
    QVERIFY(rig.publish(relayTopic(9, u"set"_s), "ON"));
    QVERIFY(rig.waitDone(9));
    QTRY_VERIFY_WITH_TIMEOUT(retainedOn(rig).value_or(QHash<QString, QByteArray>{}) == *configs,
                             mqtttest::timeoutMs);
    const auto back = retainedOn(rig, everything);
    QVERIFY(back);
    QCOMPARE(back->keys().size(), hubs->size());
    for (auto message = hubs->cbegin(); message != hubs->cend(); ++message) {
        // Relay 9 was switched meanwhile.
        if (!message.key().contains(u"/relay/9/state"_s) && message.key() != hubTopic(u"state"_s))
            QCOMPARE(back->value(message.key()), message.value());
    }
    QCOMPARE(back->value(relayTopic(2, u"state"_s)), QByteArray("ON"));
    QCOMPARE(back->value(relayTopic(16, u"state"_s)), QByteArray("ON"));
    QCOMPARE(back->value(relayTopic(9, u"state"_s)), QByteArray("ON"));
    QCOMPARE(std::count_if(rig.hub->lines.cbegin(), rig.hub->lines.cend(),
                           [&](const QString& line) { return republished.match(line).hasMatch(); }),
             1);
    // Its last will, "offline", asks for nothing.
    QVERIFY(rig.publish(u"homeassistant/status"_s, "offline"));
    QVERIFY(rig.publish(relayTopic(9, u"set"_s), "OFF"));
    QVERIFY(rig.hub->waitForMatch(QRegularExpression(u"^mqtt: relay 9 \"OFF\": done$"_s)));
    QVERIFY(!rig.hub->hasMatch(QRegularExpression(u"offline"_s)));
}

void MqttTest::readmeShowsTheDiscoveryAsPublished()
{
    QFile readme(QStringLiteral(KESTROVA_README));
    QVERIFY(readme.open(QIODevice::ReadOnly | QIODevice::Text));
    const QByteArray text = readme.readAll();
    const qsizetype section = text.indexOf("\n### Home Assistant\n");
    QVERIFY(section >= 0);
    // Each example's topic, in the README's order.
    const QStringList topics{u"homeassistant/switch/lab-1/relay_3/config"_s,
                             u"homeassistant/button/lab-1/relay_5_pulse/config"_s,
                             u"homeassistant/button/lab-1/relay_6_cycle/config"_s,
                             u"kestrova/lab-1/relay/5/attributes"_s};
    QList<QByteArray> examples;
    for (qsizetype at = section; examples.size() < topics.size();) {
        const qsizetype start = text.indexOf("```json\n", at);
        QVERIFY(start >= 0);
        const qsizetype end = text.indexOf("```\n", start + 8);
        QVERIFY(end >= 0);
        QJsonParseError error{};
        const QJsonDocument json =
            QJsonDocument::fromJson(text.sliced(start + 8, end - start - 8), &error);
        QVERIFY2(json.isObject(), qPrintable(error.errorString()));
        examples << json.toJson(QJsonDocument::Compact);
        at = end + 4;
    }

    QTemporaryDir folder;
    const QString names = folder.filePath(u"names.ini"_s);
    QVERIFY(writeTestFile(names, "[relays]\n3 = Door\n5 = Reset\n6 = DUT power\n[pulse]\n5 = 800\n"
                                 "[cycle]\n6 = 5000\n"));
    Rig rig;
    QVERIFY(rig.start({u"--mqtt-id"_s, u"lab-1"_s, u"--names"_s, names, u"--public-url"_s,
                       u"http://lab-1.local:8080/"_s},
                      {}, false));
    QVERIFY(rig.waitOnline(0, u"lab-1"_s));
    for (qsizetype i = 0; i < topics.size(); ++i) {
        const auto message =
            std::find_if(rig.watcher->messages.cbegin(), rig.watcher->messages.cend(),
                         [&](const MqttSubscriber::Message& m) { return m.topic == topics[i]; });
        QVERIFY2(message != rig.watcher->messages.cend(), qPrintable(topics[i]));
        QCOMPARE(message->payload, examples[i]);
    }
}

void MqttTest::setCommandsSwitchTheBoardAndTheStateFollows()
{
    QFETCH(Broker, broker);
    Rig rig(broker);
    QVERIFY(rig.start());
    QVERIFY(rig.waitOnline());

    struct Step {
        QString topic;
        QByteArray payload;
        QString command;
        // Relays the command names: each gets a state message, changed or not.
        QList<int> commanded;
        QList<int> on;
    };
    QList<int> every;
    for (int n = 1; n <= 16; ++n)
        every.append(n);
    const QList<Step> steps{
        {relayTopic(3, QStringLiteral("set")), "ON", QStringLiteral("03+//"), {3}, {3}},
        {relayTopic(12, QStringLiteral("set")), "ON", QStringLiteral("12+//"), {12}, {3, 12}},
        // The same again: the state read back is published even though nothing changed.
        {relayTopic(12, QStringLiteral("set")), "ON", QStringLiteral("12+//"), {12}, {3, 12}},
        {relayTopic(3, QStringLiteral("set")), "OFF", QStringLiteral("03-//"), {3}, {12}},
        {hubTopic(QStringLiteral("all/set")), "ON", QStringLiteral("on//"), every, every},
        {hubTopic(QStringLiteral("all/set")), "OFF", QStringLiteral("off//"), every, {}},
    };
    for (const Step& step : steps) {
        const qsizetype mark = rig.mark();
        const qsizetype commands = rig.board->received().size();
        QVERIFY(rig.publish(step.topic, step.payload));
        QTRY_VERIFY_WITH_TIMEOUT(rig.board->received().mid(commands).contains(step.command),
                                 mqtttest::timeoutMs);
        for (const int n : step.commanded) {
            QVERIFY2(rig.watcher->waitForRetained(relayTopic(n, QStringLiteral("state")),
                                                  step.on.contains(n) ? "ON" : "OFF", mark) >= 0,
                     qPrintable(QStringLiteral("%1: relay %2").arg(step.command).arg(n)));
        }
        // The body follows the relays' messages of the same read.
        const qsizetype body = rig.watcher->waitFor(
            [&](const MqttSubscriber::Message& message) {
                return message.retained && message.topic == hubTopic(QStringLiteral("state")) &&
                       relayNumbersOn(message.payload) == step.on;
            },
            mark);
        QVERIFY2(body >= 0, qPrintable(step.command));
        for (int n = 1; n <= 16; ++n) {
            const auto states = rig.watcher->on(relayTopic(n, QStringLiteral("state")));
            QVERIFY(!states.isEmpty());
            QVERIFY(states.constLast().retained);
            QCOMPARE(states.constLast().payload, step.on.contains(n) ? "ON" : "OFF");
        }
    }
}

// What home automation sends to switch a relay, and the board's command for each.
void MqttTest::payloadsPeopleSend()
{
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.waitOnline());

    struct Form {
        QString topic;
        QByteArray payload;
        QString command;
    };
    const QString relay = relayTopic(3, u"set"_s);
    const QString all = hubTopic(u"all/set"_s);
    const QList<Form> forms{
        {relay, "ON", u"03+//"_s},
        {relay, "OFF", u"03-//"_s},
        {relay, "on", u"03+//"_s},
        {relay, "Off", u"03-//"_s},
        {relay, "oN", u"03+//"_s},
        {relay, "false", u"03-//"_s},
        {relay, "true", u"03+//"_s},
        {relay, "FALSE", u"03-//"_s},
        {relay, "1", u"03+//"_s},
        {relay, "0", u"03-//"_s},
        {relay, R"({"state":"ON"})", u"03+//"_s},
        {relay, R"({ "state" : "off" })", u"03-//"_s},
        {all, "true", u"on//"_s},
        {all, R"({"state":"OFF"})", u"off//"_s},
        {all, "1", u"on//"_s},
        {all, "off", u"off//"_s},
    };
    for (const Form& form : forms) {
        const qsizetype commands = rig.board->received().size();
        const qsizetype done = rig.hub->lines.size();
        QVERIFY(rig.publish(form.topic, form.payload));
        QTRY_VERIFY2_WITH_TIMEOUT(rig.board->received().mid(commands).contains(form.command),
                                  form.payload.constData(), mqtttest::timeoutMs);
        QVERIFY(rig.hub->waitForMatch(QRegularExpression(u": done$"_s)));
        QTRY_VERIFY_WITH_TIMEOUT(
            std::any_of(rig.hub->lines.cbegin() + done, rig.hub->lines.cend(),
                        [](const QString& line) { return line.endsWith(u": done"_s); }),
            mqtttest::timeoutMs);
        QStringList switched = rig.board->received().mid(commands);
        switched.removeAll(u"ask//"_s);
        QCOMPARE(switched, QStringList{form.command});
    }
    QVERIFY(!rig.hub->hasMatch(QRegularExpression(u"^mqtt: ignored"_s)));
}

void MqttTest::changesThroughTheOtherFrontsArePublished()
{
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.waitOnline());

    qsizetype mark = rig.mark();
    RelayClient protocolClient(rig.hub->relayPort);
    QVERIFY(protocolClient.waitConnected());
    protocolClient.send("05+//");
    QCOMPARE(protocolClient.take(5), QByteArray("05+//"));
    QVERIFY(rig.watcher->waitForRetained(relayTopic(5, QStringLiteral("state")), "ON", mark) >= 0);

    mark = rig.mark();
    QCOMPARE(putRelay(rig.hub->httpPort, 6, true).status, 200);
    QVERIFY(rig.watcher->waitForRetained(relayTopic(6, QStringLiteral("state")), "ON", mark) >= 0);
}

void MqttTest::availabilityFollowsTheBoardAndTheHub()
{
    QFETCH(Broker, broker);
    Rig rig(broker);
    QVERIFY(rig.start());
    QVERIFY(rig.waitOnline());

    // The board goes: offline, and a state body that reports no state.
    qsizetype mark = rig.mark();
    rig.board->process.terminate();
    QVERIFY(rig.board->waitFinished());
    const qsizetype offline =
        rig.watcher->waitForRetained(hubTopic(QStringLiteral("availability")), "offline", mark);
    QVERIFY(offline >= 0);
    const qsizetype body = rig.watcher->waitFor(
        [](const MqttSubscriber::Message& message) {
            return message.retained && message.topic == hubTopic(QStringLiteral("state")) &&
                   QJsonDocument::fromJson(message.payload).object().value("connected") == false;
        },
        mark);
    QVERIFY(body >= 0);

    // It comes back with relay 1 on: that state is published before the hub says online.
    mark = rig.mark();
    rig.board = std::make_unique<BoardProcess>(
        QStringList{QStringLiteral("--port"), QString::number(rig.boardPort),
                    QStringLiteral("--state"), QStringLiteral("8000")});
    QCOMPARE(rig.board->waitListening(), rig.boardPort);
    const qsizetype online =
        rig.watcher->waitForRetained(hubTopic(QStringLiteral("availability")), "online", mark);
    QVERIFY(online >= 0);
    const qsizetype relayOne =
        rig.watcher->waitForRetained(relayTopic(1, QStringLiteral("state")), "ON", mark);
    QVERIFY(relayOne >= 0);
    QVERIFY(relayOne < online);
    // Nothing reported a relay while the board was away.
    for (qsizetype i = offline; i < mark; ++i)
        QVERIFY2(!rig.watcher->messages[i].topic.contains(QStringLiteral("/relay/")),
                 qPrintable(rig.watcher->messages[i].topic));

    // The hub dies without a word: the broker publishes its will.
    mark = rig.mark();
    rig.hub->process.kill();
    QVERIFY(rig.watcher->waitForRetained(hubTopic(QStringLiteral("availability")), "offline",
                                         mark) >= 0);
}

void MqttTest::availabilityGoesOfflineWhenTheHubStops_data()
{
    QTest::addColumn<Broker>("broker");
    // True: killed, so only the broker can say it, with the hub's last will.
    QTest::addColumn<bool>("killed");
    // Empty: the default words.
    QTest::addColumn<QByteArray>("online");
    QTest::addColumn<QByteArray>("offline");
    for (const auto& [broker, name] : brokers) {
        QTest::addRow("%s: asked to stop", name) << broker << false << QByteArray() << QByteArray();
        QTest::addRow("%s: killed", name) << broker << true << QByteArray() << QByteArray();
        QTest::addRow("%s: asked to stop, own words", name)
            << broker << false << QByteArray("Online") << QByteArray("Offline");
        QTest::addRow("%s: killed, own words", name)
            << broker << true << QByteArray("Online") << QByteArray("Offline");
    }
}

void MqttTest::availabilityGoesOfflineWhenTheHubStops()
{
    QFETCH(Broker, broker);
    QFETCH(bool, killed);
    QFETCH(QByteArray, online);
    QFETCH(QByteArray, offline);
    QStringList options;
    if (!online.isEmpty())
        options << u"--mqtt-payload-online"_s << QString::fromUtf8(online)
                << u"--mqtt-payload-offline"_s << QString::fromUtf8(offline);
    if (online.isEmpty())
        online = "online";
    if (offline.isEmpty())
        offline = "offline";
    Rig rig(broker);
    QVERIFY(rig.start(options));
    QVERIFY(rig.waitOnline(0, hubId, online));

    const qsizetype mark = rig.mark();
    if (killed)
        rig.hub->process.kill();
    else
        rig.hub->process.terminate();
    QVERIFY(rig.hub->process.waitForFinished(mqtttest::timeoutMs));
    if (!killed)
        QCOMPARE(rig.hub->process.exitCode(), 0);
    QVERIFY(rig.watcher->waitForRetained(hubTopic(QStringLiteral("availability")), offline,
                                         mark) >= 0);
    // And the broker keeps it for whoever asks later.
    const auto late = rig.subscriber({hubTopic(QStringLiteral("availability"))});
    QVERIFY(late->waitSubscribed());
    QVERIFY(late->waitForRetained(hubTopic(QStringLiteral("availability")), offline) >= 0);
}

void MqttTest::pulseOverMqttReturns_data()
{
    QTest::addColumn<int>("relay");
    QTest::addColumn<QByteArray>("payload");
    // The relay starts off: a pulse goes on, then off; a lab's cycle goes off all the same,
    // then on.
    QTest::addColumn<bool>("firstOn");
    QTest::newRow("the names file's length") << 3 << QByteArray("PULSE") << true;
    QTest::newRow("a length of its own") << 4 << QByteArray("PULSE 200") << true;
    QTest::newRow("a cycle, the names file's off time") << 3 << QByteArray("CYCLE") << false;
    QTest::newRow("a cycle, an off time of its own") << 4 << QByteArray("CYCLE 200") << false;
}

void MqttTest::pulseOverMqttReturns()
{
    QFETCH(int, relay);
    QFETCH(QByteArray, payload);
    QFETCH(bool, firstOn);
    QTemporaryDir folder;
    const QString names = folder.filePath(QStringLiteral("names.ini"));
    QVERIFY(writeTestFile(names, "[pulse]\n3=300\n[cycle]\n3=300\n"));
    Rig rig;
    QVERIFY(rig.start({QStringLiteral("--names"), names}));
    QVERIFY(rig.waitOnline());

    const qsizetype mark = rig.mark();
    const QString state = relayTopic(relay, QStringLiteral("state"));
    QVERIFY(rig.publish(relayTopic(relay, QStringLiteral("set")), payload));
    if (firstOn) {
        const qsizetype on = rig.watcher->waitForRetained(state, "ON", mark);
        QVERIFY(on >= 0);
        QVERIFY(rig.watcher->waitForRetained(state, "OFF", on) >= 0);
    } else {
        QVERIFY(rig.watcher->waitForRetained(state, "ON", mark) >= 0);
    }
    const QString number = QStringLiteral("%1").arg(relay, 2, 10, QLatin1Char('0'));
    const QString first = number + (firstOn ? QStringLiteral("+//") : QStringLiteral("-//"));
    const QString second = number + (firstOn ? QStringLiteral("-//") : QStringLiteral("+//"));
    QTRY_VERIFY_WITH_TIMEOUT(rig.board->received().contains(second), mqtttest::timeoutMs);
    const QStringList received = rig.board->received();
    QVERIFY(received.indexOf(first) >= 0);
    QVERIFY(received.indexOf(first) < received.indexOf(second));
}

// A relay's attributes for Home Assistant: what the names file says, and a running pulse and
// max-on while they run.
void MqttTest::attributesFollowAPulse()
{
    QTemporaryDir folder;
    const QString names = folder.filePath(u"names.ini"_s);
    QVERIFY(writeTestFile(names, "[relays]\n3 = Door\n[pulse]\n3 = 300\n[interlock]\n"
                                 "pumps = 3, 4\n[max-on]\n3 = 60000\n"));
    Rig rig;
    QVERIFY(rig.start({u"--names"_s, names}));
    QVERIFY(rig.waitOnline());
    const QString topic = relayTopic(3, u"attributes"_s);
    const auto attributes = [&](qsizetype at) {
        return QJsonDocument::fromJson(rig.watcher->messages[at].payload).object();
    };
    const auto next = [&](qsizetype from) {
        return rig.watcher->waitFor(
            [&](const MqttSubscriber::Message& message) {
                return message.retained && message.topic == topic;
            },
            from);
    };
    const qsizetype first = next(0);
    QVERIFY(first >= 0);
    const QJsonObject still{{u"name"_s, u"Door"_s},
                            {u"pulse_ms"_s, 300},
                            {u"interlock"_s, u"pumps"_s},
                            {u"max_on_ms"_s, 60000}};
    QCOMPARE(attributes(first), still);
    QCOMPARE(rig.watcher->on(relayTopic(5, u"attributes"_s)).value(0).payload,
             QByteArray(R"({"name":"Relay 5"})"));

    const qsizetype mark = rig.mark();
    QVERIFY(rig.publish(relayTopic(3, u"set"_s), "PULSE"));
    const qsizetype running = next(mark);
    QVERIFY(running >= 0);
    const QJsonObject during = attributes(running);
    for (const QString& key : still.keys())
        QCOMPARE(during.value(key), still.value(key));
    const QDateTime until =
        QDateTime::fromString(during.value(u"pulse_until"_s).toString(), Qt::ISODateWithMs);
    const QDateTime offAt =
        QDateTime::fromString(during.value(u"off_at"_s).toString(), Qt::ISODateWithMs);
    QVERIFY2(until.isValid() && offAt.isValid(), rig.watcher->messages[running].payload);
    QVERIFY(until < offAt);
    // Once the pulse is back, the attributes are as before it.
    const qsizetype ended = next(running + 1);
    QVERIFY(ended >= 0);
    QCOMPARE(attributes(ended), still);
    // The log line may come after the message it goes with.
    QVERIFY(rig.hub->waitForMatch(QRegularExpression(u"^pulse on relay 3 ended$"_s)));
    // And nothing more of them until something changes.
    QVERIFY(rig.publish(relayTopic(9, u"set"_s), "ON"));
    QVERIFY(rig.waitDone(9));
    QCOMPARE(rig.watcher->on(topic).size(), 3);
}

void MqttTest::junkIsIgnored()
{
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.waitOnline());

    const QList<std::pair<QString, QByteArray>> junk{
        {relayTopic(3, QStringLiteral("set")), "TOGGLE"},
        {relayTopic(3, QStringLiteral("set")), "yes"},
        {relayTopic(3, QStringLiteral("set")), "2"},
        {relayTopic(3, QStringLiteral("set")), "\"ON\""},
        {relayTopic(3, QStringLiteral("set")), "{\"state\":\"TOGGLE\"}"},
        {relayTopic(3, QStringLiteral("set")), "{\"state\":true}"},
        {relayTopic(3, QStringLiteral("set")), "{\"state\":\"ON\",\"brightness\":9}"},
        {relayTopic(3, QStringLiteral("set")), "{\"state\":\"ON\""},
        {relayTopic(3, QStringLiteral("set")), "CYCLE 0"},
        {relayTopic(3, QStringLiteral("set")), "ON "},
        {relayTopic(3, QStringLiteral("set")), "PULSE 0"},
        {relayTopic(3, QStringLiteral("set")), "PULSE 600001"},
        {relayTopic(3, QStringLiteral("set")), "PULSE -5"},
        {relayTopic(3, QStringLiteral("set")), "PULSE 1.5"},
        {relayTopic(3, QStringLiteral("set")), "PULSE later"},
        {relayTopic(0, QStringLiteral("set")), "ON"},
        {relayTopic(17, QStringLiteral("set")), "ON"},
        {hubTopic(QStringLiteral("relay/01/set")), "ON"},
        {hubTopic(QStringLiteral("relay/three/set")), "ON"},
        {hubTopic(QStringLiteral("all/set")), "PULSE"},
        {hubTopic(QStringLiteral("all/set")), "toggle"},
    };
    const qsizetype commands = rig.board->received().size();
    for (const auto& [topic, payload] : junk)
        QVERIFY(rig.publish(topic, payload));
    // Messages from one client arrive in order: once this one is obeyed, every junk one has
    // been looked at.
    QVERIFY(rig.publish(relayTopic(9, QStringLiteral("set")), "ON"));
    QTRY_VERIFY_WITH_TIMEOUT(rig.board->received().mid(commands).contains(QStringLiteral("09+//")),
                             mqtttest::timeoutMs);
    QCOMPARE(rig.board->received().mid(commands).first(1), QStringList{QStringLiteral("09+//")});
    const auto ignored = [&] {
        return std::count_if(
            rig.hub->lines.cbegin(), rig.hub->lines.cend(),
            [](const QString& line) { return line.startsWith(QStringLiteral("mqtt: ignored")); });
    };
    // Its log may still be on the way.
    QTRY_COMPARE_WITH_TIMEOUT(ignored(), junk.size(), mqtttest::timeoutMs);
}

void MqttTest::retainedCommandsAreIgnored_data()
{
    QTest::addColumn<Broker>("broker");
    // True: published while the hub is away, so the broker hands them over on subscription.
    QTest::addColumn<bool>("whileAway");
    for (const auto& [broker, name] : brokers) {
        QTest::addRow("%s: live", name) << broker << false;
        QTest::addRow("%s: while the hub is away", name) << broker << true;
    }
}

void MqttTest::retainedCommandsAreIgnored()
{
    QFETCH(Broker, broker);
    QFETCH(bool, whileAway);
    Rig rig(broker);
    QVERIFY(rig.start());
    QVERIFY(rig.waitOnline());
    if (whileAway) {
        const qsizetype killed = rig.mark();
        rig.hub->process.kill();
        QVERIFY(rig.hub->process.waitForFinished(mqtttest::timeoutMs));
        QVERIFY(rig.watcher->waitForRetained(hubTopic(QStringLiteral("availability")), "offline",
                                             killed) >= 0);
    }

    const qsizetype commands = rig.board->received().size();
    // A broker keeps QoS 1 messages for a client that asked for a persistent session, and
    // hands them over as soon as it is back.
    if (whileAway)
        QVERIFY(rig.publish(relayTopic(4, QStringLiteral("set")), "ON"));
    // An MQTT 3.1.1 broker clears the retain flag on live delivery; the broker keeps the command
    // all the same, for whoever subscribes next.
    QVERIFY(rig.publish(relayTopic(6, QStringLiteral("set")), "ON", true));
    QVERIFY(rig.publish(hubTopic(QStringLiteral("all/set")), "ON", true));
    if (whileAway) {
        const qsizetype mark = rig.mark();
        QVERIFY(rig.startHubAgain());
        QVERIFY(rig.waitOnline(mark));
    }
    // In order from one client: once this one is obeyed, the others have been looked at.
    QVERIFY(rig.publish(relayTopic(9, QStringLiteral("set")), "ON"));
    QVERIFY(rig.waitDone(9));
    // The hub reads the board's state now and then; only switching counts here.
    QStringList switched = rig.board->received().mid(commands);
    switched.removeAll(QStringLiteral("ask//"));
    QCOMPARE(switched, QStringList{QStringLiteral("09+//")});
    for (const QString& command :
         {QStringLiteral("04+//"), QStringLiteral("06+//"), QStringLiteral("on//")})
        QVERIFY(!rig.board->received().contains(command));
    for (const QString& pattern :
         {QStringLiteral("^mqtt: ignored \"ON\" on \".*/relay/6/set\": a retained command$"),
          QStringLiteral("^mqtt: ignored \"ON\" on \".*/all/set\": a retained command$")})
        QVERIFY2(rig.hub->hasMatch(QRegularExpression(pattern)), qPrintable(pattern));
    for (const QString& pattern :
         {QStringLiteral("^mqtt: relay 4 "), QStringLiteral("^mqtt: relay 6 "),
          QStringLiteral("^mqtt: all ")})
        QVERIFY2(!rig.hub->hasMatch(QRegularExpression(pattern)), qPrintable(pattern));
}

void MqttTest::aBurstIsBoundedAndLeavesRoomForTheOtherFronts()
{
    // The broker's own queue for the hub must not drop any of the burst.
    Rig rig(Broker::mosquitto, {QStringLiteral("max_queued_messages 0")});
    // The board stands still while the burst arrives; no request may time out meanwhile.
    QVERIFY(rig.start({QStringLiteral("--timeout"), QStringLiteral("60000")}));
    QVERIFY(rig.waitOnline());
    const qsizetype before = rig.board->received().size();
    const qint64 boardPid = rig.board->process.processId();
    QCOMPARE(::kill(static_cast<pid_t>(boardPid), SIGSTOP), 0);
    auto resume = qScopeGuard([&] { ::kill(static_cast<pid_t>(boardPid), SIGCONT); });

    constexpr int burst = 20000;
    QByteArray lines;
    for (int i = 0; i < burst; ++i)
        lines += i % 2 == 0 ? "ON\n" : "OFF\n";
    QProcess pub;
    pub.start(mqtttest::program(QStringLiteral("mosquitto_pub")),
              {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
               QString::number(rig.port()), QStringLiteral("-q"), QStringLiteral("1"),
               QStringLiteral("-t"), relayTopic(7, QStringLiteral("set")), QStringLiteral("-l")});
    QVERIFY(pub.waitForStarted(mqtttest::timeoutMs));
    pub.write(lines);
    pub.closeWriteChannel();
    QVERIFY(pub.waitForFinished(60000));
    QCOMPARE(pub.exitCode(), 0);

    // All but the front's share in the session and its own queue are dropped, counted in a few
    // lines.
    const int kept = 4 + 64;
    static const QRegularExpression first(QStringLiteral("^mqtt: dropped \"O"));
    static const QRegularExpression more(QStringLiteral("^mqtt: dropped (\\d+) more commands"));
    const auto droppedCount = [&] {
        int count = 0;
        for (const QString& line : rig.hub->lines) {
            if (first.match(line).hasMatch())
                ++count;
            else if (const auto match = more.match(line); match.hasMatch())
                count += match.captured(1).toInt();
        }
        return count;
    };
    QTRY_COMPARE_WITH_TIMEOUT(droppedCount(), burst - kept, 30000);
    const auto dropLines =
        std::count_if(rig.hub->lines.cbegin(), rig.hub->lines.cend(), [](const QString& line) {
            return line.startsWith(QStringLiteral("mqtt: dropped"));
        });
    QVERIFY2(dropLines < 30, qPrintable(QString::number(dropLines)));

    // A request through HTTP now waits behind the few of the burst in the session, not behind
    // all the front holds.
    QTcpSocket http;
    http.connectToHost(QStringLiteral("127.0.0.1"), rig.hub->httpPort);
    QVERIFY(http.waitForConnected(mqtttest::timeoutMs));
    http.write(requestBytes(rig.hub->httpPort, "PUT", "/api/relays/2", jsonType, R"({"on":true})"));
    QVERIFY(http.waitForBytesWritten(mqtttest::timeoutMs));
    // Answered from the hub's last state: once it comes, the hub has read the PUT too.
    QCOMPARE(httpRequest(rig.hub->httpPort, "GET", "/api/state").status, 200);
    resume.dismiss();
    QCOMPARE(::kill(static_cast<pid_t>(boardPid), SIGCONT), 0);
    QCOMPARE(readReply(http, 30000).status, 200);

    const auto burstCommands = [&](const QStringList& commands) {
        return std::count_if(commands.cbegin(), commands.cend(), [](const QString& command) {
            return command == QStringLiteral("07+//") || command == QStringLiteral("07-//");
        });
    };
    QTRY_COMPARE_WITH_TIMEOUT(burstCommands(rig.board->received().mid(before)), kept, 30000);
    const QStringList received = rig.board->received().mid(before);
    const qsizetype put = received.indexOf(QStringLiteral("02+//"));
    QVERIFY(put >= 0);
    QVERIFY2(burstCommands(received.first(put)) <= 4, qPrintable(received.first(put).join(' ')));
    QTRY_COMPARE_WITH_TIMEOUT(std::count_if(rig.hub->lines.cbegin(), rig.hub->lines.cend(),
                                            [](const QString& line) {
                                                return line.startsWith(
                                                           QStringLiteral("mqtt: relay 7 ")) &&
                                                       line.endsWith(QStringLiteral(": done"));
                                            }),
                              kept, 30000);
    // Nothing more comes once the queue is empty.
    QVERIFY(rig.publish(relayTopic(9, QStringLiteral("set")), "ON"));
    QVERIFY(rig.hub->waitForMatch(QRegularExpression(QStringLiteral("^mqtt: relay 9 .*: done$"))));
    QCOMPARE(burstCommands(rig.board->received().mid(before)), kept);
}

void MqttTest::pulseWithQosTwoIsCarriedOutOnce()
{
    QFETCH(Broker, broker);
    // mosquitto's debug log names the QoS of every message it sends.
    Rig rig(broker, {QStringLiteral("log_type debug")});
    QVERIFY(rig.start());
    QVERIFY(rig.waitOnline());

    const qsizetype before = rig.board->received().size();
    QProcess pub;
    pub.setProcessChannelMode(QProcess::MergedChannels);
    // Unbuffered, so that its packet log is there to show if it hangs.
    pub.start(mqtttest::program(QStringLiteral("stdbuf")),
              QStringList{QStringLiteral("-oL"), mqtttest::program(QStringLiteral("mosquitto_pub")),
                          QStringLiteral("-d"), QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("-p"), QString::number(rig.port()),
                          QStringLiteral("-V"), QStringLiteral("5"), QStringLiteral("-q"),
                          QStringLiteral("2"), QStringLiteral("-t"),
                          relayTopic(5, QStringLiteral("set")), QStringLiteral("-m"),
                          QStringLiteral("PULSE 200")} +
                  rig.login);
    QVERIFY2(pub.waitForFinished(mqtttest::timeoutMs), pub.readAll().constData());
    QCOMPARE(pub.exitCode(), 0);
    QVERIFY(rig.hub->waitForMatch(QRegularExpression(QStringLiteral("^pulse on relay 5 ended$"))));
    // Once more through the hub's queue: a second delivery of the pulse would be done by then.
    QVERIFY(rig.publish(relayTopic(9, QStringLiteral("set")), "ON"));
    QVERIFY(rig.waitDone(9));
    QCOMPARE(rig.board->received().mid(before).filter(QStringLiteral("05")),
             (QStringList{QStringLiteral("05+//"), QStringLiteral("05-//")}));
    if (!rig.mosquitto)
        return;
    // Handed to the hub with QoS 2, with which the broker and the hub keep it to exactly once.
    const QString sent = QStringLiteral("Sending PUBLISH to %1 (d0, q2, r0, ").arg(hubId);
    QTRY_VERIFY2_WITH_TIMEOUT(
        std::any_of(rig.mosquitto->lines.cbegin(), rig.mosquitto->lines.cend(),
                    [&](const QString& line) {
                        return line.contains(sent) && line.contains(QStringLiteral("/relay/5/set"));
                    }),
        qPrintable(rig.mosquitto->lines.filter(QStringLiteral("Sending PUBLISH to lab")).join('\n')),
        mqtttest::timeoutMs);
}

void MqttTest::brokerRestartedGetsEverythingAgain()
{
    Rig rig;
    QVERIFY(rig.start({}, {QStringLiteral("--state"), QStringLiteral("0001")}));
    QVERIFY(rig.waitOnline());

    const quint16 port = rig.port();
    rig.watcher.reset();
    rig.mosquitto->stop();
    QVERIFY(rig.hub->waitForMatch(QRegularExpression(QStringLiteral("^mqtt: lost broker "))));
    // The board is still served meanwhile.
    QCOMPARE(httpRequest(rig.hub->httpPort, "GET", "/api/state").status, 200);

    // The broker keeps nothing: all that a new subscriber finds, the hub published again.
    QVERIFY(rig.mosquitto->start(port));
    rig.watcher = std::make_unique<MqttSubscriber>(port, QStringList{QStringLiteral("#")});
    QVERIFY(rig.watcher->waitSubscribed());
    QVERIFY(rig.waitOnline());
    QVERIFY(rig.watcher->waitForRetained(relayTopic(16, QStringLiteral("state")), "ON") >= 0);
    QVERIFY(rig.watcher->waitForRetained(relayTopic(1, QStringLiteral("state")), "OFF") >= 0);
    QVERIFY(rig.watcher->waitFor([](const MqttSubscriber::Message& message) {
        return message.retained &&
               message.topic == QStringLiteral("homeassistant/switch/lab/relay_16/config");
    }) >= 0);
    // And commands work again.
    QVERIFY(publishMqtt(port, relayTopic(2, QStringLiteral("set")), "ON"));
    QVERIFY(rig.watcher->waitForRetained(relayTopic(2, QStringLiteral("state")), "ON") >= 0);
}

void MqttTest::brokerThatNeverAnswersHoldsUpNothing()
{
    const UnansweredPort unanswered;
    BoardProcess board({QStringLiteral("--port"), QStringLiteral("0")});
    const quint16 boardPort = board.waitListening();
    QVERIFY(boardPort != 0);
    HubProcess hub({QStringLiteral("--board"), QStringLiteral("127.0.0.1"),
                    QStringLiteral("--board-port"), QString::number(boardPort),
                    QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(unanswered.port()),
                    QStringLiteral("--timeout"), QStringLiteral("1000")});
    QVERIFY(hub.waitListening());
    QVERIFY(hub.waitForMatch(QRegularExpression(QStringLiteral("^mqtt: connecting to "))));
    QVERIFY(hub.waitForMatch(QRegularExpression(QStringLiteral("^board connected"))));
    // While the attempt hangs (and the next after it), the hub answers.
    QCOMPARE(httpRequest(hub.httpPort, "GET", "/api/state").status, 200);
    QVERIFY(hub.waitForMatch(QRegularExpression(
        QStringLiteral("^mqtt: cannot connect to .*: no answer within 1000 ms; next attempt"))));
}

void MqttTest::brokerWithPasswords_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("right password") << QByteArray("s3cret-Pa55word") << true;
    QTest::newRow("wrong password") << QByteArray("not-the-password") << false;
}

void MqttTest::brokerWithPasswords()
{
    QFETCH(QByteArray, password);
    QFETCH(bool, accepted);
    const QByteArray realPassword("s3cret-Pa55word");

    QTemporaryDir folder;
    const QString passwords = folder.filePath(QStringLiteral("passwords"));
    for (const QStringList& user :
         {QStringList{QStringLiteral("-c"), QStringLiteral("-b"), passwords, QStringLiteral("hub"),
                      QString::fromLatin1(realPassword)},
          QStringList{QStringLiteral("-b"), passwords, QStringLiteral("watcher"),
                      QStringLiteral("watching")}}) {
        QProcess passwd;
        passwd.start(mqtttest::program(QStringLiteral("mosquitto_passwd")), user);
        QVERIFY(passwd.waitForFinished(mqtttest::timeoutMs));
        QCOMPARE(passwd.exitCode(), 0);
    }
    Rig rig(Broker::mosquitto,
            {QStringLiteral("allow_anonymous false"),
             QStringLiteral("password_file %1").arg(passwords)},
            {QStringLiteral("-u"), QStringLiteral("watcher"), QStringLiteral("-P"),
             QStringLiteral("watching")});

    const QString passwordFile = folder.filePath(QStringLiteral("mqtt-password"));
    // Surrounding white space is not part of it.
    QVERIFY(writeTestFile(passwordFile, "  " + password + "\n"));
    QVERIFY(rig.start({QStringLiteral("--mqtt-user"), QStringLiteral("hub"),
                       QStringLiteral("--mqtt-password-file"), passwordFile}));
    if (accepted) {
        QVERIFY(rig.waitOnline());
    } else {
        QVERIFY(rig.hub->waitForMatch(QRegularExpression(
            QStringLiteral("^mqtt: cannot connect to .*: [Nn]ot authori[sz]ed"))));
        // It keeps trying, and keeps serving the board.
        QVERIFY(
            rig.hub->waitForMatch(QRegularExpression(QStringLiteral("next attempt in 400 ms$"))));
        QCOMPARE(httpRequest(rig.hub->httpPort, "GET", "/api/state").status, 200);
        QVERIFY(rig.watcher->on(hubTopic(QStringLiteral("availability"))).isEmpty());
    }
    rig.hub->process.terminate();
    QVERIFY(rig.hub->process.waitForFinished(mqtttest::timeoutMs));
    const QByteArray output = rig.hub->lines.join('\n').toUtf8() +
                              rig.hub->process.readAllStandardOutput() +
                              rig.hub->process.readAllStandardError();
    QVERIFY(output.contains("mqtt: "));
    QVERIFY(!output.contains(password));
}


void MqttTest::staleDiscoveryIsCleared_data()
{
    // Given to both runs.
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QByteArray>("namesAfter");
    QTest::addColumn<QStringList>("optionsAfter");
    // "component/object" of every entity the second run publishes.
    QTest::addColumn<QStringList>("entitiesAfter");
    const auto device = [](const QStringList& pulses, int light) {
        QStringList entities{u"button/all_on"_s, u"button/all_off"_s};
        for (int n = 1; n <= 16; ++n)
            entities << (n == light ? u"light/relay_%1"_s : u"switch/relay_%1"_s).arg(n);
        for (const QString& relay : pulses)
            entities << u"button/relay_%1_pulse"_s.arg(relay);
        return entities;
    };
    QTest::newRow("nothing changed") << u"homeassistant"_s << QByteArray("[pulse]\n1=250\n3=1000\n")
                                     << QStringList{} << device({u"1"_s, u"3"_s}, 0);
    QTest::newRow("a pulse button dropped") << u"homeassistant"_s
                                            << QByteArray("[pulse]\n1=250\n") << QStringList{}
                                            << device({u"1"_s}, 0);
    QTest::newRow("a kind changed")
        << u"homeassistant"_s << QByteArray("[pulse]\n1=250\n3=1000\n[kind]\n2=light\n")
        << QStringList{} << device({u"1"_s, u"3"_s}, 2);
    QTest::newRow("discovery turned off")
        << u"homeassistant"_s << QByteArray("[pulse]\n1=250\n3=1000\n")
        << QStringList{u"--no-mqtt-discovery"_s} << QStringList{};
    QTest::newRow("turned off under its own prefix")
        << u"ha/lab"_s << QByteArray("[pulse]\n1=250\n3=1000\n")
        << QStringList{u"--no-mqtt-discovery"_s} << QStringList{};
}

// On each connection the hub reads back what the broker holds under its id and clears what it
// no longer publishes, so Home Assistant keeps no orphans.
void MqttTest::staleDiscoveryIsCleared()
{
    QFETCH(QString, prefix);
    QFETCH(QByteArray, namesAfter);
    QFETCH(QStringList, optionsAfter);
    QFETCH(QStringList, entitiesAfter);

    QTemporaryDir folder;
    const QString names = folder.filePath(QStringLiteral("names.ini"));
    QVERIFY(writeTestFile(names, "[pulse]\n1=250\n3=1000\n"));
    // Another hub's config is none of this one's business.
    const QString otherHubs = u"%1/switch/lab2/relay_1/config"_s.arg(prefix);
    const QString ownConfigs = u"%1/+/%2/+/config"_s.arg(prefix, hubId);
    Rig rig;
    // Each run's HTTP port is another; the page's address must not change the configs.
    QVERIFY(rig.start({u"--names"_s, names, u"--mqtt-discovery-prefix"_s, prefix,
                       u"--public-url"_s, u"http://lab.example/"_s}));
    QVERIFY(rig.publish(otherHubs, "{}", true));
    QVERIFY(rig.waitOnline());
    // A fresh broker holds nothing of an earlier run; it hands back only this run's own configs.
    QVERIFY(rig.hub->waitForMatch(
        QRegularExpression(u"^mqtt: discovery read back: cleared 0 stale$"_s)));
    const auto before = retainedOn(rig, ownConfigs);
    QVERIFY(before);
    QCOMPARE(before->size(), 16 + 2 + 2);

    rig.hub.reset();
    QVERIFY(writeTestFile(names, namesAfter));
    rig.hubArguments << optionsAfter;
    QVERIFY(rig.startHubAgain());
    QVERIFY(rig.hub->waitForMatch(QRegularExpression(u"^mqtt: discovery read back"_s)));
    QStringList expected;
    for (const QString& entity : entitiesAfter)
        expected << discoveryTopic(prefix, entity.section('/', 0, 0), entity.section('/', 1));
    expected.sort();
    // The clears are sent as the line that counts them is written, not acknowledged by then: the
    // broker holds what it should once they have reached it.
    std::optional<QHash<QString, QByteArray>> after;
    QStringList seen;
    (void)QTest::qWaitFor(
        [&] {
            after = retainedOn(rig, ownConfigs);
            seen = after ? after->keys() : QStringList{};
            seen.sort();
            return seen == expected;
        },
        10000);
    QVERIFY(after);
    QCOMPARE(seen, expected);
    const QSet<QString> old(before->keyBegin(), before->keyEnd());
    const QSet<QString> now(expected.cbegin(), expected.cend());
    // Cleared: what the earlier run published and this one no longer does.
    QVERIFY(rig.hub->hasMatch(QRegularExpression(
        u"^mqtt: discovery read back: cleared %1 stale$"_s.arg((old - now).size()))));
    // What stays was published again, the same as before.
    for (const QString& topic : old & now)
        QCOMPARE(after->value(topic), before->value(topic));
    QCOMPARE(retainedOn(rig, otherHubs).value_or(QHash<QString, QByteArray>{}).keys(),
             QStringList{otherHubs});
}

void MqttTest::badOptionsExitWithTwo_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("reason");
    const auto row = [](const char* name, QStringList options, const char* reason) {
        QTest::newRow(name) << options << QString::fromLatin1(reason);
    };
    row("no broker", {"--mqtt", ""}, "bad --mqtt value");
    row("port 0", {"--mqtt", "127.0.0.1:0"}, "bad --mqtt value");
    row("port too big", {"--mqtt", "127.0.0.1:65536"}, "bad --mqtt value");
    row("empty port", {"--mqtt", "[::1]:"}, "bad --mqtt value");
    row("id with a space", {"--mqtt", "127.0.0.1", "--mqtt-id", "lab one"}, "bad --mqtt-id");
    row("id with a slash", {"--mqtt", "127.0.0.1", "--mqtt-id", "lab/one"}, "bad --mqtt-id");
    row("id with a wildcard", {"--mqtt", "127.0.0.1", "--mqtt-id", "lab+"}, "bad --mqtt-id");
    row("prefix with a wildcard", {"--mqtt", "127.0.0.1", "--mqtt-prefix", "a/#"},
        "bad --mqtt-prefix");
    row("prefix with an empty level", {"--mqtt", "127.0.0.1", "--mqtt-prefix", "a//b"},
        "bad --mqtt-prefix");
    row("prefix of the broker's own", {"--mqtt", "127.0.0.1", "--mqtt-prefix", "$SYS"},
        "bad --mqtt-prefix");
    row("discovery prefix ending in a slash",
        {"--mqtt", "127.0.0.1", "--mqtt-discovery-prefix", "homeassistant/"},
        "bad --mqtt-discovery-prefix");
    row("clearing under a bad prefix",
        {"--mqtt", "127.0.0.1", "--no-mqtt-discovery", "--mqtt-discovery-prefix", "ha/+"},
        "bad --mqtt-discovery-prefix");
    row("password without user", {"--mqtt", "127.0.0.1", "--mqtt-password-file", "PRIVATE"},
        "--mqtt-password-file needs --mqtt-user");
    row("password file others can read",
        {"--mqtt", "127.0.0.1", "--mqtt-user", "hub", "--mqtt-password-file", "SHARED"},
        "readable or writable by others");
    row("empty password file",
        {"--mqtt", "127.0.0.1", "--mqtt-user", "hub", "--mqtt-password-file", "EMPTY"}, "empty");
    row("missing password file",
        {"--mqtt", "127.0.0.1", "--mqtt-user", "hub", "--mqtt-password-file", "MISSING"},
        "password file");
    row("mqtt option without --mqtt", {"--mqtt-id", "lab"}, "--mqtt-id needs --mqtt");
    row("device name without --mqtt", {"--mqtt-name", "Lab"}, "--mqtt-name needs --mqtt");
    row("empty device name", {"--mqtt", "127.0.0.1", "--mqtt-name", " "}, "bad --mqtt-name");
    row("board that makes no id", {"--mqtt", "127.0.0.1", "--board", "relay%eth0"},
        "makes no MQTT id");
    const QString longWord(65, u'x');
    row("empty online word", {"--mqtt", "127.0.0.1", "--mqtt-payload-online", ""},
        "bad --mqtt-payload-online value \"\": expected 1 to 64 printable characters");
    row("offline word too long",
        {"--mqtt", "127.0.0.1", "--mqtt-payload-offline", longWord},
        "bad --mqtt-payload-offline value");
    // The reason stays on its one line.
    row("online word with a line end", {"--mqtt", "127.0.0.1", "--mqtt-payload-online", "On\nline"},
        "bad --mqtt-payload-online value \"On\\x0aline\"");
    row("offline word with a tab", {"--mqtt", "127.0.0.1", "--mqtt-payload-offline", "Off\tline"},
        "bad --mqtt-payload-offline value");
    row("the same word twice",
        {"--mqtt", "127.0.0.1", "--mqtt-payload-online", "up", "--mqtt-payload-offline", "up"},
        "--mqtt-payload-online and --mqtt-payload-offline must differ");
    row("the other word the same as a default", {"--mqtt", "127.0.0.1", "--mqtt-payload-offline",
        "online"}, "--mqtt-payload-online and --mqtt-payload-offline must differ");
    row("online word without --mqtt", {"--mqtt-payload-online", "Online"},
        "--mqtt-payload-online needs --mqtt");
    row("offline word without --mqtt", {"--mqtt-payload-offline", "Offline"},
        "--mqtt-payload-offline needs --mqtt");
}

void MqttTest::badOptionsExitWithTwo()
{
    QFETCH(QStringList, options);
    QFETCH(QString, reason);
    QTemporaryDir folder;
    const QHash<QString, QString> files{
        {QStringLiteral("PRIVATE"), folder.filePath(QStringLiteral("private"))},
        {QStringLiteral("SHARED"), folder.filePath(QStringLiteral("shared"))},
        {QStringLiteral("EMPTY"), folder.filePath(QStringLiteral("empty"))},
        {QStringLiteral("MISSING"), folder.filePath(QStringLiteral("missing"))},
    };
    QVERIFY(writeTestFile(files[QStringLiteral("PRIVATE")], "password"));
    QVERIFY(writeTestFile(files[QStringLiteral("SHARED")], "password",
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                          QFileDevice::ReadOther));
    QVERIFY(writeTestFile(files[QStringLiteral("EMPTY")], " \n"));
    for (QString& option : options)
        option = files.value(option, option);

    QStringList arguments{QStringLiteral("--board"), QStringLiteral("127.0.0.1")};
    HubProcess hub(arguments + options);
    QVERIFY(hub.process.waitForFinished(mqtttest::timeoutMs));
    QCOMPARE(hub.process.exitCode(), 2);
    const QString error = QString::fromUtf8(hub.process.readAllStandardError());
    // The reason on one line, then the pointer to --help.
    const QStringList lines = error.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines.at(0).contains(reason), qPrintable(error));
    QCOMPARE(lines.at(1), QStringLiteral("Try 'kestrova-hub --help' for more information."));
}

QTEST_GUILESS_MAIN(MqttTest)
#include "mqtt_test.moc"
