// The own status in the secure store, shared by every account of one instance profile.
#pragma once

#include "data/network/presence/own_presence.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace ostrel {

class SecureStore;

inline const QString kOwnPresenceKey = QStringLiteral("ostrel_own_presence_v2");

class PresenceStore {
public:
    using DebugLog = std::function<void(const QString &line)>;
    // Lines go to Qt's debug output when no log is given.
    explicit PresenceStore(std::shared_ptr<SecureStore> store, DebugLog log = {}, QString key = kOwnPresenceKey);

    // The empty value when the item is absent, unreadable or damaged.
    QCoro::Task<StoredPresence> load();
    // Never fails to the caller; the outcome is logged.
    QCoro::Task<> save(StoredPresence value);

private:
    void _debug(const QString &line) const;

    std::shared_ptr<SecureStore> _store;
    DebugLog _log;
    QString _key;
};

} // namespace ostrel
