/*
 * Keeps the chat screen's state as one immutable snapshot and replaces it as the store, the
 * service and the user act. Two store watches feed it, one for the conversation list and one for
 * the open chat's messages; during archive catch-up their rows wait in pending slots until a flush
 * applies them. Events enter through dispatch, which either changes the state directly or starts a
 * coroutine. emitState drops repeated snapshots and signals the others. Since a coroutine may
 * resume after the chat was switched or the object closed or destroyed, the ones here check for
 * that after a wait before they touch members.
 */
#include "presentation/chat_bloc/chat_bloc.h"

#include "data/local/address_functions.h"
#include "presentation/chat_bloc/chat_bloc_support.h"

#include <QDebug>
#include <QHash>
#include <QPointer>
#include <QScopeGuard>

#include <algorithm>
#include <stdexcept>

namespace ostrel {

using chatbloc::Overloaded;
using chatbloc::spawn;

namespace {

// Reduces service events to the three connection states. A failed login counts as disconnected,
// and nullopt means the event says nothing about the connection, so the caller ignores it.
std::optional<ConnectionStatus> translateServiceState(XmppEventType type)
{
    switch (type) {
    case XmppEventType::connected:
        return ConnectionStatus::connected;
    case XmppEventType::disconnected:
    case XmppEventType::authFailed:
        return ConnectionStatus::disconnected;
    case XmppEventType::reconnecting:
        return ConnectionStatus::connecting;
    default:
        return std::nullopt;
    }
}

} // namespace

ChatBloc::ChatBloc(ChatDatabase &db, XmppService &xmpp, ChatBlocHost host, QObject *parent)
    : QObject(parent), _db(db), _xmpp(xmpp), _host(std::move(host)), _state(std::make_shared<const ChatState>()),
      _rosterDebounce(xmpp.clock().createTimer()), _messagesDebounce(xmpp.clock().createTimer()),
      _markReadTimer(xmpp.clock().createTimer()),
      _presenceStore(std::make_unique<PresenceStore>(xmpp.secureStore(), PresenceStore::DebugLog{}, _host.ownPresenceKey))
{
    // The watch is connected before the first read of the store starts, so a change reported
    // during that read is not missed.
    _rosterSub = _db.watchSessions();
    connect(_rosterSub.get(), &SessionsWatch::sessionsChanged, this,
            [this](const QList<ChatSession> &rows) { _onRosterWatch(rows); });

    // Must stay the first entry of _serviceSubs: close takes the first one off on its own, ahead
    // of the watches.
    _serviceSubs << connect(&_xmpp, &XmppService::archiveSyncing, this, [this](bool syncing) {
        if (syncing)
            return;
        // Catch-up has ended, so whatever was held back is applied now instead of waiting for a
        // timer.
        _flushRosterWatch();
        _flushMessagesWatch();
        _flushPendingReactionRepaint();
    });

    spawn(_hydrateFromDisk(), "hydrate");

    // Publishes the account's own address without waiting for the store; _hydrateFromDisk tries
    // again if it is still missing then.
    if (!_state->ownJid)
        emitChange({.ownJid = ownBare()});

    _serviceSubs << connect(&_xmpp, &XmppService::events, this,
                            [this](const XmppEvent &event) { dispatch(XmppEventReceived{event}); });
    _serviceSubs << connect(&_xmpp, &XmppService::state, this, [this](const XmppEvent &event) {
        const auto status = translateServiceState(typeOf(event));
        if (!status)
            return;
        // Started only for a real connection and ahead of the dispatch that publishes the new
        // status.
        if (*status == ConnectionStatus::connected)
            spawn(_restoreOwnPresence(), "restore presence");
        dispatch(ConnectionChanged{*status});
    });
}

ChatBloc::~ChatBloc()
{
    // Qt would drop these connections only in the QObject base destructor, after the members are
    // gone. Dropping them here keeps the lambdas from running on a half-destroyed object. After
    // close the list is already empty.
    for (const auto &c : std::as_const(_serviceSubs))
        disconnect(c);
}

QString ChatBloc::ownBare() const
{
    return bareJid(_xmpp.ownBareJid());
}

bool ChatBloc::archiveCatchUpRunning() const
{
    // Decides whether watched rows are applied soon or held until the service reports the end of
    // the sync.
    return _xmpp.archiveSyncDepth() > 0;
}

void ChatBloc::emitState(ChatState next)
{
    // Emitting after close is a programming error, which is why coroutines test _closed when they
    // resume.
    if (_closed)
        throw std::logic_error("ChatBloc: emit after close");
    // The first emit passes even if it equals the default state, so listeners get one snapshot to
    // start from; later repeats are dropped.
    if (_emittedOnce && next == *_state)
        return;
    _emittedOnce = true;
    // A new object each time: whoever still holds the previous snapshot keeps it unchanged.
    _state = std::make_shared<const ChatState>(std::move(next));
    Q_EMIT stateChanged(_state);
}

QCoro::Task<> ChatBloc::close()
{
    if (_closed)
        co_return;
    // Timers stop and waiting rows are dropped, not flushed: nothing may be emitted once this is
    // done.
    _rosterDebounce->stop();
    _pendingRosterRows.reset();
    _messagesDebounce->stop();
    _pendingMessageRows.reset();
    _markReadTimer->stop();
    // Archive-syncing first, then the two queries, then the service's events and states.
    if (!_serviceSubs.isEmpty())
        disconnect(_serviceSubs.takeFirst());
    _rosterSub.reset();
    _messagesSub.reset();
    for (const auto &c : std::as_const(_serviceSubs))
        disconnect(c);
    _serviceSubs.clear();
    // Set after the sources are cut. From here on dispatch and the watch handlers return early,
    // and a second close does nothing.
    _closed = true;
    co_return;
}

// --- conversation list

QCoro::Task<> ChatBloc::_hydrateFromDisk()
{
    // Guards the coroutine's own object. After a wait, self has to be tested before _closed,
    // because reading a member of a destroyed object is not allowed.
    QPointer<ChatBloc> self(this);
    if (_closed)
        co_return;
    QList<ChatSession> rows = co_await _db.getAllSessions();
    if (!self || _closed)
        co_return;
    co_await _emitVisibleSessions(std::move(rows));
    if (!self || _closed)
        co_return;
    if (!_state->ownJid)
        emitChange({.ownJid = ownBare()});
}

QCoro::Task<> ChatBloc::_emitVisibleSessions(QList<ChatSession> rows, int events)
{
    QPointer<ChatBloc> self(this);
    if (_closed)
        co_return;
    // Read afresh for each list, so a conversation deleted while the rows were on their way does
    // not come back.
    const QSet<QString> deleted = co_await _db.deletedConversationPeers();
    if (!self || _closed)
        co_return;
    if (!deleted.isEmpty())
        rows.removeIf([&](const ChatSession &s) { return deleted.contains(s.remoteJid); });
    _emitSessions(rows, events);
}

void ChatBloc::_emitSessions(const QList<ChatSession> &rows, int events)
{
    if (_closed)
        return;
    // The rows mostly come in the order of the list shown: each is first looked for at its own place, and
    // the previous list is indexed only when one is not there.
    const QList<SessionRef> &shownBefore = _state->sessions;
    // Filled only on the first miss; an empty index also means it is not built yet.
    QHash<QString, SessionRef> previous;
    const QString own = ownBare();
    qsizetype place = 0;
    // Returns the object already shown if the row is unchanged, otherwise a new one, so unchanged
    // conversations keep their pointers. Example: with A, B, C shown and C, A, B arriving, C is
    // not at place 0, so the index is built and all three are still found and reused.
    auto adopt = [&](const ChatSession &row) {
        SessionRef old;
        if (place < shownBefore.size() && shownBefore[place]->remoteJid == row.remoteJid) {
            old = shownBefore[place];
        } else {
            if (previous.isEmpty()) {
                previous.reserve(shownBefore.size());
                for (const SessionRef &s : shownBefore)
                    previous.insert(s->remoteJid, s);
            }
            old = previous.value(row.remoteJid);
        }
        // Counts in the order of the output, own conversation first. The shown list was built in
        // that order too, so a steady list hits on every row.
        ++place;
        return old && *old == row ? old : std::make_shared<const ChatSession>(row);
    };
    // Without a connection of its own the account knows nobody's presence.
    const bool connected = _state->connectionStatus == ConnectionStatus::connected;
    const auto shown = [&](const ChatSession &row) {
        if (connected || !row.isOnline)
            return adopt(row);
        // The row is changed before it is compared. The store may still say online, and comparing
        // the raw row with the offline one already shown would make a new object every time.
        ChatSession offline = row;
        offline.isOnline = false;
        return adopt(offline);
    };
    QList<SessionRef> list;
    list.reserve(rows.size());
    for (const ChatSession &row : rows) {
        // Two passes put the conversation with oneself first; the others keep the order of the
        // store.
        if (row.remoteJid == own)
            list.append(shown(row));
    }
    for (const ChatSession &row : rows) {
        if (row.remoteJid != own)
            list.append(shown(row));
    }
    // The epoch moves by at least 1, even if events is 0. shownBefore refers into the current
    // snapshot, so it must not be used after this emit.
    emitChange({.sessions = std::move(list), .rosterEpoch = _state->rosterEpoch + std::max(1, events)});
    // The new rows may carry the unread count that the message rows were waiting for.
    _maybeReadArrivals();
}

void ChatBloc::_onRosterWatch(const QList<ChatSession> &rows)
{
    if (_closed)
        return;
    if (!archiveCatchUpRunning()) {
        // Rows that were still waiting are older than these and must not be applied over them
        // later.
        _rosterDebounce->stop();
        _pendingRosterRows.reset();
        _applyRosterWatch(rows);
        return;
    }
    // During catch-up each batch replaces the one waiting, so a burst of changes ends in one
    // update with the latest rows.
    _pendingRosterRows = rows;
    _rosterDebounce->start(kWatchDebounce, false, [this] {
        // When catch-up ended meanwhile, its end-of-catch-up flush has applied the rows.
        if (archiveCatchUpRunning())
            _flushRosterWatch();
    });
}

void ChatBloc::_flushRosterWatch()
{
    _rosterDebounce->stop();
    // The slot is emptied before the rows are used, so the timer and the end of catch-up cannot
    // apply the same batch twice.
    auto rows = std::exchange(_pendingRosterRows, std::nullopt);
    if (rows)
        _applyRosterWatch(*rows);
}

void ChatBloc::_applyRosterWatch(const QList<ChatSession> &rows)
{
    spawn(_emitVisibleSessions(rows), "sessions");
    const auto &active = _state->activeChatJid;
    // An empty result does not close the open chat; only a list with other conversations but not
    // this one does.
    if (!active || rows.isEmpty())
        return;
    const bool present =
        std::any_of(rows.begin(), rows.end(), [&](const ChatSession &s) { return s.remoteJid == *active; });
    if (!present)
        _closeChat();
}

// --- the open chat's query

void ChatBloc::_onMessagesWatch(const QList<ChatMessage> &rows)
{
    if (_closed)
        return;
    // Rows come newest first, so the first one is the newest. An empty result leaves the last
    // known id in place.
    if (!rows.isEmpty())
        _newestWatchedLocalId = rows.first().localId;
    _pendingMessageRows = rows;
    _messagesDebounce->stop();
    // Unlike the conversation list, messages wait for the debounce even outside catch-up. During
    // catch-up no timer is started and the rows stay until the sync ends.
    if (!archiveCatchUpRunning())
        _messagesDebounce->start(kWatchDebounce, false, [this] { _flushMessagesWatch(); });
}

void ChatBloc::_flushMessagesWatch()
{
    _messagesDebounce->stop();
    auto rows = std::exchange(_pendingMessageRows, std::nullopt);
    if (!rows)
        return;
    _applyMessagesWatch(*rows);
    _maybeReadArrivals();
}

void ChatBloc::_maybeReadArrivals()
{
    // Unread arrivals in the open chat with its conversation counting them unread: the catch-up brought them.
    // The rows and the count come by two watches in either order, so both ask.
    if (_readingArrivals || !_watchedJid || _state->activeChatJid != _watchedJid)
        return;
    const bool unreadRow = std::any_of(_state->activeMessages.begin(), _state->activeMessages.end(),
                                       [](const MessageRef &m) { return m && !m->isOutgoing && !m->isRead; });
    const bool counted = std::any_of(_state->sessions.begin(), _state->sessions.end(), [&](const SessionRef &s) {
        return s && s->remoteJid == *_watchedJid && s->unreadCount > 0;
    });
    // The current selection generation goes along, so the coroutine can tell whether the user has
    // since chosen another chat, or the same one again.
    if (unreadRow && counted)
        spawn(_readArrivalsWhileFocused(*_watchedJid, _selectGeneration), "read arrivals");
}

QCoro::Task<> ChatBloc::_readArrivalsWhileFocused(QString jid, qint64 generation)
{
    QPointer<ChatBloc> self(this);
    // Set before the first wait, so that updates arriving meanwhile do not start a second run. The
    // guard clears it on every way out, and only if the object still exists.
    _readingArrivals = true;
    const auto done = qScopeGuard([self] {
        if (self)
            self->_readingArrivals = false;
    });
    // Stays false if the host offers no query, gives no answer or throws: when in doubt, messages
    // remain unread.
    bool focused = false;
    if (_host.isWindowFocused) {
        try {
            focused = (co_await _host.isWindowFocused()).value_or(false);
        } catch (const std::exception &e) {
            qWarning().noquote() << "[chat] focus query failed:" << e.what();
        }
    }
    // The chat may have changed while the window was asked, and the answer must not mark another
    // conversation.
    if (!self || !focused || !stillOn(generation) || _state->activeChatJid != jid)
        co_return;
    co_await _db.setSessionRead(jid);
    if (!self || !stillOn(generation))
        co_return;
    co_await _markReadLatest(jid);
}

// Pairs fresh rows with the messages in the window: adopted and shown go by row, rowOf by window
// position. Example: a window of m3, m2, m1 and rows m4, m3, m2 give shown = false, true, true and
// rowOf = 1, 2, -1; m4 gets a new object, while m3 and m2 keep theirs if equal.
ChatBloc::RowMatch ChatBloc::matchRows(const QList<ChatMessage> &rows) const
{
    // One pass over the window with a lookup in the rows' index: no index of the whole window is built.
    RowMatch match;
    QHash<QString, qsizetype> index;
    index.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i)
        index.insert(rows[i].localId, i);
    QList<MessageRef> old(rows.size());
    match.shown = QList<bool>(rows.size(), false);
    match.rowOf = QList<qsizetype>(_state->activeMessages.size(), -1);
    // Local ids are unique in the window: once every row is found, the rest holds none of them.
    qsizetype found = 0;
    const QList<MessageRef> &window = _state->activeMessages;
    for (qsizetype pos = 0; pos < window.size() && found < rows.size(); ++pos) {
        const auto it = index.constFind(window[pos]->localId);
        // A row is taken by the first window message with its id, so found cannot count it twice
        // and end the search early.
        if (it != index.constEnd() && !old[*it]) {
            old[*it] = window[pos];
            match.shown[*it] = true;
            match.rowOf[pos] = *it;
            ++found;
        }
    }
    match.adopted.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i)
        match.adopted.append(old[i] && *old[i] == rows[i] ? old[i] : std::make_shared<const ChatMessage>(rows[i]));
    return match;
}

