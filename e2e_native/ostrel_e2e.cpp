// The C interface of libostrel_e2e. No exception leaves these functions: every failure becomes an
// error reply whose text begins with "E2E".
#include "ostrel_e2e.h"

#include "e2e_error.h"
#include "handle_table.h"
#include "input_checks.h"
#include "olm_message_check.h"
#include "olm_objects.h"
#include "reply.h"

#include <algorithm>
#include <new>
#include <unordered_set>

using namespace ostrel::e2e;

namespace {

constexpr std::string_view kPickleVersion = "1";

// Runs body and turns whatever it throws into an error reply, so a refusal anywhere below is
// simply a throw. E2eError keeps its own text; other exceptions get a fixed text without detail.
// errorReply returns null when even that reply cannot be allocated, so null can reach the caller.
template<typename Body>
char *answer(Body &&body) noexcept
{
    try {
        return body();
    } catch (const E2eError &error) {
        return errorReply(error.what());
    } catch (const std::bad_alloc &) {
        return errorReply("E2E: out of memory");
    } catch (...) {
        return errorReply("E2E: internal error");
    }
}

char *accountReply(std::uint64_t handle, const IdentityKeys &keys)
{
    return okObjectReply({{"handle", handle}, {"curve25519", keys.curve25519}, {"ed25519", keys.ed25519}});
}

char *sessionReply(std::uint64_t handle, std::string_view id)
{
    return okObjectReply({{"handle", handle}, {"session_id", id}});
}

// Saving and restoring share this one bound, so a key accepted when pickling is also accepted when
// the pickle is read back.
std::string_view pickleKey(const char *value)
{
    return boundedText(value, kMaxPickleKeyBytes, "pickle key");
}

// A pickle is AES-CBC blocks followed by its MAC; anything else is refused before libolm unpickles it.
std::string_view pickleText(const char *value)
{
    const std::string_view text = base64Text(value, kMinPickleBytes, kMaxPickleChars, "pickle");
    // Unpadded base64 carries 3 bytes in 4 characters, and rounding down covers a short last
    // group: 64 characters give 48 bytes, 43 give 32. The unsigned subtraction below needs
    // kMinPickleBytes to be at least kPickleMacBytes, or it would wrap.
    const std::size_t bytes = text.size() * 3 / 4;
    if ((bytes - kPickleMacBytes) % kPickleCipherBlock != 0)
        throw E2eError("E2E: pickle is not whole cipher blocks and a MAC");
    return text;
}

// Base64 within bounds, then every field of the Olm message of that type.
std::string_view messageText(const char *value, std::size_t type, const char *what)
{
    const std::string_view text = base64Text(value, kMinMessageBytes, kMaxMessageChars, what);
    checkOlmMessage(type, text);
    return text;
}

} // namespace

extern "C" {

char *ostrel_e2e_account_new(void)
{
    return answer([] {
        std::shared_ptr<Account> account = Account::create();
        // Read before the move below empties account. No lock is needed, because no other call can
        // reach the account until add has given out its handle.
        const IdentityKeys keys = account->identityKeys();
        return accountReply(HandleTable::instance().add(std::move(account)), keys);
    });
}

char *ostrel_e2e_account_from_pickle(const char *pickle_key, const char *pickle)
{
    return answer([&] {
        const std::string_view key = pickleKey(pickle_key);
        std::shared_ptr<Account> account = Account::fromPickle(key, pickleText(pickle));
        const IdentityKeys keys = account->identityKeys();
        return accountReply(HandleTable::instance().add(std::move(account)), keys);
    });
}

char *ostrel_e2e_account_pickle(uint64_t handle, const char *pickle_key)
{
    return answer([&] {
        const std::string_view key = pickleKey(pickle_key);
        auto account = HandleTable::instance().account(handle);
        // Declared after account, so it unlocks before that pointer goes out of scope; the mutex
        // lives inside the Account and must still exist then.
        std::lock_guard lock(account->mutex);
        return okReply(account->pickle(key));
    });
}

char *ostrel_e2e_account_sign(uint64_t handle, const char *message)
{
    return answer([&] {
        const std::string_view input = boundedText(message, kMaxSignedMessageBytes, "message");
        auto account = HandleTable::instance().account(handle);
        std::lock_guard lock(account->mutex);
        return okReply(account->sign(input));
    });
}

// Replies with just the keys made by this call, found by comparing ids before and after: with A
// and B listed and two requested, a list of A to D afterwards leaves C and D. One lock spans both
// listings, or keys made by a concurrent call could slip in.
char *ostrel_e2e_account_generate_one_time_keys(uint64_t handle, uint64_t count)
{
    return answer([&] {
        auto account = HandleTable::instance().account(handle);
        std::lock_guard lock(account->mutex);
        // The account keeps at most this many; asking for more would only discard keys just made.
        const std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(count, account->maxOneTimeKeys()));
        // A count of 0 is a success with the empty list "[]", and no keys are generated.
        if (wanted == 0)
            return okKeyListReply({});
        std::unordered_set<std::string> before;
        for (const auto &entry : account->oneTimeKeys())
            before.insert(entry.id);
        account->generateOneTimeKeys(wanted);
        KeyList made = account->oneTimeKeys();
        std::erase_if(made, [&](const KeyEntry &entry) { return before.count(entry.id) > 0; });
        return okKeyListReply(made);
    });
}

