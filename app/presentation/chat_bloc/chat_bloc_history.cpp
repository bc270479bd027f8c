// Opening and closing chats, history paging, archive catch-up and gap filling of the open chat.
#include "presentation/chat_bloc/chat_bloc.h"

#include "data/local/address_functions.h"
#include "data/network/host/ostrel_push.h"
#include "presentation/chat_bloc/chat_bloc_support.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QPointer>

#include <algorithm>
#include <vector>

namespace ostrel {

using chatbloc::spawn;

namespace {

std::optional<QString> nonEmpty(std::optional<QString> text)
{
    if (text && text->isEmpty())
        return std::nullopt;
    return text;
}

// Archive request bounds: UTC, three digits of milliseconds, zone letter Z.
QString isoMs(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QCoro::Task<> clearSystemNotifications(QString chat)
{
    try {
        co_await OstrelPush::clearChat(std::move(chat));
    } catch (const PushChannelMissing &) {
        // No host end: nothing was shown.
    }
}

} // namespace

// Clears a one-at-a-time flag on every way out of a history step, also when the step fails.
struct ChatBloc::FlagRelease {
    QPointer<ChatBloc> owner;
    bool ChatBloc::*flag;
    ~FlagRelease()
    {
        if (owner)
            owner.data()->*flag = false;
    }
};

// --- opening and closing

void ChatBloc::resetWindowTracking()
{
    _anchoredNewIds.clear();
    _browsingHistory = false;
    _anchorLocalId.reset();
    _listScrolling = false;
    _scrollHeldMessages.reset();
    _scrollHeldJid.reset();
}

void ChatBloc::watchChat(const std::optional<QString> &jid)
{
    _messagesDebounce->stop();
    _pendingMessageRows.reset();
    _messagesSub.reset();
    _watchedJid = jid;
    _newestWatchedLocalId.reset();
    if (!jid)
        return;
    _messagesSub = _db.watchMessages(*jid);
    connect(_messagesSub.get(), &MessagesWatch::messagesChanged, this,
            [this](const QList<ChatMessage> &rows) { _onMessagesWatch(rows); });
}

QCoro::Task<> ChatBloc::_selectChat(QString jid, std::optional<QString> draft, std::optional<QString> logPath)
{
    QPointer<ChatBloc> self(this);
    jid = bareJid(jid.trimmed());
    if (jid.isEmpty() || _closed)
        co_return;
    // Messages the host's push handling left behind go into the store first.
    co_await _xmpp.ingestPushInbox();
    if (!self || _closed)
        co_return;
    draft = nonEmpty(std::move(draft));
    logPath = nonEmpty(std::move(logPath));
    if (_state->activeChatJid == jid && _watchedJid == jid && _localHydrated) {
        _emitFeedbackPack(std::move(draft), std::move(logPath));
        co_return;
    }

    const qint64 generation = ++_selectGeneration;
    _localExhausted = false;
    _localHydrated = false;
    _olderLoadInFlight = false;
    _holeFillInFlight = false;
    _serverFetchInFlight = false;
    resetWindowTracking();
    qint64 unread = 0;
    for (const SessionRef &s : _state->sessions) {
        if (s->remoteJid == jid) {
            unread = s->unreadCount;
            break;
        }
    }

    const bool noDevice = co_await _localPeerNoDevice(jid);
    if (!self || !stillOn(generation))
        co_return;
    const ChatState &s = *_state;
    emitChange({
        .activeChatJid = jid,
        .activeMessages = rememberedWindow(jid).value_or(QList<MessageRef>{}),
        .peerHasNoDevice = noDevice,
        .messagesEpoch = s.messagesEpoch + 1,
        .contentEpoch = s.contentEpoch + 1,
        .unreadBannerCount = unread,
        .composerSeed = draft,
        .feedbackLogPath = logPath,
        .anchoredNewCount = 0,
        .clearReplyingTo = true,
        .clearEditing = true,
        .clearComposerSeed = !draft,
        .clearFeedbackLog = !logPath,
    });

    _xmpp.setActiveConversation(jid);
    spawn(_db.setLastActiveChat(jid), "last open chat");
    watchChat(jid);

    spawn(_db.setSessionRead(jid), "session read");
    spawn(clearSystemNotifications(jid), "clear notifications");
    if (_host.clearInAppNotifications)
        _host.clearInAppNotifications(jid);
    spawn(_xmpp.fanoutRead(jid), "read sync");
    spawn(_retryOutboundOnOpen(jid, generation), "retry outbound");
    spawn(_refreshPeerDeviceState(jid, generation, true), "peer devices");
    _markReadTimer->start(kMarkReadDelay, false, [this, jid, generation] {
        if (stillOn(generation))
            spawn(_markReadLatest(jid), "mark read");
    });

    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self || !stillOn(generation))
        co_return;
    MamCursor cursor = co_await _db.getMamCursor(jid);
    if (!self || !stillOn(generation))
        co_return;
    QList<ChatMessage> rows = co_await _db.getMessages(jid, kFirstWindowSize);
    if (!self || !stillOn(generation))
        co_return;

