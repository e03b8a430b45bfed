// kestrova-board as a child process, its standard output gathered line by line.
#pragma once

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>
#include <algorithm>

class BoardProcess {
public:
    static constexpr int timeoutMs = 5000;

    explicit BoardProcess(const QStringList& arguments)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            while (process.canReadLine())
                lines += QString::fromUtf8(process.readLine()).chopped(1);
        });
        // Text: Windows programs end their lines with CR LF.
        process.start(QStringLiteral(KESTROVA_BOARD), arguments,
                      QIODevice::ReadWrite | QIODevice::Text);
    }

    ~BoardProcess()
    {
        if (process.state() == QProcess::NotRunning)
            return;
#ifdef Q_OS_WIN
        // A console program has no window that terminate() could ask to close.
        process.kill();
#else
        process.terminate();
#endif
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

    [[nodiscard]] bool waitForMatch(const QRegularExpression& pattern)
    {
        const auto matches = [&] {
            return std::any_of(lines.cbegin(), lines.cend(),
                               [&](const QString& line) { return pattern.match(line).hasMatch(); });
        };
        if (QTest::qWaitFor(matches, timeoutMs))
            return true;
        qWarning() << "board never printed a line like" << pattern.pattern() << "but" << lines;
        return false;
    }

    // The commands the board obeyed so far, in order.
    [[nodiscard]] QStringList received() const
    {
        static const QRegularExpression command(QStringLiteral("^received \"([^\"]*)\""));
        QStringList commands;
        for (const QString& line : lines) {
            if (const auto match = command.match(line); match.hasMatch())
                commands.append(match.captured(1));
        }
        return commands;
    }

    [[nodiscard]] bool waitFinished()
    {
        return QTest::qWaitFor([this] { return finished(); }, timeoutMs);
    }

    [[nodiscard]] bool finished() const { return process.state() == QProcess::NotRunning; }

    QProcess process;
    QStringList lines;
};
