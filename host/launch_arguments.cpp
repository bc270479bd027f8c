/*
 * Reads the instance profile and the links from a command line, passing over the program name in
 * both. An argument that names a profile is not returned as a link.
 */
#include "host/launch_arguments.h"

namespace ostrel::host {

namespace {
const QString kInstanceOption = QStringLiteral("--instance=");
const QString kInstanceArgument = QStringLiteral("instance=");
} // namespace

QString instanceProfile(const QStringList &arguments)
{
    // The first match wins even with an empty value: "--instance=" gives an empty profile and the
    // environment is not read.
    for (const QString &arg : arguments.mid(1)) {
        if (arg.startsWith(kInstanceOption))
            return arg.mid(kInstanceOption.size());
        if (arg.startsWith(kInstanceArgument))
            return arg.mid(kInstanceArgument.size());
    }
    return qEnvironmentVariable("OSTREL_INSTANCE");
}

QStringList linkArguments(const QStringList &arguments)
{
    QStringList links;
    for (const QString &arg : arguments.mid(1))
        if (!arg.isEmpty() && !arg.startsWith(QLatin1Char('-')) && !arg.startsWith(kInstanceArgument))
            links << arg;
    return links;
}

} // namespace ostrel::host
