// Turns SIGINT and SIGTERM into a Qt signal on the event loop. A signal handler may do almost
// nothing, so it writes the signal's number into a socket pair that a QSocketNotifier watches.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <array>

class SignalWatcher : public QObject {
    Q_OBJECT

public:
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

    // Installs the handlers; false when the socket pair cannot be made. One watcher at a time.
    [[nodiscard]] bool start();

signals:
    void caught(int signalNumber);

private:
    static void handler(int signalNumber);
    void notifierActivated();

    // The handler can reach nothing but a plain variable.
    static inline int handlerFd = -1;

    std::array<int, 2> fds{-1, -1};
    QSocketNotifier* notifier = nullptr;
};
