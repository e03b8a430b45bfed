// Renders the panel, connected to the simulated board with a few relays on, to a PNG.
// Usage: kestrova-screenshot OUTPUT.png (run with QT_QPA_PLATFORM=offscreen)

#include "boardprocess.h"
#include "mainwindow.h"
#include "relayprotocol.h"
#include "statusline.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <functional>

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

    // Ends with this program, however it leaves.
    BoardProcess board({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--state"),
                        QStringLiteral("%1").arg(shownState, 4, 16, QLatin1Char('0'))});
    const quint16 port = board.waitListening();
    if (port == 0)
        return fail(QStringLiteral("the simulated board did not report its port"));

    MainWindow window;
    window.show();
    const PanelControls& controls = window.controls();
    controls.ipTextBox->setText(QStringLiteral("127.0.0.1"));
    controls.portTextBox->setText(QString::number(port));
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
