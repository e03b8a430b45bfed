// The power-on rules in the test's own process, against a fake board, on a clock the test moves:
// on every new connection (the hub's start, a board that restarted, a link that came back) each
// rule goes out before anything else and before the board is reported connected; restore sets
// a relay back to the last state the hub confirmed, kept in its file across the hub's restart.
#include "poweron.h"
#include "sessionrig.h"
#include "testfile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

class PowerOnTest : public QObject {
    Q_OBJECT

private slots:
    void beforeTheBoardIsReported();
    void restoreAfterARestartOfBoth();
    void afterACutLink();
    void interlockMatesGoOffFirst();
    void statesFileIsTheHubsOwn();
};

namespace {

[[nodiscard]] hub::PowerOnRules rulesOf(std::initializer_list<std::pair<int, hub::PowerOnRule>> given)
{
    hub::PowerOnRules rules{};
    for (const auto& [relay, rule] : given)
        rules[relay - 1] = rule;
    return rules;
}

} // namespace

void PowerOnTest::beforeTheBoardIsReported()
{
    QTemporaryDir dir;
    FakeBoard board;
    ManualClock clock;
    SessionRig rig(board, clock,
                   {.owedFile = dir.filePath(QStringLiteral("owed.json")),
                    .powerOn = rulesOf({{3, hub::PowerOnRule::on},
                                        {5, hub::PowerOnRule::off},
                                        {8, hub::PowerOnRule::on},
                                        {9, hub::PowerOnRule::restore}})});
    rig.session.start();
    // The board restarted: relays 5 and 8 as its own buttons left them.
    QVERIFY(rig.answerAsk(0x0800));
    QTRY_COMPARE(rig.logged(QStringLiteral("power-on:")), 4);
    // Nothing else goes out meanwhile, and nobody hears of the board.
    bool refused = false;
    rig.session.switchRelay(1, true, nullptr, [&](const hub::Result& result) {
        refused = result.outcome == hub::Outcome::unreachable;
    });
    QVERIFY(rig.answerSwitch("05-//", 0x0000));
    QVERIFY(rig.answerSwitch("03+//", 0x2000));
    QVERIFY(board.expectReceived("08+//"));
    QVERIFY(rig.connected.isEmpty());
    QVERIFY(!rig.session.state().connected);
    board.reply("08+//");
    QVERIFY(rig.answerAsk(0x2100));
    QTRY_COMPARE(rig.connected.size(), 1);
    QCOMPARE(rig.session.state().state, quint16{0x2100});
    QVERIFY(refused);
    QCOMPARE(rig.logged(QStringLiteral("power-on: relay 5 = off: switching it off")), 1);
    QCOMPARE(rig.logged(QStringLiteral("power-on: relay 3 = on: switching it on")), 1);
    QCOMPARE(rig.logged(QStringLiteral("power-on: relay 9 = restore: no state kept for it yet; "
                                       "left off")),
             1);
    QCOMPARE(rig.logged(QStringLiteral("board connected")), 1);
    QVERIFY(rig.sendsNothingFor(clock, 1s));

    // Rules already met: reported at once, nothing sent.
    board.closeClient();
    QTRY_VERIFY(!rig.session.state().connected);
    moveClock(clock, 200ms);
    QVERIFY(rig.answerAsk(0x2100));
    QTRY_COMPARE(rig.connected.size(), 2);
    QCOMPARE(rig.logged(QStringLiteral("power-on: relay 8 = on: already on")), 1);
    QCOMPARE(rig.logged(QStringLiteral("power-on: relay 5 = off: already off")), 1);
    QVERIFY(board.received().isEmpty());
}

void PowerOnTest::restoreAfterARestartOfBoth()
{
    QTemporaryDir dir;
    const QString owedFile = dir.filePath(QStringLiteral("owed.json"));
    FakeBoard board;
    ManualClock clock;
    const auto rules = rulesOf({{3, hub::PowerOnRule::restore}, {4, hub::PowerOnRule::restore}});
    {
        SessionRig first(board, clock, {.owedFile = owedFile, .powerOn = rules});
        QVERIFY(first.open(0x0000));
        // Relay 3 on, confirmed: kept for restore.
        first.session.switchRelay(3, true, nullptr, {});
        QVERIFY(first.switched("03+//", 0x2000));
    }
    // The hub was killed, and a power cut left every relay of the board off.
    board.closeClient();
    QString why;
    QCOMPARE(hub::RelayStatesFile(hub::RelayStatesFile::besideOwed(owedFile),
                                  QStringLiteral("127.0.0.1:%1").arg(board.port()))
                 .read(&why),
             std::optional<std::uint16_t>(0x2000));
    QCOMPARE(why, QString());
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ReadOther | QFileDevice::WriteOther;
    QCOMPARE(QFile::permissions(hub::RelayStatesFile::besideOwed(owedFile)) & others,
             QFileDevice::Permissions{});
    SessionRig second(board, clock, {.owedFile = owedFile, .powerOn = rules});
    second.session.start();
    // The board's own buttons switched relay 4 on while the hub was away: undone as well.
    QVERIFY(second.answerAsk(0x1000));
    QVERIFY(second.answerSwitch("04-//", 0x0000));
    QVERIFY(second.answerSwitch("03+//", 0x2000));
    QTRY_COMPARE(second.connected.size(), 1);
    QCOMPARE(second.logged(QStringLiteral("power-on: relay 3 = restore: switching it on (last "
                                          "confirmed on)")),
             1);
    QCOMPARE(second.logged(QStringLiteral("power-on: relay 4 = restore: switching it off (last "
                                          "confirmed off)")),
             1);
}

