/*
 * Operates the relay panel through its own widgets: it fills in the text boxes, clicks the button
 * and check boxes, and runs the event loop until the status label or the count of received bytes
 * shows the outcome. Everything happens on the caller's thread, and waits are bounded by a shared
 * limit. Relays can be switched once connectTo() has succeeded. An event filter on the check boxes
 * counts their paint events alongside.
 */
#include "paneldriver.h"

#include "boardsocket.h"
#include "probekit.h"
#include "relayprotocol.h"
#include "statusline.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QWidget>

namespace bench {

namespace {

constexpr auto waitLimit = std::chrono::seconds(5);
constexpr int connectTries = 200;

} // namespace

PanelDriver::PanelDriver(const PanelControls& controls, QObject* parent)
    : QObject(parent)
    , relays(controls.relays)
    , connectButton(controls.connectButton)
    , ipTextBox(controls.ipTextBox)
    , portTextBox(controls.portTextBox)
    , statusLabel(controls.statusLabel)
    , tcpClient(controls.tcpClient)
{
    for (QCheckBox* box : relays)
        box->installEventFilter(this);
    // Connected after the panel's own handler, so it counts bytes the panel has already handled.
    connect(tcpClient, &BoardSocket::dataArrival, this,
            [this](qint64 byteCount) { arrived += byteCount; });
    // waitFor() blocks until an event arrives; this timer supplies one every 100 ms, so the
    // deadline is checked even when nothing else happens.
    heartbeat.setInterval(std::chrono::milliseconds(100));
    heartbeat.start();
}

bool PanelDriver::connectOnly(quint16 port, const QString& address)
{
    // Never the default address: the benchmarks talk to loopback and the test network only.
    if (!isTestAddress(address.toStdString()))
        return false;
    ipTextBox->setText(address);
    portTextBox->setText(QString::number(port));
    connectButton->click();
    return waitFor([this] { return status() != QLatin1String("Connecting..."); }) &&
           status() == QLatin1String("Connected");
}

bool PanelDriver::connectTo(quint16 port, const QString& address)
{
    for (int attempt = 0; attempt < connectTries; ++attempt) {
        // "Connected" is only a stage on the way: the attempt counts once the status moves on to
        // "Success".
        if (connectOnly(port, address) &&
            waitFor([this] { return status() != QLatin1String("Connected"); }) &&
            status() == QLatin1String("Success"))
            return true;
        // The board closes a newcomer while it still serves the client before.
        if (tcpClient->state() == BoardSocket::connectedState)
            disconnectFromBoard();
        QThread::msleep(5);
    }
    return false;
}

void PanelDriver::disconnectFromBoard()
{
    if (tcpClient->state() == BoardSocket::connectedState)
        connectButton->click();
}

bool PanelDriver::switchRelay(int n)
{
    QCheckBox* box = relays[n - 1];
    const bool on = !box->isChecked();
    // The reply should be as long as the command plus two bytes. The target is set before the
    // click, from the running total.
    const qint64 expected =
        arrived + static_cast<qint64>(relay::relayCommand(n, on).size() + sizeof(std::uint16_t));
    box->click();
    if (!waitFor([&] { return arrived >= expected; }))
        return false;
    // One more round lets surplus bytes arrive, which the exact comparison below then rejects.
    QCoreApplication::processEvents();
    return arrived == expected && status() == QLatin1String("Success") && box->isChecked() == on;
}

void PanelDriver::repaintBox(int n)
{
    relays[n - 1]->update();
    QCoreApplication::processEvents();
}

bool PanelDriver::eventFilter(QObject* /*watched*/, QEvent* event)
{
    if (event->type() == QEvent::Paint)
        ++paints;
    // False passes the event on, so the box still paints itself.
    return false;
}

bool PanelDriver::waitFor(const std::function<bool()>& done)
{
    const QDeadlineTimer deadline(waitLimit);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

QString PanelDriver::status() const
{
    return statusLabel->text();
}

} // namespace bench
