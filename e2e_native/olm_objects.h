// RAII owners of libolm accounts and sessions. Every failure throws E2eError with olm's reason.
// libolm consumes its input on decrypt and unpickle, so those calls always get private copies.
#pragma once

#include "secure_memory.h"

#include <olm/olm.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::e2e {

struct KeyEntry {
    std::string id;
    std::string key;
};
using KeyList = std::vector<KeyEntry>;

struct IdentityKeys {
    std::string curve25519;
    std::string ed25519;
};

class Session;

class Account {
public:
    Account();
    ~Account();
    Account(const Account &) = delete;
    Account &operator=(const Account &) = delete;

    [[nodiscard]] static std::unique_ptr<Account> create();
    [[nodiscard]] static std::unique_ptr<Account> fromPickle(const std::string &key, const std::string &pickle);

    [[nodiscard]] std::string pickle(const std::string &key);
    [[nodiscard]] IdentityKeys identityKeys();
    [[nodiscard]] std::string sign(const std::string &message);
    // Unpublished one-time keys, in the account's order.
    [[nodiscard]] KeyList oneTimeKeys();
    void generateOneTimeKeys(std::size_t count);
    [[nodiscard]] std::size_t maxOneTimeKeys() const;
    void markKeysAsPublished();
    void generateFallbackKey();
    [[nodiscard]] KeyList unpublishedFallbackKey();
    [[nodiscard]] KeyList fallbackKey();
    void forgetOldFallbackKey();
    void removeOneTimeKeys(Session &session);

    [[nodiscard]] OlmAccount *raw() { return _account; }

    // Serialises work on this account; the handle table only guards lookups.
    std::mutex mutex;

private:
    [[noreturn]] void fail(const char *what) const;

    std::vector<std::uint8_t> _memory;
    OlmAccount *_account = nullptr;
};

struct EncryptedMessage {
    std::size_t type = 0;
    std::string message;
};

class Session {
public:
    Session();
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    [[nodiscard]] static std::unique_ptr<Session> outbound(Account &account, const std::string &theirCurve25519,
                                                           const std::string &theirOneTimeKey);
    // Opens a session from a pre-key message sent by theirCurve25519 and decrypts it. The one-time key
    // it used is removed from the account only after the message decrypted.
    [[nodiscard]] static std::pair<std::unique_ptr<Session>, SecureString>
    inbound(Account &account, const std::string &theirCurve25519, const std::string &prekeyMessage);
    [[nodiscard]] static std::unique_ptr<Session> fromPickle(const std::string &key, const std::string &pickle);

    [[nodiscard]] std::string id();
    [[nodiscard]] bool hasReceivedMessage() const;
    [[nodiscard]] EncryptedMessage encrypt(const std::string &plaintext);
    [[nodiscard]] SecureString decrypt(std::size_t type, const std::string &message);
    [[nodiscard]] std::string pickle(const std::string &key);

    [[nodiscard]] OlmSession *raw() { return _session; }

    std::mutex mutex;

private:
    [[noreturn]] void fail(const char *what) const;

    std::vector<std::uint8_t> _memory;
    OlmSession *_session = nullptr;
};

// True only for a well-formed signature by ed25519Key over message.
[[nodiscard]] bool verifyEd25519(const std::string &ed25519Key, const std::string &message, const std::string &signature);

} // namespace ostrel::e2e
