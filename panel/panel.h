// The code behind the panel window: its state, its event handlers and the routines they share.
#pragma once

#include <QByteArray>
#include <QObject>
#include <array>
#include <cstdint>
#include <string_view>

class BoardSocket;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

class Panel : public QObject {
    Q_OBJECT

public:
    // Reply codes held in respondWaiting.
    static constexpr qint16 stateWordCode = 0;
    static constexpr qint16 allOnCode = 17;
    static constexpr qint16 allOffCode = 18;

    struct State {
        // False while the program itself sets the relay boxes.
        bool userClick = false;
        // Which reply the panel waits for.
        qint16 respondWaiting = stateWordCode;
    };

    // Binds to the form's controls by name, wires their events and runs the start-up.
    explicit Panel(QWidget* form);

    [[nodiscard]] const State& state() const { return panelState; }

private:
    void route();
    void startUp();

    void relayClicked(int n);
    void allOnButtonClicked();
    void allOffButtonClicked();
    void refreshButtonClicked();
    void connectButtonClicked();
    void tcpClientDataArrival(qint64 byteCount);
    void tcpClientConnect();
    void tcpClientClose();
    void tcpClientAttemptFailed();

    void sendCommand(std::string_view text);
    void setRelaysEnabled(bool enabled);
    void applyRelayState(std::uint16_t state);
    void applyStateReply(const QByteArray& reply);
    [[nodiscard]] bool confirms(const QByteArray& reply) const;
    void showStartError();

    State panelState;
    // The first byte of a state word whose second byte has not arrived yet.
    QByteArray heldStateByte;

    std::array<QCheckBox*, 16> relays{};
    QPushButton* allOnButton;
    QPushButton* allOffButton;
    QPushButton* refreshButton;
    QPushButton* connectButton;
    QLineEdit* ipTextBox;
    QLineEdit* portTextBox;
    QLabel* statusLabel;
    BoardSocket* tcpClient;
};
