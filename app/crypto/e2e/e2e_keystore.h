// An account's encryption secrets in the secure store: the pickle key, the backup key, the master signing
// key and the recovery phrase, one item each, named "ostrel_e2e_<kind>_v1_<bare JID>". Every call waits at
// most 5 s. The pickle key is read strictly and its write is confirmed; the other reads give none on any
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

    explicit E2eKeystore(std::shared_ptr<SecureStore> store, std::chrono::milliseconds timeout = kSecureStoreTimeout);

    [[nodiscard]] static QString itemName(const QString &kind, const QString &account);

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
    [[nodiscard]] QCoro::Task<std::optional<QString>> _readLenient(QString kind, QString account) const;
    // False after logging the failure.
    [[nodiscard]] QCoro::Task<bool> _write(QString kind, QString account, QString value) const;

    std::shared_ptr<SecureStore> _store;
    std::chrono::milliseconds _timeout;
};

} // namespace ostrel
