#include "presentation/app_state/package_version.h"

// Kept apart from the push bridge's header: both declare a `PackageInfo` of their own.
#include "presentation/desktop/version_badge.h"

namespace ostrel {

std::pair<QString, QString> runningPackageVersion()
{
    const PackageInfo info = PackageInfo::current();
    return {info.version, info.buildNumber};
}

} // namespace ostrel