char *ostrel_e2e_account_one_time_keys(uint64_t handle)
{
    return answer([&] {
        auto account = HandleTable::instance().account(handle);
        std::lock_guard lock(account->mutex);
        return okKeyListReply(account->oneTimeKeys());
    });
}

char *ostrel_e2e_account_mark_keys_as_published(uint64_t handle)
{
    return answer([&] {
        auto account = HandleTable::instance().account(handle);
        std::lock_guard lock(account->mutex);
        account->markKeysAsPublished();
        // There is no value to report: okReply({}) gives "data" as an empty string, which the
        // caller must read as success.
        return okReply({});
    });
}

char *ostrel_e2e_account_generate_fallback_key(uint64_t handle)
{
    return answer([&] {
        auto account = HandleTable::instance().account(handle);
        std::lock_guard lock(account->mutex);
        account->generateFallbackKey();
        // Generation and reading share one lock, so another call cannot replace the key in
        // between.
        return okKeyListReply(account->unpublishedFallbackKey());
    });
}

char *ostrel_e2e_account_fallback_key(uint64_t handle)
{
    return answer([&] {
        auto account = HandleTable::instance().account(handle);
        std::lock_guard lock(account->mutex);
        return okKeyListReply(account->fallbackKey());
    });
}

char *ostrel_e2e_account_forget_fallback_key(uint64_t handle)
{
    return answer([&] {
        auto account = HandleTable::instance().account(handle);
        std::lock_guard lock(account->mutex);
        account->forgetOldFallbackKey();
        return okReply({});
    });
}

char *ostrel_e2e_account_create_outbound_session(uint64_t handle, const char *their_curve25519,
                                                 const char *their_one_time_key)
{
    return answer([&] {
        const std::string_view curve = curve25519Key(their_curve25519, "Curve25519 key");
        const std::string_view otk = curve25519Key(their_one_time_key, "one-time key");
        auto account = HandleTable::instance().account(handle);
        std::shared_ptr<Session> session;
        {
            // The account is locked just while the session is made from it, so its mutex is not
            // held when the table is entered again. The new session needs no lock of its own, as
            // its handle is not given out yet.
            std::lock_guard lock(account->mutex);
            session = Session::outbound(*account, curve, otk);
        }
        // Copied out first, as the move empties session, and sessionReply takes a view that needs
        // a living string behind it.
        const std::string id = session->id();
        return sessionReply(HandleTable::instance().add(std::move(session)), id);
    });
}

char *ostrel_e2e_account_create_inbound_session(uint64_t handle, const char *their_curve25519,
                                                const char *prekey_message)
{
    return answer([&] {
        const std::string_view curve = curve25519Key(their_curve25519, "Curve25519 key");
        // Type 0 is Olm's pre-key message, the kind that can open an inbound session.
        const std::string_view message = messageText(prekey_message, 0, "pre-key message");
        auto account = HandleTable::instance().account(handle);
        std::shared_ptr<Session> session;
        SecureString plaintext;
        {
            std::lock_guard lock(account->mutex);
            auto opened = Session::inbound(*account, curve, message);
            session = std::move(opened.first);
            // Swapping hands over the text without allocating another copy, and whatever bytes
            // remain in opened.second are wiped by its destructor.
            plaintext.str().swap(opened.second.str());
        }
        const std::string id = session->id();
        // The members hold views, so id and plaintext must outlive this call. The first message is
        // already decrypted at this point and comes back together with the handle.
        return okObjectReply({{"handle", HandleTable::instance().add(std::move(session))},
                              {"session_id", id},
                              {"plaintext", plaintext.str()}});
    });
}

