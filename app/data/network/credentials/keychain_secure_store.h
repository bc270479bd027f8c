#pragma once

#include "data/network/credentials/secure_store.h"

#include <QString>

namespace ostrel {

// The secure store on the desktop keychain (Secret Service over D-Bus on Linux) through QtKeychain.
// Never falls back to a plain file.
class KeychainSecureStore final : public SecureStore {
public:
    explicit KeychainSecureStore(QString service = QString::fromLatin1(kDefaultSecureStoreService));

    [[nodiscard]] const QString &service() const { return _service; }

    [[nodiscard]] QCoro::Task<SecureStoreRead> read(QString key, std::chrono::milliseconds timeout) override;
    [[nodiscard]] QCoro::Task<SecureStoreStatus> write(QString key, QString value,
                                                       std::chrono::milliseconds timeout) override;
    // QtKeychain names every item after the service; the item is then given `label` (for `write`, one
    // made from the key), its lookup attributes unchanged. A label that cannot be set is only logged.
    [[nodiscard]] QCoro::Task<SecureStoreStatus> writeLabelled(QString key, QString value, QString label,
                                                               std::chrono::milliseconds timeout) override;
    [[nodiscard]] QCoro::Task<SecureStoreStatus> remove(QString key, std::chrono::milliseconds timeout) override;
    // Searches the Secret Service for every item QtKeychain stored under our service and deletes each.
    [[nodiscard]] QCoro::Task<SecureStoreStatus> removeAll(std::chrono::milliseconds timeout) override;
    // The Secret Service owns its name on the session bus, or takes it within the time-out; false at once
    // without a session bus.
    [[nodiscard]] QCoro::Task<bool> waitUntilAvailable(std::chrono::milliseconds timeout) override;

private:
    QString _service;
};

} // namespace ostrel
