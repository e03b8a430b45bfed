#include "mainwindow.h"
#include "programtexts.h"

#include <QApplication>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr auto program = "kestrova-tcp";
constexpr int usageExitCode = 2;

constexpr auto helpText = R"(Usage: kestrova-tcp [options]
A desktop control panel for a Kestrova 16-relay network board.

Type the board's address and port and click Connect. Tick a relay's box to
switch it; All ON and All OFF switch every relay, Refresh reads the board's
state again. After each confirmed change every box shows its relay as the
board reports it. The board serves one client at a time, so only one program
can be connected to it.

Options:
  -h, --help     Displays help on commandline options.
  -v, --version  Displays version information.

The options of the Qt toolkit are taken as well, such as -platform NAME,
-style NAME and -reverse (see the Qt documentation of QGuiApplication and
QApplication). Any other argument is a usage error, with exit status 2.
)";

// What --help or --version print. They are answered before the toolkit starts, so they need
// no display.
[[nodiscard]] std::optional<std::string> earlyAnswer(int argc, char* argv[])
{
    const auto given = [&](std::string_view shortName, std::string_view longName) {
        for (int i = 1; i < argc; ++i) {
            if (argv[i] == shortName || argv[i] == longName)
                return true;
        }
        return false;
    };
    if (given("-h", "--help"))
        return helpText;
    if (given("-v", "--version"))
        return relay::versionText(program);
    return std::nullopt;
}

} // namespace

int main(int argc, char* argv[])
{
    if (const auto answer = earlyAnswer(argc, argv)) {
        std::fputs(answer->c_str(), stdout);
        return 0;
    }
    QApplication app(argc, argv);
    // The toolkit has taken its own options; anything left is not ours either.
    if (const QStringList rest = QApplication::arguments().mid(1); !rest.isEmpty()) {
        const QString& first = rest.constFirst();
        const QString reason = first.startsWith(u'-')
                                   ? QStringLiteral("unknown option \"%1\"").arg(first)
                                   : QStringLiteral("unexpected argument \"%1\"").arg(first);
        std::fputs(relay::usageErrorText(program, reason.toStdString()).c_str(), stderr);
        return usageExitCode;
    }
    describeApplication();

    MainWindow window;
    window.show();
    return QApplication::exec();
}
