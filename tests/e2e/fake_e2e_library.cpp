// A stand-in for libostrel_e2e that answers every call with a reply the test chooses, so the
// bridge's reading of malformed and unusual replies can be shown. Built without
// ostrel_e2e_session_id when FAKE_E2E_WITHOUT_SESSION_ID is set.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Guards all the state below. It is not recursive, so a function holding it must let go before
// calling another that locks.
std::mutex gMutex;
std::string gReply = R"({"ok":true,"data":""})";
// Kept apart from gReply because a string cannot say null: an empty reply and a null one are
// different answers.
bool gNullReply = false;
// Replies handed out and not yet given back through ostrel_e2e_free; two replies and one free
// leave 1.
int gOutstanding = 0;
std::string gLastText;
// Counts null replies too, but neither ostrel_e2e_free nor the test controls.
int gCalls = 0;

char *reply()
{
    std::lock_guard lock(gMutex);
    ++gCalls;
    if (gNullReply)
        return nullptr;
    // Raised only past the null check, because ostrel_e2e_free ignores null: a null reply that is
    // freed leaves the count as it was.
    ++gOutstanding;
    // Each caller gets its own malloc copy, which is what std::free in ostrel_e2e_free needs, and
    // a later change of gReply does not touch it.
    return strdup(gReply.c_str());
}

char *replyTo(const char *text)
{
    {
        // This scope ends before reply() takes the same mutex; holding on would lock it twice from
        // one thread.
        std::lock_guard lock(gMutex);
        // The marker tells a null argument apart from an empty string.
        gLastText = text ? text : "<null>";
    }
    return reply();
}

} // namespace

// Test controls.
FAKE_EXPORT void ostrel_e2e_fake_set_reply(const char *text)
{
    std::lock_guard lock(gMutex);
    // Null switches to null replies, and the next non-null text switches back.
    gNullReply = text == nullptr;
    gReply = text ? text : "";
}
FAKE_EXPORT int ostrel_e2e_fake_outstanding()
{
    std::lock_guard lock(gMutex);
    return gOutstanding;
}
FAKE_EXPORT int ostrel_e2e_fake_calls()
{
    std::lock_guard lock(gMutex);
    return gCalls;
}
FAKE_EXPORT const char *ostrel_e2e_fake_last_text()
{
    std::lock_guard lock(gMutex);
    return gLastText.c_str();
}

// The library's interface.
FAKE_EXPORT char *ostrel_e2e_account_new() { return reply(); }
// Where a call has several strings, only the one passed to replyTo is recorded; handles and the
// other strings are ignored.
FAKE_EXPORT char *ostrel_e2e_account_from_pickle(const char *, const char *pickle) { return replyTo(pickle); }
FAKE_EXPORT char *ostrel_e2e_account_pickle(uint64_t, const char *key) { return replyTo(key); }
FAKE_EXPORT char *ostrel_e2e_account_sign(uint64_t, const char *message) { return replyTo(message); }
FAKE_EXPORT char *ostrel_e2e_account_generate_one_time_keys(uint64_t, uint64_t) { return reply(); }
FAKE_EXPORT char *ostrel_e2e_account_one_time_keys(uint64_t) { return reply(); }
FAKE_EXPORT char *ostrel_e2e_account_mark_keys_as_published(uint64_t) { return reply(); }
FAKE_EXPORT char *ostrel_e2e_account_generate_fallback_key(uint64_t) { return reply(); }
FAKE_EXPORT char *ostrel_e2e_account_fallback_key(uint64_t) { return reply(); }
FAKE_EXPORT char *ostrel_e2e_account_forget_fallback_key(uint64_t) { return reply(); }
FAKE_EXPORT char *ostrel_e2e_account_create_outbound_session(uint64_t, const char *, const char *otk) { return replyTo(otk); }
FAKE_EXPORT char *ostrel_e2e_account_create_inbound_session(uint64_t, const char *, const char *m) { return replyTo(m); }
FAKE_EXPORT char *ostrel_e2e_account_free(uint64_t) { return reply(); }
FAKE_EXPORT char *ostrel_e2e_session_encrypt(uint64_t, const char *plaintext) { return replyTo(plaintext); }
FAKE_EXPORT char *ostrel_e2e_session_decrypt(uint64_t, uint64_t, const char *message) { return replyTo(message); }
#ifndef FAKE_E2E_WITHOUT_SESSION_ID
FAKE_EXPORT char *ostrel_e2e_session_id(uint64_t) { return reply(); }
#endif
FAKE_EXPORT char *ostrel_e2e_session_has_received_message(uint64_t) { return reply(); }
FAKE_EXPORT char *ostrel_e2e_session_pickle(uint64_t, const char *key) { return replyTo(key); }
FAKE_EXPORT char *ostrel_e2e_session_from_pickle(const char *, const char *pickle) { return replyTo(pickle); }
FAKE_EXPORT char *ostrel_e2e_session_free(uint64_t) { return reply(); }
FAKE_EXPORT char *ostrel_e2e_verify_signature(const char *, const char *, const char *sig) { return replyTo(sig); }
FAKE_EXPORT char *ostrel_e2e_pickle_version() { return reply(); }
FAKE_EXPORT void ostrel_e2e_free(char *text)
{
    if (!text)
        return;
    {
        std::lock_guard lock(gMutex);
        --gOutstanding;
    }
    std::free(text);
}