void ChatBloc::_applyMessagesWatch(const QList<ChatMessage> &rows)
{
    // Rows can outlive a chat switch; they count only while the watched chat is also the open one.
    if (!_state->activeChatJid || _state->activeChatJid != _watchedJid)
        return;
    const QList<MessageRef> &current = _state->activeMessages;
    const RowMatch match = matchRows(rows);
    QList<MessageRef> next;
    bool anchoredGrew = false;

    if (_browsingHistory) {
        if (_anchorLocalId) {
            const qsizetype before = _anchoredNewIds.size();
            // Rows ahead of the anchor are newer than it. Those not in the window are collected in
            // a set, so repeated batches do not count them again: m5, m4, then m6, m5, m4 ahead of
            // the anchor make 3, not 5. If the anchor is not among the rows, all of them are
            // looked at.
            for (qsizetype i = 0; i < rows.size() && rows[i].localId != *_anchorLocalId; ++i) {
                if (!match.shown[i])
                    _anchoredNewIds.insert(rows[i].localId);
            }
            anchoredGrew = _anchoredNewIds.size() > before;
        }
        // Same messages, same order, fresh contents.
        next.reserve(current.size());
        for (qsizetype i = 0; i < current.size(); ++i)
            next.append(match.rowOf[i] >= 0 ? match.adopted[match.rowOf[i]] : current[i]);
    } else {
        // The rows, then the older messages that paging loaded beyond them.
        next.reserve(match.adopted.size() + current.size());
        next = match.adopted;
        // Adds what the rows do not cover: rows m4, m3 and a window of m3, m2, m1 become m4, m3,
        // m2, m1.
        for (qsizetype i = 0; i < current.size(); ++i) {
            if (match.rowOf[i] < 0)
                next.append(current[i]);
        }
        // Rows whose stored time was corrected can land among the older messages: keep newest first.
        const auto newerFirst = [](const MessageRef &a, const MessageRef &b) {
            return ChatMessageCanonicalOrder::lessDesc(*a, *b);
        };
        if (!std::is_sorted(next.begin(), next.end(), newerFirst))
            std::stable_sort(next.begin(), next.end(), newerFirst);
        // A kept message that sorts among the rows but is not one of them has left that place in the store
        // (its time was corrected, or it was retracted): read it again.
        const bool fullPage = rows.size() >= ChatDatabase::kWatchMessagesLimit;
        QStringList displaced;
        for (qsizetype i = 0; i < current.size(); ++i) {
            if (match.rowOf[i] < 0 && (!fullPage || ChatMessageCanonicalOrder::lessDesc(*current[i], rows.last())))
                displaced << current[i]->localId;
        }
        if (!displaced.isEmpty())
            spawn(_refreshDisplaced(*_state->activeChatJid, _selectGeneration, displaced), "displaced rows");
    }

    // If the messages look the same, the count of new ones below the anchor may still have grown
    // and needs an emit of its own.
    if (!_sameMessageSnapshot(next, current))
        _emitActiveMessages(*_state->activeChatJid, next);
    else if (anchoredGrew)
        emitChange({.anchoredNewCount = _anchoredNewIds.size()});
}

