#include "panel.h"

#include "boardsocket.h"
#include "relayprotocol.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <optional>
#include <utility>

namespace {

const QString disconnectedText = QStringLiteral("Disconnected");
const QString connectingText = QStringLiteral("Connecting...");
const QString connectedText = QStringLiteral("Connected");
const QString errorText = QStringLiteral("Error");
const QString sendErrorText = QStringLiteral("Error Sending Data.");
const QString successText = QStringLiteral("Success");
const QString connectCaption = QStringLiteral("Connect");
const QString disconnectCaption = QStringLiteral("Disconnect");

template <typename Control> Control* control(QWidget* form, const QString& name)
{
    auto* found = form->findChild<Control*>(name);
    Q_ASSERT_X(found, "Panel", qPrintable(name));
    return found;
}

// A whole number with optional surrounding spaces; the socket checks its range.
std::optional<qint32> portNumber(const QString& text)
{
    bool ok = false;
    const qint32 port = text.trimmed().toInt(&ok, 10);
    return ok ? std::optional(port) : std::nullopt;
}

} // namespace

Panel::Panel(QWidget* form)
    : QObject(form)
    , allOnButton(control<QPushButton>(form, QStringLiteral("allOnButton")))
    , allOffButton(control<QPushButton>(form, QStringLiteral("allOffButton")))
    , refreshButton(control<QPushButton>(form, QStringLiteral("refreshButton")))
    , connectButton(control<QPushButton>(form, QStringLiteral("connectButton")))
    , ipTextBox(control<QLineEdit>(form, QStringLiteral("ipTextBox")))
    , portTextBox(control<QLineEdit>(form, QStringLiteral("portTextBox")))
    , statusLabel(control<QLabel>(form, QStringLiteral("statusLabel")))
    , tcpClient(control<BoardSocket>(form, QStringLiteral("tcpClient")))
{
    for (int n = 1; n <= relay::relayCount; ++n)
        relays[n - 1] = control<QCheckBox>(form, QStringLiteral("relay%1").arg(n));
    route();
    startUp();
}

// Every event the panel handles, and its handler.
void Panel::route()
{
    for (int n = 1; n <= relay::relayCount; ++n)
        connect(relays[n - 1], &QCheckBox::toggled, this, [this, n] { relayClicked(n); });
    connect(allOnButton, &QPushButton::clicked, this, &Panel::allOnButtonClicked);
    connect(allOffButton, &QPushButton::clicked, this, &Panel::allOffButtonClicked);
    connect(refreshButton, &QPushButton::clicked, this, &Panel::refreshButtonClicked);
    connect(connectButton, &QPushButton::clicked, this, &Panel::connectButtonClicked);
    connect(tcpClient, &BoardSocket::dataArrival, this, &Panel::tcpClientDataArrival);
    connect(tcpClient, &BoardSocket::connected, this, &Panel::tcpClientConnect);
    connect(tcpClient, &BoardSocket::closed, this, &Panel::tcpClientClose);
    connect(tcpClient, &BoardSocket::attemptFailed, this, &Panel::tcpClientAttemptFailed);
}

void Panel::startUp()
{
    statusLabel->setText(disconnectedText);
    connectButton->setText(connectCaption);
    setRelaysEnabled(false);
    panelState.userClick = true;
}

void Panel::relayClicked(int n)
{
    // Set by applyRelayState, not by the user.
    if (!panelState.userClick)
        return;
    sendCommand(relay::relayCommand(n, relays[n - 1]->isChecked()));
    panelState.respondWaiting = static_cast<qint16>(n);
}

void Panel::allOnButtonClicked()
{
    sendCommand(relay::allOnCommand);
    panelState.respondWaiting = allOnCode;
}

void Panel::allOffButtonClicked()
{
    sendCommand(relay::allOffCommand);
    panelState.respondWaiting = allOffCode;
}

void Panel::refreshButtonClicked()
{
    sendCommand(relay::askCommand);
    panelState.respondWaiting = stateWordCode;
}

void Panel::connectButtonClicked()
{
    if (tcpClient->state() == BoardSocket::connectedState) {
        tcpClient->close();
        statusLabel->setText(disconnectedText);
        connectButton->setText(connectCaption);
        setRelaysEnabled(false);
        return;
    }

    statusLabel->setText(connectingText);
    // Let the status line paint before the attempt starts.
    QCoreApplication::processEvents();
    tcpClient->setRemoteHost(ipTextBox->text());
    const auto port = portNumber(portTextBox->text());
    if (!port) {
        showStartError();
        return;
    }
    tcpClient->setRemotePort(*port);
    if (!tcpClient->connect())
        showStartError();
}

void Panel::tcpClientDataArrival(qint64 /*byteCount*/)
{
    const QByteArray reply = tcpClient->getData();
    if (panelState.respondWaiting == stateWordCode) {
        applyStateReply(reply);
    } else if (confirms(reply)) {
        sendCommand(relay::askCommand);
        panelState.respondWaiting = stateWordCode;
    }
}

void Panel::tcpClientConnect()
{
    statusLabel->setText(connectedText);
    connectButton->setText(disconnectCaption);
    sendCommand(relay::askCommand);
    panelState.respondWaiting = stateWordCode;
    setRelaysEnabled(true);
}

void Panel::tcpClientClose()
{
    statusLabel->setText(disconnectedText);
    connectButton->setText(connectCaption);
    setRelaysEnabled(false);
}

void Panel::tcpClientAttemptFailed()
{
    showStartError();
}

void Panel::sendCommand(std::string_view text)
{
    // A state word begun before this command is no answer to it.
    heldStateByte.clear();
    if (!tcpClient->sendData(QByteArray(text.data(), static_cast<qsizetype>(text.size()))))
        statusLabel->setText(sendErrorText);
}

void Panel::setRelaysEnabled(bool enabled)
{
    for (QCheckBox* box : relays)
        box->setEnabled(enabled);
    refreshButton->setEnabled(enabled);
}

void Panel::applyRelayState(std::uint16_t state)
{
    panelState.userClick = false;
    for (int n = 1; n <= relay::relayCount; ++n)
        relays[n - 1]->setChecked(relay::relayBit(state, n));
    panelState.userClick = true;
}

void Panel::applyStateReply(const QByteArray& reply)
{
    const QByteArray data = std::exchange(heldStateByte, {}) + reply;
    std::string_view rest(data.constData(), static_cast<std::size_t>(data.size()));
    // Late echoes of earlier commands are no state word.
    while (const std::size_t echo = relay::leadingConfirmationLength(rest))
        rest.remove_prefix(echo);
    if (rest.size() == 1) {
        heldStateByte = QByteArray(rest.data(), 1);
        return;
    }
    if (const auto state = relay::stateWord(rest)) {
        applyRelayState(*state);
        statusLabel->setText(successText);
    }
}

bool Panel::confirms(const QByteArray& reply) const
{
    const std::string_view text(reply.constData(), static_cast<std::size_t>(reply.size()));
    const int code = panelState.respondWaiting;
    if (relay::isRelayNumber(code))
        return text == relay::relayCommand(code, relays[code - 1]->isChecked());
    if (code == allOnCode)
        return text == relay::allOnCommand;
    if (code == allOffCode)
        return text == relay::allOffCommand;
    return false;
}

void Panel::showStartError()
{
    statusLabel->setText(errorText);
    tcpClient->close();
}
