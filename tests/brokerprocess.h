// A real MQTT broker (Debian's mosquitto) as a child process on 127.0.0.1, with its own config
// file and nothing kept on disk, and Debian's mosquitto_sub and mosquitto_pub as the other
// clients.
#pragma once

#include "boardprocess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <functional>
#include <pwd.h>
#include <unistd.h>

namespace mqtttest {

inline constexpr int timeoutMs = 5000;

// The broker lives in /usr/sbin, which a user's PATH may leave out.
inline QString program(const QString& name)
{
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty()
               ? QStandardPaths::findExecutable(
                     name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")})
               : found;
}

// A port nobody listens on just now (another may take it before the broker does).
inline quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace mqtttest

class BrokerProcess {
public:
    // `extraConfig`: lines added to the broker's config, e.g. a password file.
    explicit BrokerProcess(QStringList extraConfig = {})
        : extra(std::move(extraConfig))
    {
        QObject::connect(&process, &QProcess::readyReadStandardError, &process, [this] {
            while (process.canReadLine())
                lines += QString::fromUtf8(process.readLine()).trimmed();
        });
        process.setReadChannel(QProcess::StandardError);
    }

    ~BrokerProcess() { stopProcess(process, mqtttest::timeoutMs); }

    BrokerProcess(const BrokerProcess&) = delete;
    BrokerProcess& operator=(const BrokerProcess&) = delete;

    // Starts the broker on `wanted`, or on a free port when it is 0 (tried a few times, since
    // another test may take the port first); true once it runs.
    [[nodiscard]] bool start(quint16 wanted = 0)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = wanted != 0 ? wanted : mqtttest::freePort();
            if (port != 0 && startOn(port))
                return true;
            if (wanted != 0)
                break;
        }
        qWarning() << "broker did not start:" << lines;
        return false;
    }

    void stop() { stopProcess(process, mqtttest::timeoutMs); }

    [[nodiscard]] QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port); }

    // A file in the broker's own folder, e.g. for a password file.
    [[nodiscard]] QString path(const QString& name) const { return folder.filePath(name); }

    [[nodiscard]] bool hasLine(const QString& part) const
    {
        return std::any_of(lines.cbegin(), lines.cend(),
                           [&](const QString& line) { return line.contains(part); });
    }

    QProcess process;
    QStringList lines;
    quint16 port = 0;

private:
    bool startOn(quint16 number)
    {
        const passwd* self = ::getpwuid(::geteuid());
        QStringList config{
            QStringLiteral("listener %1 127.0.0.1").arg(number),
            QStringLiteral("persistence false"),
            QStringLiteral("log_dest stderr"),
            QStringLiteral("log_type error"),
            QStringLiteral("log_type warning"),
            QStringLiteral("log_type notice"),
            QStringLiteral("log_type information"),
            QStringLiteral("connection_messages true"),
            // Run as root, the broker would switch to its own user, who cannot read our files.
            QStringLiteral("user %1").arg(QString::fromLocal8Bit(self ? self->pw_name : "root")),
        };
        if (!std::any_of(extra.cbegin(), extra.cend(), [](const QString& line) {
                return line.startsWith(QStringLiteral("allow_anonymous"));
            }))
            config << QStringLiteral("allow_anonymous true");
        config << extra;
        QFile file(folder.filePath(QStringLiteral("mosquitto.conf")));
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(config.join(QLatin1Char('\n')).toUtf8() + '\n') < 0)
            return false;
        file.close();
        lines.clear();
        process.start(mqtttest::program(QStringLiteral("mosquitto")),
                      {QStringLiteral("-c"), file.fileName()});
        return QTest::qWaitFor(
                   [this] {
                       return hasLine(QStringLiteral(" running")) ||
                              process.state() == QProcess::NotRunning;
                   },
                   mqtttest::timeoutMs) &&
               process.state() == QProcess::Running;
    }

    QStringList extra;
    QTemporaryDir folder;
};

// mosquitto_sub on some topics, every message kept with the retain flag it was published with
// (MQTT 5's retain-as-published), in order of arrival.
class MqttSubscriber {
public:
    struct Message {
        bool retained = false;
        QString topic;
        QByteArray payload;
    };

