#include "presentation/chat_pane/message_list_controller.h"

#include "data/feedback/uncaught_errors.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/chat_pane/message_list_scroll.h"
#include "presentation/media/chat_row_items.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QDateTime>

#include <algorithm>
#include <cstdlib>

namespace ostrel {

namespace {

constexpr qint64 kGroupGapMs = 5 * 60 * 1000;
constexpr qreal kLocalPagingEdge = 1800;
constexpr qreal kServerPagingEdge = 600;
constexpr int kServerPagingDelayMs = 90;
constexpr qreal kFillSlack = 48;

MessageRef cloneMsg(const ChatMessage &m)
{
    auto c = std::make_shared<ChatMessage>();
    c->localId = m.localId;
    c->chatJid = m.chatJid;
    c->fromJid = m.fromJid;
    c->toJid = m.toJid;
    c->body = m.body;
    c->timestamp = m.timestamp;
    c->isOutgoing = m.isOutgoing;
    c->isEdited = m.isEdited;
    c->deliveryStatus = m.deliveryStatus;
    c->attachmentUrl = m.attachmentUrl;
    c->attachmentMime = m.attachmentMime;
    c->attachmentWidth = m.attachmentWidth;
    c->attachmentHeight = m.attachmentHeight;
    c->mamId = m.mamId;
    c->replyToLocalId = m.replyToLocalId;
    c->replyToStanzaId = m.replyToStanzaId;
    return c;
}

bool snapshotDiffers(const ChatMessage &a, const ChatMessage &b)
{
    return a.body != b.body || a.isEdited != b.isEdited || a.deliveryStatus != b.deliveryStatus ||
           a.attachmentUrl != b.attachmentUrl;
}

} // namespace

QString listDayKey(qint64 ms)
{
    // Local time conversions are slow (the C library checks the zone file each time) and a list asks for
    // every row several times. Every zone offset is a multiple of 15 minutes, so one quarter hour never
    // spans two local days; the cache is dropped when TZ changes.
    constexpr qint64 kQuarterMs = 15 * 60 * 1000;
    static QHash<qint64, QString> cache;
    static QByteArray zone;
    const char *tz = std::getenv("TZ");
    const QByteArray currentZone = tz ? QByteArray(tz) : QByteArray();
    if (currentZone != zone) {
        cache.clear();
        zone = currentZone;
    }
    const qint64 quarter = ms >= 0 ? ms / kQuarterMs : (ms - kQuarterMs + 1) / kQuarterMs;
    if (const auto it = cache.constFind(quarter); it != cache.cend())
        return *it;
    if (cache.size() > 100'000)
        cache.clear();
    const QDate d = QDateTime::fromMSecsSinceEpoch(ms).date();
    const QString key = QStringLiteral("%1-%2-%3").arg(d.year()).arg(d.month()).arg(d.day());
    cache.insert(quarter, key);
    return key;
}

bool listSameGroup(const ChatMessage &older, const ChatMessage &newer)
{
    return older.isOutgoing == newer.isOutgoing && older.fromJid == newer.fromJid &&
           listDayKey(older.timestamp) == listDayKey(newer.timestamp) &&
           newer.timestamp - older.timestamp <= kGroupGapMs;
}

int unreadDividerRowIndex(const QList<MessageRef> &rows, qint64 n)
{
    if (n <= 0)
        return -1;
    qint64 seen = 0;
    for (int i = 0; i < rows.size(); ++i) {
        if (!rows[i]->isOutgoing && ++seen == n)
            return i;
    }
    return -1;
}

MessageListController::MessageListController(ChatPaneModel *model, MessageListScrollController *scroll, QObject *parent)
    : QObject(parent), _model(model), _scroll(scroll), _state(model->state())
{
    _spotlightTimer.setSingleShot(true);
    _spotlightTimer.setInterval(kSpotlightMs);
    connect(&_spotlightTimer, &QTimer::timeout, this, [this] {
        _spotlightId.reset();
        _rebuild();
    });
    _olderTimer.setSingleShot(true);
    _olderTimer.setInterval(kServerPagingDelayMs);
    connect(&_olderTimer, &QTimer::timeout, this, [this] {
        auto *pos = _scroll ? _scroll->position() : nullptr;
        if (pos && pos->isScrolling()) {
            _olderTimer.start();
            return;
        }
        if (_nearOldestEdge(kServerPagingEdge))
            _requestOlder();
    });
}

QList<MessageRef> MessageListController::liveList(const ChatState &state)
{
    QList<MessageRef> live;
    live.reserve(state.activeMessages.size());
    for (const auto &m : state.activeMessages) {
        if (!m || m->isRetracted)
            continue;
        if (state.activeChatJid && m->chatJid != *state.activeChatJid)
            continue;
        live << m;
    }
    return live;
}

void MessageListController::onMessages(const ChatStatePtr &statePtr)
{
    _state = statePtr;
    const ChatState &state = *statePtr;
    const QList<MessageRef> live = liveList(state);
    const std::optional<QString> newestId = live.isEmpty() ? std::nullopt : std::optional<QString>(live.first()->localId);
    QSet<QString> ids;
    ids.reserve(live.size());
    for (const auto &m : live)
        ids.insert(m->localId);
    const qint64 count = live.size();

    if (_first || state.activeChatJid != _lastJid) {
        const bool switched = !_first && _lastJid && state.activeChatJid;
        if (_first) {
            // A list made after the view was away takes the epochs as they stand: a stale request is not replayed.
            _bottomEpochSeen = state.scrollToBottomEpoch;
            _scrollToEpochSeen = state.scrollToEpoch;
        }
        _first = false;
        _spotlightTimer.stop();
        _spotlightId.reset();
        _targetId.reset();
        if (_scroll)
            _scroll->historyAnchored = false;
        _lastJid = state.activeChatJid;
        _lastCount = count;
        _lastNewestId = newestId;
        _enteringId.reset();
        _flashId.reset();
        _clearExitClocks();
        _noteOrder(live);
        _fillTries = 0;
        _unseenCount = 0;
        _remember(live);
        if (switched)
            Q_EMIT activeChatSwitched();
        _rebuild();
        QTimer::singleShot(0, this, [this] {
            if (_scroll)
                _scroll->scrollToBottom(false);
            fillViewportIfNeeded();
        });
        return;
    }

    const bool newestChanged = newestId != _lastNewestId;
    qint64 fresh = 0;
    if (newestChanged) {
        for (const auto &m : live) {
            if (_liveIds.contains(m->localId))
                break;
            ++fresh;
        }
    }
    const bool grewAtOldest = _lastCount >= 0 && _lastCount < count && !newestChanged;
    std::optional<qreal> oldMax, oldPixels;
    ListScrollPosition *pos = _scroll ? _scroll->position() : nullptr;
    if (grewAtOldest && pos && pos->hasPosition()) {
        oldMax = pos->maxScrollExtent();
        oldPixels = pos->pixels();
    }
    if (_scroll && state.scrollToBottomEpoch != _bottomEpochSeen) {
        _bottomEpochSeen = state.scrollToBottomEpoch;
        _scroll->historyAnchored = false;
        _scroll->stickToBottom = true;
        _scroll->scrollToBottom(true);
    }
    if (_scroll && state.anchoredNewCount > 0)
        _scroll->setNewCount(state.anchoredNewCount);
    const bool scrollRequest = state.scrollToEpoch != _scrollToEpochSeen && state.scrollToLocalId.has_value();
    if (scrollRequest && _scroll) {
        _scrollToEpochSeen = state.scrollToEpoch;
        _scroll->stickToBottom = false;
        _scroll->setHistoryAnchored(_model->historyWindowOpen());
    }
    if (!scrollRequest && _scroll) {
        _scroll->onMessagesChanged(fresh, newestChanged);
        if (grewAtOldest)
            _scroll->compensatePaginationInsert(oldMax, oldPixels);
    }
    if (fresh > 0 && _scroll && !_scroll->stickToBottom)
        _unseenCount += fresh;
    if (fresh > 0) {
        QList<MessageRef> arrived;
        for (qsizetype i = qMin<qsizetype>(fresh, live.size()) - 1; i >= 0; --i)
            arrived << live[i];
        Q_EMIT messagesArrived(arrived);
    }

    QSet<QString> removed = _liveIds;
    removed.subtract(ids);

    std::optional<QString> flash = _flashId;
    for (const auto &m : live) {
        const auto it = _textSeen.constFind(m->localId);
        if (it != _textSeen.cend() && (it->first != m->body || it->second != m->isEdited))
            flash = m->localId;
    }

    std::optional<QString> entering = _enteringId;
    if (_lastCount >= 0 && _lastCount < count && newestId && newestChanged) {
        entering = newestId;
    }

    bool staged = false;
    for (const QString &id : removed) {
        const auto snap = _snapshots.value(id);
        if (snap && !_exits.contains(id))
            staged |= _stageExit(id, snap);
    }
    _flushExitsGoneFromLive(ids);

    bool enteringChanged = false;
    if (entering != _enteringId) {
        _enteringId = entering;
        // The clock waits for the first frame that shows the row (enterShown).
        _enterStarted = _enterTicked = _enterRestarted = false;
        ++_enterGeneration;
        if (_enteringId && VomoMotion::reduced())
            _armEnterEnd();
        enteringChanged = true;
    }
    if (staged || enteringChanged || flash != _flashId) {
        _flashId = flash;
        if (flash) {
            const QString id = *flash;
            QTimer::singleShot(kFlashMs, this, [this, id] {
                if (_flashId == id) {
                    _flashId.reset();
                    _rebuild();
                }
            });
        }
    }
    _lastCount = count;
    _lastNewestId = newestId;
    _noteOrder(live);
    _remember(live);
    _rebuild();

    if (scrollRequest) {
        const QString id = *state.scrollToLocalId;
        _armSpotlight(id);
        QTimer::singleShot(0, this, [this, id] { Q_EMIT scrollToMessageRequested(id); });
    }
    QTimer::singleShot(0, this, [this] { fillViewportIfNeeded(); });
}

void MessageListController::_remember(const QList<MessageRef> &live)
{
    QSet<QString> liveIds;
    liveIds.reserve(live.size());
    for (const auto &m : live) {
        _textSeen.insert(m->localId, {m->body, m->isEdited});
        const auto snap = _snapshots.value(m->localId);
        if (!snap || snapshotDiffers(*snap, *m))
            _snapshots.insert(m->localId, cloneMsg(*m));
        liveIds.insert(m->localId);
    }
    _liveIds = liveIds;
    for (auto it = _textSeen.begin(); it != _textSeen.end();)
        it = liveIds.contains(it.key()) ? std::next(it) : _textSeen.erase(it);
    for (auto it = _snapshots.begin(); it != _snapshots.end();)
        it = liveIds.contains(it.key()) || _exits.contains(it.key()) ? std::next(it) : _snapshots.erase(it);
}

void MessageListController::_noteOrder(const QList<MessageRef> &live)
{
    if (_order.isEmpty()) {
        for (const auto &m : live)
            _order << m->localId;
        return;
    }
    _order.removeIf([this](const QString &id) { return !_liveIds.contains(id) && !_exits.contains(id); });
    // An id the memory lacks goes right after its nearest newer neighbour in the live list that the memory
    // holds (before the first element when none): new messages land at the newest end, an older page at the
    // oldest end, whatever is leaving meanwhile.
    QHash<QString, qsizetype> at;
    for (qsizetype i = 0; i < _order.size(); ++i)
        at.insert(_order[i], i);
    std::optional<QString> anchor;
    QStringList pendingFront;
    QHash<QString, QStringList> after;
    for (const auto &m : live) {
        const QString &id = m->localId;
        if (at.contains(id)) {
            anchor = id;
            continue;
        }
        if (anchor)
            after[*anchor] << id;
        else
            pendingFront << id;
    }
    if (pendingFront.isEmpty() && after.isEmpty())
        return;
    QStringList merged = pendingFront;
    merged.reserve(_order.size() + live.size());
    for (const QString &id : std::as_const(_order)) {
        merged << id;
        if (const auto it = after.constFind(id); it != after.cend())
            merged << *it;
    }
    _order = merged;
}

bool MessageListController::_stageExit(const QString &id, const MessageRef &message)
{
    if (_exits.contains(id) || VomoMotion::reduced())
        return false;
    _exits.insert(id, message);
    QElapsedTimer clock;
    clock.start();
    _exitClocks.insert(id, clock);
    const quint64 token = ++_exitGeneration;
    _exitTokens.insert(id, token);
    QTimer::singleShot(kExitMs, this, [this, id, token] {
        if (_exitTokens.value(id) == token)
            _onExitAnimComplete(id);
    });
    return true;
}

bool MessageListController::_messageStillLive(const QString &id) const
{
    for (const auto &m : _state->activeMessages) {
        if (m && m->localId == id && !m->isRetracted &&
            (!_state->activeChatJid || m->chatJid == *_state->activeChatJid))
            return true;
    }
    return false;
}

void MessageListController::_onExitAnimComplete(const QString &id)
{
    if (!_exits.contains(id))
        return;
    _exitDone.insert(id);
    if (_messageStillLive(id)) {
        _rebuild(); // stays collapsed until the state drops it
        return;
    }
    const quint64 token = _exitTokens.value(id);
    QTimer::singleShot(0, this, [this, id, token] {
        if (_exitTokens.value(id) == token)
            _finishExit(id);
    });
}

void MessageListController::_flushExitsGoneFromLive(const QSet<QString> &ids)
{
    const QStringList leaving = _exits.keys();
    for (const QString &id : leaving) {
        if (ids.contains(id))
            continue;
        if (_exitDone.contains(id) || _exitClocks.value(id).elapsed() >= kExitMs)
            _finishExit(id);
    }
}

void MessageListController::_finishExit(const QString &id)
{
    _exitDone.remove(id);
    _exitClocks.remove(id);
    _exitTokens.remove(id);
    if (!_exits.remove(id))
        return;
    _order.removeAll(id);
    if (_exits.isEmpty()) {
        _frozenGroups.clear();
        _groupsFrozen = false;
    }
    _rebuild();
    if (_scroll && _scroll->stickToBottom) {
        QTimer::singleShot(0, this, [this] {
            if (_scroll)
                _scroll->scrollToBottom(false);
        });
    }
}

void MessageListController::_clearExitClocks()
{
    _exitClocks.clear();
    _exitTokens.clear();
    _exits.clear();
    _order.clear();
    _frozenGroups.clear();
    _groupsFrozen = false;
    _exitDone.clear();
}

qreal MessageListController::enterProgress() const
{
    if (!_enteringId || VomoMotion::reduced())
        return 1;
    if (!_enterStarted)
        return 0;
    return std::clamp(_enterClock.elapsed() / qreal(kEnterMs), 0.0, 1.0);
}

void MessageListController::enterShown()
{
    if (!_enteringId || _enterStarted)
        return;
    _enterStarted = true;
    _enterClock.start();
    _armEnterEnd();
}

void MessageListController::enterTick()
{
    if (!_enteringId || !_enterStarted || _enterTicked)
        return;
    _enterTicked = true;
    // A first animation frame that came late starts the entry over, once.
    if (!_enterRestarted && enterProgress() > kEnterRestartAbove) {
        _enterRestarted = true;
        _enterClock.start();
        _armEnterEnd();
    }
}

void MessageListController::_armEnterEnd()
{
    const QString id = *_enteringId;
    const quint64 generation = ++_enterGeneration;
    QTimer::singleShot(kEnterMs, this, [this, id, generation] {
        if (_enterGeneration == generation && _enteringId == id) {
            _enteringId.reset();
            _rebuild();
        }
    });
}

qreal MessageListController::exitProgress(const QString &localId) const
{
    if (_exitDone.contains(localId))
        return 0;
    const auto it = _exitClocks.constFind(localId);
    if (it == _exitClocks.cend())
        return 1;
    return std::clamp(1 - it->elapsed() / qreal(kExitMs), 0.0, 1.0);
}

bool MessageListController::animating() const
{
    return (_enteringId && enterProgress() < 1) || _exitClocks.size() > _exitDone.size();
}

void MessageListController::_rebuild()
{
    const QList<MessageRef> live = liveList(*_state);
    QList<MessageRef> display;
    if (!_exits.isEmpty()) {
        QHash<QString, MessageRef> byId;
        for (const auto &m : live)
            byId.insert(m->localId, m);
        for (auto it = _exits.cbegin(); it != _exits.cend(); ++it) {
            if (!byId.contains(it.key()))
                byId.insert(it.key(), it.value());
        }
        if (_order.isEmpty())
            _order = byId.keys();
        for (const QString &id : std::as_const(_order)) {
            if (const auto m = byId.value(id))
                display << m;
        }
    } else {
        display = live;
    }

    // Runs of single pictures of one burst become one row, led by the run's newest message. Most lists hold no
    // such run and keep one row per message without copying any.
    bool bursts = false;
    for (qsizetype j = 0; j + 1 < display.size() && !bursts; ++j)
        bursts = imageBurstAdjacent(*display[j], *display[j + 1]);
    QList<ChatRowItem> items;
    QList<MessageRef> leads;
    QList<qsizetype> itemOf;
    _leadOf.clear();
    if (bursts) {
        QList<ChatMessage> values;
        values.reserve(display.size());
        for (const MessageRef &m : std::as_const(display))
            values << *m;
        items = collapseImageAlbums(values);
        leads.reserve(items.size());
        for (qsizetype j = 0, k = 0; j < display.size(); ++j) {
            if (k < items.size() && display[j]->localId == items[k].message.localId) {
                leads << display[j];
                itemOf << k++;
            } else if (!leads.isEmpty()) {
                _leadOf.insert(display[j]->localId, leads.last()->localId);
            }
        }
    } else {
        leads = display;
    }

    if (!_exits.isEmpty() && !_groupsFrozen) {
        _frozenGroups.clear();
        for (int i = 0; i < leads.size(); ++i) {
            const bool grouped = i + 1 < leads.size() && listSameGroup(*leads[i + 1], *leads[i]);
            _frozenGroups.insert(leads[i]->localId, {!grouped, grouped});
        }
        _groupsFrozen = true;
    }
    // The divider sits at the row that holds the oldest unseen message.
    const int divider =
        unreadDividerRowIndex(display, _unseenCount >= 1 ? _unseenCount : _state->unreadBannerCount);
    const QString dividerId = divider >= 0 ? rowIdOf(display[divider]->localId) : QString();
    const auto rowOf = [this](const std::optional<QString> &id) {
        return id ? std::optional<QString>(rowIdOf(*id)) : std::nullopt;
    };
    const std::optional<QString> entering = rowOf(_enteringId), flash = rowOf(_flashId),
                                 spotlight = rowOf(_spotlightId);

    QList<DisplayRow> rows;
    rows.reserve(leads.size());
    for (int i = 0; i < leads.size(); ++i) {
        const MessageRef &m = leads[i];
        DisplayRow r;
        r.message = m;
        r.leaving = _exits.contains(m->localId);
        r.entering = !r.leaving && entering == m->localId;
        r.editFlash = !r.leaving && flash == m->localId;
        r.spotlight = !r.leaving && spotlight == m->localId;
        r.dayDivider = !r.leaving && (i + 1 == leads.size() ||
                                      listDayKey(m->timestamp) != listDayKey(leads[i + 1]->timestamp));
        r.newMessagesDivider = !r.leaving && !dividerId.isEmpty() && m->localId == dividerId;
        if (const auto it = _frozenGroups.constFind(m->localId); it != _frozenGroups.cend()) {
            r.groupStart = it->first;
            r.continuesGroup = it->second;
        } else {
            r.continuesGroup = i + 1 < leads.size() && listSameGroup(*leads[i + 1], *m);
            r.groupStart = !r.continuesGroup;
        }
        const ChatRowItem *item = bursts ? &items[itemOf[i]] : nullptr;
        if (item && item->imageUrls.size() > 1 && imageUrlsFromMessage(*m).size() == 1) {
            r.albumUrls = item->imageUrls;
            r.albumKeys = item->imageKeys;
            r.albumNames = item->imageNames;
            r.albumCaption = item->caption.value_or(QString());
        }
        rows << r;
    }
    _rows = std::move(rows);
    Q_EMIT rowsChanged();
}

void MessageListController::_armSpotlight(const QString &id)
{
    _spotlightTimer.stop();
    _spotlightId = id;
    _targetId = id;
    _rebuild();
    _spotlightTimer.start();
}

void MessageListController::deleteMessage(const MessageRef &message)
{
    if (!message)
        return;
    if (!_exits.contains(message->localId)) {
        const auto snap = _snapshots.value(message->localId);
        if (_stageExit(message->localId, snap ? snap : cloneMsg(*message)))
            _rebuild();
    }
    _model->dispatch(DeleteMessage{message});
}

bool MessageListController::_nearOldestEdge(qreal edge) const
{
    auto *pos = _scroll ? _scroll->position() : nullptr;
    return pos && pos->hasPosition() && pos->maxScrollExtent() > 0 && pos->pixels() >= pos->maxScrollExtent() - edge;
}

void MessageListController::maybeLoadOlder()
{
    const bool local = _model->canLoadOlderHistory();
    if (!_nearOldestEdge(local ? kLocalPagingEdge : kServerPagingEdge))
        return;
    if (local)
        _requestOlder();
    else if (!_olderTimer.isActive())
        _olderTimer.start();
}

void MessageListController::_requestOlder()
{
    if (_model->canLoadOlderHistory() || _model->canFetchOlderFromServer())
        _model->loadOlderMessages();
}

void MessageListController::fillViewportIfNeeded()
{
    auto *pos = _scroll ? _scroll->position() : nullptr;
    if (_fillTries >= kMaxFillTries || !pos || !pos->hasPosition() || pos->isScrolling() ||
        pos->maxScrollExtent() > kFillSlack)
        return;
    if (_model->canRequestOlderHistory()) {
        ++_fillTries;
        _requestOlder();
    }
}

void MessageListController::jumpToLatest()
{
    if (!_scroll)
        return;
    if (_model->historyWindowOpen()) {
        _scroll->historyAnchored = false;
        _scroll->stickToBottom = true;
        auto run = [](QPointer<MessageListController> self, ChatPaneModel *model) -> QCoro::Task<> {
            auto task = model->returnToLatest();
            co_await std::move(task);
            if (self && self->_scroll)
                self->_scroll->scrollToBottom(true);
        };
        auto task = run(QPointer<MessageListController>(this), _model);
        spawn(std::move(task), QStringLiteral("[list]"));
        return;
    }
    _scroll->scrollToBottom(true);
}

} // namespace ostrel
