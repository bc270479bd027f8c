// The running program's version and build number, as the version badge shows them.
#pragma once

#include <QString>

#include <utility>

namespace ostrel {

// {version, build number}; the version is empty when none is known.
[[nodiscard]] std::pair<QString, QString> runningPackageVersion();

} // namespace ostrel
