// One connection to the board, used one command at a time: each command waits for its whole
// reply, however TCP splits or joins it, before the next one is sent.
#pragma once

#include "replyframing.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QTcpSocket>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace relaycli {

// The program's exit status for each way a run can end.
enum class ExitCode : int { done = 0, notConfirmed = 1, usage = 2, noConnection = 3 };

struct Failure {
    ExitCode code = ExitCode::done;
    QString message;
};

class BoardConnection {
public:
    // `timeout` bounds the connection attempt and each reply.
    explicit BoardConnection(std::chrono::milliseconds timeout);
    ~BoardConnection();
    BoardConnection(const BoardConnection&) = delete;
    BoardConnection& operator=(const BoardConnection&) = delete;

    [[nodiscard]] bool open(const QString& host, quint16 port);
    // Sends a switching command and waits for its exact echo.
    [[nodiscard]] bool confirm(std::string_view command);
    // Sends "ask//" and reads the two-byte state word.
    [[nodiscard]] std::optional<std::uint16_t> readState();

    // Why the last call above returned false or nothing.
    [[nodiscard]] const Failure& failure() const { return lastFailure; }
    // After a successful open(): whether the board has closed the connection since.
    [[nodiscard]] bool hungUp() const
    {
        return socket.state() == QAbstractSocket::UnconnectedState;
    }

private:
    // Sends `command` and reads its reply alone; nothing when it did not come whole and exact.
    [[nodiscard]] std::optional<relay::ExactReply> exchange(std::string_view command);
    // Runs the event loop until `done` holds, the connection ends or the deadline passes.
    void waitUntil(const std::function<bool()>& done, QDeadlineTimer deadline);
    void fail(ExitCode code, const QString& message);

    std::chrono::milliseconds timeout;
    QTcpSocket socket;
    QByteArray inbox;
    Failure lastFailure;
};

} // namespace relaycli
