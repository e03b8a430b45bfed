#include "boardsession.h"

namespace hub {

struct BoardSession::Request {
    BoardCommand command;
    QPointer<const QObject> context;
    Completion done;
};

struct BoardSession::Pulse {};

BoardSession::BoardSession(SessionSettings settings, QObject* parent)
    : QObject(parent)
    , config(std::move(settings))
{
    current.error = QStringLiteral("not connected yet");
}

BoardSession::~BoardSession() = default;

void BoardSession::start() {}

void BoardSession::switchRelay(int relay, bool on, const QObject* context, Completion done)
{
    enqueue(std::make_unique<Request>(
        Request{{on ? BoardCommand::Kind::relayOn : BoardCommand::Kind::relayOff, relay, {}, 0},
                context, std::move(done)}));
}

void BoardSession::switchAll(bool on, const QObject* context, Completion done)
{
    enqueue(std::make_unique<Request>(Request{
        {on ? BoardCommand::Kind::allOn : BoardCommand::Kind::allOff, 0, {}, 0}, context,
        std::move(done)}));
}

void BoardSession::refresh(const QObject* context, Completion done)
{
    enqueue(std::make_unique<Request>(
        Request{{BoardCommand::Kind::ask, 0, {}, 0}, context, std::move(done)}));
}

void BoardSession::pulse(int relay, std::chrono::milliseconds, const QObject* context,
                         Completion done)
{
    switchRelay(relay, true, context, std::move(done));
}

void BoardSession::forward(const BoardCommand& command, const QObject* context, Completion done)
{
    enqueue(std::make_unique<Request>(Request{command, context, std::move(done)}));
}

bool BoardSession::pulseRunning(int) const
{
    return false;
}

void BoardSession::stop()
{
    stopping = true;
    QMetaObject::invokeMethod(this, &BoardSession::stopped, Qt::QueuedConnection);
}

void BoardSession::enqueue(std::unique_ptr<Request> request)
{
    // Not connected yet: every request fails, on the event loop.
    QMetaObject::invokeMethod(
        this,
        [this, request = std::shared_ptr<Request>(std::move(request))] {
            if (request->context)
                request->done({Outcome::unreachable, current, {}, current.error});
        },
        Qt::QueuedConnection);
}

void BoardSession::sendNext() {}
void BoardSession::socketConnected() {}
void BoardSession::socketReadyRead() {}
void BoardSession::socketClosed() {}
void BoardSession::replyTimedOut() {}
void BoardSession::retryTimerFired() {}
void BoardSession::pulseDue(int) {}

} // namespace hub