QCoro::Task<> ChatBloc::_refreshDisplaced(QString jid, qint64 generation, QStringList localIds)
{
    QPointer<ChatBloc> self(this);
    QHash<QString, ChatMessage> fresh;
    QSet<QString> gone;
    for (const QString &id : std::as_const(localIds)) {
        const std::optional<ChatMessage> row = co_await _db.getByLocalId(id);
        // Checked after every read, since each one is a chance for the chat to be switched.
        if (!self || !stillOn(generation) || !isOpenChat(jid))
            co_return;
        // Three ways to leave the window: the row is gone, it was retracted, or it now belongs to
        // another conversation.
        if (!row || row->isRetracted || bareJid(row->chatJid) != jid)
            gone.insert(id);
        else
            fresh.insert(id, *row);
    }
    // While history is browsed the shown messages keep their order, so nothing is removed or moved
    // here.
    if (_browsingHistory)
        co_return;
    // Taken after the last wait: the window may have changed during the reads, and an older list
    // would undo that.
    const QList<MessageRef> &current = _state->activeMessages;
    QList<MessageRef> next;
    next.reserve(current.size());
    for (const MessageRef &m : current) {
        if (gone.contains(m->localId))
            continue;
        const auto it = fresh.constFind(m->localId);
        next.append(it != fresh.constEnd() && *it != *m ? std::make_shared<const ChatMessage>(*it) : m);
    }
    // A fresh row can carry a corrected time, so its old place may no longer be right.
    std::stable_sort(next.begin(), next.end(), [](const MessageRef &a, const MessageRef &b) {
        return ChatMessageCanonicalOrder::lessDesc(*a, *b);
    });
    if (!_sameMessageSnapshot(next, current) || !_sameIdSequence(next, current))
        _emitActiveMessages(jid, next);
}

