/*
 * Builds the key, label and time-out texts the stores share, and gives the defaults for stores
 * without labels or a start-up phase.
 */
#include "data/network/credentials/secure_store.h"

#include <QStringList>

namespace ostrel {

QString secureStoreTimeoutText(std::chrono::milliseconds timeout)
{
    return QStringLiteral("no answer from the secure store within %1 ms").arg(timeout.count());
}

QString instanceItemKey(const QString &key, const QString &profile)
{
    if (profile.isEmpty())
        return key;
    // labelForKey in the keychain store splits keys at this same separator, so the two have to
    // change together.
    return key + QStringLiteral("@instance:") + profile;
}

QString secureItemLabel(const QString &account, const QString &what, const QString &profile)
{
    QString app = QStringLiteral("Ostrel");
    if (!profile.isEmpty())
        app += QStringLiteral(" (profile %1)").arg(profile);
    QStringList parts{app};
    if (!account.isEmpty())
        parts << account;
    if (!what.isEmpty())
        parts << what;
    // Empty parts leave no stray dash: with only "own status" and the profile "work" this gives
    // "Ostrel (profile work) — own status".
    return parts.join(QStringLiteral(" \u2014 "));
}

QCoro::Task<SecureStoreStatus> SecureStore::writeLabelled(QString key, QString value, QString,
                                                          std::chrono::milliseconds timeout)
{
    co_return co_await write(std::move(key), std::move(value), timeout);
}

QCoro::Task<bool> SecureStore::waitUntilAvailable(std::chrono::milliseconds)
{
    co_return true;
}

} // namespace ostrel
