// The scheduler in the test's own process, against a fake board, on a clock the test moves:
// runs at their time with the next one reported, on/off runs missed while the board was away or
// the hub was not running caught up once (the latest of each relay), pulses never late, and the
// session's interlocks, max-on times and running pulses applied to scheduled switches.
#include "scheduler.h"
#include "sessionrig.h"
#include "statebody.h"
#include "testfile.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

class SchedulerTest : public QObject {
    Q_OBJECT

private slots:
    void runsAtItsTimeAndReportsTheNext();
    void missedStatesAreCaughtUpOnceAndPulsesNot();
    void whileTheBoardIsAway();
    void sessionRulesApply();
    void cycleRunsOnItsTime();
};

namespace {

[[nodiscard]] QDateTime utc(const char* text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toUTC();
}

[[nodiscard]] hub::RelayNames namesFrom(const QTemporaryDir& dir, const QByteArray& text)
{
    const QString path = dir.filePath(QStringLiteral("names.ini"));
    if (!writeTestFile(path, text))
        qFatal("cannot write %s", qPrintable(path));
    auto loaded = hub::RelayNames::load(path);
    if (const QString* why = std::get_if<QString>(&loaded))
        qFatal("%s", qPrintable(*why));
    return std::get<hub::RelayNames>(std::move(loaded));
}

// The names file the schedule comes from, in a folder that keeps the served file too.
struct NamesFile {
    explicit NamesFile(const QByteArray& text)
        : names(namesFrom(dir, text))
    {
    }

    QTemporaryDir dir;
    hub::RelayNames names;
};

// A session on the names file's rules and a scheduler on top of it, on one manual clock; the
// scheduler's lines go to the session's log.
class Rig : public NamesFile, public SessionRig {
public:
    Rig(ManualClock& clock, const QByteArray& namesText)
        : NamesFile(namesText)
        , SessionRig(clock, {.rules = names.rules()})
        , scheduler(session, names, clock, {servedPath(), boardText()})
    {
        QObject::connect(&scheduler, &hub::Scheduler::message,
                         [this](const QString& line) { log.append(line); });
    }

    [[nodiscard]] QString servedPath() const { return dir.filePath(QStringLiteral("served")); }
    [[nodiscard]] QString boardText() const
    {
        return QStringLiteral("127.0.0.1:%1").arg(board.port());
    }

    // Starts the scheduler, then the session, and answers the first state query.
    [[nodiscard]] bool open(quint16 state)
    {
        scheduler.start();
        return SessionRig::open(state);
    }

    hub::Scheduler scheduler;
};

} // namespace

void SchedulerTest::runsAtItsTimeAndReportsTheNext()
{
    ManualClock clock(utc("2026-06-10T03:59:00Z"));
    Rig rig(clock, "[site]\ntimezone = Europe/Berlin\n[schedule]\nlamp-on = 3 on 06:00\n"
                   "lamp-off = 3 off 06:00:30\n");
    QVERIFY(rig.open(0x0000));
    const hub::ScheduledRun first{utc("2026-06-10T04:00:00Z"),
                                  QStringLiteral("2026-06-10T06:00:00+02:00"),
                                  QStringLiteral("on"), QStringLiteral("lamp-on")};
    QCOMPARE(rig.session.state().next[2], std::optional(first));
    QVERIFY(!rig.session.state().next[3]);
    const QJsonObject relay3 = hub::stateJson(rig.session.state(), rig.names)
                                   .value(QStringLiteral("relays"))
                                   .toArray()[2]
                                   .toObject();
    QCOMPARE(relay3.value(QStringLiteral("next")).toObject(),
             (QJsonObject{{QStringLiteral("at"), QStringLiteral("2026-06-10T04:00:00.000Z")},
                          {QStringLiteral("local"), QStringLiteral("2026-06-10T06:00:00+02:00")},
                          {QStringLiteral("action"), QStringLiteral("on")},
                          {QStringLiteral("entry"), QStringLiteral("lamp-on")}}));

    QVERIFY(rig.sendsNothingFor(clock, 59999ms));
    moveClock(clock, 1ms);
    QVERIFY(rig.switched("03+//", 0x2000));
    QCOMPARE(rig.logged(QStringLiteral("schedule lamp-on: relay 3 on")), 1);
    QCOMPARE(rig.session.state().next[2]->entry, QStringLiteral("lamp-off"));
    moveClock(clock, 30s);
    QVERIFY(rig.switched("03-//", 0x0000));
    // Tomorrow's.
    QCOMPARE(rig.session.state().next[2]->at, utc("2026-06-11T04:00:00Z"));
    // Once each, however far the day goes.
    QVERIFY(rig.sendsNothingFor(clock, 1h));
}

