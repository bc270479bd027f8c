#include "data/network/credentials/secure_store.h"

namespace ostrel {

QString secureStoreTimeoutText(std::chrono::milliseconds timeout)
{
    return QStringLiteral("no answer from the secure store within %1 ms").arg(timeout.count());
}

QString instanceItemKey(const QString &key, const QString &profile)
{
    if (profile.isEmpty())
        return key;
    return key + QStringLiteral("@instance:") + profile;
}

QCoro::Task<bool> SecureStore::waitUntilAvailable(std::chrono::milliseconds)
{
    co_return true;
}

} // namespace ostrel
