// Archive catch-up (XEP-0313 paged with XEP-0059): the paged query, the session-start catch-up, the deferred
// full reconcile and all-chats catch-up, the re-sending of read markers, the one-time order repair and the
// archive-syncing flag.
#include "data/network/archive/archive_sync.h"
#include "xmpp/chat_markers.h"
#include "xmpp/xml_element.h"

#include "data/local/chat_database.h"
#include "data/network/archive/archive_intake.h"
#include "data/network/connection/service_waiter.h"
#include "data/network/connection/spawn_logged.h"
#include "domain/feedback_target/feedback_target.h"
#include "xmpp/archive_query.h"
#include "xmpp/xmpp_client.h"

#include <QDateTime>
#include <QPointer>

#include <algorithm>

#include <stdexcept>

namespace ostrel {

namespace {

// Pulls archived messages from the server page by page and decides when to do so and how far back.
// Every archive query goes through requestHistory, which raises the syncing flag, pages, and
// lowers the flag after the intake's queues were drained. syncHistory picks the range at session
// start from what the store holds and leaves wider passes to delayed tasks. An all-chats run cut
// off midway stores its position in _interruptedCatchUp, from which the retry loop, the next
// syncHistory or goOnWithInterruptedCatchUp continues. The passes that warm the intake's receipt
// caches must also clear them, unless a full reconcile is still pending and will do it.
constexpr qint64 kDefaultWindowMs = 2'592'000'000;  // 30 days
// Subtracted from the newest stored time, so messages around that moment are asked for again: a
// newest message at 12:00 gives a lower bound of 11:50.
constexpr qint64 kSinceOverlapMs = 600'000;         // 10 minutes
constexpr qint64 kFullReconcileEveryMs = 86'400'000; // 24 hours
constexpr qint64 kMarkerWindowMs = 172'800'000;     // 48 hours
constexpr qint64 kMarkerResendGapMs = 600'000;      // 10 minutes
// A catch-up cut by a time-out is taken up again this long after, a few times while the session lasts.
constexpr std::chrono::milliseconds kCutCatchUpPause{15'000};
// With the pause before each try, the loop spends at least two minutes waiting if it uses all
// eight.
constexpr int kCutCatchUpTries = 8;
// A server too slow for the page time-out gets longer each try, up to this.
constexpr std::chrono::milliseconds kCutCatchUpLongestPage{60'000};

QString isoUtc(qint64 ms)
{
    return xmpp::archiveTimestamp(QDateTime::fromMSecsSinceEpoch(ms).toUTC());
}

} // namespace

ArchiveSync::ArchiveSync(Link link) : _link(std::move(link))
{
    if (!_link.clock)
        _link.clock = &ServiceClock::system();
}

ArchiveSync::~ArchiveSync() = default;

void ArchiveSync::_spawn(QCoro::Task<> task, const QString &tag)
{
    spawnLogged(std::move(task), tag, _link.log);
}

void ArchiveSync::_log(xmpp::LogLevel level, const QString &line) const
{
    if (_link.log)
        _link.log(level, line);
}

// The two callbacks default in opposite ways: without active the account counts as active, without
// sessionReady the session counts as not ready.
bool ArchiveSync::_online() const
{
    return (!_link.active || _link.active()) && _link.sessionReady && _link.sessionReady();
}

QCoro::Task<std::optional<QString>> ArchiveSync::_focusedChatForSync()
{
    co_return _link.activeConversation ? _link.activeConversation() : std::nullopt;
}

// Nothing ever completes this waiter, so the wait ends by its time-out. That makes the pause
// follow the link's clock instead of a plain timer.
QCoro::Task<> ArchiveSync::_sleepFor(std::chrono::milliseconds delay)
{
    auto never = std::make_shared<ServiceWaiter<bool>>();
    (void)co_await never->wait(*_link.clock, delay);
}

// Runs one bounded catch-up for a chat or for all chats. True does not prove that pages were read:
// it is also returned at once when offline, without a client or store, and for a deleted
// conversation. A failed query is rethrown, but only after the syncing flag was handled.
QCoro::Task<bool> ArchiveSync::requestHistory(HistoryRequest request)
{
    if (!_online() || !_link.client || !_link.client() || !_link.database)
        co_return true;
    QPointer<ArchiveSync> self(this);
    if (request.chatJid) {
        const QString chat = _link.normalizeJid(*request.chatJid);
        const bool deleted = co_await _link.database->isConversationDeleted(chat);
        if (deleted || !self)
            co_return true;
    }
    // The previous value is put back after the paging. Unless the request says otherwise, a run
    // with a lower bound counts unread messages and one without does not.
    const bool remembered = _incrementsUnread;
    _incrementsUnread = request.incrementsUnread.value_or(request.since.has_value());
    beginArchiveSync();
    std::optional<QString> lower = request.since;
    // The 30-day window applies only if the request has no limit of its own. With an upper bound
    // or a page limit the lower bound stays empty, which makes _requestHistoryPages go towards
    // older history.
    if (!lower && !request.until && !request.maxPages)
        lower = isoUtc(_link.clock->nowMs() - kDefaultWindowMs);
    bool complete = false;
    // The error is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and endArchiveSync must be awaited on failure too, or the depth would never return to
    // zero.
    std::exception_ptr error;
    try {
        complete = co_await _requestHistoryPages(request, lower);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return complete;
    _incrementsUnread = remembered;
    co_await endArchiveSync();
    if (error)
        std::rethrow_exception(error);
    co_return complete;
}

// Returns true when the run reached its end, and false when the page limit, a missing cursor, a
// lost client or the destruction of this object stopped it. Throws when a query gets no answer.
QCoro::Task<bool> ArchiveSync::_requestHistoryPages(HistoryRequest request, std::optional<QString> lower)
{
    QPointer<ArchiveSync> self(this);
    xmpp::ArchiveQuery query;
    query.start = lower.value_or(QString());
    query.end = request.until.value_or(QString());
    query.with = request.chatJid ? _link.normalizeJid(*request.chatJid) : QString();
    // A page size of zero or less means the default, and a larger one is cut down to it, so the
    // server is asked for between 1 and kArchivePageSize entries.
    query.max = std::clamp(_link.pageSize > 0 ? _link.pageSize : kArchivePageSize, 1,
                           kArchivePageSize);
    query.timeout = request.pageTimeout.value_or(kArchivePageTimeout);
    // Each page comes oldest first, so a message is merged before the corrections that follow it.
    // With an upper bound or a page limit and no lower bound the run pages towards older history: the page
    // just before the bound (the newest page without one), then the page before that one.
    const bool older = !lower && (request.until || request.maxPages);
    // A resumed run starts behind the last page that was answered; an empty cursor means the first
    // page of the range.
    QString cursor = request.resumeAfter.value_or(QString());
    // Only an all-chats run is resumed after a lost session.
    const bool resumable = !older && !request.chatJid && !request.until;
    int pages = 0;
    bool complete = false;
    bool restarted = false;
    while (!complete) {
        if (older)
            query.before = cursor; // empty: the newest page
        else if (!cursor.isEmpty())
            query.after = cursor;
        // Fetched anew for each page, because the client may have gone away while the previous
        // query was suspended.
        xmpp::XmppClient *client = _link.client();
        if (!client)
            co_return false;
        const auto page = co_await client->queryArchive(query);
        if (!self)
            co_return false;
        if (!page) {
            if (resumable) {
                HistoryRequest resume = request;
                // Stores the bound this run really used. A default window computed at its start
                // thus stays fixed and does not move forward by the time lost until the resume.
                resume.since = lower;
                // The cursor only advances after an answered page, so the page that failed is the
                // first one asked for again.
                resume.resumeAfter = cursor.isEmpty() ? std::nullopt : std::optional<QString>(cursor);
                _interruptedCatchUp = resume;
                // A busy server that let the query time out: the messages only its archive holds (a
                // hibernated session lost with it) would otherwise wait for the next session.
                if (_link.sessionReady() && !_cutCatchUpPending) {
                    // Allows one retry loop at a time. A retry that is cut again passes through
                    // here too, but finds the flag set and only leaves its new position for the
                    // running loop.
                    _cutCatchUpPending = true;
                    _spawn(_goOnWithCutCatchUp(), QStringLiteral("[syncHistory] "));
                }
            }
            throw std::runtime_error("archive query failed or timed out");
        }
        if (page->isError()) {
            // The server trimmed the page the cursor names (or never had it): start over from the run's bound
            // instead of taking the rest as read; the merge drops what is already stored.
            if (!cursor.isEmpty() && !restarted &&
                page->error->firstChild(u"item-not-found", u"urn:ietf:params:xml:ns:xmpp-stanzas")) {
                // One restart per run; a second such error ends the run, so a server that keeps
                // refusing cannot make it loop endlessly.
                restarted = true;
                _log(xmpp::LogLevel::Warning,
                     QStringLiteral("[syncHistory] the archive no longer has the page after %1; the run starts over")
                         .arg(cursor));
                cursor.clear();
                // The query object is reused, and a forward run sets after only for a non-empty
                // cursor, so the refused value would be sent again if it were not reset.
                query.after.reset();
                query.before.reset();
                continue;
            }
            // Other error replies end the run without an exception, so no position is kept for a
            // resume.
            complete = true;
            break;
        }
        // A reply without a cursor (also one without `fin`) ends the run instead of asking for the same page.
        complete = page->complete;
        // For a page with entries 11 to 20, an older-history run goes on before 11 and a forward
        // run after 20.
        cursor = older ? page->first : page->last;
        if (complete || cursor.isEmpty())
            break;
        // Counted only when more pages remain. With maxPages 2 the run stops after the second page
        // and reports false, since the archive was not read to its end.
        ++pages;
        if (request.maxPages && pages >= *request.maxPages)
            break;
    }
    co_return complete;
}

// Retries a cut run while the same session lasts, with a pause before each try.
QCoro::Task<> ArchiveSync::_goOnWithCutCatchUp()
{
    QPointer<ArchiveSync> self(this);
    // Remembered to notice a reconnect during a pause. The loop then stops and leaves
    // _interruptedCatchUp in place for the new session's syncHistory.
    const auto session = _link.sessionTag();
    for (int attempt = 1; attempt <= kCutCatchUpTries; ++attempt) {
        co_await _sleepFor(kCutCatchUpPause);
        if (!self)
            co_return;
        // A new session starts with what is left of it.
        if (_link.sessionTag() != session || !_link.sessionReady() || !_interruptedCatchUp)
            break;
        // Taken out before the retry, so that finding it set again afterwards means this try was
        // cut as well.
        HistoryRequest cut = *std::exchange(_interruptedCatchUp, std::nullopt);
        // The page time-out is multiplied by 2, 4, 8 and then 16 for the fourth and later tries,
        // and never exceeds 60 seconds.
        cut.pageTimeout = std::min(kCutCatchUpLongestPage, kArchivePageTimeout * (1 << std::min(attempt, 4)));
        _log(xmpp::LogLevel::Info,
             QStringLiteral("[syncHistory] the catch-up cut by a time-out goes on (try %1)").arg(attempt));
        try {
            (void)co_await requestHistory(cut);
            if (self)
                co_await _link.intake->flushArchiveReceipts();
        } catch (const std::exception &e) {
            if (self)
                _log(xmpp::LogLevel::Warning, QStringLiteral("[syncHistory] %1").arg(QString::fromUtf8(e.what())));
        }
        if (!self)
            co_return;
        if (!_interruptedCatchUp)
            break;
    }
    // Lets a later cut start a new loop, whether this one succeeded, ran out of tries or stopped
    // for a new session.
    _cutCatchUpPending = false;
}

// Chooses the range from the store: the default window if it has no messages, the two newest pages
// if it has messages but no latest time, otherwise everything since shortly before the latest
// time. A focused chat narrows each of these to that chat.
QCoro::Task<> ArchiveSync::syncHistory()
{
    QPointer<ArchiveSync> self(this);
    ChatDatabase *db = _link.database;
    if (!db)
        co_return;
    try {
        // Must come before the first request, since receipts are tested against the caches as soon
        // as they are queued.
        co_await _link.intake->warmReceiptSkipCaches();
        if (!self)
            co_return;
        // A catch-up cut by a lost session goes on from its last answered page first.
        if (auto cut = std::exchange(_interruptedCatchUp, std::nullopt)) {
            (void)co_await requestHistory(*cut);
            if (!self)
                co_return;
        }
        const std::optional<QString> focused = co_await _focusedChatForSync();
        if (!self)
            co_return;
        const bool hasMessages = co_await db->hasAnyMessages();
        if (!self)
            co_return;
        if (!hasMessages) {
            HistoryRequest all;
            all.chatJid = focused;
            (void)co_await requestHistory(all);
            if (!self)
                co_return;
            co_await _link.intake->flushArchiveReceipts();
            // This first fill counts as the full sync, so the reconcile is not due for another 24
            // hours.
            co_await db->setLastFullMamSyncAt(_link.clock->nowMs());
            // A pending reconcile still uses the caches and clears them when it ends.
            if (self && !_fullMamReconcilePending)
                _link.intake->clearReceiptSkipCaches();
            co_return;
        }
        const std::optional<qint64> latest = co_await db->globalLatestTimestamp(true);
        if (!self)
            co_return;
        if (!latest) {
            HistoryRequest two;
            two.chatJid = focused;
            // A page limit without a lower bound selects the older-history direction, which begins
            // with the newest page.
            two.maxPages = 2;
            (void)co_await requestHistory(two);
        } else {
            HistoryRequest recent;
            recent.since = isoUtc(*latest - kSinceOverlapMs);
            recent.chatJid = focused;
            (void)co_await requestHistory(recent);
            if (!self)
                co_return;
            // Only the focused chat was caught up, so the other chats are scheduled with the same
            // lower bound.
            if (focused)
                scheduleDeferredGlobalMam(*recent.since);
            co_await _link.intake->flushArchiveReceipts();
            co_await db->pruneTombstonedSessions();
        }
        if (!self)
            co_return;
        const std::optional<qint64> lastFull = co_await db->lastFullMamSyncAt();
        if (!self)
            co_return;
        // Due when no full sync is recorded or the last one is more than 24 hours old: 25 hours
        // ago starts one, 23 hours ago does not.
        if (!lastFull || _link.clock->nowMs() - *lastFull > kFullReconcileEveryMs) {
            // Set before the task is spawned, so the check at the end of this method leaves the
            // caches to the reconcile.
            _fullMamReconcilePending = true;
            _spawn(_deferredFullMamReconcile(), QStringLiteral("[deferredFullMam] "));
        }
    } catch (const std::exception &e) {
        if (self)
            _log(xmpp::LogLevel::Error, QStringLiteral("[syncHistory] %1").arg(QString::fromUtf8(e.what())));
    }
    if (self && !_fullMamReconcilePending)
        _link.intake->clearReceiptSkipCaches();
}

// Rereads the default window for all chats after a delay, to pick up what the short catch-up did
// not cover, without counting unread messages.
QCoro::Task<> ArchiveSync::_deferredFullMamReconcile()
{
    QPointer<ArchiveSync> self(this);
    co_await _sleepFor(kDeferredPassDelay);
    if (!self)
        co_return;
    if (_online() && _link.database) {
        ChatDatabase *db = _link.database;
        try {
            co_await _link.intake->warmReceiptSkipCaches();
            if (self) {
                HistoryRequest all;
                all.incrementsUnread = false;
                (void)co_await requestHistory(all);
            }
            if (self)
                co_await _link.intake->flushArchiveReceipts();
            if (self) {
                co_await db->pruneTombstonedSessions();
                // Reached only if nothing above threw; after a failure the old time stays and the
                // next session start finds the reconcile due again.
                co_await db->setLastFullMamSyncAt(_link.clock->nowMs());
            }
        } catch (const std::exception &e) {
            if (self)
                _log(xmpp::LogLevel::Error,
                     QStringLiteral("[deferredFullMam] %1").arg(QString::fromUtf8(e.what())));
        }
    }
    if (!self)
        co_return;
    // Also cleared when the pass failed or was skipped offline; left set, it would keep
    // syncHistory from clearing the skip caches.
    _fullMamReconcilePending = false;
    _link.intake->clearReceiptSkipCaches();
}

// Holds a single pending bound: a later call replaces it and starts the timer again.
void ArchiveSync::scheduleDeferredGlobalMam(QString since)
{
    _pendingGlobalMamSince = std::move(since);
    if (!_deferredGlobalMamTimer)
        _deferredGlobalMamTimer = _link.clock->createTimer();
    QPointer<ArchiveSync> self(this);
    _deferredGlobalMamTimer->start(kDeferredGlobalDelay, false, [self] {
        if (self)
            self->_spawn(self->_runDeferredGlobalMam(), QStringLiteral("[deferredGlobalMam] "));
    });
}

QCoro::Task<> ArchiveSync::_runDeferredGlobalMam()
{
    if (_deferredGlobalMamTimer)
        _deferredGlobalMamTimer->stop();
    // Going offline keeps the pending bound, so a later focusCleared can still run the pass.
    if (!_pendingGlobalMamSince || !_online())
        co_return;
    // While a chat is open the pass is put off again with the same bound.
    if (_link.activeConversation && _link.activeConversation()) {
        scheduleDeferredGlobalMam(*_pendingGlobalMamSince);
        co_return;
    }
    QPointer<ArchiveSync> self(this);
    HistoryRequest recent;
    // Taken before the first suspension, so if the timer and focusCleared both start a run, the
    // second finds nothing pending.
    recent.since = std::exchange(_pendingGlobalMamSince, std::nullopt);
    try {
        co_await _link.intake->warmReceiptSkipCaches();
        if (self)
            (void)co_await requestHistory(recent);
        if (self)
            co_await _link.intake->flushArchiveReceipts();
    } catch (const std::exception &e) {
        if (self)
            _log(xmpp::LogLevel::Error, QStringLiteral("[deferredGlobalMam] %1").arg(QString::fromUtf8(e.what())));
    }
    if (self)
        _link.intake->clearReceiptSkipCaches();
}

// Sends the displayed marker again for recently active chats whose newest message is incoming and
// already read, in case the marker was lost with the old connection.
QCoro::Task<> ArchiveSync::resendReadMarkersOnReconnect()
{
    if (!_online() || !_link.database)
        co_return;
    QPointer<ArchiveSync> self(this);
    ChatDatabase *db = _link.database;
    try {
        const qint64 now = _link.clock->nowMs();
        const qint64 cutoff = now - kMarkerWindowMs;
        const QList<ChatSession> sessions = co_await db->getAllSessions();
        for (const ChatSession &session : sessions) {
            if (!self)
                co_return;
            // Stopping here instead of skipping relies on getAllSessions returning the most
            // recently active chats first.
            if (session.lastActivityAt < cutoff)
                break;
            const QString peer = _link.normalizeJid(session.remoteJid);
            // Addresses without an @, such as a bare server domain, and the feedback inbox get no
            // markers.
            if (peer.isEmpty() || !peer.contains(QLatin1Char('@')) || isFeedbackInboxJid(peer))
                continue;
            const auto last = _markerResentAt.constFind(peer);
            // Limits repeats when the connection flaps: a marker sent at 12:00 is not repeated at
            // 12:05, but may be from 12:10 on.
            if (last != _markerResentAt.constEnd() && now - *last < kMarkerResendGapMs)
                continue;
            const QList<ChatMessage> newest = co_await db->getMessages(peer, 1);
            if (!self)
                co_return;
            if (newest.isEmpty() || newest.front().isOutgoing || !newest.front().isRead)
                continue;
            const ChatMessage &m = newest.front();
            // The local id is preferred; the stanza id serves only when that is empty, and a
            // message with neither is skipped.
            const QString id = !m.localId.isEmpty() ? m.localId : m.stanzaId.value_or(QString());
            if (id.isEmpty())
                continue;
            _markerResentAt.insert(peer, now);
            _link.sendSignal(peer, xmpp::markers::displayed(id).toString(), QStringLiteral("displayed"));
        }
    } catch (...) {
        // A failed resend waits for the next session start.
    }
}

// Runs the repair after a pause and records it as done only if repairOrdering reports that it ran,
// so an offline start or an empty store leaves it for another time.
QCoro::Task<> ArchiveSync::repairOrderingOnce()
{
    if (!_online() || !_link.database)
        co_return;
    QPointer<ArchiveSync> self(this);
    ChatDatabase *db = _link.database;
    const bool done = co_await db->orderRepairDone();
    if (done || !self)
        co_return;
    co_await _sleepFor(kDeferredPassDelay);
    // The connection may have dropped during the pause, so it is checked again.
    if (!self || !_online())
        co_return;
    const bool ran = co_await repairOrdering();
    if (ran && self)
        co_await db->setOrderRepairDone();
}

// Reads the archive again from the oldest stored time onwards, for all chats. False means that it
// could not begin: offline, no store, or no stored time to start from.
QCoro::Task<bool> ArchiveSync::repairOrdering()
{
    if (!_online() || !_link.database)
        co_return false;
    QPointer<ArchiveSync> self(this);
    ChatDatabase *db = _link.database;
    const std::optional<qint64> oldest = co_await db->globalOldestTimestamp();
    if (!self || !oldest)
        co_return false;
    try {
        co_await _link.intake->warmReceiptSkipCaches();
        HistoryRequest all;
        all.since = isoUtc(*oldest);
        // Needed here because requestHistory counts unread messages by default when a lower bound
        // is given, and this run rereads old history.
        all.incrementsUnread = false;
        if (self)
            (void)co_await requestHistory(all);
        if (self)
            co_await _link.intake->flushArchiveReceipts();
        if (self)
            co_await db->pruneTombstonedSessions();
    } catch (const std::exception &e) {
        if (self)
            _log(xmpp::LogLevel::Error, QStringLiteral("[orderRepair] %1").arg(QString::fromUtf8(e.what())));
    }
    if (self)
        _link.intake->clearReceiptSkipCaches();
    co_return true;
}

QCoro::Task<> ArchiveSync::goOnWithInterruptedCatchUp()
{
    QPointer<ArchiveSync> self(this);
    // Taken out first, so two callers cannot resume the same run; if it is cut again,
    // _requestHistoryPages stores a new position.
    auto cut = std::exchange(_interruptedCatchUp, std::nullopt);
    if (!cut)
        co_return;
    try {
        (void)co_await requestHistory(*cut);
        if (self)
            co_await _link.intake->flushArchiveReceipts();
    } catch (const std::exception &e) {
        if (self)
            _log(xmpp::LogLevel::Warning, QStringLiteral("[syncHistory] %1").arg(QString::fromUtf8(e.what())));
    }
}

void ArchiveSync::focusCleared()
{
    // Starts the waiting all-chats pass without waiting for its timer, which the pass stops
    // itself. If a chat is focused again by then, it is merely rescheduled.
    if (_pendingGlobalMamSince)
        _spawn(_runDeferredGlobalMam(), QStringLiteral("[deferredGlobalMam] "));
}

// --- the archive-syncing flag

void ArchiveSync::beginArchiveSync()
{
    // Runs may overlap, so a depth is counted and only the first one announces the start: two
    // overlapping runs raise it to 2 but emit the signal once.
    if (_archiveSyncDepth++ == 0)
        Q_EMIT syncing(true);
}

QCoro::Task<> ArchiveSync::endArchiveSync()
{
    // An end without a matching begin is ignored, so the depth cannot become negative.
    if (_archiveSyncDepth == 0)
        co_return;
    if (--_archiveSyncDepth > 0)
        co_return;
    QPointer<ArchiveSync> self(this);
    std::exception_ptr error;
    try {
        // Only the last run to end drains the queues, so that listeners hear of the end after the
        // intake had its chance to store what was fetched.
        co_await _link.intake->drainPersistQueue();
    } catch (...) {
        // Held back so that a failed drain still lowers the flag before the error reaches the
        // caller.
        error = std::current_exception();
    }
    // A new run may have begun during the drain; the depth is then 1 again and that run's own end
    // emits the signal.
    if (self && _archiveSyncDepth == 0)
        Q_EMIT syncing(false);
    if (error)
        std::rethrow_exception(error);
}

} // namespace ostrel
