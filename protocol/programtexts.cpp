#include "programtexts.h"

namespace relay {

std::string versionText(std::string_view program)
{
    std::string text(program);
    text += " " KESTROVA_VERSION "\n" KESTROVA_COPYRIGHT "\n\n"
            "Released under the MIT licence: <https://opensource.org/licenses/MIT>.\n";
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
