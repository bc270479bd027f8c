// An account's encryption secrets in the secure store: the pickle key, the backup key, the master signing
// key and the recovery phrase, one item each, named "ostrel_e2e_<kind>_v1_<bare JID>"; under an instance
// profile the name carries the profile (`instanceItemKey`), so every profile is a device of its own and
// never reads or writes another profile's secrets. Every call waits at most 5 s. The pickle key is read strictly and its write is confirmed; the other reads give none on any
// failure and the other writes only log theirs. Values never reach a log line or an error text.
#pragma once

#include "data/network/credentials/secure_store.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace ostrel {

class E2eKeystoreReadException : public std::exception {
public:
    E2eKeystoreReadException(QString kind, QString cause);

    [[nodiscard]] const QString &kind() const noexcept { return _kind; }
    [[nodiscard]] const QString &cause() const noexcept { return _cause; }
    // "E2eKeystoreReadException(<kind>): <cause>"
    [[nodiscard]] QString message() const;
    [[nodiscard]] const char *what() const noexcept override { return _utf8.constData(); }

private:
    QString _kind;
    QString _cause;
    QByteArray _utf8;
};

class E2eKeystore {
public:
    static constexpr auto kPickleKind = "pickle";
    static constexpr auto kBackupKeyKind = "bk";
    static constexpr auto kMasterSigningKeyKind = "msk";
    static constexpr auto kRecoveryPhraseKind = "phrase";

    explicit E2eKeystore(std::shared_ptr<SecureStore> store, QString instanceProfile = {},
                         std::chrono::milliseconds timeout = kSecureStoreTimeout);
    E2eKeystore(std::shared_ptr<SecureStore> store, std::chrono::milliseconds timeout)
        : E2eKeystore(std::move(store), QString(), timeout)
    {
    }

    // The item of the default profile; `profileItemName` gives the one this keystore uses.
    [[nodiscard]] static QString itemName(const QString &kind, const QString &account);
    [[nodiscard]] QString profileItemName(const QString &kind, const QString &account) const;
    // The keychain label a person sees: "Ostrel — <account> — <what the secret is>", with the profile.
    [[nodiscard]] static QString itemLabel(const QString &kind, const QString &account, const QString &profile);
    [[nodiscard]] const QString &instanceProfile() const { return _profile; }

    // Under a named profile whose own pickle key is absent: the pickle key of the default profile's items,
    // left there by a version that kept one set per account. None without a profile or on any failure.
    [[nodiscard]] QCoro::Task<std::optional<QString>> sharedPickleKey(QString account) const;
    // Copies the default profile's items of the account into this profile's own, the pickle key confirmed;
    // for a profile whose stored device was shown to open under that pickle key. The originals stay.
    [[nodiscard]] QCoro::Task<bool> adoptSharedItems(QString account) const;

    // None when absent or empty; raises E2eKeystoreReadException when the store fails or does not answer.
    [[nodiscard]] QCoro::Task<std::optional<QString>> pickleKeyStrict(QString account) const;
    // True only when the key was written and reads back unchanged: a key that did not reach the store must
    // not be used to pickle an account.
    [[nodiscard]] QCoro::Task<bool> setPickleKey(QString account, QString value) const;

    [[nodiscard]] QCoro::Task<std::optional<QString>> backupKey(QString account) const;
    QCoro::Task<> setBackupKey(QString account, QString value) const;
    [[nodiscard]] QCoro::Task<std::optional<QString>> msk(QString account) const;
    QCoro::Task<> setMsk(QString account, QString value) const;
    [[nodiscard]] QCoro::Task<std::optional<QString>> recoveryPhrase(QString account) const;
    QCoro::Task<> setRecoveryPhrase(QString account, QString value) const;

    // Deletes the pickle key, backup key and master signing key; the recovery phrase stays.
    QCoro::Task<> clearLinkedCache(QString account) const;

private:
    [[nodiscard]] QCoro::Task<std::optional<QString>> _readStrict(QString kind, QString account) const;
    [[nodiscard]] QCoro::Task<std::optional<QString>> _readItem(QString kind, QString item) const;
    [[nodiscard]] QCoro::Task<std::optional<QString>> _readLenient(QString kind, QString account) const;
    // False after logging the failure.
    [[nodiscard]] QCoro::Task<bool> _write(QString kind, QString account, QString value) const;

    std::shared_ptr<SecureStore> _store;
    QString _profile;
    std::chrono::milliseconds _timeout;
};

} // namespace ostrel
