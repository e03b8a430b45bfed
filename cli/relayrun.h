// Carries out one invocation against the board.
#pragma once

#include "boardconnection.h"
#include "invocation.h"

#include <QString>
#include <QTextStream>
#include <cstdint>

namespace relaycli {

// Prints the state the board reports on `out`, and one line on `err` when something fails.
[[nodiscard]] ExitCode run(const Invocation& invocation, QTextStream& out, QTextStream& err);

// The state as printed: one line per relay, or one JSON object on one line.
[[nodiscard]] QString stateText(std::uint16_t state, bool json);

} // namespace relaycli
