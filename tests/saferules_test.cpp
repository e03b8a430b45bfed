// The safety rules as plain code: what goes off before an on, what All ON becomes, what a read
// that breaks a group requires, when a max-on falls due; and the names file's two sections.
#include "boardsession.h"
#include "fakeboard.h"
#include "relaynames.h"
#include "saferules.h"
#include "statebody.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <bit>

using hub::maskRelays;
using hub::RelayMask;
using hub::SafetyRules;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(QList<int>)

namespace {

// A state word with exactly these relays on.
std::uint16_t stateOf(const QList<int>& on)
{
    std::uint16_t state = 0;
    for (const int n : on)
        state = relay::withRelay(state, n, true);
    return state;
}

// blinds = 1, 2; pumps = 5, 6, 7; 16 alone.
SafetyRules sampleRules()
{
    SafetyRules rules;
    [[maybe_unused]] const auto blinds = rules.addGroup(QStringLiteral("blinds"), stateOf({1, 2}));
    [[maybe_unused]] const auto pumps = rules.addGroup(QStringLiteral("pumps"), stateOf({5, 6, 7}));
    rules.setMaxOn(9, 1500ms);
    return rules;
}

QString writeNames(const QTemporaryDir& dir, const QByteArray& content)
{
    const QString path = dir.filePath(QStringLiteral("names.ini"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return {};
    return path;
}

} // namespace

class SafeRulesTest : public QObject {
    Q_OBJECT

private slots:
    void offBeforeOn_data();
    void offBeforeOn();
    void allOnLeavesGroups();
    void breaches_data();
    void breaches();
    void maxOnFromTheFirstReadOn();
    void namesFileSections();
    void stateBodyCarriesTheRules();
    void badNamesFiles_data();
    void badNamesFiles();
    void anOnWaitsForItsMatesOff();
};

void SafeRulesTest::offBeforeOn_data()
{
    QTest::addColumn<int>("relay");
    QTest::addColumn<QList<int>>("on");
    QTest::addColumn<QList<int>>("offFirst");

    QTest::newRow("mate on") << 1 << QList<int>{2} << QList<int>{2};
    QTest::newRow("itself on already") << 2 << QList<int>{2} << QList<int>{};
    QTest::newRow("two mates on") << 6 << QList<int>{5, 7, 9} << QList<int>{5, 7};
    QTest::newRow("mates off") << 5 << QList<int>{1, 9} << QList<int>{};
    QTest::newRow("other group on") << 1 << QList<int>{5, 16} << QList<int>{};
    QTest::newRow("in no group") << 16 << QList<int>{1, 5} << QList<int>{};
}

void SafeRulesTest::offBeforeOn()
{
    QFETCH(int, relay);
    QFETCH(QList<int>, on);
    QFETCH(QList<int>, offFirst);
    QCOMPARE(maskRelays(sampleRules().offBefore(relay, stateOf(on))), offFirst);
}

void SafeRulesTest::allOnLeavesGroups()
{
    QCOMPARE(maskRelays(SafetyRules().allOnRelays()).size(), relay::relayCount);
    QCOMPARE(maskRelays(sampleRules().allOnRelays()),
             (QList<int>{3, 4, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    const SafetyRules rules = sampleRules();
    QCOMPARE(rules.groupName(6), QStringLiteral("pumps"));
    QCOMPARE(rules.groupName(9), QString());
    QCOMPARE(maskRelays(rules.groupOf(2)), (QList<int>{1, 2}));
    QCOMPARE(rules.maxOn(9), std::optional(1500ms));
    QCOMPARE(rules.maxOn(8), std::nullopt);
}

void SafeRulesTest::breaches_data()
{
    QTest::addColumn<QList<int>>("on");
    QTest::addColumn<QStringList>("groups");
    QTest::addColumn<QList<int>>("allOff");

    QTest::newRow("none on") << QList<int>{} << QStringList() << QList<int>{};
    QTest::newRow("one of each") << QList<int>{1, 6, 9, 16} << QStringList() << QList<int>{};
    QTest::newRow("blinds both") << QList<int>{1, 2, 5} << QStringList{QStringLiteral("blinds")}
                                 << QList<int>{1, 2};
    QTest::newRow("two pumps") << QList<int>{5, 7} << QStringList{QStringLiteral("pumps")}
                               << QList<int>{5, 6, 7};
    QTest::newRow("everything") << maskRelays(0xffff)
                                << QStringList{QStringLiteral("blinds"), QStringLiteral("pumps")}
                                << QList<int>{1, 2, 5, 6, 7};
}

void SafeRulesTest::breaches()
{
    QFETCH(QList<int>, on);
    QFETCH(QStringList, groups);
    QFETCH(QList<int>, allOff);
    const auto found = sampleRules().breaches(stateOf(on));
    QStringList names;
    RelayMask off = 0;
    for (const auto& breach : found) {
        names.append(breach.group);
        off |= breach.relays;
        QVERIFY(std::popcount(breach.on) >= 2);
        QCOMPARE(breach.on & ~stateOf(on), 0);
    }
    QCOMPARE(names, groups);
    QCOMPARE(maskRelays(off), allOff);
}

void SafeRulesTest::maxOnFromTheFirstReadOn()
{
    const SafetyRules rules = sampleRules();
    hub::OnClock clock;
    const hub::OnClock::Steady t0{};
    const QDateTime utc0(QDate(2026, 1, 1), QTime(12, 0), QTimeZone::utc());
    const auto read = [&](const QList<int>& on, std::chrono::milliseconds at) {
        const auto change = clock.read(stateOf(on), rules, t0 + at, utc0.addMSecs(at.count()));
        return std::pair{maskRelays(change.started), maskRelays(change.ended)};
    };
    using Lists = std::pair<QList<int>, QList<int>>;

    QCOMPARE(read({}, 0ms), Lists());
    // Relay 8 has no max-on: it never falls due.
    QCOMPARE(read({8, 9}, 100ms), Lists({9}, {}));
    QCOMPARE(clock.due(9), std::optional(t0 + 1600ms));
    QCOMPARE(clock.offAt(9), utc0.addMSecs(1600));
    QCOMPARE(clock.due(8), std::nullopt);
    QVERIFY(clock.offAt(8).isNull());
    // Later reads that still show it on do not move the deadline.
    QCOMPARE(read({9}, 1000ms), Lists());
    QCOMPARE(clock.due(9), std::optional(t0 + 1600ms));
    QCOMPARE(clock.offAt(9), utc0.addMSecs(1600));
    // Seen off: it ends; on again: counted afresh.
    QCOMPARE(read({}, 1700ms), Lists({}, {9}));
    QCOMPARE(clock.due(9), std::nullopt);
    QVERIFY(clock.offAt(9).isNull());
    QCOMPARE(read({9}, 2000ms), Lists({9}, {}));
    QCOMPARE(clock.offAt(9), utc0.addMSecs(3500));
    QCOMPARE(read({9}, 2000ms), Lists());
    // Rules without it (another names file) end it.
    QCOMPARE(maskRelays(clock.read(stateOf({9}), SafetyRules(), t0, utc0).ended), QList<int>{9});
}

void SafeRulesTest::namesFileSections()
{
    QTemporaryDir dir;
    const QString path = writeNames(dir, "[relays]\n1=Blind up\n2=Blind down\n"
                                         "[interlock]\nblinds = 1, 2          ; never both\n"
                                         "pumps = 5, 6 ,7\n"
                                         "[max-on]\n9 = 1500 ; first seen on\n16 = 86400000\n");
    const auto loaded = hub::RelayNames::load(path);
    if (const QString* error = std::get_if<QString>(&loaded))
        QFAIL(qPrintable(*error));
    const auto& names = std::get<hub::RelayNames>(loaded);
    QCOMPARE(names.name(2), QStringLiteral("Blind down"));
    const SafetyRules& rules = names.rules();
    QCOMPARE(rules.groupName(1), QStringLiteral("blinds"));
    QCOMPARE(maskRelays(rules.groupOf(7)), (QList<int>{5, 6, 7}));
    QCOMPARE(rules.maxOn(9), std::optional(1500ms));
    QCOMPARE(rules.maxOn(16), std::optional(86400000ms));
    SafetyRules expected = sampleRules();
    expected.setMaxOn(16, 86400000ms);
    QVERIFY(rules == expected);
    const hub::RelayNames plain;
    QVERIFY(!plain.rules().hasGroups() && !plain.rules().hasMaxOn());
}

void SafeRulesTest::stateBodyCarriesTheRules()
{
    QTemporaryDir dir;
    const auto loaded = hub::RelayNames::load(
        writeNames(dir, "[interlock]\nblinds = 1, 2\n[max-on]\n2 = 1500\n9 = 250\n"));
    if (const QString* error = std::get_if<QString>(&loaded))
        QFAIL(qPrintable(*error));
    const auto& names = std::get<hub::RelayNames>(loaded);
    hub::HubState state;
    state.connected = true;
    state.state = stateOf({9});
    state.readAt = QDateTime(QDate(2026, 1, 1), QTime(12, 0), QTimeZone::utc());
    state.offAt[9 - 1] = state.readAt.addMSecs(250);
    const QJsonArray relays = hub::stateJson(state, names).value("relays").toArray();
    QCOMPARE(relays.size(), relay::relayCount);
    const auto entry = [&](int n) {
        return relays.at(n - 1).toObject();
    };
    QCOMPARE(entry(1).value("interlock").toString(), QStringLiteral("blinds"));
    QVERIFY(!entry(1).contains("max_on_ms"));
    QCOMPARE(entry(2).value("interlock").toString(), QStringLiteral("blinds"));
    QCOMPARE(entry(2).value("max_on_ms").toInteger(), 1500);
    QVERIFY(!entry(2).contains("off_at"));
    QVERIFY(!entry(9).contains("interlock"));
    QCOMPARE(entry(9).value("max_on_ms").toInteger(), 250);
    QCOMPARE(entry(9).value("off_at").toString(), QStringLiteral("2026-01-01T12:00:00.250Z"));
    for (int n : {3, 8, 16})
        QCOMPARE(entry(n).keys(), (QStringList{"name", "on", "relay"}));
}

void SafeRulesTest::badNamesFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");

    const auto row = [](const char* name, const QByteArray& content, const char* reason) {
        QTest::newRow(name) << content << QString::fromUtf8(reason);
    };
    row("group of one", "[interlock]\nsolo = 3\n", "[interlock] key \"solo\": a group has 2");
    row("relay 17", "[interlock]\ng = 1, 17\n", "[interlock] key \"g\": \"17\" is not a relay");
    row("relay 0", "[interlock]\ng = 0, 1\n", "[interlock] key \"g\": \"0\" is not a relay");
    row("relay 01", "[interlock]\ng = 01, 2\n", "[interlock] key \"g\": \"01\" is not a relay");
    row("not a number", "[interlock]\ng = 1, two\n",
        "[interlock] key \"g\": \"two\" is not a relay");
    row("empty member", "[interlock]\ng = 1,,2\n", "[interlock] key \"g\": \"\" is not a relay");
    row("empty group", "[interlock]\ng =\n", "[interlock] key \"g\"");
    row("relay twice in a group", "[interlock]\ng = 4, 4\n",
        "[interlock] key \"g\": relay 4 is named twice");
    row("relay in two groups", "[interlock]\na = 1, 2\nb = 3, 2\n",
        "[interlock] key \"b\": relay 2 is in group \"a\" already");
    row("max-on 0", "[max-on]\n9 = 0\n", "[max-on] key \"9\": a max-on is a whole number");
    row("max-on a day and a ms", "[max-on]\n9 = 86400001\n", "[max-on] key \"9\"");
    row("max-on in seconds", "[max-on]\n9 = 2s\n", "[max-on] key \"9\"");
    row("max-on negative", "[max-on]\n9 = -5\n", "[max-on] key \"9\"");
    row("max-on relay 17", "[max-on]\n17 = 100\n", "[max-on] key \"17\": not a relay number");
    row("max-on relay name", "[max-on]\npump = 100\n", "[max-on] key \"pump\"");
    row("a bad line after good ones",
        "[relays]\n1=Door\n[interlock]\nblinds = 1, 2\n[max-on]\n1 = 500\n2 = soon\n",
        "[max-on] key \"2\"");
}

void SafeRulesTest::badNamesFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = writeNames(dir, content);
    QVERIFY(!path.isEmpty());
    const auto loaded = hub::RelayNames::load(path);
    const QString* error = std::get_if<QString>(&loaded);
    QVERIFY2(error, "the file was taken");
    QVERIFY2(error->contains(path), qPrintable(*error));
    QVERIFY2(error->contains(reason), qPrintable(*error));
}

void SafeRulesTest::anOnWaitsForItsMatesOff()
{
    // The session against a board that does not do what it says: relay 2 stays on.
    FakeBoard board;
    hub::SessionSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = board.port();
    // No polls: the board sees only what the test asks for.
    settings.poll = 0ms;
    settings.rules = sampleRules();
    hub::BoardSession session(settings);
    QSignalSpy connected(&session, &hub::BoardSession::connected);
    session.start();
    const auto word = [](const QList<int>& on) {
        const std::uint16_t state = stateOf(on);
        return QByteArray::fromStdString(relay::stateReply(state));
    };
    QVERIFY(board.expectReceived("ask//"));
    board.reply(word({2}));
    QVERIFY(connected.wait(5000));

    std::optional<hub::Result> result;
    session.switchRelay(1, true, nullptr, [&](const hub::Result& done) { result = done; });
    QVERIFY(board.expectReceived("02-//"));
    board.reply("02-//");
    QVERIFY(board.expectReceived("ask//"));
    board.reply(word({2}));
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 5000);
    QCOMPARE(result->outcome, hub::Outcome::interlockHeld);
    QVERIFY2(result->error.contains(QStringLiteral("blinds")), qPrintable(result->error));

    // A board that obeys: the on follows, and the state is the one read after it.
    result.reset();
    session.switchRelay(1, true, nullptr, [&](const hub::Result& done) { result = done; });
    // Exactly this since the last read: relay 1 was never switched on before.
    QVERIFY(board.expectReceived("02-//"));
    board.reply("02-//");
    QVERIFY(board.expectReceived("ask//"));
    board.reply(word({}));
    QVERIFY(board.expectReceived("01+//"));
    board.reply("01+//");
    QVERIFY(board.expectReceived("ask//"));
    board.reply(word({1}));
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 5000);
    QCOMPARE(result->outcome, hub::Outcome::done);
    QCOMPARE(result->state.state, stateOf({1}));
}

QTEST_GUILESS_MAIN(SafeRulesTest)
#include "saferules_test.moc"