void PowerOnTest::afterACutLink()
{
    QTemporaryDir dir;
    FakeBoard board;
    ManualClock clock;
    SessionRig rig(
        board, clock,
        {.owedFile = dir.filePath(QStringLiteral("owed.json")),
         .powerOn = rulesOf({{2, hub::PowerOnRule::restore}, {6, hub::PowerOnRule::off}})});
    QVERIFY(rig.open(0x4000));
    // The link breaks; while it is down the relays change by the board's buttons.
    board.resetClient();
    QTRY_VERIFY(!rig.session.state().connected);
    moveClock(clock, 200ms);
    QVERIFY(rig.answerAsk(0x0400));
    QVERIFY(rig.answerSwitch("06-//", 0x0000));
    QVERIFY(rig.answerSwitch("02+//", 0x4000));
    QTRY_COMPARE(rig.connected.size(), 2);

    // Cut again in the middle of the rules: never reported, and all of them again next time.
    board.resetClient();
    QTRY_VERIFY(!rig.session.state().connected);
    moveClock(clock, 200ms);
    QVERIFY(rig.answerAsk(0x0400));
    QVERIFY(board.expectReceived("06-//"));
    board.resetClient();
    QTRY_COMPARE(rig.logged(QStringLiteral("board lost before its power-on rules were through")),
                 1);
    moveClock(clock, 200ms);
    QVERIFY(rig.answerAsk(0x0400));
    QVERIFY(rig.answerSwitch("06-//", 0x0000));
    QVERIFY(rig.answerSwitch("02+//", 0x4000));
    QTRY_COMPARE(rig.connected.size(), 3);
    // Only connections that were reported are lost to anyone.
    QCOMPARE(rig.logged(QStringLiteral("board lost:")), 2);
}

void PowerOnTest::interlockMatesGoOffFirst()
{
    QTemporaryDir dir;
    FakeBoard board;
    ManualClock clock;
    hub::SafetyRules safety;
    QVERIFY(!safety.addGroup(QStringLiteral("valves"), hub::relayMask(1) | hub::relayMask(2)));
    SessionRig rig(board, clock,
                   {.owedFile = dir.filePath(QStringLiteral("owed.json")),
                    .rules = safety,
                    .powerOn = rulesOf({{1, hub::PowerOnRule::on}})});
    rig.session.start();
    // Relay 2 of its group is on: off first, confirmed, then relay 1, as any on.
    QVERIFY(rig.answerAsk(0x4000));
    QVERIFY(rig.answerSwitch("02-//", 0x0000));
    QVERIFY(rig.answerSwitch("01+//", 0x8000));
    QTRY_COMPARE(rig.connected.size(), 1);
    QCOMPARE(rig.session.state().state, quint16{0x8000});
}

void PowerOnTest::statesFileIsTheHubsOwn()
{
    QTemporaryDir dir;
    const QString owedFile = dir.filePath(QStringLiteral("owed.json"));
    const QString statesFile = hub::RelayStatesFile::besideOwed(owedFile);
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    QVERIFY(writeTestFile(elsewhere, "untouched\n"));
    QVERIFY(QFile::link(elsewhere, statesFile));
    FakeBoard board;
    ManualClock clock;
    SessionRig rig(board, clock,
                   {.owedFile = owedFile, .powerOn = rulesOf({{3, hub::PowerOnRule::restore}})});
    QVERIFY(rig.open(0x2000));
    // Neither read nor written through the link; the relay is left as it is.
    QCOMPARE(rig.logged(QStringLiteral("power-on: cannot read the relays' last states in %1: it "
                                       "is a symbolic link")
                            .arg(statesFile)),
             1);
    QCOMPARE(rig.logged(QStringLiteral("power-on: cannot keep the relays' states in %1 for "
                                       "restore: it is a symbolic link")
                            .arg(statesFile)),
             1);
    QCOMPARE(rig.logged(QStringLiteral("power-on: relay 3 = restore: no state kept for it yet; "
                                       "left on")),
             1);
    QFile target(elsewhere);
    QVERIFY(target.open(QIODevice::ReadOnly));
    QCOMPARE(target.readAll(), QByteArray("untouched\n"));
    QVERIFY(board.received().isEmpty());

    // Another board's file is not read either.
    QVERIFY(QFile::remove(statesFile));
    QVERIFY(!hub::RelayStatesFile(statesFile, QStringLiteral("127.0.0.1:1")).write(0x2000));
    QString why;
    QCOMPARE(hub::RelayStatesFile(statesFile, QStringLiteral("127.0.0.1:2")).read(&why),
             std::nullopt);
    QCOMPARE(why, QStringLiteral("kept for another board"));
}

QTEST_GUILESS_MAIN(PowerOnTest)
#include "poweron_test.moc"
