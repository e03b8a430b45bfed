// What every program says about itself on its command line, so they all say it alike.
#pragma once

#include <string>
#include <string_view>

namespace relay {

// What --version prints: "PROGRAM VERSION", then the copyright and the licence.
[[nodiscard]] std::string versionText(std::string_view program);

// What --help prints: the toolkit's help text `help`, whose usage line names the program by the
// path it was started with (`startedAs`), with that path replaced by `program`, so the text is the
// same wherever the program lives.
[[nodiscard]] std::string helpText(std::string_view program, std::string_view help,
                                   std::string_view startedAs);

// A usage error: "PROGRAM: REASON", then a line that points at --help.
[[nodiscard]] std::string usageErrorText(std::string_view program, std::string_view reason);

} // namespace relay
