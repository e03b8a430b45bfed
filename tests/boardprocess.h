// kestrova-board as a child process, its standard output gathered line by line.
#pragma once

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

class BoardProcess {
public:
    static constexpr int timeoutMs = 5000;

    explicit BoardProcess(const QStringList& arguments)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            while (process.canReadLine())
                lines += QString::fromUtf8(process.readLine()).chopped(1);
        });
        process.start(QStringLiteral(KESTROVA_BOARD), arguments);
    }

    ~BoardProcess()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished(timeoutMs);
        }
    }

    BoardProcess(const BoardProcess&) = delete;
    BoardProcess& operator=(const BoardProcess&) = delete;

    // The port named by the first line, once it is there; 0 when it does not come.
    [[nodiscard]] quint16 waitListening()
    {
        if (!QTest::qWaitFor([this] { return !lines.isEmpty() || finished(); }, timeoutMs) ||
            lines.isEmpty())
            return 0;
        static const QRegularExpression first(QStringLiteral("^listening on .+:(\\d+)$"));
        const QRegularExpressionMatch match = first.match(lines.constFirst());
        return match.hasMatch() ? match.captured(1).toUShort() : 0;
    }

    [[nodiscard]] bool waitForLine(const QString& line)
    {
        if (QTest::qWaitFor([&] { return lines.contains(line); }, timeoutMs))
            return true;
        qWarning() << "board never printed" << line << "but" << lines;
        return false;
    }

    [[nodiscard]] bool waitFinished()
    {
        return QTest::qWaitFor([this] { return finished(); }, timeoutMs);
    }

    [[nodiscard]] bool finished() const { return process.state() == QProcess::NotRunning; }

    QProcess process;
    QStringList lines;
};
