/*
 * Keeps the own status as one JSON text under a single key of the secure store. Loading and saving
 * each make one store call with the same timeout, and a failure the store reports becomes a log
 * line instead of reaching the caller, who then gets the empty value from a load.
 */
#include "data/network/presence/presence_store.h"

#include "data/network/credentials/secure_store.h"

#include <QDebug>

namespace ostrel {

PresenceStore::PresenceStore(std::shared_ptr<SecureStore> store, DebugLog log, QString key)
    : _store(std::move(store)), _log(std::move(log)), _key(std::move(key))
{
}

void PresenceStore::_debug(const QString &line) const
{
    if (_log)
        _log(line);
    else
        qDebug().noquote() << line;
}

QCoro::Task<StoredPresence> PresenceStore::load()
{
    if (!_store)
        co_return StoredPresence{};
    const SecureStoreRead read = co_await _store->read(_key, kSecureStoreTimeout);
    if (!read.ok()) {
        _debug(QStringLiteral("[PresenceStore] load FAILED: ") + read.error.value_or(QString()));
        co_return StoredPresence{};
    }
    // Nothing saved yet is a normal state, so it leaves no log line.
    if (!read.value || read.value->isEmpty())
        co_return StoredPresence{};
    // Text that does not parse also ends as the empty value, without a log line.
    co_return StoredPresence::fromJson(*read.value).value_or(StoredPresence{});
}

QCoro::Task<> PresenceStore::save(StoredPresence value)
{
    if (!_store) {
        _debug(QStringLiteral("[PresenceStore] save FAILED: no secure store"));
        co_return;
    }
    const SecureStoreStatus status = co_await _store->write(_key, value.toJson(), kSecureStoreTimeout);
    if (status.ok())
        _debug(QStringLiteral("[PresenceStore] save OK"));
    else
        _debug(QStringLiteral("[PresenceStore] save FAILED: ") + status.error.value_or(QString()));
}

} // namespace ostrel
