/*
 * Answers preview requests from memory, then the database, then the network, and stores what it
 * fetched. Callers asking for a URL already being fetched share one flight, and network fetches
 * are limited by slots. Links in new messages are fetched at once, while archived ones queue for a
 * single pump that pauses between them. The shared maps and counters have no lock, so all calls
 * belong on one thread.
 */
#include "data/services/link_preview_service.h"

#include "data/feedback/uncaught_errors.h"
#include "data/local/chat_database.h"
#include "data/services/guarded_http_get.h"
#include "data/services/shared_task.h"
#include "domain/link_preview/link_preview_parser.h"

#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QTimer>

namespace ostrel {

namespace {
const QByteArray kUserAgent = QByteArrayLiteral("Ostrel/1.0 LinkPreview");
const QString kTag = QStringLiteral("[linkpreview]");
} // namespace

LinkPreviewService::LinkPreviewService(Options options) : _options(std::move(options)) {}

LinkPreviewService::~LinkPreviewService() = default;

LinkPreviewService &LinkPreviewService::instance()
{
    static auto *service = new LinkPreviewService();
    return *service;
}

void LinkPreviewService::attachDatabase(ChatDatabase *store)
{
    _store = store;
    // A prewarm still reading the previous database sees the changed number and drops its rows.
    // With a null store the caches are only emptied.
    ++_generation;
    _memory.clear();
    _inFlight.clear();
    _ingestQueue.clear();
    if (store)
        spawn(_prewarm(_generation, QPointer<ChatDatabase>(store)), kTag);
}

QCoro::Task<> LinkPreviewService::_prewarm(quint64 generation, QPointer<ChatDatabase> store)
{
    QPointer<LinkPreviewService> self(this);
    try {
        const QList<LinkPreviewData> all = co_await store->getAllLinkPreviews();
        // The service may be gone after the wait, so self is tested before the member is read.
        if (!self || _generation != generation)
            co_return;
        for (const LinkPreviewData &p : all)
            _memory.insert(p.url, p);
    } catch (const std::exception &e) {
        qWarning().noquote() << kTag << "prewarm failed:" << e.what();
    }
}

void LinkPreviewService::prefetchFromText(const QString &text, bool fromArchive)
{
    if (text.isEmpty())
        return;
    const std::optional<QString> url = firstUrlInText(text);
    if (!url || _memory.contains(*url) || _inFlight.contains(*url))
        return;
    if (!fromArchive) {
        spawn(fetch(*url), kTag);
        return;
    }
    // Spawning for each queued URL is harmless, since _ingestPump returns at once while another
    // one runs.
    _ingestQueue.push_back(*url);
    spawn(_ingestPump(), kTag);
}

std::optional<LinkPreviewData> LinkPreviewService::cached(const QString &url) const
{
    const auto it = _memory.constFind(url);
    if (it == _memory.cend())
        return std::nullopt;
    return *it;
}

QCoro::Task<LinkPreviewData> LinkPreviewService::fetch(QString url)
{
    if (const auto hit = cached(url))
        co_return *hit;
    // An entry whose future is not yet valid is a flight still being started, so it cannot be
    // joined. The future is copied out because the map may change during the wait.
    if (const auto it = _inFlight.constFind(url); it != _inFlight.cend() && it->result.isValid()) {
        QFuture<LinkPreviewData> shared = it->result;
        co_return co_await shared;
    }
    const quint64 id = ++_nextFlightId;
    // Entered before the work starts, so that a fetch ending immediately finds its entry to
    // remove. The id then tells whether the entry found below is still this flight's.
    _inFlight.insert(url, Flight{id, {}});
    QFuture<LinkPreviewData> result = shareTask(_fetchOnce(url, id));
    // The work may already have ended (and left the map) before its future could be entered.
    if (auto it = _inFlight.find(url); it != _inFlight.end() && it->id == id) {
        if (result.isFinished())
            _inFlight.erase(it);
        else
            it->result = result;
    }
    co_return co_await result;
}

QCoro::Task<LinkPreviewData> LinkPreviewService::_fetchOnce(QString url, quint64 flightId)
{
    // Removes this fetch's own entry only: after an attach the map may hold a newer fetch of the URL.
    auto leave = [this, url, flightId] {
        const auto it = _inFlight.constFind(url);
        if (it != _inFlight.cend() && it->id == flightId)
            _inFlight.remove(url);
    };
    try {
        // The database is asked before a slot is taken, so stored previews do not queue behind
        // network fetches.
        if (QPointer<ChatDatabase> store = _store) {
            if (std::optional<LinkPreviewData> stored = co_await store->getLinkPreview(url)) {
                _memory.insert(url, *stored);
                leave();
                co_return *stored;
            }
        }
        co_await _takeSlot();
        try {
            LinkPreviewData preview = co_await _fetchOg(url);
            // Put in memory before the database write, so cached() can answer while the write is
            // pending.
            _memory.insert(url, preview);
            if (QPointer<ChatDatabase> store = _store)
                co_await store->putLinkPreview(preview);
            _releaseSlot();
            leave();
            co_return preview;
        } catch (...) {
            // Only failures after _takeSlot give a slot back here; the outer handler removes the
            // flight for database lookup failures as well.
            _releaseSlot();
            throw;
        }
    } catch (...) {
        leave();
        throw;
    }
}

QCoro::Task<> LinkPreviewService::_takeSlot()
{
    // When all slots are taken, the caller waits on a promise of its own, and _releaseSlot wakes
    // the waiters in order of arrival.
    if (_active >= kMaxActiveFetches) {
        auto waiter = std::make_shared<QPromise<void>>();
        waiter->start();
        QFuture<void> signalled = waiter->future();
        _waiters.push_back(std::move(waiter));
        co_await signalled;
    }
    // A woken waiter counts itself when it resumes, not when it is signalled.
    ++_active;
}

void LinkPreviewService::_releaseSlot()
{
    // The count drops before a waiter is signalled, which makes room for the waiter to add itself.
    // The bounds keep it from going below zero.
    _active = qBound(0, _active - 1, kMaxActiveFetches);
    if (!_waiters.empty()) {
        std::shared_ptr<QPromise<void>> next = std::move(_waiters.front());
        _waiters.pop_front();
        next->finish();
    }
}

QCoro::Task<> LinkPreviewService::_ingestPump()
{
    if (_ingestRunning)
        co_return;
    _ingestRunning = true;
    QPointer<LinkPreviewService> self(this);
    try {
        while (!_ingestQueue.empty()) {
            const QString url = _ingestQueue.front();
            _ingestQueue.pop_front();
            // Checked again because the URL may have been fetched, or queued twice, since
            // prefetchFromText looked. Skipped URLs cost no pause.
            if (_memory.contains(url) || _inFlight.contains(url))
                continue;
            co_await fetch(url);
            // The pause follows each fetch, so a long archive is worked through one link at a
            // time.
            QTimer gap;
            gap.setTimerType(Qt::PreciseTimer);
            gap.setSingleShot(true);
            gap.start(kIngestGap);
            co_await &gap;
            if (!self)
                co_return;
        }
    } catch (...) {
        if (self) {
            // Cleared before the restart, or the new pump would return at once. The failed URL has
            // already left the queue, so the new pump goes on with the next one.
            _ingestRunning = false;
            if (!_ingestQueue.empty())
                spawn(_ingestPump(), kTag);
        }
        throw;
    }
    _ingestRunning = false;
    if (!_ingestQueue.empty())
        spawn(_ingestPump(), kTag);
}

QCoro::Task<LinkPreviewData> LinkPreviewService::_fetchOg(QString url)
{
    try {
        // Strict parsing rejects a malformed address here, which gives the fallback without any
        // network request.
        const QUrl parsed(url, QUrl::StrictMode);
        if (!parsed.isValid())
            co_return linkpreview::fallbackPreview(url);
        GuardedGetOptions options;
        options.userAgent = kUserAgent;
        options.maxBodyBytes = kLinkPreviewPageLimit;
        options.timeout = _options.timeout;
        options.allowAddress = _options.allowAddress;
        options.extraCaCertificates = _options.extraCaCertificates;
        const GuardedGetResult page = co_await guardedGet(parsed, std::move(options));
        // A 404, for example, gives the fallback and its body is not parsed.
        if (page.status < 200 || page.status > 399)
            co_return linkpreview::fallbackPreview(url);
        const QString html = QString::fromUtf8(page.body.left(kLinkPreviewPageLimit));
        // The parser gets both the requested URL, under which the preview is cached, and the
        // address reached after redirects.
        co_return linkpreview::parseHtml(url, html, page.url.toString());
    } catch (const std::exception &e) {
        // A refused address or a time-out ends as a normal result, so _fetchOnce remembers and
        // stores the fallback like any other preview.
        qInfo().noquote() << kTag << "no preview:" << e.what();
        co_return linkpreview::fallbackPreview(url);
    }
}

} // namespace ostrel
