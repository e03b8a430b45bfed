// A hub::BoardSession in the test's own process against a fake board on loopback, with the
// session's log and the steps of the board's side that the session's tests share.
#pragma once

#include "boardsession.h"
#include "fakeboard.h"
#include "manualclock.h"

#include <QByteArray>
#include <QSignalSpy>
#include <QStringList>
#include <chrono>
#include <memory>

// The two bytes the board sends for `state`, high byte first, written here rather than taken
// from the protocol's encoder so that the session's reading is checked against a second hand.
[[nodiscard]] QByteArray stateWord(quint16 state);

// Moves the clock and lets the event loop carry what fell due to the board.
void moveClock(ManualClock& clock, std::chrono::milliseconds step);

// The session's settings but for its host and port, which are the board's. No polls unless
// asked for: the board sees only what each test asks for.
struct RigOptions {
    std::chrono::milliseconds timeout{2000};
    std::chrono::milliseconds poll{0};
    QString owedFile{};
    hub::SafetyRules rules{};
    hub::PowerOnRules powerOn{};
};

class SessionRig {
public:
    // On a fake board of its own.
    explicit SessionRig(hub::Clock& clock, RigOptions options = {});
    // On `board`, which outlives the rig: a hub that restarts finds the same board.
    SessionRig(FakeBoard& board, hub::Clock& clock, RigOptions options = {});
    // Shows the log when the test failed.
    ~SessionRig();
    SessionRig(const SessionRig&) = delete;
    SessionRig& operator=(const SessionRig&) = delete;

    // Starts the session and answers its first state query with `state`; true once the board
    // is reported connected.
    [[nodiscard]] bool open(quint16 state);
    // The board takes "ask//" and answers `state`.
    [[nodiscard]] bool answerAsk(quint16 state);
    // The board answers a new connection's state query; true once that connection, and only
    // that one, is reported.
    [[nodiscard]] bool answerConnect(quint16 state);
    // The board takes `command`, echoes it, then takes the read that follows and reports `after`.
    [[nodiscard]] bool answerSwitch(const QByteArray& command, quint16 after);
    // answerSwitch, and the session's state is `after`.
    [[nodiscard]] bool switched(const QByteArray& command, quint16 after);
    // The board closes the connection and refuses new ones; true once the session has lost it.
    [[nodiscard]] bool boardAway();
    // Moves the clock by `step`; true when nothing has reached the board.
    [[nodiscard]] bool sendsNothingFor(ManualClock& clock, std::chrono::milliseconds step);

    // How many lines of the log contain `part`.
    [[nodiscard]] qsizetype logged(const QString& part) const;
    // Waits until a line contains `part`; shows the log when none comes.
    [[nodiscard]] bool waitLogged(const QString& part);

private:
    SessionRig(FakeBoard* given, hub::Clock& clock, RigOptions options);

    std::unique_ptr<FakeBoard> ownBoard;

public:
    FakeBoard& board;
    hub::BoardSession session;
    // Every connection reported, from the rig's start.
    QSignalSpy connected;
    QStringList log;
};
