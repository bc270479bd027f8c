// The chat state manager of one signed-in account: holds the `ChatState`, replaces it on every change and
// publishes each new state to the screens.
#pragma once

#include "data/local/chat_database.h"
#include "data/network/presence/own_presence.h"
#include "data/network/presence/presence_store.h"
#include "data/network/connection/service_clock.h"
#include "data/network/xmpp_event.h"
#include "presentation/chat_bloc/chat_event.h"
#include "presentation/chat_bloc/chat_state.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

namespace ostrel {

class XmppService;

// The questions the manager may ask the application about the window and the notification settings.
// Every question is optional: a missing or failed focus answer counts as not focused (a notice is never lost to
// an error), a missing visibility answer as visible, a missing style flag as false, a missing preview flag as true.
struct ChatBlocHost {
    std::function<QCoro::Task<std::optional<bool>>()> isWindowFocused;
    std::function<bool()> wantsInAppNotifications;
    std::function<QCoro::Task<std::optional<bool>>()> isWindowVisible;
    std::function<bool()> showInFocus;
    // Whether notices may show the message text.
    std::function<bool()> showPreview;
    // The shell's in-app notification queue: show (text, id, chat, title) and clear one chat's notices.
    std::function<void(const QString &text, const QString &id, const QString &chat, const QString &title)>
        showInAppNotification;
    std::function<void(const QString &chat)> clearInAppNotifications;
    // The secure-store item of the own status (one per instance profile).
    QString ownPresenceKey = kOwnPresenceKey;
};

class ChatBloc : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kWatchDebounce{120};
    static constexpr int kRememberedWindowSize = 50;
    static constexpr int kRememberedChats = 8;
    static constexpr int kFirstWindowSize = 50;
    static constexpr int kOlderPageSize = 40;
    static constexpr int kServerMergeSize = 25;
    static constexpr int kRevealMergeLimit = 80;
    static constexpr int kMarkReadScan = 30;
    static constexpr std::chrono::milliseconds kMarkReadDelay{400};

    // Subscribes at once; the store and the service must outlive the manager's `close`.
    ChatBloc(ChatDatabase &db, XmppService &xmpp, ChatBlocHost host = {}, QObject *parent = nullptr);
    ~ChatBloc() override;

    [[nodiscard]] const ChatStatePtr &state() const { return _state; }
    [[nodiscard]] bool isClosed() const { return _closed; }
    [[nodiscard]] ChatDatabase &database() const { return _db; }
    [[nodiscard]] XmppService &xmpp() const { return _xmpp; }

    // Applies one event; handlers that wait run on after this has returned.
    void dispatch(const ChatEvent &event);
    // Called by the message list when scrolling starts (true) and ends (false).
    void setListScrolling(bool scrolling);
    // Cancels the debounces and every subscription; the manager is never used again.
    QCoro::Task<> close();

    // The composer's send; fails when the service's send fails, so that the text can be put back.
    QCoro::Task<> submitMessage(QString text, std::optional<QString> replyToStanzaId);
    // Brings a message into the window (merging older messages or opening a history window around it) and
    // asks the list to scroll to it.
    QCoro::Task<> revealMessage(QString localId);
    // Leaves the history window and shows the newest messages again.
    QCoro::Task<> returnToLatest();
    QCoro::Task<> _loadOlderMessages();
    void _closeChat();

    [[nodiscard]] bool canLoadOlderHistory() const;
    [[nodiscard]] bool canFetchOlderFromServer() const;
    [[nodiscard]] bool canRequestOlderHistory() const { return canLoadOlderHistory() || canFetchOlderFromServer(); }
    // Whether the window shows older history around a revealed message instead of the newest messages.
    [[nodiscard]] bool historyWindowOpen() const { return _browsingHistory; }

Q_SIGNALS:
    // Every accepted state, on the UI thread; never two equal states in a row.
    void stateChanged(const ostrel::ChatStatePtr &state);

protected:
    // The only way to change the state; an equal state is dropped, and emitting after close throws.
    void emitState(ChatState next);
    void emitChange(const ChatStateChange &change) { emitState(_state->copyWith(change)); }

