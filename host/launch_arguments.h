// What the host reads from its command line (its own or one forwarded by a later launch).
#pragma once

#include <QStringList>

namespace ostrel::host {

// The instance profile: "--instance=NAME" or "instance=NAME", else $OSTREL_INSTANCE, else empty.
[[nodiscard]] QString instanceProfile(const QStringList &arguments);
// The arguments after the program name that are not options: the links to open.
[[nodiscard]] QStringList linkArguments(const QStringList &arguments);

} // namespace ostrel::host