    // `options` go to mosquitto_sub as they are, e.g. a user and password.
    MqttSubscriber(quint16 port, const QStringList& topics, const QStringList& options = {})
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            while (process.canReadLine())
                take(process.readLine().chopped(1));
        });
        // Its debug lines, among them the acknowledgement, are otherwise held back in a pipe.
        QStringList arguments{QStringLiteral("-oL"),
                              mqtttest::program(QStringLiteral("mosquitto_sub")),
                              QStringLiteral("-h"),
                              QStringLiteral("127.0.0.1"),
                              QStringLiteral("-p"),
                              QString::number(port),
                              QStringLiteral("-V"),
                              QStringLiteral("5"),
                              QStringLiteral("-q"),
                              QStringLiteral("1"),
                              QStringLiteral("--retain-as-published"),
                              QStringLiteral("-d"),
                              QStringLiteral("-F"),
                              QStringLiteral("msg %r %t %p")};
        for (const QString& topic : topics)
            arguments << QStringLiteral("-t") << topic;
        arguments << options;
        process.start(mqtttest::program(QStringLiteral("stdbuf")), arguments);
    }

    ~MqttSubscriber() { stopProcess(process, mqtttest::timeoutMs); }

    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    // True once the broker has acknowledged the subscriptions.
    [[nodiscard]] bool waitSubscribed()
    {
        if (QTest::qWaitFor([this] { return subscribed; }, mqtttest::timeoutMs))
            return true;
        qWarning() << "mosquitto_sub never subscribed:" << process.readAll();
        return false;
    }

    // Index of the first message from `from` on that matches; -1 when none comes in time.
    [[nodiscard]] qsizetype waitFor(const std::function<bool(const Message&)>& matches,
                                    qsizetype from = 0)
    {
        qsizetype found = -1;
        const auto look = [&] {
            for (qsizetype i = from; i < messages.size(); ++i) {
                if (matches(messages[i])) {
                    found = i;
                    return true;
                }
            }
            return false;
        };
        if (!QTest::qWaitFor(look, mqtttest::timeoutMs)) {
            qWarning() << "no such message among" << messages.size() << "from" << from;
            for (const Message& message : messages.mid(std::max(from, messages.size() - 20)))
                qWarning() << message.retained << message.topic << message.payload.left(120);
        }
        return found;
    }

    // The first retained message on `topic` with `payload`, from `from` on.
    [[nodiscard]] qsizetype waitForRetained(const QString& topic, const QByteArray& payload,
                                            qsizetype from = 0)
    {
        return waitFor(
            [&](const Message& message) {
                return message.retained && message.topic == topic && message.payload == payload;
            },
            from);
    }

    [[nodiscard]] QList<Message> on(const QString& topic) const
    {
        QList<Message> found;
        std::copy_if(messages.cbegin(), messages.cend(), std::back_inserter(found),
                     [&](const Message& message) { return message.topic == topic; });
        return found;
    }

    QProcess process;
    QList<Message> messages;
    bool subscribed = false;

private:
    void take(const QByteArray& line)
    {
        if (line.contains(" received SUBACK"))
            subscribed = true;
        if (!line.startsWith("msg "))
            return;
        const qsizetype topicEnd = line.indexOf(' ', 6);
        if (topicEnd < 0)
            return;
        messages.append({line.at(4) == '1', QString::fromUtf8(line.mid(6, topicEnd - 6)),
                         line.mid(topicEnd + 1)});
    }
};

// mosquitto_pub, QoS 1; true when it delivered the message to the broker. `options` go to
// mosquitto_pub as they are, e.g. a user and password.
[[nodiscard]] inline bool publishMqtt(quint16 port, const QString& topic, const QByteArray& payload,
                                      bool retained = false, const QStringList& options = {})
{
    QStringList arguments{QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("-p"), QString::number(port),
                          QStringLiteral("-q"), QStringLiteral("1"),
                          QStringLiteral("-t"), topic};
    // mosquitto_pub takes no empty -m; -n sends an empty message.
    if (payload.isEmpty())
        arguments << QStringLiteral("-n");
    else
        arguments << QStringLiteral("-m") << QString::fromUtf8(payload);
    if (retained)
        arguments << QStringLiteral("-r");
    arguments << options;
    QProcess pub;
    pub.start(mqtttest::program(QStringLiteral("mosquitto_pub")), arguments);
    if (pub.waitForFinished(mqtttest::timeoutMs) && pub.exitStatus() == QProcess::NormalExit &&
        pub.exitCode() == 0)
        return true;
    qWarning() << "mosquitto_pub failed:" << pub.readAllStandardError();
    stopProcess(pub, mqtttest::timeoutMs);
    return false;
}