bool ChatBloc::_sameReactions(const ChatMessage &a, const ChatMessage &b)
{
    return a.reactionsRaw == b.reactionsRaw;
}

// Compares only the fields listed below. A difference elsewhere, such as isRead, counts as the
// same, and _applyMessagesWatch then leaves the shown list as it is.
bool ChatBloc::_sameMessageSnapshot(const QList<MessageRef> &a, const QList<MessageRef> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const ChatMessage &x = *a[i];
        const ChatMessage &y = *b[i];
        // matchRows hands back the old object for unchanged messages, so most of a steady window
        // is settled by this pointer test.
        if (&x == &y)
            continue;
        if (x.localId != y.localId || x.body != y.body || x.isEdited != y.isEdited ||
            x.deliveryStatus != y.deliveryStatus || x.isRetracted != y.isRetracted ||
            x.attachmentUrl != y.attachmentUrl || !_sameReactions(x, y))
            return false;
    }
    return true;
}

// Looks at which messages are shown and in what order, not at their contents; this decides whether
// the list may change under a scrolling user.
bool ChatBloc::_sameIdSequence(const QList<MessageRef> &a, const QList<MessageRef> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && a[i]->localId != b[i]->localId)
            return false;
    }
    return true;
}

void ChatBloc::_emitActiveMessages(const QString &jid, const QList<MessageRef> &messages, bool ignoreScrollGate,
                                   std::optional<QString> scrollToLocalId)
{
    // Remembered even if the scroll gate holds the list back, so the memory has the newest window.
    _rememberWindow(jid, messages);
    const bool idsChanged = !_sameIdSequence(_state->activeMessages, messages);
    // Inserting, removing or moving rows would disturb a scroll in progress, so the list is held
    // until it ends, a later one replacing an earlier one. Changes inside the same messages, such
    // as a delivery status, go out at once.
    if (!ignoreScrollGate && _listScrolling && idsChanged) {
        _scrollHeldMessages = messages;
        _scrollHeldJid = jid;
        return;
    }
    _publishActiveMessages(messages, std::move(scrollToLocalId), idsChanged);
}

