// Renders the panel, connected to the simulated board with a few relays on, to a PNG.
// Usage: kestrova-screenshot OUTPUT.png (run with QT_QPA_PLATFORM=offscreen)

#include "mainwindow.h"
#include "relayprotocol.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>

namespace {

// Relays 1, 3, 6, 9, 11 and 16 on: a few, spread over all four columns.
constexpr std::uint16_t shownState = 0xa4a1;
constexpr int waitMilliseconds = 10000;

[[nodiscard]] int fail(const QString& message)
{
    std::fprintf(stderr, "kestrova-screenshot: %s\n", qPrintable(message));
    return 1;
}

// Runs the event loop until the condition holds or the time is up.
[[nodiscard]] bool waitFor(const std::function<bool()>& condition)
{
    const QDeadlineTimer deadline(waitMilliseconds);
    QEventLoop loop;
    QTimer poll;
    poll.callOnTimeout(&loop, [&] {
        if (condition() || deadline.hasExpired())
            loop.quit();
    });
    poll.start(20);
    loop.exec();
    return condition();
}

// The port from the board's first line, "listening on ADDR:PORT".
[[nodiscard]] std::optional<QString> listeningPort(QProcess& board)
{
    if (!waitFor([&] { return board.canReadLine() || board.state() == QProcess::NotRunning; }) ||
        !board.canReadLine())
        return std::nullopt;
    const auto line = QString::fromUtf8(board.readLine()).trimmed();
    const auto match = QRegularExpression(QStringLiteral("^listening on .*:(\\d+)$")).match(line);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

[[nodiscard]] bool boxesShow(const MainWindow& window, std::uint16_t state)
{
    for (int n = 1; n <= relay::relayCount; ++n) {
        if (window.controls().relay(n)->isChecked() != relay::relayBit(state, n))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (argc != 2)
        return fail(QStringLiteral("usage: kestrova-screenshot OUTPUT.png"));
    const QString output = QString::fromLocal8Bit(argv[1]);

    QProcess board;
    board.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    board.start(QStringLiteral(KESTROVA_BOARD_PROGRAM),
                {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--state"),
                 QStringLiteral("%1").arg(shownState, 4, 16, QLatin1Char('0'))});
    // Ends the board however this program leaves.
    const auto stopBoard = qScopeGuard([&] {
        board.terminate();
        if (!board.waitForFinished(3000))
            board.kill();
    });

    const auto port = listeningPort(board);
    if (!port)
        return fail(QStringLiteral("the simulated board did not report its port"));

    MainWindow window;
    window.show();
    const PanelControls& controls = window.controls();
    controls.ipTextBox->setText(QStringLiteral("127.0.0.1"));
    controls.portTextBox->setText(*port);
    // As a mouse click would, the button takes the focus.
    auto* connectButton = controls.connectButton;
    connectButton->setFocus(Qt::MouseFocusReason);
    connectButton->click();

    const auto* statusLabel = controls.statusLabel;
    if (!waitFor([&] { return statusLabel->text() == QLatin1String("Success"); }))
        return fail(QStringLiteral("the panel shows \"%1\", not Success").arg(statusLabel->text()));
    if (!boxesShow(window, shownState))
        return fail(QStringLiteral("the relay boxes do not show the board's state"));

    if (!window.grab().save(output, "PNG"))
        return fail(QStringLiteral("cannot write %1").arg(output));
    return 0;
}
