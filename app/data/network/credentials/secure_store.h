#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace ostrel {

// Service name of every item the application keeps in the secure store (credentials, own presence,
// encryption secrets); the wipe deletes all items of this service.
inline constexpr auto kDefaultSecureStoreService = "ostrel";
// Time-out of ordinary secure-store calls; the wipe uses its own.
inline constexpr std::chrono::milliseconds kSecureStoreTimeout{5000};

// Outcome of a write or delete: an error text, or none on success.
struct SecureStoreStatus {
    std::optional<QString> error;
    bool timedOut = false;

    [[nodiscard]] bool ok() const { return !error.has_value(); }
};

// Outcome of a read: the value (none when the item is absent), or an error text.
struct SecureStoreRead {
    std::optional<QString> value;
    std::optional<QString> error;
    bool timedOut = false;

    [[nodiscard]] bool ok() const { return !error.has_value(); }
};

// A secure-store failure carried to callers that pass it on as an exception.
class SecureStoreError : public std::runtime_error {
public:
    explicit SecureStoreError(const QString &message, bool timedOut = false)
        : std::runtime_error(message.toStdString()), _message(message), _timedOut(timedOut)
    {
    }
    [[nodiscard]] const QString &message() const { return _message; }
    [[nodiscard]] bool timedOut() const { return _timedOut; }

private:
    QString _message;
    bool _timedOut;
};

// The key of an item kept apart per instance profile: the plain key without a profile, else the key with
// the profile after it, so that two profiles never read each other's item.
[[nodiscard]] QString instanceItemKey(const QString &key, const QString &profile);

// The name a person sees for an item in a keychain manager: "Ostrel — <account> — <what>", with
// " (profile <name>)" after "Ostrel" under an instance profile.
[[nodiscard]] QString secureItemLabel(const QString &account, const QString &what, const QString &profile = {});

// Text of a time-out, shared by the implementations.
[[nodiscard]] QString secureStoreTimeoutText(std::chrono::milliseconds timeout);

// A key-value store of secrets. Every call ends within its time-out; a call that timed out may still take
// effect later in the backing store. Error texts never contain stored values.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    [[nodiscard]] virtual QCoro::Task<SecureStoreRead> read(QString key,
                                                            std::chrono::milliseconds timeout = kSecureStoreTimeout) = 0;
    [[nodiscard]] virtual QCoro::Task<SecureStoreStatus> write(QString key, QString value,
                                                               std::chrono::milliseconds timeout = kSecureStoreTimeout) = 0;
    // A write that also names the item for a person (`secureItemLabel`); stores without labels just write.
    [[nodiscard]] virtual QCoro::Task<SecureStoreStatus> writeLabelled(QString key, QString value, QString label,
                                                                       std::chrono::milliseconds timeout = kSecureStoreTimeout);
    // Deleting an absent item succeeds.
    [[nodiscard]] virtual QCoro::Task<SecureStoreStatus> remove(QString key,
                                                                std::chrono::milliseconds timeout = kSecureStoreTimeout) = 0;
    // Deletes every item of the store's service.
    [[nodiscard]] virtual QCoro::Task<SecureStoreStatus> removeAll(std::chrono::milliseconds timeout) = 0;
    // Ends once the store can take calls: at once when its backing service is up, else when that service
    // comes up; false when it did not within the time-out or cannot come up at all.
    [[nodiscard]] virtual QCoro::Task<bool> waitUntilAvailable(std::chrono::milliseconds timeout);
};

} // namespace ostrel
