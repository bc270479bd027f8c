#include "data/network/credentials/secure_store.h"

namespace ostrel {

QString secureStoreTimeoutText(std::chrono::milliseconds timeout)
{
    return QStringLiteral("no answer from the secure store within %1 ms").arg(timeout.count());
}

} // namespace ostrel
