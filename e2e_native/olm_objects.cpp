/*
 * Wraps libolm's C calls so that callers see strings, key lists and exceptions instead of buffers
 * and error codes. Account and Session each own the memory olm builds its object in; a constructor
 * alone gives a blank object, which the static factories fill before handing it out. Much of the
 * rest follows one pattern: ask olm for a length, supply a buffer or random bytes of that size,
 * check the result, trim. Nothing here takes either mutex, so locking is the caller's part.
 * Session::inbound joins the two classes and changes the account only as its last step.
 */
#include "olm_objects.h"

#include "e2e_error.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace ostrel::e2e {

namespace {

constexpr std::size_t kPreKeyMessageType = OLM_MESSAGE_TYPE_PRE_KEY;
constexpr std::size_t kNormalMessageType = OLM_MESSAGE_TYPE_MESSAGE;

// olm returns its error mark in the same size_t that otherwise carries a length or count, so test
// a result before using it as a size.
bool failed(std::size_t result)
{
    return result == olm_error();
}

// A private, wiped copy of an input that libolm will overwrite.
SecureBytes scratchCopy(std::string_view text)
{
    return SecureBytes(text.data(), text.size());
}

// olm's key JSON: {"curve25519": {"<id>": "<key>", ...}}, kept in olm's order.
KeyList parseKeyObject(const std::string &json)
{
    KeyList out;
    // The false turns a parse error into a discarded value, not an exception of another type.
    // ordered_json keeps the ids as read, where nlohmann::json would sort them.
    const auto parsed = nlohmann::ordered_json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        throw E2eError("E2E: unreadable key list from olm");
    const auto curve = parsed.find("curve25519");
    if (curve == parsed.end() || !curve->is_object())
        return out;
    for (const auto &[id, key] : curve->items()) {
        if (key.is_string())
            out.push_back({id, key.get<std::string>()});
    }
    return out;
}

} // namespace

// --- Account ---------------------------------------------------------------------------------

Account::Account() : _memory(olm_account_size()), _account(olm_account(_memory.data())) {}

Account::~Account()
{
    // olm clears its object while that is still whole; the wipe then covers the entire buffer.
    // _account points into _memory, so the vector must not be resized while the account lives.
    olm_clear_account(_account);
    wipe(_memory.data(), _memory.size());
}

void Account::fail(const char *what) const
{
    // The reason is stored in the account, so call this right after the failing olm call, before
    // another can replace it.
    throw E2eError(std::string("E2E: ") + what + " failed: " + olm_account_last_error(_account));
}

std::unique_ptr<Account> Account::create()
{
    // If a step below throws, unique_ptr destroys the half-made account and the destructor wipes
    // its memory.
    auto account = std::make_unique<Account>();
    auto random = randomBytes(olm_create_account_random_length(account->_account));
    if (failed(olm_create_account(account->_account, random.data(), random.size())))
        account->fail("account creation");
    return account;
}

std::unique_ptr<Account> Account::fromPickle(std::string_view key, std::string_view pickle)
{
    auto account = std::make_unique<Account>();
    auto copy = scratchCopy(pickle);
    if (failed(olm_unpickle_account(account->_account, key.data(), key.size(), copy.data(), copy.size())))
        account->fail("account unpickle");
    return account;
}

std::string Account::pickle(std::string_view key)
{
    std::string out(olm_pickle_account_length(_account), '\0');
    if (failed(olm_pickle_account(_account, key.data(), key.size(), out.data(), out.size())))
        fail("account pickle");
    return out;
}

IdentityKeys Account::identityKeys()
{
    std::string json(olm_account_identity_keys_length(_account), '\0');
    const std::size_t n = olm_account_identity_keys(_account, json.data(), json.size());
    if (failed(n))
        fail("identity keys");
    json.resize(n);
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    // value() gives null for a missing key, so is_string covers both absent and wrongly typed
    // keys. It throws on a non-object, hence is_object comes first.
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.value("curve25519", nlohmann::json()).is_string()
        || !parsed.value("ed25519", nlohmann::json()).is_string())
        throw E2eError("E2E: unreadable identity keys from olm");
    return {parsed["curve25519"].get<std::string>(), parsed["ed25519"].get<std::string>()};
}

