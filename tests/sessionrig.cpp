#include "sessionrig.h"

#include <QCoreApplication>
#include <QTest>
#include <algorithm>

namespace {

const QByteArray ask("ask//");
constexpr int waitMs = 5000;

[[nodiscard]] hub::SessionSettings settingsFor(const FakeBoard& board, RigOptions options)
{
    return {QStringLiteral("127.0.0.1"),
            board.port(),
            options.timeout,
            options.poll,
            std::move(options.owedFile),
            std::move(options.rules),
            options.powerOn};
}

} // namespace

QByteArray stateWord(quint16 state)
{
    const char bytes[] = {static_cast<char>(state >> 8), static_cast<char>(state & 0xff)};
    return QByteArray(bytes, 2);
}

void moveClock(ManualClock& clock, std::chrono::milliseconds step)
{
    clock.advance(step);
    QCoreApplication::processEvents();
}

SessionRig::SessionRig(hub::Clock& clock, RigOptions options)
    : SessionRig(nullptr, clock, std::move(options))
{
}

SessionRig::SessionRig(FakeBoard& board, hub::Clock& clock, RigOptions options)
    : SessionRig(&board, clock, std::move(options))
{
}

SessionRig::SessionRig(FakeBoard* given, hub::Clock& clock, RigOptions options)
    : ownBoard(given ? nullptr : std::make_unique<FakeBoard>())
    , board(given ? *given : *ownBoard)
    , session(settingsFor(board, std::move(options)), clock)
    , connected(&session, &hub::BoardSession::connected)
{
    QObject::connect(&session, &hub::BoardSession::message,
                     [this](const QString& line) { log.append(line); });
}

SessionRig::~SessionRig()
{
    if (QTest::currentTestFailed())
        qWarning().noquote() << "log:\n" << log.join(u'\n');
}

bool SessionRig::open(quint16 state)
{
    session.start();
    return answerConnect(state);
}

bool SessionRig::answerAsk(quint16 state)
{
    if (!board.expectReceived(ask))
        return false;
    board.reply(stateWord(state));
    return true;
}

bool SessionRig::answerConnect(quint16 state)
{
    const qsizetype before = connected.size();
    return answerAsk(state) && QTest::qWaitFor([&] { return connected.size() > before; }, waitMs) &&
           connected.size() == before + 1;
}

bool SessionRig::answerSwitch(const QByteArray& command, quint16 after)
{
    if (!board.expectReceived(command))
        return false;
    board.reply(command);
    return answerAsk(after);
}

bool SessionRig::switched(const QByteArray& command, quint16 after)
{
    return answerSwitch(command, after) &&
           QTest::qWaitFor([&] { return session.state().state == after; }, waitMs);
}

bool SessionRig::boardAway()
{
    board.stopListening();
    board.closeClient();
    return QTest::qWaitFor([&] { return !session.state().connected; }, waitMs);
}

bool SessionRig::sendsNothingFor(ManualClock& clock, std::chrono::milliseconds step)
{
    moveClock(clock, step);
    if (board.received().isEmpty())
        return true;
    qWarning() << "sent to the board:" << board.received();
    return false;
}

qsizetype SessionRig::logged(const QString& part) const
{
    return std::count_if(log.cbegin(), log.cend(),
                         [&](const QString& line) { return line.contains(part); });
}

bool SessionRig::waitLogged(const QString& part)
{
    const bool seen = QTest::qWaitFor([&] { return logged(part) > 0; }, 10000);
    if (!seen)
        qWarning() << "not logged:" << part << "log:" << log;
    return seen;
}
