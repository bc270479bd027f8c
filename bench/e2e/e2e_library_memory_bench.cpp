// Peak memory of single libostrel_e2e calls on large inputs. Counters: heap_kib, the most heap one
// call holds at once (operator new blocks at their peak plus the malloc'd reply), and x_input, that
// figure over the size of the message argument; rss_kib, the growth of the resident set (VmHWM after
// a reset through /proc/self/clear_refs; coarse below a few hundred KiB); refused, 1 when the library
// turned the argument away, as it does past its bounds.
#include "support/process_memory.h"
#include "ostrel_e2e.h"

#include "tests/e2e/heap_peak.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using ostrel::bench::statusKib;

using Json = nlohmann::json;

const bool kMallocTuned = ostrel::bench::tuneMallocForRss();

Json take(char *reply)
{
    Json parsed = reply ? Json::parse(reply, nullptr, false) : Json();
    ostrel_e2e_free(reply);
    return parsed;
}

Json data(char *reply)
{
    const Json parsed = take(reply);
    if (!parsed.value("ok", false))
        std::abort();
    const std::string text = parsed["data"];
    return text.empty() || (text[0] != '{' && text[0] != '[') ? Json(text) : Json::parse(text);
}

struct Pair {
    std::uint64_t alice = 0, bob = 0, outbound = 0;
    std::string aliceCurve, bobCurve;

    Pair()
    {
        const Json a = data(ostrel_e2e_account_new());
        const Json b = data(ostrel_e2e_account_new());
        alice = a["handle"], bob = b["handle"];
        aliceCurve = a["curve25519"], bobCurve = b["curve25519"];
        const std::string otk = data(ostrel_e2e_account_generate_one_time_keys(bob, 1))[0]["key"];
        outbound = data(ostrel_e2e_account_create_outbound_session(alice, bobCurve.c_str(), otk.c_str()))["handle"];
    }
    ~Pair()
    {
        ostrel_e2e_free(ostrel_e2e_session_free(outbound));
        ostrel_e2e_free(ostrel_e2e_account_free(alice));
        ostrel_e2e_free(ostrel_e2e_account_free(bob));
    }
};

// Runs one call per iteration and reports the largest figures seen.
template<typename Prepare, typename Call>
void measure(benchmark::State &state, Prepare &&prepare, Call &&call)
{
    long rssKib = 0;
    std::size_t heapBytes = 0;
    std::size_t inputBytes = 0;
    bool refused = false;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string input = prepare();
        inputBytes = input.size();
        ostrel::bench::resetPeakRss();
        const long base = statusKib("VmRSS");
        state.ResumeTiming();
        char *reply = nullptr;
        const std::size_t heap = ostrel::test::heap::peakDuring([&] { reply = call(input); });
        state.PauseTiming();
        rssKib = std::max(rssKib, statusKib("VmHWM") - base);
        heapBytes = std::max(heapBytes, heap + (reply ? std::strlen(reply) + 1 : 0));
        refused = !take(reply).value("ok", false);
        state.ResumeTiming();
    }
    state.counters["heap_kib"] = double(heapBytes) / 1024.0;
    state.counters["x_input"] = inputBytes ? double(heapBytes) / double(inputBytes) : 0.0;
    state.counters["rss_kib"] = double(rssKib);
    state.counters["refused"] = refused ? 1 : 0;
}

// The ciphertext of plaintext, or an empty text when the library refuses to encrypt it.
std::string encryptedMessage(std::uint64_t session, const std::string &plaintext)
{
    const Json encrypted = take(ostrel_e2e_session_encrypt(session, plaintext.c_str()));
    if (!encrypted.value("ok", false))
        return {};
    return Json::parse(encrypted["data"].get<std::string>())["message"];
}

std::string text(std::size_t size, bool control)
{
    return std::string(size, control ? '\x01' : 'x');
}

// An ordinary message of the given plaintext size (range 0), printable or control characters (range 1).
void BM_DecryptLargeMessage(benchmark::State &state)
{
    Pair pair;
    const std::string prekey = data(ostrel_e2e_session_encrypt(pair.outbound, "open"))["message"];
    const std::uint64_t inbound = data(ostrel_e2e_account_create_inbound_session(pair.bob, pair.aliceCurve.c_str(),
                                                                                 prekey.c_str()))["handle"];
    const std::string reply = data(ostrel_e2e_session_encrypt(inbound, "ack"))["message"];
    take(ostrel_e2e_session_decrypt(pair.outbound, 1, reply.c_str()));
    const std::string plaintext = text(std::size_t(state.range(0)), state.range(1) != 0);
    // Past the plaintext bound encrypt refuses; the empty message that leaves is refused in turn.
    measure(
        state,
        [&] { return encryptedMessage(pair.outbound, plaintext); },
        [&](const std::string &message) { return ostrel_e2e_session_decrypt(inbound, 1, message.c_str()); });
    ostrel_e2e_free(ostrel_e2e_session_free(inbound));
}
BENCHMARK(BM_DecryptLargeMessage)
    ->Args({60 << 10, 0})
    ->Args({60 << 10, 1})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1})
    ->Iterations(5);

// A pre-key message opening a session; the plaintext comes back inside structured data, escaped twice.
void BM_InboundPreKeyMessage(benchmark::State &state)
{
    Pair pair;
    const std::string plaintext = text(std::size_t(state.range(0)), state.range(1) != 0);
    const std::string prekey = encryptedMessage(pair.outbound, plaintext);
    measure(
        state, [&] { return prekey; },
        [&](const std::string &message) {
            return ostrel_e2e_account_create_inbound_session(pair.bob, pair.aliceCurve.c_str(), message.c_str());
        });
}
BENCHMARK(BM_InboundPreKeyMessage)
    ->Args({60 << 10, 0})
    ->Args({60 << 10, 1})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1})
    ->Iterations(1);

// A 100 MiB argument that is no message at all.
void BM_RefuseHugeArgument(benchmark::State &state)
{
    Pair pair;
    measure(
        state, [] { return std::string(100u << 20, '!'); },
        [&](const std::string &message) { return ostrel_e2e_session_decrypt(pair.outbound, 1, message.c_str()); });
}
BENCHMARK(BM_RefuseHugeArgument)->Iterations(2);

} // namespace