void SchedulerTest::missedStatesAreCaughtUpOnceAndPulsesNot()
{
    // The hub last served the board at 22:00 in Berlin and starts again at 07:00.
    ManualClock clock(utc("2026-06-10T05:00:00Z"));
    Rig rig(clock, "[site]\ntimezone = Europe/Berlin\n[schedule]\nporch-on = 3 on 23:00\n"
                   "porch-off = 3 off 23:30\npump = 4 pulse 1000 23:15\nlamp = 5 on 06:30\n"
                   "later = 5 off 08:00\nreset = 6 cycle 2000 23:20\n");
    const hub::ServedFile served(rig.servedPath(), rig.boardText());
    QVERIFY(!served.write(utc("2026-06-09T20:00:00Z")));
    QVERIFY(rig.open(0x2000));
    // The night's last state of each relay, in their order; nothing before, no pulse.
    QVERIFY(rig.switched("03-//", 0x0000));
    QVERIFY(rig.switched("05+//", 0x0800));
    QCOMPARE(rig.logged(QStringLiteral("schedule pump: pulse of 1000 ms on relay 4 missed")), 1);
    QCOMPARE(rig.logged(QStringLiteral("schedule reset: power cycle of relay 6 (2000 ms off) "
                                       "missed (due at 2026-06-09T23:20:00+02:00): the hub was "
                                       "not running")),
             1);
    QCOMPARE(rig.logged(QStringLiteral("schedule porch-off: relay 3 off (due at "
                                       "2026-06-09T23:30:00+02:00, missed")),
             1);
    QCOMPARE(rig.logged(QStringLiteral("porch-on")), 0);
    QVERIFY(rig.sendsNothingFor(clock, 1ms));
    QCOMPARE(served.read(), clock.utcNow().addMSecs(-1));

    // Served now: the next connection has nothing to catch up.
    rig.board.closeClient();
    QTRY_VERIFY(!rig.session.state().connected);
    moveClock(clock, 200ms);
    QVERIFY(rig.answerConnect(0x0000));
    QVERIFY(rig.sendsNothingFor(clock, 1ms));
}

void SchedulerTest::whileTheBoardIsAway()
{
    ManualClock clock(utc("2026-06-10T03:59:00Z"));
    Rig rig(clock, "[site]\ntimezone = Europe/Berlin\n[schedule]\nlamp = 3 on 06:00\n"
                   "pump = 4 pulse 1000 06:00\n");
    QVERIFY(rig.open(0x0000));
    QVERIFY(rig.boardAway());
    moveClock(clock, 60s);
    QTRY_COMPARE(rig.logged(QStringLiteral("schedule lamp: relay 3 on due; carried out once the "
                                           "board is back")),
                 1);
    QCOMPARE(rig.logged(QStringLiteral("schedule pump: pulse of 1000 ms on relay 4 missed (due at "
                                       "2026-06-10T06:00:00+02:00): the board is away")),
             1);
    QVERIFY(rig.board.listenAgain());
    // The back-off, at most 5 s.
    moveClock(clock, 5s);
    QVERIFY(rig.answerConnect(0x0000));
    QVERIFY(rig.switched("03+//", 0x2000));
    QVERIFY(rig.sendsNothingFor(clock, 1ms));
}

void SchedulerTest::sessionRulesApply()
{
    ManualClock clock(utc("2026-06-10T04:00:30Z"));
    Rig rig(clock, "[interlock]\nvalves = 1, 2\n[max-on]\n5 = 1000\n[site]\n"
                   "timezone = Europe/Berlin\n[schedule]\nv2 = 2 on 06:01\nheater = 5 on 06:02\n"
                   "pump = 7 pulse 5000 06:03\nagain = 7 pulse 5000 06:03:01\n");
    QVERIFY(rig.open(0x8000));
    // Relay 1 of its group is on: off first, confirmed, then relay 2.
    moveClock(clock, 30s);
    QVERIFY(rig.answerSwitch("01-//", 0x0000));
    QVERIFY(rig.switched("02+//", 0x4000));
    // Its max-on ends a scheduled on too.
    moveClock(clock, 60s);
    QVERIFY(rig.switched("05+//", 0x4800));
    moveClock(clock, 1s);
    QVERIFY(rig.switched("05-//", 0x4000));
    // A second pulse while the first runs is refused, and the log says so.
    moveClock(clock, 59s);
    QVERIFY(rig.switched("07+//", 0x4200));
    moveClock(clock, 1s);
    QTRY_COMPARE(rig.logged(QStringLiteral("schedule again: pulse of 5000 ms on relay 7 refused "
                                           "(409)")),
                 1);
    moveClock(clock, 4s);
    QVERIFY(rig.switched("07-//", 0x4000));
}

void SchedulerTest::cycleRunsOnItsTime()
{
    ManualClock clock(utc("2026-06-10T03:59:59Z"));
    Rig rig(clock, "[site]\ntimezone = Europe/Berlin\n[schedule]\nreset = 6 cycle 2000 06:00\n"
                   "late = 8 cycle 1000 06:00\n");
    QCOMPARE(rig.session.state().next[5], std::nullopt);
    QVERIFY(rig.open(0x0400));
    QCOMPARE(rig.session.state().next[5]->action, QStringLiteral("cycle"));
    moveClock(clock, 1s);
    // Off, then on once the off time is over, as any power cycle; off even when it was off.
    QVERIFY(rig.switched("06-//", 0x0000));
    QCOMPARE(rig.logged(QStringLiteral("schedule reset: power cycle of relay 6 (2000 ms off)")), 1);
    QVERIFY(rig.switched("08-//", 0x0000));
    // A read behind it: its off time has begun once this goes out.
    rig.session.refresh(nullptr, {});
    QVERIFY(rig.answerAsk(0x0000));
    moveClock(clock, 1s);
    QVERIFY(rig.switched("08+//", 0x0100));
    QVERIFY(rig.sendsNothingFor(clock, 999ms));
    moveClock(clock, 1ms);
    QVERIFY(rig.switched("06+//", 0x0500));
    QCOMPARE(rig.logged(QStringLiteral("refused")), 0);

    // An event found late by the timer is missed, not started late.
    QVERIFY(rig.boardAway());
    moveClock(clock, 24h);
    QTRY_COMPARE(rig.logged(QStringLiteral("schedule reset: power cycle of relay 6 (2000 ms off) "
                                           "missed (due at 2026-06-11T06:00:00+02:00)")),
                 1);
}

QTEST_GUILESS_MAIN(SchedulerTest)
#include "scheduler_test.moc"
