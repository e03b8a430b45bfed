#include "programtexts.h"

#include <QCoreApplication>

namespace relay {

std::string versionText(std::string_view program)
{
    std::string text(program);
    text += " " KESTROVA_VERSION "\n" KESTROVA_COPYRIGHT "\n\n"
            "Released under the MIT licence: <https://opensource.org/licenses/MIT>.\n";
    return text;
}

QCommandLineOption addHelpOption(QCommandLineParser& parser)
{
    QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Displays help on commandline options."));
    parser.addOption(help);
    return help;
}

QString helpText(const QCommandLineParser& parser, const QString& program)
{
    QString text = parser.helpText();
    const QString usage = QStringLiteral("Usage: ");
    const QString startedAs = QCoreApplication::arguments().value(0);
    if (!startedAs.isEmpty() && text.startsWith(usage + startedAs))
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
