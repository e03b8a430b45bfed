// The hub's board session inside the test's own process, against a fake board on loopback: the
// paths of its state machine that a whole hub reaches only by chance (both deadlines due in one
// pass of the event loop, stop during back-off, completions that call back, unasked bytes).
#include "sessionrig.h"

#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

const QByteArray ask = "ask//";

hub::SafetyRules sampleRules()
{
    hub::SafetyRules rules;
    if (rules.addGroup(QStringLiteral("valves"), hub::relayMask(1) | hub::relayMask(2)))
        qFatal("group refused");
    rules.setMaxOn(9, 1500ms);
    return rules;
}

// The board is back for the session's second attempt after a loss, and answers it with `state`.
[[nodiscard]] bool backForTheSecondAttempt(SessionRig& rig, ManualClock& clock, quint16 state)
{
    if (!rig.waitLogged(QStringLiteral("next attempt in 400 ms")) || !rig.board.listenAgain())
        return false;
    moveClock(clock, 400ms);
    return rig.answerAsk(state);
}

// Completions as they come, each with whether it came from inside a call to the session.
struct Answers {
    std::vector<hub::Result> results;
    bool inCall = false;
    bool calledInsideACall = false;

    [[nodiscard]] hub::Completion take()
    {
        return [this](const hub::Result& result) {
            calledInsideACall = calledInsideACall || inCall;
            results.push_back(result);
        };
    }
};

} // namespace

class BoardSessionTest : public QObject {
    Q_OBJECT

private slots:
    void stopWithAPulseAwaitingItsEcho();
    void stopDuringBackOffWithNothingOwed();
    void stopDuringBackOffReturnsThePulseAtOnce();
    void completionCallsBackIntoTheSession();
    void unaskedBytes_data();
    void unaskedBytes();
    void pulseReturnsAfterItsLength();
    void maxOnSwitchesOffAtItsTime();
    void interlockOffsBeforeTheOn();
    void brokenGroupSwitchedOff();
    void pollAndReplyDeadlineOnTheClock();
    void owedReturnWaitsForTheBoard();
    void cycleIsOffThenOnWhateverTheRelayWas_data();
    void cycleIsOffThenOnWhateverTheRelayWas();
    void cycleOnOutlivesALostBoard();
    void cycleOnGoesOutAtOnceOnStop();
};

void BoardSessionTest::stopWithAPulseAwaitingItsEcho()
{
    // The reply deadline (set when the switch went out) and the stop deadline (set a moment
    // later) fall due in one pass of the event loop when the loop is held past both, as on a
    // loaded machine or a suspended laptop. Which of the two the loop takes first depends on how
    // the timers are rounded, so a few rounds see both orders.
    constexpr auto timeout = 300ms;
    for (int round = 0; round < 8; ++round) {
        SessionRig rig(hub::Clock::system(), {.timeout = timeout});
        QVERIFY(rig.open(0x0000));
        QObject client;
        Answers answers;
        rig.session.pulse(3, 60s, &client, answers.take());
        // The board falls silent after taking the switch.
        QVERIFY(rig.board.expectReceived("03+//"));
        QSignalSpy stopped(&rig.session, &hub::BoardSession::stopped);
        const auto stopAt = std::chrono::steady_clock::now();
        rig.session.stop();
        // Holds the event loop, as SIGSTOP would hold the hub, until both deadlines have passed.
        std::this_thread::sleep_until(stopAt + 2 * timeout);
        QVERIFY(stopped.wait(5000));
        QCOMPARE(answers.results.size(), std::size_t{1});
        QCOMPARE(answers.results[0].outcome, hub::Outcome::noReply);
        QCOMPARE(rig.logged(QStringLiteral("pulse on relay 3 not returned")), 1);
        QVERIFY(!rig.session.pulseRunning(3));
        QCOMPARE(stopped.size(), 1);
    }
}