void ChatBloc::_publishActiveMessages(const QList<MessageRef> &messages, std::optional<QString> scrollToLocalId,
                                      std::optional<bool> idsChanged)
{
    const ChatState &s = *_state;
    // Worked out here if the caller has not: a held list must be compared with what is shown now,
    // not with what was shown when it was held.
    const bool changed = idsChanged.value_or(!_sameIdSequence(s.activeMessages, messages));
    // contentEpoch moves on every publish, messagesEpoch only when messages come, go or change
    // places.
    ChatStateChange c{
        .activeMessages = messages,
        .messagesEpoch = changed ? s.messagesEpoch + 1 : s.messagesEpoch,
        .contentEpoch = s.contentEpoch + 1,
        .anchoredNewCount = _anchoredNewIds.size(),
    };
    if (scrollToLocalId) {
        c.scrollToLocalId = std::move(scrollToLocalId);
        // The counter makes a second request for the same message count as a new one.
        c.scrollToEpoch = s.scrollToEpoch + 1;
    }
    emitChange(c);
}

void ChatBloc::_rememberWindow(const QString &jid, const QList<MessageRef> &messages)
{
    // Removing and adding again moves the chat to the back, so the front is the one updated
    // longest ago and the first to be dropped.
    _windowMemory.remove_if([&](const auto &entry) { return entry.first == jid; });
    // Messages run newest first, so the cut keeps the newest ones.
    _windowMemory.emplace_back(jid, messages.size() > kRememberedWindowSize ? messages.first(kRememberedWindowSize)
                                                                            : messages);
    while (_windowMemory.size() > size_t(kRememberedChats))
        _windowMemory.pop_front();
}

