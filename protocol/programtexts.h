// What every program says about itself on its command line, so they all say it alike.
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <string>
#include <string_view>

namespace relay {

// What --version prints: "PROGRAM VERSION", then the copyright and the licence.
[[nodiscard]] std::string versionText(std::string_view program);

// Qt's own help option also offers --help-all, which only QCommandLineParser::process() answers,
// exiting its own way; this -h/--help is answered like any other option.
[[nodiscard]] QCommandLineOption addHelpOption(QCommandLineParser& parser);

// What --help prints: the parser's help with the program named `program` in the usage line rather
// than by the path it was started from, so the text is the same wherever the program lives.
[[nodiscard]] QString helpText(const QCommandLineParser& parser, const QString& program);

// A usage error: "PROGRAM: REASON", then a line that points at --help.
[[nodiscard]] std::string usageErrorText(std::string_view program, std::string_view reason);

} // namespace relay
