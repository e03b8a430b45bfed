// kestrova-relay: switches the board's relays from a shell or a scheduled job.
#include "invocation.h"
#include "programtexts.h"
#include "relayrun.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

int main(int argc, char* argv[])
{
    const QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);

    const auto parsed = relaycli::parseArguments(QCoreApplication::arguments());
    if (const auto* answer = std::get_if<relaycli::Answer>(&parsed)) {
        out << answer->text;
        return static_cast<int>(relaycli::ExitCode::done);
    }
    if (const auto* usage = std::get_if<relaycli::UsageError>(&parsed)) {
        err << QString::fromStdString(
            relay::usageErrorText("kestrova-relay", usage->reason.toStdString()));
        return static_cast<int>(relaycli::ExitCode::usage);
    }
    return static_cast<int>(relaycli::run(std::get<relaycli::Invocation>(parsed), out, err));
}
