// A write of advanced crypto sessions whose rows come from another thread: the crypto worker stores them
// before it answers, so an encrypted send waits for one thread round trip instead of two.
#pragma once

#include "data/local/chat_database.h"
#include "data/local/crypto_records.h"

#include <QList>
#include <QPointer>

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QThreadPool;

namespace ostrel {

// Made on the UI thread by ChatDatabase::beginOlmSessionWrite, which counts it as a write in flight until
// `finish`. `post` may be called once, from any thread, between the two.
class OlmSessionWrite {
public:
    OlmSessionWrite(const OlmSessionWrite &) = delete;
    OlmSessionWrite &operator=(const OlmSessionWrite &) = delete;

    // Any thread: stores the rows in one transaction, then calls `done`. When the store's thread has nothing
    // queued the write runs in place on the calling thread, on the store's session connection, else it is
    // queued behind that thread's jobs; either way it comes after every job handed to the store before.
    // Without rows `done` runs at once; a store that is gone or closed fails the write.
    void post(QList<OlmSession> rows, std::function<void()> done);

    // As `post`, but `taken` runs as soon as the rows are handed over, before they are written, so the
    // caller can answer while the transaction runs; the write's end is awaited with `written`.
    void postEarly(QList<OlmSession> rows, std::function<void()> taken);

    // From the thread that posts the rest later, before it does: these rows are written behind the jobs
    // handed to the store before, in their own transaction on the store's thread, while the caller goes on;
    // that thread waits a short while for the next part and takes the rows posted early last when they come
    // meanwhile. The write ends once those are written after the parts, and fails when any part failed.
    // `taken` runs on the store's thread once it has taken these rows, before it writes them (at once when
    // there are none, or the store is gone).
    void postPart(QList<OlmSession> rows, std::function<void()> taken = {});

    // Any thread, before the parts come: starts the store's thread for them now, so that the first part
    // needn't wake it; it waits a while for that part and is let go when none comes, or the write ends
    // without parts.
    void expectParts();

    // UI thread, after `postEarly` has run: resumes once the write has finished or failed.
    struct Written {
        OlmSessionWrite *write;
        bool await_ready() const noexcept;
        bool await_suspend(std::coroutine_handle<> handle) noexcept;
        void await_resume() const noexcept {}
    };
    [[nodiscard]] Written written() { return Written{this}; }

    // UI thread, exactly once: ends the write and raises StoreError (or the database's error) when it failed
    // or was dropped by closing. A write still running counts as not done and raises nothing; the caller
    // has an error of its own then.
    void finish();

private:
    friend class ChatDatabase;
    explicit OlmSessionWrite(ChatDatabase &db);

    // Filled by the write, on whichever thread runs it; read on the UI thread.
    struct Outcome {
        std::mutex mutex;
        bool done = false;
        std::exception_ptr error;
        std::set<std::string> touched;
        // A `written` waiting on the UI thread.
        std::coroutine_handle<> waiter;
        // `done`, read without the lock by a `written` that waits without sleeping.
        std::atomic_bool settled{false};
        // The write ends within a short while: it runs in place on the thread that posted it, or the store's
        // thread writing the parts took it.
        std::atomic_bool inPlace{false};
        // Parts waiting for the store's thread, which writes them as they come while `writing` (also set while
        // it waits for the first part, started ahead), and the rows posted last when they are handed to it;
        // `handed` says either is there, read without the lock.
        QList<OlmSession> partRows;
        std::optional<QList<OlmSession>> lastRows;
        bool writing = false;
        std::atomic_bool handed{false};
        // Run by the store's thread as it takes the parts they came with.
        std::vector<std::function<void()>> partTaken;
        // What the parts did, each in its own transaction before the last rows.
        std::exception_ptr partError;
        std::set<std::string> partTouched;
    };

    void _post(QList<OlmSession> rows, std::function<void()> taken, std::function<void()> done);
    // Starts the store's thread writing the parts; `ahead`: before the first is there.
    void _writeParts(bool ahead);
    // Marks the write done and resumes a waiting `written` on the UI thread.
    static void _settle(Outcome &outcome, std::exception_ptr error, std::set<std::string> touched);

    QPointer<ChatDatabase> _db;
    std::shared_ptr<ChatDatabase::State> _state;
    std::shared_ptr<StoreGate> _gate;
    std::shared_ptr<Outcome> _outcome = std::make_shared<Outcome>();
    bool _finished = false;
    // Parts were handed over: touched only by the posting thread.
    bool _parts = false;
};

} // namespace ostrel
