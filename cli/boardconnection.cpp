#include "boardconnection.h"

#include "qttexts.h"
#include "relayprotocol.h"
#include "replyframing.h"

#include <QEventLoop>
#include <QTimer>
#include <utility>

namespace relaycli {

BoardConnection::BoardConnection(std::chrono::milliseconds timeout)
    : timeout(timeout)
{
}

BoardConnection::~BoardConnection()
{
    // Every command has been answered, so nothing is left to send: close in order.
    socket.disconnectFromHost();
}

bool BoardConnection::open(const QString& host, quint16 port)
{
    socket.connectToHost(host, port);
    waitUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; },
              QDeadlineTimer(timeout));
    if (socket.state() == QAbstractSocket::ConnectedState) {
        // Commands are a few bytes each and wait for their reply: send them at once.
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        return true;
    }
    const QString reason = socket.state() == QAbstractSocket::UnconnectedState
                               ? socket.errorString()
                               : QStringLiteral("no answer within %1 ms").arg(timeout.count());
    socket.abort();
    fail(
        ExitCode::noConnection,
        QStringLiteral("could not connect to %1: %2").arg(relay::endpointText(host, port), reason));
    return false;
}

bool BoardConnection::confirm(std::string_view command)
{
    return exchange(command).has_value();
}

std::optional<std::uint16_t> BoardConnection::readState()
{
    const std::optional<relay::ExactReply> reply = exchange(relay::askCommand);
    return reply ? std::optional(reply->state) : std::nullopt;
}

std::optional<relay::ExactReply> BoardConnection::exchange(std::string_view command)
{
    // Anything the board sent since the last reply would be read as part of the next one.
    inbox += socket.readAll();
    if (!inbox.isEmpty()) {
        fail(ExitCode::notConfirmed,
             QStringLiteral("the board sent %1 unasked, before %2")
                 .arg(relay::quotedText(inbox), relay::quotedText(command)));
        return std::nullopt;
    }
    if (socket.state() != QAbstractSocket::ConnectedState) {
        fail(ExitCode::notConfirmed,
             QStringLiteral("the board closed the connection before %1 was sent")
                 .arg(relay::quotedText(command)));
        return std::nullopt;
    }
    const auto size = static_cast<qsizetype>(command.size());
    if (socket.write(command.data(), size) != size) {
        fail(ExitCode::notConfirmed, QStringLiteral("could not send %1: %2")
                                         .arg(relay::quotedText(command), socket.errorString()));
        return std::nullopt;
    }

    const auto framed = [&] {
        return relay::frameExactReply(
            std::string_view(inbox.constData(), static_cast<std::size_t>(inbox.size())), command);
    };
    // A wrong first byte already tells that the reply is not coming: no need to wait for more.
    waitUntil(
        [&] {
            inbox += socket.readAll();
            return framed().framing != relay::Framing::incomplete;
        },
        QDeadlineTimer(timeout));
    inbox += socket.readAll();
    const relay::ExactReply result = framed();
    const QByteArray reply = std::exchange(inbox, {});

    if (result.framing == relay::Framing::complete)
        return result;
    if (result.framing == relay::Framing::wrong) {
        fail(ExitCode::notConfirmed,
             QStringLiteral("the board answered %1 to %2")
                 .arg(relay::quotedText(reply), relay::quotedText(command)));
        return std::nullopt;
    }
    const QString partial = reply.isEmpty()
                                ? QString()
                                : QStringLiteral(" (only %1 came)").arg(relay::quotedText(reply));
    fail(ExitCode::notConfirmed,
         socket.state() == QAbstractSocket::UnconnectedState
             ? QStringLiteral("the board closed the connection before answering "
                              "%1%2")
                   .arg(relay::quotedText(command), partial)
             : QStringLiteral("the board did not answer %1 within %2 ms%3")
                   .arg(relay::quotedText(command))
                   .arg(timeout.count())
                   .arg(partial));
    return std::nullopt;
}

void BoardConnection::waitUntil(const std::function<bool()>& done, QDeadlineTimer deadline)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::stateChanged, &loop, &QEventLoop::quit);
    while (!done() && !deadline.hasExpired() &&
           socket.state() != QAbstractSocket::UnconnectedState) {
        timer.start(
            std::chrono::ceil<std::chrono::milliseconds>(deadline.remainingTimeAsDuration()));
        loop.exec();
    }
}

void BoardConnection::fail(ExitCode code, const QString& message)
{
    lastFailure = {code, message};
}

} // namespace relaycli
