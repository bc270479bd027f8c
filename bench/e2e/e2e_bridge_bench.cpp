// Encrypt + decrypt of 1 KiB messages through the JSON bridge, against the same work done with
// direct libolm calls in the same run. Counters: msgs_per_s for each path, and ratio_vs_raw
// (bridge time over raw time; 1.0 means the bridge costs nothing).
#include "crypto/e2e/e2e_native.h"

#include <benchmark/benchmark.h>
#include <olm/olm.h>

#include <sys/random.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace ostrel;

namespace {

// Both plaintexts are built from the ASCII letter x, so 1024 means the same size for the
// std::string and the QString: one byte or one UTF-16 unit per character.
constexpr std::size_t kMessageSize = 1024;
// Messages per path in one iteration of the comparison. The count is even, so a ping-pong batch
// sends 32 messages each way.
constexpr int kBatch = 64;

// --- direct libolm ---------------------------------------------------------------------------

std::vector<std::uint8_t> randomBytes(std::size_t size)
{
    std::vector<std::uint8_t> out(size);
    // getrandom may deliver fewer bytes than asked, so the loop continues from the filled part. A
    // size of 0, which libolm reports when a step needs no randomness, skips the loop and gives an
    // empty vector.
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = getrandom(out.data() + filled, size - filled, 0);
        if (got < 0)
            std::abort();
        filled += static_cast<std::size_t>(got);
    }
    return out;
}

// libolm returns lengths and failures through the same size_t, so a result has to pass here before
// it is used as a size.
void check(std::size_t result)
{
    if (result == olm_error())
        std::abort();
}

// Takes the quoted string that follows the marker's colon: {"curve25519":"abc"} with the marker
// "curve25519", quotes included, gives abc. The marker must be present and the value free of
// escaped quotes, which holds for base64 keys.
std::string jsonValueAfter(const std::string &json, const std::string &marker)
{
    const auto at = json.find(marker);
    const auto open = json.find('"', json.find(':', at + marker.size()) + 1);
    return json.substr(open + 1, json.find('"', open + 1) - open - 1);
}

// The libolm account lives inside the memory buffer, so memory must be declared before account,
// and the destructor clears the account while the buffer still exists. A copied object would still
// point into the source's buffer.
struct RawAccount {
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(olm_account_size());
    OlmAccount *account = olm_account(memory.data());
    RawAccount()
    {
        auto random = randomBytes(olm_create_account_random_length(account));
        check(olm_create_account(account, random.data(), random.size()));
    }
    ~RawAccount() { olm_clear_account(account); }
    // The length must come from the libolm length function that matches the reader; the string is
    // then cut to the count the reader returns.
    std::string json(std::size_t length, std::size_t (*read)(OlmAccount *, void *, std::size_t))
    {
        std::string out(length, '\0');
        out.resize(read(account, out.data(), out.size()));
        return out;
    }
};

struct RawSession {
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(olm_session_size());
    OlmSession *session = olm_session(memory.data());
    ~RawSession() { olm_clear_session(session); }

    std::string encrypt(const std::string &plaintext, std::size_t &type)
    {
        // The type, the random length and the output length all describe the next message, so they
        // are asked for before olm_encrypt advances the ratchet.
        type = olm_encrypt_message_type(session);
        auto random = randomBytes(olm_encrypt_random_length(session));
        std::string out(olm_encrypt_message_length(session, plaintext.size()), '\0');
        check(olm_encrypt(session, plaintext.data(), plaintext.size(), random.data(), random.size(), out.data(),
                          out.size()));
        return out;
    }
    std::string decrypt(std::size_t type, const std::string &message)
    {
        std::string scratch = message; // libolm consumes its input
        const std::size_t max = olm_decrypt_max_plaintext_length(session, type, scratch.data(), scratch.size());
        check(max);
        // The length query above decoded the buffer in place, so the ciphertext is copied afresh
        // for the real decryption.
        scratch = message;
        std::string out(max, '\0');
        const std::size_t n = olm_decrypt(session, type, scratch.data(), scratch.size(), out.data(), out.size());
        check(n);
        // The maximum is only an upper bound that includes padding; the string is cut to the real
        // plaintext length.
        out.resize(n);
        return out;
    }
};

struct RawPair {
    RawAccount alice, bob;
    RawSession out, in;
    RawPair()
    {
        // Alice needs bob's identity key and one of his one-time keys to open the outbound
        // session, so bob's keys are generated and read first.
        const std::string bobKeys = bob.json(olm_account_identity_keys_length(bob.account), olm_account_identity_keys);
        auto random = randomBytes(olm_account_generate_one_time_keys_random_length(bob.account, 1));
        check(olm_account_generate_one_time_keys(bob.account, 1, random.data(), random.size()));
        const std::string otks = bob.json(olm_account_one_time_keys_length(bob.account), olm_account_one_time_keys);
        const std::string curve = jsonValueAfter(bobKeys, "\"curve25519\"");
        const std::string otk = jsonValueAfter(otks, "\"AAAAAQ\"");
        auto sessionRandom = randomBytes(olm_create_outbound_session_random_length(out.session));
        check(olm_create_outbound_session(out.session, alice.account, curve.data(), curve.size(), otk.data(),
                                          otk.size(), sessionRandom.data(), sessionRandom.size()));
        std::size_t type = 0;
        const std::string first = out.encrypt("hello", type);
        // Creating the inbound session destroys its input. The copy keeps the first message
        // intact, because that same message must still be decrypted below to advance the new
        // session.
        std::string scratch = first;
        check(olm_create_inbound_session(in.session, bob.account, scratch.data(), scratch.size()));
        check(olm_remove_one_time_keys(bob.account, in.session));
        in.decrypt(type, first);
    }

