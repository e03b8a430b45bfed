// kestrova-board: a simulated relay board on a TCP port.
#include "boardserver.h"
#include "programtexts.h"
#include "qttexts.h"
#include "signalwatcher.h"
#include "texts.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>

namespace {

constexpr int usageExitCode = 2;

const char* const description = R"(
A simulated 16-relay board for trying Kestrova TCP without hardware.

It keeps sixteen relay states, applies "nn+//" and "nn-//" (nn = 01..16),
"on//" and "off//" and echoes each one, and answers "ask//" with the two-byte
state word, high byte first (relay 1 is bit 15). A command is recognised at the
end of whatever arrived since the previous "//"; anything else is ignored and
the connection stays open.

It serves one client at a time. A client that connects while another is
connected is accepted and closed at once, without a byte; it may connect again
once the first has left. The relay states outlive connections.

Standard output: the first line is "listening on ADDR:PORT", then one line per
client that comes or goes, per command received and per reply sent. SIGINT or
SIGTERM (on Windows: Ctrl+C, Ctrl+Break or closing its console) ends it with
exit status 0; a bad option or value exits with 2, a port that cannot be bound
with 1.)";

struct Settings {
    QHostAddress address;
    quint16 port = 0;
    std::uint16_t state = 0;
    BoardFaults faults;
};

struct Options {
    QCommandLineOption listen{QStringLiteral("listen"),
                              QStringLiteral("Listen on ADDR, an IPv4 or IPv6 address "
                                             "(default 127.0.0.1)."),
                              QStringLiteral("ADDR"), QStringLiteral("127.0.0.1")};
    QCommandLineOption port{QStringLiteral("port"),
                            QStringLiteral("Listen on TCP port N, 0..65535 (default %1); 0 "
                                           "picks a free port, shown in the first line.")
                                .arg(relay::defaultPort),
                            QStringLiteral("N"), QString::number(relay::defaultPort)};
    QCommandLineOption state{QStringLiteral("state"),
                             QStringLiteral("Start with the relay state HEX, one to four hex "
                                            "digits, relay 1 being bit 15 (e.g. 8001: relays 1 "
                                            "and 16 on; default 0000)."),
                             QStringLiteral("HEX"), QStringLiteral("0000")};
    QCommandLineOption echoDelay{QStringLiteral("echo-delay"),
                                 QStringLiteral("Wait MS milliseconds before each reply, echo or "
                                                "state word alike; replies keep their order "
                                                "(default 0)."),
                                 QStringLiteral("MS"), QStringLiteral("0")};
    QCommandLineOption splitState{QStringLiteral("split-state"),
                                  QStringLiteral("Send the state word in two writes, %1 ms apart.")
                                      .arg(BoardServer::splitGap.count())};
    QCommandLineOption mute{QStringLiteral("mute"),
                            QStringLiteral("Read and apply commands but never answer.")};
    QCommandLineOption closeAfter{QStringLiteral("close-after"),
                                  QStringLiteral("Close each connection after its N-th known "
                                                 "command (N >= 1) and that command's reply; "
                                                 "the next client starts counting afresh."),
                                  QStringLiteral("N")};
};

void print(std::FILE* stream, const QString& text)
{
    std::fputs(qUtf8Printable(text), stream);
    std::fflush(stream);
}

int usageError(const QString& error)
{
    print(stderr,
          QString::fromStdString(relay::usageErrorText("kestrova-board", error.toStdString())));
    return usageExitCode;
}

std::optional<std::uint16_t> hexState(const QString& text)
{
    // Plain ASCII hex digits only: no sign, no "0x", no spaces.
    const QString digits = QStringLiteral("0123456789abcdefABCDEF");
    if (text.isEmpty() || text.size() > 4 ||
        !std::all_of(text.begin(), text.end(), [&](QChar c) { return digits.contains(c); }))
        return std::nullopt;
    return static_cast<std::uint16_t>(text.toUInt(nullptr, 16));
}