void BoardSessionTest::stopDuringBackOffWithNothingOwed()
{
    SessionRig rig(hub::Clock::system());
    QVERIFY(rig.open(0x0000));
    QVERIFY(rig.boardAway());
    // Lost, then one attempt refused: the session is waiting out its second delay.
    QVERIFY(rig.waitLogged(QStringLiteral("next attempt in 400 ms")));
    const qsizetype attempts = rig.logged(QStringLiteral("cannot connect"));
    QSignalSpy stopped(&rig.session, &hub::BoardSession::stopped);
    rig.session.stop();
    QVERIFY(stopped.wait(5000));
    // Stopped at once, not after the delay.
    QCOMPARE(rig.logged(QStringLiteral("cannot connect")), attempts);

    QObject client;
    Answers answers;
    answers.inCall = true;
    rig.session.refresh(&client, answers.take());
    answers.inCall = false;
    QTRY_COMPARE(answers.results.size(), std::size_t{1});
    QCOMPARE(answers.results[0].outcome, hub::Outcome::unreachable);
    QCOMPARE(answers.results[0].error, QStringLiteral("the hub is stopping"));
    QVERIFY(!answers.calledInsideACall);
}

void BoardSessionTest::stopDuringBackOffReturnsThePulseAtOnce()
{
    // The stop deadline is shorter than the delay the session is waiting out when stop() comes,
    // so the pulse is returned only if stop() tries the board again at once.
    SessionRig rig(hub::Clock::system(), {.timeout = 1500ms});
    QVERIFY(rig.open(0x0000));
    QObject client;
    Answers answers;
    rig.session.pulse(3, 60s, &client, answers.take());
    QVERIFY(rig.answerSwitch("03+//", 0x2000));
    QTRY_COMPARE(answers.results.size(), std::size_t{1});
    QCOMPARE(answers.results[0].outcome, hub::Outcome::done);
    QVERIFY(rig.session.pulseRunning(3));

    QVERIFY(rig.boardAway());
    QVERIFY(rig.waitLogged(QStringLiteral("next attempt in 1600 ms")));
    QVERIFY(rig.board.listenAgain());
    QSignalSpy stopped(&rig.session, &hub::BoardSession::stopped);
    rig.session.stop();
    QVERIFY(rig.answerAsk(0x2000));
    QVERIFY(rig.answerSwitch("03-//", 0x0000));
    QVERIFY(stopped.wait(5000));
    QCOMPARE(rig.logged(QStringLiteral("pulse on relay 3 ended")), 1);
    QVERIFY2(rig.logged(QStringLiteral("not returned")) == 0, qPrintable(rig.log.join(u'\n')));
    QVERIFY(!rig.session.pulseRunning(3));
    QCOMPARE(rig.session.state().state, quint16{0x0000});
}

void BoardSessionTest::completionCallsBackIntoTheSession()
{
    SessionRig rig(hub::Clock::system());
    QVERIFY(rig.open(0x0000));
    QObject client;
    Answers answers;
    hub::Result switched;
    // A completion straight from the reply handler queues the next request from inside it.
    answers.inCall = true;
    rig.session.refresh(&client, [&](const hub::Result& result) {
        answers.take()(result);
        rig.session.switchRelay(1, true, &client, [&](const hub::Result& second) {
            switched = second;
            // And a refused one (a pulse on a running pulse's relay is answered on the next
            // pass) from inside a completion too.
            rig.session.pulse(1, 10ms, &client, answers.take());
        });
    });
    answers.inCall = false;
    QVERIFY(rig.answerAsk(0x0000));
    QVERIFY(rig.answerSwitch("01+//", 0x8000));
    QTRY_COMPARE(switched.state.state, quint16{0x8000});
    QCOMPARE(switched.outcome, hub::Outcome::done);
    // The pulse goes out after the switch: relay 1 is on, so it switches it off for 10 ms.
    QVERIFY(rig.answerSwitch("01-//", 0x0000));
    QVERIFY(rig.answerSwitch("01+//", 0x8000));
    QVERIFY(rig.waitLogged(QStringLiteral("pulse on relay 1 ended")));
    QCOMPARE(answers.results.size(), std::size_t{2});
    QCOMPARE(answers.results[1].outcome, hub::Outcome::done);
    QVERIFY(!answers.calledInsideACall);

    // A refused request's completion, posted to the next pass, calls again and is refused again.
    int refusals = 0;
    std::function<void(const hub::Result&)> again = [&](const hub::Result& result) {
        QCOMPARE(result.outcome, hub::Outcome::pulseBusy);
        if (++refusals < 3)
            rig.session.pulse(2, 60s, &client, again);
    };
    rig.session.pulse(2, 60s, &client, answers.take());
    rig.session.pulse(2, 60s, &client, again);
    QTRY_COMPARE(refusals, 3);
    QVERIFY(rig.board.expectReceived("02+//"));
}

