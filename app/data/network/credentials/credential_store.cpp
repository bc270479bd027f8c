/*
 * Keeps one sign-in as a JSON item in a SecureStore, under a key made from the instance profile.
 * Reads run from load() through loadWithStatus() and _read(), which turn a store error into an
 * empty result and a flag. save() and clear() throw SecureStoreError instead, so their callers
 * must handle failure. The store calls share one timeout.
 */
#include "data/network/credentials/credential_store.h"

#include "data/network/connection/durable_diag.h"

#include <utility>

namespace ostrel {

namespace {

// Store errors are outside text; make sure none can carry the password into the log.
QString scrubbed(QString error, const QString &secret)
{
    // An empty search text would match between all characters and fill the message with stars.
    if (!secret.isEmpty())
        error.replace(secret, QStringLiteral("***"));
    return error;
}

} // namespace

CredentialStore::CredentialStore(std::shared_ptr<SecureStore> store, QString instanceProfile,
                                 std::chrono::milliseconds timeout)
    : _store(std::move(store)), _itemKey(instanceItemKey(QString::fromLatin1(kItemKey), instanceProfile)),
      _profile(std::move(instanceProfile)), _timeout(timeout)
{
}

void CredentialStore::_diag(const QString &message)
{
    durableDiag(QLatin1String(kDiagPrefix) + message);
}

std::optional<StoredCredentials> CredentialStore::_decode(const QString &text)
{
    return StoredCredentials::fromJson(text);
}

QCoro::Task<std::optional<QString>> CredentialStore::_read(QString label, bool *unreadable) const
{
    // The local copy keeps the store alive while the read is suspended.
    const auto store = _store;
    const SecureStoreRead result = co_await store->read(_itemKey, _timeout);
    if (!result.ok()) {
        _diag(label + QStringLiteral(" read failed: ") + *result.error);
        if (unreadable)
            *unreadable = true;
        co_return std::nullopt;
    }
    co_return result.value;
}

QCoro::Task<std::optional<StoredCredentials>> CredentialStore::load() const
{
    co_return (co_await loadWithStatus()).credentials;
}

// Tells a failed read from a missing item: only the failure sets `unreadable`. Empty text counts
// as no item, and text that does not decode leaves the credentials unset as well.
QCoro::Task<CredentialLoad> CredentialStore::loadWithStatus() const
{
    CredentialLoad outcome;
    const std::optional<QString> text = co_await _read(QStringLiteral("canonical"), &outcome.unreadable);
    if (!text || text->isEmpty()) {
        _diag(QStringLiteral("load: no item"));
        co_return outcome;
    }
    outcome.credentials = _decode(*text);
    if (!outcome.credentials)
        _diag(QStringLiteral("canonical blob is corrupt — treating as absent"));
    co_return outcome;
}

QCoro::Task<> CredentialStore::save(StoredCredentials credentials) const
{
    const auto store = _store;
    const QString label = secureItemLabel(credentials.jid, QStringLiteral("sign-in"), _profile);
    const SecureStoreStatus result = co_await store->writeLabelled(_itemKey, credentials.toJson(), label, _timeout);
    if (result.ok()) {
        _diag(QStringLiteral("save OK"));
        co_return;
    }
    // Cleaned once, before its use in both log lines and in the exception, whose text may be
    // logged further up.
    const QString error = scrubbed(*result.error, credentials.password);
    _diag(QStringLiteral("save: canonical write failed (") + error + QLatin1Char(')'));
    _diag(QStringLiteral("save FAILED: ") + error);
    throw SecureStoreError(error, result.timedOut);
}

// Writes no diagnostic line of its own; a failed removal reaches the caller through the exception
// alone.
QCoro::Task<> CredentialStore::clear() const
{
    const auto store = _store;
    const SecureStoreStatus result = co_await store->remove(_itemKey, _timeout);
    if (!result.ok())
        throw SecureStoreError(*result.error, result.timedOut);
}

} // namespace ostrel