    // Conversation list.
    void _onRosterWatch(const QList<ChatSession> &rows);
    void _flushRosterWatch();
    void _applyRosterWatch(const QList<ChatSession> &rows);
    // `events`: how many events the list answers; the roster epoch rises by that much, in one emission.
    QCoro::Task<> _emitVisibleSessions(QList<ChatSession> rows, int events = 1);
    void _emitSessions(const QList<ChatSession> &rows, int events = 1);
    // The connection is gone: contacts shown online are stored offline, as an unavailable presence would.
    QCoro::Task<> _forgetPeerPresence();
    QCoro::Task<> _hydrateFromDisk();

    // The open chat's window.
    void _onMessagesWatch(const QList<ChatMessage> &rows);
    void _flushMessagesWatch();
    void _applyMessagesWatch(const QList<ChatMessage> &rows);
    // Reads window messages again that left their place among the query's rows; drops the retracted ones.
    QCoro::Task<> _refreshDisplaced(QString jid, qint64 generation, QStringList localIds);
    void _emitActiveMessages(const QString &jid, const QList<MessageRef> &messages, bool ignoreScrollGate = false,
                             std::optional<QString> scrollToLocalId = std::nullopt);
    void _publishActiveMessages(const QList<MessageRef> &messages, std::optional<QString> scrollToLocalId,
                                std::optional<bool> idsChanged = std::nullopt);
    void _rememberWindow(const QString &jid, const QList<MessageRef> &messages);
    void _flushScrollPending();
    [[nodiscard]] std::optional<QList<MessageRef>> rememberedWindow(const QString &jid) const;
    // The query's rows matched against the window.
    struct RowMatch {
        QList<MessageRef> adopted; // per row: the window's object when its value is unchanged, else a new one
        QList<bool> shown;         // per row: the window holds a message with its local id
        QList<qsizetype> rowOf;    // per window position: the row with the same local id, or -1
    };
    [[nodiscard]] RowMatch matchRows(const QList<ChatMessage> &rows) const;
    // The rows as window messages, keeping the window's object of every unchanged message.
    [[nodiscard]] QList<MessageRef> adoptRows(const QList<ChatMessage> &rows) const { return matchRows(rows).adopted; }

    static bool _sameMessageSnapshot(const QList<MessageRef> &a, const QList<MessageRef> &b);
    static bool _sameIdSequence(const QList<MessageRef> &a, const QList<MessageRef> &b);
    static bool _sameReactions(const ChatMessage &a, const ChatMessage &b);

    // Opening and closing chats.
    QCoro::Task<> _selectChat(QString jid, std::optional<QString> draft, std::optional<QString> logPath);
    QCoro::Task<> _createChat(QString jid, std::optional<QString> draft, std::optional<QString> displayName,
                              std::optional<QString> logPath);
    void _emitFeedbackPack(std::optional<QString> seed, std::optional<QString> logPath);
    QCoro::Task<> _markReadLatest(QString jid);
    // Messages that reached the open chat past the live path (the catch-up after a reconnect) are read
    // while the window has the focus.
    QCoro::Task<> _readArrivalsWhileFocused(QString jid, qint64 generation);
    void _maybeReadArrivals();
    bool _readingArrivals = false;
    // Peer presence events waiting for the next read of the conversations (an available peer's address, else
    // empty), and whether a read for them runs.
    QStringList _presenceWaiting;
    bool _presenceReading = false;
    QCoro::Task<> _retryOutboundOnOpen(QString jid, qint64 generation);
    QCoro::Task<> _maybeRetryOutboundForPeer(QString jid, std::optional<qint64> selectGen = std::nullopt);
    QCoro::Task<> _refreshPeerDeviceState(QString jid, qint64 generation, bool refresh = true);
    QCoro::Task<bool> _localPeerNoDevice(QString jid);
    void resetWindowTracking();
    void watchChat(const std::optional<QString> &jid);
    [[nodiscard]] bool stillOn(qint64 generation) const { return !_closed && generation == _selectGeneration; }

    // History paging and archive gaps.
    struct FlagRelease;
    QCoro::Task<> _hydrateAllLocal(QString jid, qint64 generation);
    QCoro::Task<> _widenLocalWindow(QString jid);
    void _mergeIntoActive(const QString &jid, const QList<ChatMessage> &messages);
    [[nodiscard]] MessageRef windowEdge() const;
    QCoro::Task<> _fetchOlderFromServer(QString jid);
    void _markArchiveComplete(const QString &jid, MamCursor cursor);
    QCoro::Task<> _catchUpHistory(QString jid, qint64 generation);
    [[nodiscard]] std::optional<qint64> _syncAnchor(const QString &jid, std::optional<qint64> newest,
                                                    std::optional<qint64> tail) const;
    QCoro::Task<> _scanAndFillHoles(QString jid);
    void _requestScroll(const QString &localId);
    [[nodiscard]] bool isOpenChat(const QString &jid) const { return !_closed && _state->activeChatJid == jid; }