char *ostrel_e2e_account_free(uint64_t handle)
{
    return answer([&] {
        HandleTable::instance().removeAccount(handle);
        return okReply({});
    });
}

char *ostrel_e2e_session_encrypt(uint64_t handle, const char *plaintext)
{
    return answer([&] {
        const std::string_view input = boundedText(plaintext, kMaxPlaintextBytes, "plaintext");
        auto session = HandleTable::instance().session(handle);
        EncryptedMessage encrypted;
        {
            std::lock_guard lock(session->mutex);
            // Encrypting advances the session's ratchet, so calls on one session must run one at a
            // time. The result is held in encrypted, which lets the reply be built after
            // unlocking.
            encrypted = session->encrypt(input);
        }
        return okObjectReply({{"type", static_cast<std::uint64_t>(encrypted.type)}, {"message", encrypted.message}});
    });
}

char *ostrel_e2e_session_decrypt(uint64_t handle, uint64_t message_type, const char *message)
{
    return answer([&] {
        // The type decides how the fields are checked, and the same value goes to decrypt below,
        // so both read the message as the same kind.
        const std::string_view input = messageText(message, static_cast<std::size_t>(message_type), "message");
        auto session = HandleTable::instance().session(handle);
        std::lock_guard lock(session->mutex);
        // The reply is a second copy of the plaintext: this one is wiped on leaving the scope, the
        // other by releaseReply when the caller hands it to ostrel_e2e_free.
        const SecureString plaintext = session->decrypt(static_cast<std::size_t>(message_type), input);
        return okReply(plaintext.str());
    });
}

char *ostrel_e2e_session_id(uint64_t handle)
{
    return answer([&] {
        auto session = HandleTable::instance().session(handle);
        std::lock_guard lock(session->mutex);
        return okReply(session->id());
    });
}

char *ostrel_e2e_session_has_received_message(uint64_t handle)
{
    return answer([&] {
        auto session = HandleTable::instance().session(handle);
        std::lock_guard lock(session->mutex);
        return okReply(session->hasReceivedMessage() ? "true" : "false");
    });
}

char *ostrel_e2e_session_pickle(uint64_t handle, const char *pickle_key)
{
    return answer([&] {
        const std::string_view key = pickleKey(pickle_key);
        auto session = HandleTable::instance().session(handle);
        std::lock_guard lock(session->mutex);
        return okReply(session->pickle(key));
    });
}

char *ostrel_e2e_session_from_pickle(const char *pickle_key, const char *pickle)
{
    return answer([&] {
        const std::string_view key = pickleKey(pickle_key);
        std::shared_ptr<Session> session = Session::fromPickle(key, pickleText(pickle));
        const std::string id = session->id();
        return sessionReply(HandleTable::instance().add(std::move(session)), id);
    });
}

char *ostrel_e2e_session_free(uint64_t handle)
{
    return answer([&] {
        HandleTable::instance().removeSession(handle);
        return okReply({});
    });
}

// Works without a handle or a lock. A signature that does not match is a success with "false",
// while an error reply means no verdict was reached, so callers must tell the two apart.
char *ostrel_e2e_verify_signature(const char *ed25519_key, const char *message, const char *signature)
{
    return answer([&] {
        const auto key = base64Bytes<kKeyBytes>(ed25519_key, "Ed25519 key");
        const auto sig = base64Bytes<kSignatureBytes>(signature, "signature");
        const bool valid = verifyEd25519(key.data(), boundedText(message, kMaxSignedMessageBytes, "message"), sig.data());
        return okReply(valid ? "true" : "false");
    });
}

char *ostrel_e2e_pickle_version(void)
{
    return answer([] { return okReply(kPickleVersion); });
}

void ostrel_e2e_free(char *reply)
{
    // Null is accepted. The wipe finds the length with strlen, which reaches the end because
    // putString escapes zero bytes inside the text. Pass each reply here once, since its memory is
    // gone afterwards.
    releaseReply(reply);
}

} // extern "C"