std::optional<QList<MessageRef>> ChatBloc::rememberedWindow(const QString &jid) const
{
    for (const auto &[key, messages] : _windowMemory) {
        if (key == jid)
            return messages;
    }
    return std::nullopt;
}

void ChatBloc::setListScrolling(bool scrolling)
{
    if (scrolling == _listScrolling)
        return;
    // Set before the flush, so anything emitted from here on is no longer held back.
    _listScrolling = scrolling;
    if (scrolling)
        return;
    _flushScrollPending();
    // A gap scan that was put off starts once scrolling stops, and only if a chat is still open.
    if (_holeScanPending) {
        _holeScanPending = false;
        if (_state->activeChatJid)
            spawn(_scanAndFillHoles(*_state->activeChatJid), "gap scan");
    }
}

void ChatBloc::_flushScrollPending()
{
    auto messages = std::exchange(_scrollHeldMessages, std::nullopt);
    auto jid = std::exchange(_scrollHeldJid, std::nullopt);
    // A list held for a chat that is no longer open is dropped. Both slots have been emptied by
    // then, so it cannot appear later.
    if (messages && jid && jid == _state->activeChatJid)
        _publishActiveMessages(*messages, std::nullopt);
}

// --- events

void ChatBloc::dispatch(const ChatEvent &event)
{
    // Events that come after close are ignored; handling them could reach emitState, which throws
    // by then.
    if (_closed)
        return;
    std::visit(
        Overloaded{
            [this](const ConnectionChanged &e) {
                // The status is published first, so a conversation list built from now on without
                // a connection already shows everyone offline.
                emitChange({.connectionStatus = e.status});
                if (e.status != ConnectionStatus::connected)
                    spawn(_forgetPeerPresence(), "presence offline");
            },
            [this](const XmppEventReceived &e) { _routeXmppEvent(e.event); },
            [this](const SetOwnPresence &e) { spawn(_setOwnPresence(e), "set presence"); },
            [this](const ForwardMessage &e) { spawn(_forwardMessage(e), "forward"); },
            [this](const RetryMessage &e) { spawn(_retryMessage(e.message), "retry"); },
            [this](const DeleteConversation &e) { spawn(_deleteConversation(e.jid), "delete conversation"); },
            [this](const ToggleReaction &e) { spawn(_toggleReaction(e.message, e.emoji), "reaction"); },
            [this](const DeleteMessage &e) { spawn(_deleteMessage(e.message), "retract"); },
            [this](const EditMessage &e) { spawn(_editMessage(e.text), "edit"); },
            [this](const CancelReply &) { emitChange({.clearReplyingTo = true, .clearEditing = true}); },
            [this](const StartEdit &e) { emitChange({.editingMessage = e.message}); },
            [this](const ReplyMessage &e) { emitChange({.replyingTo = e.message}); },
            [this](const SendMedia &e) { spawn(_sendMedia(e), "send media"); },
            [this](const SendVoiceMessage &e) { spawn(_sendVoiceMessage(e.path), "send voice"); },
            [this](const LogCall &e) { spawn(_logCall(e.entry), "log call"); },
            [this](const SendMessage &e) { spawn(_sendMessage(e.text, e.jid, std::nullopt), "send"); },
            [this](const LoadOlderMessages &) { spawn(_loadOlderMessages(), "load older"); },
            [this](const CloseChat &) { _closeChat(); },
            [this](const ClearFeedbackLog &) {
                // Emits only if there is something to clear.
                if (_state->feedbackLogPath)
                    emitChange({.clearFeedbackLog = true});
            },
            [this](const ClearComposerSeed &) {
                if (_state->composerSeed)
                    emitChange({.clearComposerSeed = true});
            },
            [this](const CreateChat &e) { spawn(_createChat(e.jid, e.draft, e.displayName, e.logPath), "create chat"); },
            [this](const SelectChat &e) { spawn(_selectChat(e.jid, e.draft, e.logPath), "select chat"); },
        },
        event);
}