    _archiveComplete = cursor.archiveComplete || _archiveCompleteByJid.value(jid, false);
    if (cursor.archiveComplete)
        _archiveCompleteByJid.insert(jid, true);
    _localHydrated = true;
    _localExhausted = rows.size() < kFirstWindowSize;
    const QList<MessageRef> window = adoptRows(rows);
    _rememberWindow(jid, window);
    _emitActiveMessages(jid, window, true);
    spawn(_catchUpHistory(jid, generation), "history catch-up");
}

void ChatBloc::_emitFeedbackPack(std::optional<QString> seed, std::optional<QString> logPath)
{
    if (_closed)
        return;
    seed = nonEmpty(std::move(seed));
    logPath = nonEmpty(std::move(logPath));
    if (seed == _state->composerSeed && logPath == _state->feedbackLogPath)
        return;
    const bool noSeed = !seed;
    const bool noLog = !logPath;
    emitChange({.composerSeed = std::move(seed),
                .feedbackLogPath = std::move(logPath),
                .clearComposerSeed = noSeed,
                .clearFeedbackLog = noLog});
}

QCoro::Task<> ChatBloc::_createChat(QString jid, std::optional<QString> draft, std::optional<QString> displayName,
                                    std::optional<QString> logPath)
{
    QPointer<ChatBloc> self(this);
    const QString address = _xmpp.normalizeJid(jid);
    if (address.isEmpty() || _closed)
        co_return;
    co_await _db.clearConversationDeleted(address);
    if (!self || _closed)
        co_return;
    // An existing conversation keeps its preview, unread count and presence; only name and activity change.
    std::optional<ChatSession> existing = co_await _db.getSession(address);
    if (!self || _closed)
        co_return;
    ChatSession session = existing.value_or(ChatSession{});
    session.remoteJid = address;
    const QString name = displayName.value_or(QString()).trimmed();
    if (!name.isEmpty())
        session.displayName = name;
    else if (!existing || !existing->displayName || existing->displayName->trimmed().isEmpty())
        session.displayName = localpart(address);
    session.lastActivityAt = QDateTime::currentMSecsSinceEpoch();
    co_await _db.upsertSession(session);
    if (!self || _closed)
        co_return;
    _xmpp.subscribePresence(address);
    co_await _selectChat(address, std::move(draft), std::move(logPath));
}

void ChatBloc::_closeChat()
{
    if (_closed)
        return;
    ++_selectGeneration;
    resetWindowTracking();
    const std::optional<QString> active = _state->activeChatJid;
    if (active)
        spawn(_xmpp.sendChatState(*active, QStringLiteral("gone")), "chat state");
    watchChat(std::nullopt);
    const ChatState &s = *_state;
    emitChange({
        .activeMessages = QList<MessageRef>{},
        .peerHasNoDevice = false,
        .messagesEpoch = s.messagesEpoch + 1,
        .contentEpoch = s.contentEpoch + 1,
        .anchoredNewCount = 0,
        .clearActive = true,
        .clearReplyingTo = true,
        .clearEditing = true,
        .clearComposerSeed = true,
        .clearFeedbackLog = true,
    });
    _xmpp.setActiveConversation(std::nullopt);
    spawn(_db.setLastActiveChat(std::nullopt), "last open chat");
}

QCoro::Task<> ChatBloc::_markReadLatest(QString jid)
{
    QPointer<ChatBloc> self(this);
    const QList<ChatMessage> rows = co_await _db.getMessages(jid, kMarkReadScan);
    if (!self)
        co_return;
    const auto unread =
        std::find_if(rows.begin(), rows.end(), [](const ChatMessage &m) { return !m.isOutgoing && !m.isRead; });
    if (unread != rows.end()) {
        const QString id = unread->localId.isEmpty() ? unread->stanzaId.value_or(QString()) : unread->localId;
        if (!id.isEmpty())
            co_await _xmpp.markRead(jid, id);
        if (!self)
            co_return;
    }
    co_await _db.markIncomingRead(jid);
}

QCoro::Task<> ChatBloc::_retryOutboundOnOpen(QString jid, qint64 generation)
{
    if (_xmpp.isSelf(jid) || !stillOn(generation))
        co_return;
    co_await _maybeRetryOutboundForPeer(std::move(jid), generation);
}

QCoro::Task<> ChatBloc::_maybeRetryOutboundForPeer(QString jid, std::optional<qint64> selectGen)
{
    QPointer<ChatBloc> self(this);
    if (_xmpp.isSelf(jid))
        co_return;
    const bool pending = co_await _db.hasOutboundPendingForPeer(jid);
    if (!pending || !self || _closed || (selectGen && *selectGen != _selectGeneration))
        co_return;
    co_await _xmpp.flushPendingFor(jid);
}

QCoro::Task<> ChatBloc::_refreshPeerDeviceState(QString jid, qint64 generation, bool refresh)
{
    QPointer<ChatBloc> self(this);
    if (_xmpp.isSelf(jid))
        co_return;
    const bool hasDevice = co_await _xmpp.peerHasE2eDevice(jid, refresh);
    if (!self || !stillOn(generation) || _state->activeChatJid != jid)
        co_return;
    if (_state->peerHasNoDevice != !hasDevice)
        emitChange({.peerHasNoDevice = !hasDevice});
}

QCoro::Task<bool> ChatBloc::_localPeerNoDevice(QString jid)
{
    if (_xmpp.isSelf(jid))
        co_return false;
    const bool hasDevice = co_await _xmpp.peerHasE2eDevice(jid, false);
    co_return !hasDevice;
}

// --- paging towards older history

bool ChatBloc::canLoadOlderHistory() const
{
    return _localHydrated && !_localExhausted && !_olderLoadInFlight && !_state->activeMessages.isEmpty();
}

bool ChatBloc::canFetchOlderFromServer() const
{
    return !_archiveComplete && !_serverFetchInFlight && _state->activeChatJid && _localExhausted &&
           !_state->activeMessages.isEmpty();
}

QCoro::Task<> ChatBloc::_loadOlderMessages()
{
    if (_closed || !_state->activeChatJid || _olderLoadInFlight)
        co_return;
    QPointer<ChatBloc> self(this);
    const QString jid = *_state->activeChatJid;
    {
        FlagRelease release{self, &ChatBloc::_olderLoadInFlight};
        _olderLoadInFlight = true;
        if (!_localHydrated) {
            co_await _hydrateAllLocal(jid, _selectGeneration);
            co_return;
        }
        if (!_localExhausted) {
            co_await _widenLocalWindow(jid);
            co_return;
        }
        // The store may have gained older messages since it ran dry (a catch-up, a page fetched earlier):
        // they come first, before the archive is asked.
        const qint64 generation = _selectGeneration;
        const qsizetype shown = _state->activeMessages.size();
        _localExhausted = false;
        co_await _widenLocalWindow(jid);
        if (!self || !stillOn(generation) || _state->activeMessages.size() > shown)
            co_return;
        _localExhausted = true;
    }
    if (canFetchOlderFromServer())
        spawn(_fetchOlderFromServer(jid), "older server page");
}

QCoro::Task<> ChatBloc::_hydrateAllLocal(QString jid, qint64 generation)
{
    QPointer<ChatBloc> self(this);
    const QList<ChatMessage> rows = co_await _db.getMessages(jid, kFirstWindowSize);
    if (!self || !stillOn(generation) || !isOpenChat(jid))
        co_return;
    if (!rows.isEmpty())
        _emitActiveMessages(jid, adoptRows(rows), true);
    _localHydrated = true;
    _localExhausted = rows.size() < kFirstWindowSize;
}

QCoro::Task<> ChatBloc::_widenLocalWindow(QString jid)
{
    QPointer<ChatBloc> self(this);
    if (_localExhausted || _state->activeMessages.isEmpty())
        co_return;
    const qint64 generation = _selectGeneration;
    const MessageRef oldest = windowEdge();
    const QList<ChatMessage> rows =
        co_await _db.getMessagesBefore(jid, oldest->timestamp, kOlderPageSize, oldest->localId);
    if (!self || !stillOn(generation) || !isOpenChat(jid))
        co_return;
    if (!rows.isEmpty())
        _mergeIntoActive(jid, rows);
    // A full page leaves older history behind it; only a short page needs the (whole-chat) count.
    if (rows.size() >= kOlderPageSize)
        co_return;
    const qint64 count = co_await _db.messageCount(jid);
    if (!self || !stillOn(generation) || !isOpenChat(jid))
        co_return;
    if (rows.isEmpty() && count > _state->activeMessages.size() && !_state->activeMessages.isEmpty()) {
        // Nothing older, yet the store holds more than is shown: times corrected after the messages were
        // shown have moved some into the window's span. Fill them in.
        const qint64 lower = windowEdge()->timestamp - 1;
        qint64 upper = lower;
        for (const MessageRef &m : _state->activeMessages)
            upper = std::max(upper, m->timestamp);
        const QList<ChatMessage> inside = co_await _db.getMessagesBetween(jid, lower, upper + 1);
        if (!self || !stillOn(generation) || !isOpenChat(jid))
            co_return;
        _mergeIntoActive(jid, inside);
        _localExhausted = true;
        co_return;
    }
    _localExhausted = rows.isEmpty() || count <= 0 || _state->activeMessages.size() >= count;
}

MessageRef ChatBloc::windowEdge() const
{
    // The oldest by the store's order; the last position unless stored times were corrected meanwhile.
    const QList<MessageRef> &w = _state->activeMessages;
    if (w.isEmpty())
        return {};
    return *std::min_element(w.begin(), w.end(), [](const MessageRef &a, const MessageRef &b) {
        return ChatMessageCanonicalOrder::lessAsc(*a, *b);
    });
}

void ChatBloc::_mergeIntoActive(const QString &jid, const QList<ChatMessage> &messages)
{
    if (messages.isEmpty() || !isOpenChat(jid))
        return;
    const QList<MessageRef> &window = _state->activeMessages;
    QHash<QString, qsizetype> shown;
    shown.reserve(window.size());
    for (qsizetype i = 0; i < window.size(); ++i)
        shown.insert(window[i]->localId, i);
    QList<MessageRef> next = window;
    bool changed = false;
    for (const ChatMessage &m : messages) {
        const auto it = shown.constFind(m.localId);
        if (it == shown.constEnd()) {
            shown.insert(m.localId, next.size());
            next.append(std::make_shared<const ChatMessage>(m));
            changed = true;
        } else if (*next[*it] != m) {
            // A shown message whose stored value moved on (a corrected time, an edit) takes the fresh value.
            next[*it] = std::make_shared<const ChatMessage>(m);
            changed = true;
        }
    }
    if (!changed)
        return;
    std::stable_sort(next.begin(), next.end(), [](const MessageRef &a, const MessageRef &b) {
        return ChatMessageCanonicalOrder::lessDesc(*a, *b);
    });
    _emitActiveMessages(jid, next, true);
}

QCoro::Task<> ChatBloc::_fetchOlderFromServer(QString jid)
{
    QPointer<ChatBloc> self(this);
    if (_closed || _serverFetchInFlight || _archiveComplete)
        co_return;
    // Taken before the first wait, so that a second scroll to the top does not start a second fetch.
    FlagRelease release{self, &ChatBloc::_serverFetchInFlight};
    _serverFetchInFlight = true;

    const bool deleted = co_await _db.isConversationDeleted(jid);
    if (!self || _closed)
        co_return;
    if (deleted) {
        _archiveComplete = true;
        _archiveCompleteByJid.insert(jid, true);
        co_return;
    }
    MamCursor cursor = co_await _db.getMamCursor(jid);
    if (!self || _closed)
        co_return;
    if (cursor.archiveComplete) {
        _archiveComplete = true;
        _archiveCompleteByJid.insert(jid, true);
        co_return;
    }
    // Offline the archive can't be asked; its answer would read as "complete" and close the history for good.
    if (!_xmpp.sessionReady())
        co_return;
    const qint64 countBefore = co_await _db.messageCount(jid);
    if (!self || _closed)
        co_return;
    const std::optional<qint64> oldestBefore = co_await _db.oldestTimestamp(jid);
    if (!self || _closed)
        co_return;
    if (!oldestBefore) {
        _markArchiveComplete(jid, cursor);
        co_return;
    }

    HistoryRequest request;
    request.until = isoMs(*oldestBefore);
    request.chatJid = jid;
    request.maxPages = 1;
    const bool reportedComplete = co_await _xmpp.requestChatHistory(request);
    if (!self || !isOpenChat(jid))
        co_return;
    // A session lost during the request gives "complete" too: only an answer of a live session counts.
    const bool archiveSaysComplete = reportedComplete && _xmpp.sessionReady();

    const qint64 countAfter = co_await _db.messageCount(jid);
    if (!self || !isOpenChat(jid))
        co_return;
    const qint64 oldestAfter = (co_await _db.oldestTimestamp(jid)).value_or(*oldestBefore);
    if (!self || !isOpenChat(jid))
        co_return;
    cursor.addCover(oldestAfter, *oldestBefore);
    cursor.headTs = oldestAfter;

    if (countAfter <= countBefore) {
        if (archiveSaysComplete)
            _markArchiveComplete(jid, cursor);
        else
            co_await _db.setMamCursor(jid, cursor);
        co_return;
    }
    co_await _db.setMamCursor(jid, cursor);
    if (!self || !isOpenChat(jid))
        co_return;
    _localExhausted = false;
    if (_state->activeMessages.isEmpty())
        co_return;
    const MessageRef oldest = windowEdge();
    const QList<ChatMessage> rows =
        co_await _db.getMessagesBefore(jid, oldest->timestamp, kServerMergeSize, oldest->localId);
    if (self && isOpenChat(jid) && !rows.isEmpty())
        _mergeIntoActive(jid, rows);
}

void ChatBloc::_markArchiveComplete(const QString &jid, MamCursor cursor)
{
    cursor.archiveComplete = true;
    if (_state->activeChatJid == jid)
        _archiveComplete = true;
    _archiveCompleteByJid.insert(jid, true);
    spawn(_db.setMamCursor(jid, std::move(cursor)), "archive cursor");
}

// --- catch-up and gaps

std::optional<qint64> ChatBloc::_syncAnchor(const QString &jid, std::optional<qint64> newest,
                                            std::optional<qint64> tail) const
{
    std::optional<qint64> best;
    for (const std::optional<qint64> &t : {newest, tail, _xmpp.archiveTailTsFor(jid)}) {
        if (t && (!best || *t > *best))
            best = t;
    }
    return best;
}

QCoro::Task<> ChatBloc::_catchUpHistory(QString jid, qint64 generation)
{
    QPointer<ChatBloc> self(this);
    co_await _xmpp.reconcileLocalDeletion(jid);
    if (!self || _closed)
        co_return;
    const bool deleted = co_await _db.isConversationDeleted(jid);
    if (!self || _closed)
        co_return;
    if (deleted) {
        MamCursor cursor = co_await _db.getMamCursor(jid);
        if (!self)
            co_return;
        cursor.archiveComplete = true;
        co_await _db.setMamCursor(jid, cursor);
        if (self)
            _archiveCompleteByJid.insert(jid, true);
        co_return;
    }
    if (!_xmpp.sessionReady())
        co_return;
    const std::optional<qint64> newest = co_await _db.latestTimestamp(jid, true);
    if (!self || !stillOn(generation))
        co_return;
    const qint64 now = _xmpp.clock().nowMs();
    MamCursor cursor = co_await _db.getMamCursor(jid);
    if (!self || !stillOn(generation))
        co_return;

    if (!newest) {
        HistoryRequest request;
        request.chatJid = jid;
        request.maxPages = 2;
        const bool reportedComplete = co_await _xmpp.requestChatHistory(request);
        if (!self || !stillOn(generation))
            co_return;
        cursor.addCover(0, now);
        cursor.archiveComplete = reportedComplete && _xmpp.sessionReady();
        if (cursor.archiveComplete)
            _archiveCompleteByJid.insert(jid, true);
    } else {
        const qint64 start = _syncAnchor(jid, newest, cursor.tailTs).value_or(*newest);
        HistoryRequest request;
        request.since = isoMs(start);
        request.chatJid = jid;
        co_await _xmpp.requestChatHistory(request);
        if (!self || !stillOn(generation))
            co_return;
        cursor.addCover(start, now);
    }
    if (const auto tail = _syncAnchor(jid, newest, cursor.tailTs))
        cursor.tailTs = tail;
    co_await _db.setMamCursor(jid, cursor);
    if (self && stillOn(generation))
        co_await _scanAndFillHoles(jid);
}

QCoro::Task<> ChatBloc::_scanAndFillHoles(QString jid)
{
    QPointer<ChatBloc> self(this);
    if (_listScrolling) {
        _holeScanPending = true;
        co_return;
    }
    if (_holeFillInFlight || _serverFetchInFlight || !isOpenChat(jid) || _state->activeMessages.size() < 2)
        co_return;
    FlagRelease release{self, &ChatBloc::_holeFillInFlight};
    _holeFillInFlight = true;

    MamCursor cursor = co_await _db.getMamCursor(jid);
    if (!self || !isOpenChat(jid))
        co_return;
    std::vector<qint64> times;
    times.reserve(size_t(_state->activeMessages.size()));
    for (const MessageRef &m : _state->activeMessages)
        times.push_back(m->timestamp);
    const auto hole = cursor.firstUncoveredHole(times);
    if (!hole)
        co_return;
    const auto [lower, upper] = *hole;

    HistoryRequest request;
    request.since = isoMs(lower);
    request.until = isoMs(upper);
    request.chatJid = jid;
    request.maxPages = 1;
    co_await _xmpp.requestChatHistory(request);
    if (!self || !isOpenChat(jid))
        co_return;
    cursor.addCover(lower, upper);
    co_await _db.setMamCursor(jid, cursor);
    if (!self || !isOpenChat(jid))
        co_return;
    const QList<ChatMessage> rows = co_await _db.getMessagesBetween(jid, lower, upper);
    if (self && isOpenChat(jid))
        _mergeIntoActive(jid, rows);
}

// --- reveal and return

void ChatBloc::_requestScroll(const QString &localId)
{
    emitChange({.scrollToLocalId = localId, .scrollToEpoch = _state->scrollToEpoch + 1});
}

QCoro::Task<> ChatBloc::revealMessage(QString localId)
{
    QPointer<ChatBloc> self(this);
    if (_closed || !_state->activeChatJid || localId.isEmpty())
        co_return;
    const QString chat = *_state->activeChatJid;
    const qint64 generation = _selectGeneration;
    const auto inWindow = [&] {
        const QList<MessageRef> &w = _state->activeMessages;
        return std::any_of(w.begin(), w.end(), [&](const MessageRef &m) { return m->localId == localId; });
    };
    if (inWindow()) {
        _requestScroll(localId);
        co_return;
    }
    const std::optional<ChatMessage> found = co_await _db.getByLocalId(localId);
    if (!self || !stillOn(generation) || !isOpenChat(chat))
        co_return;
    if (!found || bareJid(found->chatJid) != bareJid(chat) || found->isRetracted)
        co_return;

    if (!_state->activeMessages.isEmpty()) {
        const MessageRef oldest = windowEdge();
        if (found->timestamp >= oldest->timestamp) {
            _mergeIntoActive(chat, {*found});
            if (inWindow())
                _requestScroll(localId);
            co_return;
        }
        const QList<ChatMessage> between = co_await _db.getMessagesBetween(chat, found->timestamp - 1, oldest->timestamp);
        if (!self || !stillOn(generation) || !isOpenChat(chat))
            co_return;
        if (between.size() <= kRevealMergeLimit) {
            _mergeIntoActive(chat, between);
            if (inWindow())
                _requestScroll(localId);
            co_return;
        }
    }

    const MessagesAround around = co_await _db.messagesAround(chat, found->timestamp);
    if (!self || !stillOn(generation) || !isOpenChat(chat))
        co_return;
    _browsingHistory = true;
    _anchorLocalId = _newestWatchedLocalId;
    _anchoredNewIds.clear();
    _localExhausted = around.olderExhausted;
    _emitActiveMessages(chat, adoptRows(around.messages), true, localId);
}

QCoro::Task<> ChatBloc::returnToLatest()
{
    if (_closed || !_browsingHistory)
        co_return;
    _browsingHistory = false;
    _anchorLocalId.reset();
    _anchoredNewIds.clear();
    if (_state->activeChatJid)
        co_await _hydrateAllLocal(*_state->activeChatJid, _selectGeneration);
}

} // namespace ostrel