void BoardSessionTest::unaskedBytes_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("reason");

    QTest::newRow("while idle") << QByteArray() << QByteArray("x")
                                << QStringLiteral("the board sent \"x\" unasked");
    QTest::newRow("a byte after the state")
        << ask << stateWord(0x0000) + "!" << QStringLiteral("the board answered");
    QTest::newRow("an echo ahead of the state")
        << ask << QByteArray("01+//") + stateWord(0x0000) << QStringLiteral("the board answered");
    QTest::newRow("after an echo") << QByteArray("05+//") << QByteArray("05+//?")
                                   << QStringLiteral("the board answered \"05+//?\"");
}

void BoardSessionTest::unaskedBytes()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, answer);
    QFETCH(QString, reason);

    SessionRig rig(hub::Clock::system());
    QVERIFY(rig.open(0x0000));
    QSignalSpy lost(&rig.session, &hub::BoardSession::lost);
    QObject client;
    Answers answers;
    if (command == ask)
        rig.session.refresh(&client, answers.take());
    else if (!command.isEmpty())
        rig.session.switchRelay(5, true, &client, answers.take());
    if (!command.isEmpty())
        QVERIFY(rig.board.expectReceived(command));
    rig.board.reply(answer);
    QVERIFY(lost.wait(5000));
    QVERIFY2(lost.at(0).at(0).toString().contains(reason), qPrintable(lost.at(0).at(0).toString()));
    QVERIFY(!rig.session.state().connected);
    if (!command.isEmpty()) {
        QCOMPARE(answers.results.size(), std::size_t{1});
        QCOMPARE(answers.results[0].outcome, hub::Outcome::wrongReply);
    }
    // A new connection, which starts again with the state.
    QTRY_COMPARE(rig.board.acceptedCount(), 2);
    QVERIFY(rig.answerAsk(0x0000));
    QTRY_VERIFY(rig.session.state().connected);
}

void BoardSessionTest::pulseReturnsAfterItsLength()
{
    ManualClock clock;
    SessionRig rig(clock);
    QVERIFY(rig.open(0x0000));
    QObject client;
    Answers answers;
    rig.session.pulse(3, 5000ms, &client, answers.take());
    QVERIFY(rig.switched("03+//", 0x2000));
    QTRY_COMPARE(answers.results.size(), std::size_t{1});
    QCOMPARE(answers.results[0].outcome, hub::Outcome::done);
    // The read of the first switch reports when it returns, on the session's wall clock.
    QCOMPARE(rig.session.state().pulseUntil[2], clock.utcNow().addMSecs(5000));
    QCOMPARE(rig.session.pulseUntil(3), clock.utcNow().addMSecs(5000));
    QVERIFY(rig.sendsNothingFor(clock, 4999ms));
    QVERIFY(rig.session.pulseRunning(3));
    moveClock(clock, 1ms);
    QVERIFY(rig.switched("03-//", 0x0000));
    QTRY_VERIFY(!rig.session.pulseRunning(3));
    QVERIFY(!rig.session.state().pulseUntil[2].isValid());
    QCOMPARE(rig.logged(QStringLiteral("pulse on relay 3 ended")), 1);
}

void BoardSessionTest::maxOnSwitchesOffAtItsTime()
{
    ManualClock clock;
    SessionRig rig(clock, {.rules = sampleRules()});
    QVERIFY(rig.open(0x0000));
    QObject client;
    Answers answers;
    rig.session.switchRelay(9, true, &client, answers.take());
    QVERIFY(rig.switched("09+//", 0x0080));
    QCOMPARE(rig.session.state().offAt[8], clock.utcNow().addMSecs(1500));
    QVERIFY(rig.sendsNothingFor(clock, 1499ms));
    moveClock(clock, 1ms);
    QVERIFY(rig.switched("09-//", 0x0000));
    QVERIFY(rig.waitLogged(QStringLiteral("max-on of relay 9 ended")));
    QVERIFY(!rig.session.state().offAt[8].isValid());
    // Seen off: nothing more is owed, however long the clock runs.
    QVERIFY(rig.sendsNothingFor(clock, 1h));
}

