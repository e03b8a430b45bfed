// What every program says about itself on its command line, so they all say it alike.
#pragma once

#include <string>
#include <string_view>

namespace relay {

// What --version prints: "PROGRAM VERSION", then the copyright and the licence.
[[nodiscard]] std::string versionText(std::string_view program);

// A usage error: "PROGRAM: REASON", then a line that points at --help.
[[nodiscard]] std::string usageErrorText(std::string_view program, std::string_view reason);

} // namespace relay
