// What the benchmark programs share: clocks, figures, peak memory, the first painted frame, and a
// driver that works the real panel window the way a user does.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

class BoardSocket;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace bench {

// The system-wide monotonic clock, so that two processes can compare readings.
[[nodiscard]] std::int64_t monotonicNs();

// Peak resident set size of this process so far (VmHWM), in KiB; 0 when unknown.
[[nodiscard]] long peakRssKib();

// User plus system time of this process so far.
[[nodiscard]] double cpuMs();

struct Summary {
    double median = 0;
    double p99 = 0;
    double max = 0;
};
[[nodiscard]] Summary summarize(std::vector<double> samples);

// Calls `painted` once, on the event-loop pass after `window` first painted itself, when the
// frame has gone to the screen.
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget* window, std::function<void()> painted);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> painted;
    bool seen = false;
};

// Works a shown panel window through its controls, as a user would, against a board on loopback.
class PanelDriver : public QObject {
public:
    explicit PanelDriver(QWidget* window);

    // Types 127.0.0.1 and `port`, clicks Connect and waits until the first state word shows;
    // tries again while the board is still busy with another client.
    [[nodiscard]] bool connectTo(quint16 port);
    // Clicks Disconnect.
    void disconnectFromBoard();
    // Waits until the connection is up, without waiting for a state word.
    [[nodiscard]] bool connectOnly(quint16 port);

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

    std::array<QCheckBox*, 16> relays{};
    QPushButton* connectButton;
    QLineEdit* ipTextBox;
    QLineEdit* portTextBox;
    QLabel* statusLabel;
    BoardSocket* tcpClient;
    // Wakes the event loop now and then, so that a wait can notice its deadline.
    QTimer heartbeat;
    qint64 arrived = 0;
    long paints = 0;
};

} // namespace bench