void BoardSessionTest::interlockOffsBeforeTheOn()
{
    ManualClock clock;
    SessionRig rig(clock, {.rules = sampleRules()});
    QVERIFY(rig.open(0x8000));
    QObject client;
    Answers answers;
    // Relay 1 is on: its off goes first, confirmed by a read, then relay 2's on.
    rig.session.switchRelay(2, true, &client, answers.take());
    QVERIFY(rig.answerSwitch("01-//", 0x0000));
    QVERIFY(rig.switched("02+//", 0x4000));
    QTRY_COMPARE(answers.results.size(), std::size_t{1});
    QCOMPARE(answers.results[0].outcome, hub::Outcome::done);

    // The read after the off still shows relay 2 on: relay 1 is not switched on.
    rig.session.switchRelay(1, true, &client, answers.take());
    QVERIFY(rig.answerSwitch("02-//", 0x4000));
    QTRY_COMPARE(answers.results.size(), std::size_t{2});
    QCOMPARE(answers.results[1].outcome, hub::Outcome::interlockHeld);
    QCOMPARE(answers.results[1].error,
             QStringLiteral("relay 2 of interlock group \"valves\" is still on: relay 1 not "
                            "switched on"));
    QVERIFY(rig.board.received().isEmpty());
}

void BoardSessionTest::brokenGroupSwitchedOff()
{
    ManualClock clock;
    SessionRig rig(clock, {.rules = sampleRules()});
    // Both of the group on, as another client of the board left them: both go off at once.
    QVERIFY(rig.open(0xc000));
    QVERIFY(rig.switched("01-//", 0x4000));
    QVERIFY(rig.switched("02-//", 0x0000));
    QCOMPARE(rig.logged(QStringLiteral("interlock group \"valves\": relays 1, 2 on together")), 1);
}

void BoardSessionTest::pollAndReplyDeadlineOnTheClock()
{
    ManualClock clock;
    SessionRig rig(clock, {.poll = 3000ms});
    QVERIFY(rig.open(0x0000));
    QVERIFY(rig.sendsNothingFor(clock, 2999ms));
    moveClock(clock, 1ms);
    QVERIFY(rig.board.expectReceived(ask));
    // No answer: the request under way fails once the reply deadline passes, not before.
    QObject client;
    Answers answers;
    QSignalSpy lost(&rig.session, &hub::BoardSession::lost);
    rig.session.refresh(&client, answers.take());
    moveClock(clock, 1999ms);
    QCOMPARE(lost.size(), 0);
    // The poll's own read is the one under way; the refresh waits behind it.
    moveClock(clock, 1ms);
    QCOMPARE(lost.size(), 1);
    QCOMPARE(lost.at(0).at(0).toString(), QStringLiteral("no reply to \"ask//\" within 2000 ms"));
    QTRY_COMPARE(answers.results.size(), std::size_t{1});
    QCOMPARE(answers.results[0].outcome, hub::Outcome::unreachable);
    QVERIFY(!rig.session.state().connected);
}

void BoardSessionTest::owedReturnWaitsForTheBoard()
{
    ManualClock clock;
    SessionRig rig(clock);
    QVERIFY(rig.open(0x0000));
    QObject client;
    Answers answers;
    rig.session.pulse(4, 1000ms, &client, answers.take());
    QVERIFY(rig.switched("04+//", 0x1000));
    QVERIFY(rig.boardAway());
    QVERIFY(rig.waitLogged(QStringLiteral("next attempt in 200 ms")));
    // Due while the board is away: kept, and sent first once it is back.
    moveClock(clock, 1000ms);
    QVERIFY(rig.waitLogged(QStringLiteral("pulse on relay 4 due, sent once the board is back")));
    QVERIFY(backForTheSecondAttempt(rig, clock, 0x1000));
    QVERIFY(rig.switched("04-//", 0x0000));
    QTRY_VERIFY(!rig.session.pulseRunning(4));
}

