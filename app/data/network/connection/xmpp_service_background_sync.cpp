// The short catch-up of a push wake.
#include "data/network/xmpp_service.h"

#include "data/local/chat_database.h"
#include "data/network/deletion/deletion_sync.h"

#include <QDateTime>

#include <exception>

namespace ostrel {

namespace {

// Thrown and caught within backgroundSync(), so that both bounded waits end in the same log line.
struct BackgroundTimeout {};

// Passes the task's end through `done`: null for success, otherwise the exception. The waiter is
// shared, so the task can still finish after the caller has stopped waiting.
QCoro::Task<> settle(QCoro::Task<bool> task, std::shared_ptr<ServiceWaiter<std::exception_ptr>> done)
{
    try {
        (void)co_await std::move(task);
        done->complete(nullptr);
    } catch (...) {
        done->complete(std::current_exception());
    }
}

QCoro::Task<> markReadThrough(ChatDatabase *database, QString peer, qint64 through)
{
    co_await database->markIncomingRead(peer, through);
    co_await database->refreshSessionUnread(peer);
}

} // namespace

QCoro::Task<> XmppService::backgroundSync()
{
    if (!_initialized)
        co_return;
    QPointer<XmppService> self(this);
    // Copied before the first suspension: the handlers below log through it even when the service
    // is gone by then.
    const auto sink = _options.logSink;
    _inBackgroundSync = true;
    try {
        if (!_sessionReady) {
            _skipSessionFlush = true;
            if (_startConnect())
                _armConnectWatchdog();
            if (!co_await _iq->waitUntilSession(kBackgroundSessionWait))
                throw BackgroundTimeout{};
        }
        if (!self)
            co_return;
        co_await _deletionSync->syncDeletedConversationsFromServer();
        if (!self)
            co_return;
        // Stays empty without a database or a stored timestamp. A latest timestamp of 1500 ms
        // gives 1970-01-01T00:00:01.500Z.
        std::optional<QString> since;
        if (_database) {
            if (const auto latest = co_await _database->globalLatestTimestamp())
                since = QDateTime::fromMSecsSinceEpoch(*latest, Qt::UTC).toString(Qt::ISODateWithMs);
        }
        if (!self)
            co_return;
        HistoryRequest request;
        request.since = since;
        auto done = std::make_shared<ServiceWaiter<std::exception_ptr>>();
        // Spawned instead of awaited, so the wait below can be bounded; a timeout ends the wait,
        // not the request.
        _spawn(settle(requestHistory(request), done), QStringLiteral("[bgSync]"));
        const auto outcome = co_await done->wait(*_clock, kBackgroundArchiveWait);
        if (!outcome)
            throw BackgroundTimeout{};
        // Two layers: an empty outcome was the timeout above, while a null pointer inside it means
        // success.
        if (*outcome)
            std::rethrow_exception(*outcome);
    } catch (const BackgroundTimeout &) {
        sink(xmpp::LogLevel::Warning, QStringLiteral("[bgSync] timed out"));
    } catch (const std::exception &e) {
        sink(xmpp::LogLevel::Warning, QStringLiteral("[bgSync] error: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        sink(xmpp::LogLevel::Warning, QStringLiteral("[bgSync] error: unknown error"));
    }
    // Reached after a timeout or an error too, so the flags are put back and the clean-up runs
    // whichever way the sync ended.
    if (!self)
        co_return;
    _inBackgroundSync = false;
    if (!_sessionReady) {
        _skipSessionFlush = false;
        if (_initialized)
            _scheduleReconnect(false);
    }
    _cancelComposingTimers();
    if (_database) {
        _spawn(_database->clearStaleComposing(), QStringLiteral("[bgSync]"));
        // The loop walks a copy, so it does not depend on _ownReadMarks staying unchanged while
        // tasks are spawned.
        const auto marks = _ownReadMarks;
        for (auto it = marks.cbegin(); it != marks.cend(); ++it)
            _spawn(markReadThrough(_database, it.key(), it.value()), QStringLiteral("[bgSync]"));
    }
}

} // namespace ostrel