    // Sends one message from out to in, or back when reply is set, and aborts if the plaintext
    // length changes. The type travels with the message because libolm keeps producing pre-key
    // messages on out until it has received a reply, which never happens in the one-way run.
    void exchange(const std::string &plaintext, bool reply)
    {
        RawSession &from = reply ? in : out;
        RawSession &to = reply ? out : in;
        std::size_t type = 0;
        const std::string message = from.encrypt(plaintext, type);
        if (to.decrypt(type, message).size() != plaintext.size())
            std::abort();
    }
};

// --- through the bridge ----------------------------------------------------------------------

struct BridgePair {
    // Declared first because the initialisers of alice and bob call through it.
    E2eNative &e2e = E2eNative::shared();
    E2eAccountInfo alice = e2e.accountNew();
    E2eAccountInfo bob = e2e.accountNew();
    E2eSessionInfo out;
    E2eInboundResult in;
    BridgePair()
    {
        const auto otk = e2e.accountGenerateOneTimeKeys(bob.handle, 1).value(0);
        e2e.accountMarkKeysAsPublished(bob.handle);
        out = e2e.accountCreateOutboundSession(alice.handle, bob.curve25519, otk.key);
        // The inbound session is built from a real first message, so one is encrypted before in
        // can exist.
        const auto first = e2e.sessionEncrypt(out.handle, QStringLiteral("hello"));
        in = e2e.accountCreateInboundSession(bob.handle, alice.curve25519, first.message);
    }
    ~BridgePair()
    {
        // The handles belong to the shared bridge object, which outlives this pair, so they are
        // released by hand, sessions before their accounts.
        e2e.sessionFree(out.handle);
        e2e.sessionFree(in.handle);
        e2e.accountFree(alice.handle);
        e2e.accountFree(bob.handle);
    }

    void exchange(const QString &plaintext, bool reply)
    {
        const quint64 from = reply ? in.handle : out.handle;
        const quint64 to = reply ? out.handle : in.handle;
        const auto message = e2e.sessionEncrypt(from, plaintext);
        if (e2e.sessionDecrypt(to, message.type, message.message).size() != plaintext.size())
            std::abort();
    }
};

// Arg 0: one direction (chain ratchet only); 1: ping-pong (a DH ratchet step per message).
bool pingPong(const benchmark::State &state)
{
    return state.range(0) == 1;
}

void BM_RawOlmEncryptDecrypt1KiB(benchmark::State &state)
{
    RawPair pair;
    const std::string plaintext(kMessageSize, 'x');
    // Counts only in ping-pong mode, since the && below skips the increment otherwise. Even values
    // send from out, odd ones from in, so the first message goes out to in.
    std::int64_t n = 0;
    for (auto _ : state)
        pair.exchange(plaintext, pingPong(state) && (n++ & 1));
    state.SetItemsProcessed(state.iterations());
    // kIsRate divides the count by the measured time: 1,000 iterations in 0.05 s are reported as
    // 20,000 messages per second.
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BridgeEncryptDecrypt1KiB(benchmark::State &state)
{
    BridgePair pair;
    const QString plaintext(kMessageSize, QLatin1Char('x'));
    std::int64_t n = 0;
    for (auto _ : state)
        pair.exchange(plaintext, pingPong(state) && (n++ & 1));
    state.SetItemsProcessed(state.iterations());
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Both paths in alternating batches, so machine noise hits them alike.
void BM_BridgeVsRawOlm1KiB(benchmark::State &state)
{
    using Clock = std::chrono::steady_clock;
    RawPair raw;
    BridgePair bridge;
    const std::string rawText(kMessageSize, 'x');
    const QString bridgeText(kMessageSize, QLatin1Char('x'));
    Clock::duration rawTime{}, bridgeTime{};
    std::int64_t messages = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            raw.exchange(rawText, pingPong(state) && (i & 1));
        // One clock reading ends the raw batch and starts the bridge batch, so no time between
        // them is lost or counted twice.
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            bridge.exchange(bridgeText, pingPong(state) && (i & 1));
        bridgeTime += Clock::now() - t1;
        rawTime += t1 - t0;
        // Counts the messages of one path, not of both, because each rate below divides it by that
        // path's own time.
        messages += kBatch;
    }
    const double rawSeconds = std::chrono::duration<double>(rawTime).count();
    const double bridgeSeconds = std::chrono::duration<double>(bridgeTime).count();
    state.counters["raw_msgs_per_s"] = static_cast<double>(messages) / rawSeconds;
    state.counters["bridge_msgs_per_s"] = static_cast<double>(messages) / bridgeSeconds;
    // Both paths handle equal message counts, so the ratio of times is the cost per message: 0.012
    // s against 0.010 s gives 1.2.
    state.counters["ratio_vs_raw"] = bridgeSeconds / rawSeconds;
}

} // namespace

BENCHMARK(BM_RawOlmEncryptDecrypt1KiB)->ArgName("pingpong")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeEncryptDecrypt1KiB)->ArgName("pingpong")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// One iteration here covers 128 messages, 64 per path, so its time does not compare directly with
// the two benchmarks above, which time a single message.
BENCHMARK(BM_BridgeVsRawOlm1KiB)->ArgName("pingpong")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