    // Routing of the service's events.
    void _routeXmppEvent(const XmppEvent &event);

    // Sending and message actions.
    QCoro::Task<> _sendMessage(QString text, std::optional<QString> jid, std::optional<QString> replyToStanzaId);
    void _onSendToActiveChat(const QString &jid);
    QCoro::Task<> _sendMedia(SendMedia event);
    QCoro::Task<> _sendVoiceMessage(QString path);
    QCoro::Task<> _editMessage(QString text);
    QCoro::Task<> _deleteMessage(MessageRef message);
    QCoro::Task<> _toggleReaction(MessageRef message, QString emoji);
    void _applyReactionEvent(const ReactionsEvent &event);
    void _repaintReactionRow(const ChatMessage &message);
    void _flushPendingReactionRepaint();
    QCoro::Task<> _retryMessage(MessageRef message);
    QCoro::Task<> _deleteConversation(std::optional<QString> jid);
    QCoro::Task<> _forwardMessage(ForwardMessage event);
    QCoro::Task<> _logCall(CallLogEntry entry);
    // Replaces the window's message of the same local id; true when the window held one.
    bool replaceInWindow(const MessageRef &message);

    // Own and peer presence.
    QCoro::Task<> _setOwnPresence(SetOwnPresence event);
    void _rebroadcastOwnPresence();
    QCoro::Task<> _restoreOwnPresence();
    QCoro::Task<> _handleOwnPresenceEvent(OwnPresenceEvent event);
    QCoro::Task<> _handlePresenceEvent(PresenceEvent event);
    void emitOwnPresence();

    // Notices and nudges for incoming messages.
    QCoro::Task<> _maybeLocalPush(MessageEvent event);
    void _maybeNudgeSignal(const MessageEvent &event);

    [[nodiscard]] bool archiveCatchUpRunning() const;
    [[nodiscard]] QString ownBare() const;

    ChatDatabase &_db;
    XmppService &_xmpp;
    ChatBlocHost _host;
    ChatStatePtr _state;
    bool _closed = false;
    bool _emittedOnce = false;

    std::unique_ptr<SessionsWatch> _rosterSub;
    std::unique_ptr<MessagesWatch> _messagesSub;
    QList<QMetaObject::Connection> _serviceSubs; // archive-syncing, events, states

    std::unique_ptr<ServiceTimer> _rosterDebounce;
    std::optional<QList<ChatSession>> _pendingRosterRows;
    std::unique_ptr<ServiceTimer> _messagesDebounce;
    std::optional<QList<ChatMessage>> _pendingMessageRows;

    qint64 _selectGeneration = 0;
    std::optional<QString> _watchedJid;
    std::optional<QString> _newestWatchedLocalId;
    bool _holeScanPending = false;
    bool _browsingHistory = false;
    std::optional<QString> _anchorLocalId;
    QSet<QString> _anchoredNewIds;
    bool _listScrolling = false;
    std::optional<QList<MessageRef>> _scrollHeldMessages;
    std::optional<QString> _scrollHeldJid;
    // Oldest first; at most `kRememberedChats` entries of at most `kRememberedWindowSize` messages.
    std::list<std::pair<QString, QList<MessageRef>>> _windowMemory;
    bool _reactionRepaintPending = false;
    // Reaction changes of shown messages that wait for the end of archive catch-up, by local id.
    QHash<QString, MessageRef> _pendingReactionRows;

    bool _localHydrated = false;
    bool _localExhausted = false;
    bool _archiveComplete = false;
    bool _olderLoadInFlight = false;
    bool _serverFetchInFlight = false;
    bool _holeFillInFlight = false;
    QHash<QString, bool> _archiveCompleteByJid;
    std::unique_ptr<ServiceTimer> _markReadTimer;

    std::unique_ptr<PresenceStore> _presenceStore;
    OwnPresence _ownPresence;
};

} // namespace ostrel