std::optional<int> wholeNumber(const QString& text, int least, int most)
{
    const auto value = relay::wholeNumberIn(text, least, most);
    return value ? std::optional(static_cast<int>(*value)) : std::nullopt;
}

// The settings the options ask for, or why they cannot be had.
std::optional<Settings> settingsFrom(const QCommandLineParser& parser, const Options& options,
                                     QString& error)
{
    Settings settings;
    const auto bad = [&](const QCommandLineOption& option, const QString& expected) {
        error = QStringLiteral("bad --%1 value \"%2\": expected %3")
                    .arg(option.names().constFirst(), parser.value(option), expected);
        return std::nullopt;
    };
    if (!settings.address.setAddress(parser.value(options.listen)))
        return bad(options.listen, QStringLiteral("an IPv4 or IPv6 address"));
    const auto port = wholeNumber(parser.value(options.port), 0, 65535);
    if (!port)
        return bad(options.port, QStringLiteral("a port number 0..65535"));
    settings.port = static_cast<quint16>(*port);
    const auto state = hexState(parser.value(options.state));
    if (!state)
        return bad(options.state, QStringLiteral("one to four hex digits"));
    settings.state = *state;
    const auto delay = wholeNumber(parser.value(options.echoDelay), 0, 24 * 3600 * 1000);
    if (!delay)
        return bad(options.echoDelay, QStringLiteral("milliseconds, 0 or more"));
    settings.faults.echoDelay = std::chrono::milliseconds(*delay);
    settings.faults.splitState = parser.isSet(options.splitState);
    settings.faults.mute = parser.isSet(options.mute);
    if (parser.isSet(options.closeAfter)) {
        const auto count = wholeNumber(parser.value(options.closeAfter), 1, 1'000'000'000);
        if (!count)
            return bad(options.closeAfter, QStringLiteral("a number of commands, 1 or more"));
        settings.faults.closeAfter = *count;
    }
    return settings;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrova-board"));
#ifdef Q_OS_UNIX
    // A parent that stops reading the log must not end the board.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(description));
    const QCommandLineOption help = relay::addHelpOption(parser);
    const QCommandLineOption version = parser.addVersionOption();
    const Options options;
    parser.addOptions({options.listen, options.port, options.state, options.echoDelay,
                       options.splitState, options.mute, options.closeAfter});
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(help)) {
        print(stdout, relay::helpText(parser, QStringLiteral("kestrova-board")));
        return 0;
    }
    if (parser.isSet(version)) {
        print(stdout, QString::fromStdString(relay::versionText("kestrova-board")));
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument \"%1\"")
                              .arg(parser.positionalArguments().constFirst()));
    QString error;
    const auto settings = settingsFrom(parser, options, error);
    if (!settings)
        return usageError(error);

    SignalWatcher signalWatcher;
    if (!signalWatcher.start()) {
        print(stderr, QStringLiteral("kestrova-board: cannot watch for requests to stop\n"));
        return 1;
    }
    BoardServer board(settings->state, settings->faults);
    if (!board.listen(settings->address, settings->port)) {
        print(stderr, QStringLiteral("kestrova-board: cannot listen on %1 port %2: %3\n")
                          .arg(settings->address.toString())
                          .arg(settings->port)
                          .arg(board.errorString()));
        return 1;
    }
    const auto printLine = [](const QString& line) {
        print(stdout, line + QLatin1Char('\n'));
    };
    QObject::connect(&board, &BoardServer::message, &app, printLine);
    QObject::connect(&signalWatcher, &SignalWatcher::stopRequested, &app,
                     [&](const QString& reason) {
                         printLine(QStringLiteral("stopping on %1").arg(reason));
                         QCoreApplication::exit(0);
                     });
    printLine(QStringLiteral("listening on %1").arg(board.listeningAddress()));
    return QCoreApplication::exec();
}
