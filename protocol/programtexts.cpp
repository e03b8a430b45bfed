#include "programtexts.h"

namespace relay {

std::string versionText(std::string_view program)
{
    std::string text(program);
    text += " " KESTROVA_VERSION "\n" KESTROVA_COPYRIGHT "\n\n"
            "Released under the MIT licence: <https://opensource.org/licenses/MIT>.\n";
    return text;
}

std::string helpText(std::string_view program, std::string_view help, std::string_view startedAs)
{
    constexpr std::string_view usage = "Usage: ";
    std::string text(help);
    const std::string startedLine = std::string(usage) + std::string(startedAs);
    if (help.starts_with(startedLine))
        text.replace(usage.size(), startedAs.size(), program);
    return text;
}

std::string usageErrorText(std::string_view program, std::string_view reason)
{
    std::string text(program);
    text += ": ";
    text += reason;
    text += "\nTry '";
    text += program;
    text += " --help' for more information.\n";
    return text;
}

} // namespace relay