std::string Account::sign(std::string_view message)
{
    std::string out(olm_account_signature_length(_account), '\0');
    const std::size_t n = olm_account_sign(_account, message.data(), message.size(), out.data(), out.size());
    if (failed(n))
        fail("signing");
    out.resize(n);
    return out;
}

KeyList Account::oneTimeKeys()
{
    std::string json(olm_account_one_time_keys_length(_account), '\0');
    // The list is empty once markKeysAsPublished has run, so read and upload the keys before
    // marking them.
    const std::size_t n = olm_account_one_time_keys(_account, json.data(), json.size());
    if (failed(n))
        fail("one-time key listing");
    json.resize(n);
    return parseKeyObject(json);
}

void Account::generateOneTimeKeys(std::size_t count)
{
    auto random = randomBytes(olm_account_generate_one_time_keys_random_length(_account, count));
    // When the total would pass maxOneTimeKeys, olm drops the oldest keys, and messages already
    // built on those can no longer be opened.
    if (failed(olm_account_generate_one_time_keys(_account, count, random.data(), random.size())))
        fail("one-time key generation");
}

std::size_t Account::maxOneTimeKeys() const
{
    return olm_account_max_number_of_one_time_keys(_account);
}

void Account::markKeysAsPublished()
{
    // Covers the current fallback key as well as the one-time keys. The private halves stay, so
    // pre-key messages that use them still open.
    olm_account_mark_keys_as_published(_account);
}

void Account::generateFallbackKey()
{
    auto random = randomBytes(olm_account_generate_fallback_key_random_length(_account));
    // The fallback key in use until now becomes the old one and still opens messages until
    // forgetOldFallbackKey or a further generation drops it.
    if (failed(olm_account_generate_fallback_key(_account, random.data(), random.size())))
        fail("fallback key generation");
}

KeyList Account::unpublishedFallbackKey()
{
    std::string json(olm_account_unpublished_fallback_key_length(_account), '\0');
    const std::size_t n = olm_account_unpublished_fallback_key(_account, json.data(), json.size());
    if (failed(n))
        fail("fallback key listing");
    json.resize(n);
    return parseKeyObject(json);
}

KeyList Account::fallbackKey()
{
    std::string json(olm_account_fallback_key_length(_account), '\0');
    // Unlike unpublishedFallbackKey, this still lists the key after it was marked as published.
    const std::size_t n = olm_account_fallback_key(_account, json.data(), json.size());
    if (failed(n))
        fail("fallback key listing");
    json.resize(n);
    return parseKeyObject(json);
}

void Account::forgetOldFallbackKey()
{
    olm_account_forget_old_fallback_key(_account);
}

void Account::removeOneTimeKeys(Session &session)
{
    // olm looks for the key the session was built on. A matching fallback key stays in the
    // account, since other senders may use it too.
    if (failed(olm_remove_one_time_keys(_account, session.raw())))
        fail("one-time key removal");
}

// --- Session ---------------------------------------------------------------------------------

Session::Session() : _memory(olm_session_size()), _session(olm_session(_memory.data())) {}

Session::~Session()
{
    olm_clear_session(_session);
    wipe(_memory.data(), _memory.size());
}

void Session::fail(const char *what) const
{
    throw E2eError(std::string("E2E: ") + what + " failed: " + olm_session_last_error(_session));
}

std::unique_ptr<Session> Session::outbound(Account &account, std::string_view theirCurve25519,
                                           std::string_view theirOneTimeKey)
{
    auto session = std::make_unique<Session>();
    auto random = randomBytes(olm_create_outbound_session_random_length(session->_session));
    if (failed(olm_create_outbound_session(session->_session, account.raw(), theirCurve25519.data(),
                                           theirCurve25519.size(), theirOneTimeKey.data(), theirOneTimeKey.size(),
                                           random.data(), random.size())))
        session->fail("outbound session creation");
    return session;
}

std::pair<std::unique_ptr<Session>, SecureString>
Session::inbound(Account &account, std::string_view theirCurve25519, std::string_view prekeyMessage)
{
    // A throw on the way leaves the account unchanged, so the same message can be tried again.
    auto session = std::make_unique<Session>();
    auto scratch = scratchCopy(prekeyMessage);
    // The _from variant refuses a pre-key message whose sender key is not the expected one.
    if (failed(olm_create_inbound_session_from(session->_session, account.raw(), theirCurve25519.data(),
                                               theirCurve25519.size(), scratch.data(), scratch.size())))
        session->fail("inbound session creation");
    // The same buffer takes a fresh copy for the decryption, which consumes it again.
    scratch.assign(prekeyMessage.data(), prekeyMessage.size());
    SecureString plaintext = session->decryptScratch(kPreKeyMessageType, scratch);
    // Only a message that decrypted spends the one-time key.
    account.removeOneTimeKeys(*session);
    return {std::move(session), std::move(plaintext)};
}

