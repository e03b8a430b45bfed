// Debian's ejabberd as a second MQTT 5 broker, written by others than mosquitto's authors: a
// child process on 127.0.0.1 with its own config, database and log in a temporary folder. It
// runs as a plain Erlang VM with no node name, so no distribution port and no epmd.
#pragma once

#include "boardprocess.h"
#include "brokerprocess.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>
#ifdef __linux__
#include <sys/prctl.h>
#endif

class EjabberdProcess {
public:
    // One entry of the broker's log: "<0.487.0>" is the Erlang process, one per MQTT session.
    struct Entry {
        QString level;
        QString process;
        QString text;
    };

    EjabberdProcess()
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            while (process.canReadLine())
                console += QString::fromUtf8(process.readLine()).trimmed();
        });
    }

    ~EjabberdProcess() { stopProcess(process, mqtttest::timeoutMs); }

    EjabberdProcess(const EjabberdProcess&) = delete;
    EjabberdProcess& operator=(const EjabberdProcess&) = delete;

    // The folder above ejabberd's own (Debian puts it under the architecture's lib folder);
    // empty when it is not installed.
    [[nodiscard]] static QString libraries()
    {
        QDirIterator it(QStringLiteral("/usr/lib"), {QStringLiteral("ejabberd-*")}, QDir::Dirs,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString folder = it.next();
            if (QFile::exists(folder + QStringLiteral("/ebin/ejabberd.app")))
                return QFileInfo(folder).path();
        }
        return {};
    }

    // Starts on a free port, tried a few times since another test may take it first; true once
    // the MQTT listener accepts.
    [[nodiscard]] bool start()
    {
        const QString libs = libraries();
        const QString erl = mqtttest::program(QStringLiteral("erl"));
        if (libs.isEmpty() || erl.isEmpty()) {
            qWarning() << "ejabberd or erl is not installed";
            return false;
        }
        // Only a broker that ended (its port taken meanwhile) is worth another try.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = mqtttest::freePort();
            if (port != 0 && startOn(port, erl, libs))
                return true;
            const bool ended = process.state() == QProcess::NotRunning;
            stopProcess(process, mqtttest::timeoutMs);
            if (!ended)
                break;
        }
        qWarning() << "ejabberd did not start:" << console.mid(std::max(0LL, console.size() - 20));
        return false;
    }

    [[nodiscard]] QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port); }

    // The log so far, read again from its file: ejabberd's console drops the process ids.
    [[nodiscard]] QList<Entry> log() const
    {
        static const QRegularExpression head(
            QStringLiteral(R"(^\d{4}-\d\d-\d\d \S+ \[(\w+)\] (<[\d.]+>)\S* (.*)$)"));
        QList<Entry> entries;
        QFile file(folder.filePath(QStringLiteral("ejabberd.log")));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return entries;
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).chopped(1);
            if (const auto match = head.match(line); match.hasMatch())
                entries.append({match.captured(1), match.captured(2), match.captured(3)});
            else if (!entries.isEmpty())
                entries.last().text += QLatin1Char(' ') + line.trimmed();
        }
        return entries;
    }

    // The Erlang process of the latest session opened for `user`@localhost/`clientId`, once the
    // log shows one (the logger writes its file a little late); empty when none comes.
    [[nodiscard]] QString waitSession(const QString& user, const QString& clientId) const
    {
        const QString opened =
            QStringLiteral("Opened MQTT session for %1@localhost/%2 ").arg(user, clientId);
        QString found;
        const auto look = [&] {
            const QList<Entry> entries = log();
            const auto entry =
                std::find_if(entries.crbegin(), entries.crend(),
                             [&](const Entry& e) { return e.text.startsWith(opened); });
            if (entry != entries.crend())
                found = entry->process;
            return !found.isEmpty();
        };
        if (!QTest::qWaitFor(look, mqtttest::timeoutMs))
            qWarning() << "the broker's log shows no session for" << user << clientId;
        return found;
    }

    QProcess process;
    QStringList console;
    quint16 port = 0;

private:
    bool startOn(quint16 number, const QString& erl, const QString& libs)
    {
        // Anonymous logins with any name and password: the test is about MQTT, not accounts.
        // mod_mqtt still wants a user name, since a session is a user's.
        const QString config = QStringLiteral("hosts:\n"
                                              "  - localhost\n"
                                              "loglevel: info\n"
                                              "log_rotate_count: 0\n"
                                              "acme:\n"
                                              "  auto: false\n"
                                              "auth_method: [anonymous]\n"
                                              "anonymous_protocol: login_anon\n"
                                              "listen:\n"
                                              "  - port: %1\n"
                                              "    ip: \"127.0.0.1\"\n"
                                              "    module: mod_mqtt\n"
                                              "modules:\n"
                                              "  mod_mqtt: {}\n")
                                   .arg(number);
        QFile file(folder.filePath(QStringLiteral("ejabberd.yml")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(config.toUtf8()) < 0)
            return false;
        file.close();
        // A fresh database each time: nothing retained from an earlier attempt.
        QDir database(folder.filePath(QStringLiteral("database")));
        if (!database.removeRecursively() || !QDir().mkpath(database.path()))
            return false;
        QFile::remove(folder.filePath(QStringLiteral("ejabberd.log")));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ERL_LIBS"), libs);
        environment.insert(QStringLiteral("EJABBERD_CONFIG_PATH"), file.fileName());
        environment.insert(QStringLiteral("HOME"), folder.path());
        environment.insert(QStringLiteral("ERL_CRASH_DUMP"),
                           folder.filePath(QStringLiteral("erl_crash.dump")));
        environment.insert(QStringLiteral("ERL_CRASH_DUMP_BYTES"), QStringLiteral("0"));
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(folder.path());
#ifdef __linux__
        // A test killed by its timeout would leave the VM running on.
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
        console.clear();
        const auto erlangString = [](const QString& text) {
            return QLatin1Char('"') + text + QLatin1Char('"');
        };
        // Two schedulers that sleep when idle: by default the VM starts one per core, each
        // spinning while idle, and on a few busy cores its start then takes minutes.
        process.start(
            erl, {QStringLiteral("+S"), QStringLiteral("2:2"), QStringLiteral("+sbwt"),
                  QStringLiteral("none"), QStringLiteral("+sbwtdcpu"), QStringLiteral("none"),
                  QStringLiteral("+sbwtdio"), QStringLiteral("none"), QStringLiteral("-noinput"),
                  QStringLiteral("-mnesia"), QStringLiteral("dir"), erlangString(database.path()),
                  QStringLiteral("-ejabberd"), QStringLiteral("log_path"),
                  erlangString(folder.filePath(QStringLiteral("ejabberd.log"))),
                  QStringLiteral("-s"), QStringLiteral("ejabberd")});
        const QString accepting =
            QStringLiteral("Start accepting TCP connections at 127.0.0.1:%1 for mod_mqtt")
                .arg(number);
        // The Erlang VM takes a while to boot, longer on a loaded machine.
        return QTest::qWaitFor(
                   [&] {
                       return std::any_of(
                                  console.cbegin(), console.cend(),
                                  [&](const QString& line) { return line.contains(accepting); }) ||
                              process.state() == QProcess::NotRunning;
                   },
                   30000) &&
               process.state() == QProcess::Running;
    }

    QTemporaryDir folder;
};