void BoardSessionTest::cycleIsOffThenOnWhateverTheRelayWas_data()
{
    QTest::addColumn<quint16>("before");
    QTest::newRow("relay on") << quint16(0x2001);
    // A pulse would switch it on for a while; a cycle switches it off first, all the same.
    QTest::newRow("relay off") << quint16(0x0001);
}

void BoardSessionTest::cycleIsOffThenOnWhateverTheRelayWas()
{
    QFETCH(quint16, before);
    ManualClock clock;
    SessionRig rig(clock);
    QVERIFY(rig.open(before));
    QObject client;
    Answers answers;
    rig.session.cycle(3, 3000ms, &client, answers.take());
    QVERIFY(rig.switched("03-//", 0x0001));
    // Answered by its on, not its off; a pulse or another cycle is refused meanwhile.
    QCoreApplication::processEvents();
    QVERIFY(answers.results.empty());
    QVERIFY(rig.session.pulseRunning(3));
    Answers busy;
    rig.session.pulse(3, 100ms, &client, busy.take());
    rig.session.cycle(3, 100ms, &client, busy.take());
    QTRY_COMPARE(busy.results.size(), std::size_t{2});
    QCOMPARE(busy.results[0].outcome, hub::Outcome::pulseBusy);
    QCOMPARE(busy.results[1].outcome, hub::Outcome::pulseBusy);
    QVERIFY(rig.sendsNothingFor(clock, 2999ms));
    moveClock(clock, 1ms);
    QVERIFY(rig.switched("03+//", 0x2001));
    QTRY_COMPARE(answers.results.size(), std::size_t{1});
    QCOMPARE(answers.results[0].outcome, hub::Outcome::done);
    QCOMPARE(answers.results[0].state.state, quint16(0x2001));
    QTRY_VERIFY(!rig.session.pulseRunning(3));
    QCOMPARE(rig.logged(QStringLiteral("cycle of relay 3 ended")), 1);
}

// A board lost during the off time: the cycle's caller hears of the failure, and the relay is
// switched on all the same once the board is back.
void BoardSessionTest::cycleOnOutlivesALostBoard()
{
    ManualClock clock;
    SessionRig rig(clock);
    QVERIFY(rig.open(0x0000));
    QObject client;
    Answers answers;
    rig.session.cycle(6, 1000ms, &client, answers.take());
    QVERIFY(rig.switched("06-//", 0x0000));
    QVERIFY(rig.boardAway());
    QVERIFY(rig.waitLogged(QStringLiteral("next attempt in 200 ms")));
    QTRY_COMPARE(answers.results.size(), std::size_t{1});
    QCOMPARE(answers.results[0].outcome, hub::Outcome::unreachable);
    QVERIFY(answers.results[0].error.contains(QStringLiteral("switched on once the board")));
    moveClock(clock, 1000ms);
    QVERIFY(rig.waitLogged(QStringLiteral("cycle of relay 6 due, sent once the board is back")));
    QVERIFY(backForTheSecondAttempt(rig, clock, 0x0000));
    QVERIFY(rig.switched("06+//", 0x0400));
    QTRY_VERIFY(!rig.session.pulseRunning(6));
    QCOMPARE(answers.results.size(), std::size_t{1});
}

// A hub that stops during the off time leaves no device off: the on goes out at once.
void BoardSessionTest::cycleOnGoesOutAtOnceOnStop()
{
    ManualClock clock;
    SessionRig rig(clock);
    QVERIFY(rig.open(0x0000));
    QObject client;
    Answers answers;
    rig.session.cycle(8, 600000ms, &client, answers.take());
    QVERIFY(rig.switched("08-//", 0x0000));
    QSignalSpy stopped(&rig.session, &hub::BoardSession::stopped);
    rig.session.stop();
    QVERIFY(rig.switched("08+//", 0x0100));
    QVERIFY(stopped.wait(5000));
    QTRY_COMPARE(answers.results.size(), std::size_t{1});
    QCOMPARE(answers.results[0].outcome, hub::Outcome::done);
}

QTEST_GUILESS_MAIN(BoardSessionTest)
#include "boardsession_test.moc"
