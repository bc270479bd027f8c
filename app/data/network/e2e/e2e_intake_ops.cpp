/*
 * Makes parsing a device list throw while no encryption layer is attached.
 */
#include "data/network/e2e/e2e_intake_ops.h"

#include "data/network/e2e/e2e_service_ops.h"

#include <stdexcept>

namespace ostrel {

E2eDeviceList E2eUnattachedIntake::parseDeviceListXml(const QString &) const
{
    throw std::runtime_error(kE2eNotAttached);
}

} // namespace ostrel
