#pragma once

#include "data/network/credentials/secure_store.h"
#include "data/network/credentials/stored_credentials.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace ostrel {

// What a load found: the credentials, or none; `unreadable` when the store failed or did not answer, so that
// none only means "not known" rather than "no account".
struct CredentialLoad {
    std::optional<StoredCredentials> credentials;
    bool unreadable = false;
};

// Reads, writes and deletes the signed-in account's credentials in the secure store, noting every step in
// the durable diagnostic log (never a field of the credentials). Keeps no copy of them.
class CredentialStore {
public:
    static constexpr auto kItemKey = "ostrel_credentials_v2";
    static constexpr auto kDiagPrefix = "[CredentialStore] ";

    // Under an instance profile the credentials live in an item of that profile's own.
    explicit CredentialStore(std::shared_ptr<SecureStore> store, QString instanceProfile = {},
                             std::chrono::milliseconds timeout = kSecureStoreTimeout);
    CredentialStore(std::shared_ptr<SecureStore> store, std::chrono::milliseconds timeout)
        : CredentialStore(std::move(store), QString(), timeout)
    {
    }

    [[nodiscard]] const QString &itemKey() const { return _itemKey; }

    // The stored credentials; none when the item is absent, unreadable, corrupt or the store does not answer.
    [[nodiscard]] QCoro::Task<std::optional<StoredCredentials>> load() const;
    // The same read, telling an absent item from a store that could not be read.
    [[nodiscard]] QCoro::Task<CredentialLoad> loadWithStatus() const;
    // Throws SecureStoreError when the write fails or times out.
    QCoro::Task<> save(StoredCredentials credentials) const;
    // Throws SecureStoreError when the delete fails or times out.
    QCoro::Task<> clear() const;

    [[nodiscard]] QCoro::Task<std::optional<QString>> _read(QString label, bool *unreadable = nullptr) const;
    [[nodiscard]] static std::optional<StoredCredentials> _decode(const QString &text);
    static void _diag(const QString &message);

private:
    std::shared_ptr<SecureStore> _store;
    QString _itemKey;
    QString _profile;
    std::chrono::milliseconds _timeout;
};

} // namespace ostrel