std::unique_ptr<Session> Session::fromPickle(std::string_view key, std::string_view pickle)
{
    auto session = std::make_unique<Session>();
    auto copy = scratchCopy(pickle);
    if (failed(olm_unpickle_session(session->_session, key.data(), key.size(), copy.data(), copy.size())))
        session->fail("session unpickle");
    return session;
}

std::string Session::id()
{
    std::string out(olm_session_id_length(_session), '\0');
    const std::size_t n = olm_session_id(_session, out.data(), out.size());
    if (failed(n))
        fail("session id");
    out.resize(n);
    return out;
}

bool Session::hasReceivedMessage() const
{
    // Turns true once a message from the peer has decrypted; until then an outbound session's
    // encrypt yields pre-key messages, so the peer can open the session from any of them.
    return olm_session_has_received_message(_session) != 0;
}

EncryptedMessage Session::encrypt(std::string_view plaintext)
{
    EncryptedMessage out;
    out.type = olm_encrypt_message_type(_session);
    if (failed(out.type))
        fail("encryption");
    // The need varies with the ratchet: starting a new sending chain takes fresh key material,
    // continuing one takes none, so the length is asked on every call.
    auto random = randomBytes(olm_encrypt_random_length(_session));
    out.message.assign(olm_encrypt_message_length(_session, plaintext.size()), '\0');
    // Advances the sending chain: a session restored from a pickle taken before this call would
    // use the same message key again.
    const std::size_t n = olm_encrypt(_session, plaintext.data(), plaintext.size(), random.data(), random.size(),
                                      out.message.data(), out.message.size());
    if (failed(n))
        fail("encryption");
    out.message.resize(n);
    return out;
}

SecureString Session::decrypt(std::size_t type, std::string_view message)
{
    if (type != kPreKeyMessageType && type != kNormalMessageType)
        throw E2eError("E2E: unknown message type " + std::to_string(type));
    auto scratch = scratchCopy(message);
    return decryptScratch(type, scratch);
}

SecureString Session::decryptScratch(std::size_t type, SecureBytes &scratch)
{
    // The decoded message is longer than the ciphertext inside it, and the ciphertext is at least as
    // long as the plaintext: so this bounds the plaintext without a second pass over a second copy.
    const std::size_t max = scratch.size() * 3 / 4;
    // With one cipher block and short lengths, a normal message is 1 version + 34 ratchet key + 2
    // chain index + 18 ciphertext + 8 MAC = 63 bytes, or 84 characters; max is then 84 * 3 / 4 =
    // 63, enough for the 16-byte block.
    SecureString plaintext(std::string(max, '\0'));
    const std::size_t n = olm_decrypt(_session, type, scratch.data(), scratch.size(), plaintext.str().data(), max);
    // Comes before the result is tested, so a failure releases it too; fail reads its reason from
    // the session, not from scratch.
    scratch.release();
    if (failed(n))
        fail("decryption");
    // Shrinking in place keeps the buffer, so the wipe on destruction still covers it.
    wipe(plaintext.str().data() + n, max - n);
    plaintext.str().resize(n);
    return plaintext;
}

std::string Session::pickle(std::string_view key)
{
    // A pickle is a snapshot: take a new one after encrypt or decrypt, as both move the ratchet.
    std::string out(olm_pickle_session_length(_session), '\0');
    if (failed(olm_pickle_session(_session, key.data(), key.size(), out.data(), out.size())))
        fail("session pickle");
    return out;
}

// --- Signatures ------------------------------------------------------------------------------

bool verifyEd25519(const std::uint8_t *key, std::string_view message, const std::uint8_t *signature)
{
    // Repeated calls are fine: sodium_init returns 1 when already initialised, and only a negative
    // result is a failure.
    if (sodium_init() < 0)
        throw E2eError("E2E: libsodium is not available");
    return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char *>(message.data()),
                                       message.size(), key)
        == 0;
}

} // namespace ostrel::e2e