// Starts the work that belongs to each kind of service event. The last handler takes any kind not
// named above it and does nothing, so a new event type compiles without a change here and is
// ignored until it gets a handler.
void ChatBloc::_routeXmppEvent(const XmppEvent &event)
{
    // Edits, retractions, receipts, markers and chat states arrive through the store's queries.
    std::visit(Overloaded{
                   [this](const PresenceEvent &e) { spawn(_handlePresenceEvent(e), "presence"); },
                   [this](const OwnPresenceEvent &e) { spawn(_handleOwnPresenceEvent(e), "own presence"); },
                   [this](const SubscriptionGrantedEvent &e) {
                       spawn(_restoreOwnPresence(), "restore presence");
                       // Without an address there is no peer whose waiting messages could be tried
                       // again, but own presence is restored either way.
                       if (!e.jid.isEmpty())
                           spawn(_maybeRetryOutboundForPeer(bareJid(e.jid)), "retry outbound");
                   },
                   [this](const MessageEvent &e) {
                       spawn(_maybeLocalPush(e), "notice");
                       _maybeNudgeSignal(e);
                   },
                   [this](const ReactionsEvent &e) { _applyReactionEvent(e); },
                   [this](const PeerDevicesEvent &e) {
                       // Only the open chat shows this, so news about other peers is skipped. The
                       // selection generation ties the refresh to the present choice of chat.
                       if (!e.jid.isEmpty() && bareJid(e.jid) == _state->activeChatJid)
                           spawn(_refreshPeerDeviceState(bareJid(e.jid), _selectGeneration, false), "peer devices");
                   },
                   [](const auto &) {},
               },
               event);
}

} // namespace ostrel
