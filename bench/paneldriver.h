// Works a shown panel window through its controls, as a user would, against a board on loopback
// or on the test network.
#pragma once

#include "panelcontrols.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <functional>

namespace bench {

class PanelDriver : public QObject {
public:
    PanelDriver(const PanelControls& controls, QObject* parent);

    // Types `address` (loopback or the test network's, nothing else) and `port`, clicks Connect
    // and waits until the first state word shows; tries again while the board is still busy
    // with another client.
    [[nodiscard]] bool connectTo(quint16 port,
                                 const QString& address = QStringLiteral("127.0.0.1"));
    // Clicks Disconnect.
    void disconnectFromBoard();
    // Waits until the connection is up, without waiting for a state word.
    [[nodiscard]] bool connectOnly(quint16 port,
                                   const QString& address = QStringLiteral("127.0.0.1"));

    // One relay switch as a user makes it: a click on box n, the echo, "ask//", the state word,
    // the boxes set and painted. False when the panel did not end in "Success" showing the
    // switched box.
    [[nodiscard]] bool switchRelay(int n);
    // The drawing floor: box n repainted and the events processed, nothing else.
    void repaintBox(int n);

    // Paint events the relay boxes received so far.
    [[nodiscard]] long boxPaints() const { return paints; }
    // Bytes the panel was told of (DataArrival) so far.
    [[nodiscard]] qint64 bytesArrived() const { return arrived; }
    [[nodiscard]] BoardSocket* socket() const { return tcpClient; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Runs the event loop until `done` holds or a few seconds pass.
    [[nodiscard]] bool waitFor(const std::function<bool()>& done);
    [[nodiscard]] QString status() const;

    const std::array<QCheckBox*, 16> relays;
    QPushButton* const connectButton;
    QLineEdit* const ipTextBox;
    QLineEdit* const portTextBox;
    StatusLine* const statusLabel;
    BoardSocket* const tcpClient;
    // Wakes the event loop now and then, so that a wait can notice its deadline.
    QTimer heartbeat;
    qint64 arrived = 0;
    long paints = 0;
};

} // namespace bench
