// RAII owners of libolm accounts and sessions. Every failure throws E2eError with olm's reason.
// libolm consumes its input on decrypt and unpickle, so those calls always get private copies.
#pragma once

#include "secure_memory.h"

#include <olm/olm.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
    [[nodiscard]] static std::unique_ptr<Account> fromPickle(std::string_view key, std::string_view pickle);

    [[nodiscard]] std::string pickle(std::string_view key);
    [[nodiscard]] IdentityKeys identityKeys();
    [[nodiscard]] std::string sign(std::string_view message);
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

    [[nodiscard]] static std::unique_ptr<Session> outbound(Account &account, std::string_view theirCurve25519,
                                                           std::string_view theirOneTimeKey);
    // Opens a session from a pre-key message sent by theirCurve25519 and decrypts it. The one-time key
    // it used is removed from the account only after the message decrypted.
    [[nodiscard]] static std::pair<std::unique_ptr<Session>, SecureString>
    inbound(Account &account, std::string_view theirCurve25519, std::string_view prekeyMessage);
    [[nodiscard]] static std::unique_ptr<Session> fromPickle(std::string_view key, std::string_view pickle);

    [[nodiscard]] std::string id();
    [[nodiscard]] bool hasReceivedMessage() const;
    [[nodiscard]] EncryptedMessage encrypt(std::string_view plaintext);
    // The message must already be checked: canonical base64, at least a version byte and a MAC long.
    [[nodiscard]] SecureString decrypt(std::size_t type, std::string_view message);
    [[nodiscard]] std::string pickle(std::string_view key);

    [[nodiscard]] OlmSession *raw() { return _session; }

    std::mutex mutex;

private:
    [[noreturn]] void fail(const char *what) const;
    // Decrypts the message held in scratch, which libolm overwrites; scratch is released before return.
    [[nodiscard]] SecureString decryptScratch(std::size_t type, SecureBytes &scratch);

    std::vector<std::uint8_t> _memory;
    OlmSession *_session = nullptr;
};

// Strict Ed25519 verification (canonical signature scalar, no small-order key or R); key and
// signature are the raw bytes.
[[nodiscard]] bool verifyEd25519(const std::uint8_t *key, std::string_view message, const std::uint8_t *signature);

} // namespace ostrel::e2e
