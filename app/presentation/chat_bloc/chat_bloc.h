// The chat state manager of one signed-in account: holds the `ChatState`, replaces it on every change and
// publishes each new state to the screens.
#pragma once

#include "data/local/chat_database.h"
#include "data/network/service_clock.h"
#include "data/network/xmpp_service.h"
#include "presentation/chat_bloc/chat_event.h"
#include "presentation/chat_bloc/chat_state.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QSet>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

namespace ostrel {

// The questions the manager may ask the application about the window and the notification settings.
struct ChatBlocHost {
    std::function<QCoro::Task<std::optional<bool>>()> isWindowFocused;
    std::function<bool()> wantsInAppNotifications;
    std::function<QCoro::Task<std::optional<bool>>()> isWindowVisible;
    std::function<bool()> showInFocus;
};

class ChatBloc : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kWatchDebounce{120};
    static constexpr int kRememberedWindowSize = 50;
    static constexpr int kRememberedChats = 8;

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
    QCoro::Task<> _emitVisibleSessions(QList<ChatSession> rows);
    void _emitSessions(const QList<ChatSession> &rows);
    QCoro::Task<> _hydrateFromDisk();

    // The open chat's window.
    void _onMessagesWatch(const QList<ChatMessage> &rows);
    void _flushMessagesWatch();
    void _applyMessagesWatch(const QList<ChatMessage> &rows);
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

    static bool _sameMessageSnapshot(const QList<MessageRef> &a, const QList<MessageRef> &b);
    static bool _sameIdSequence(const QList<MessageRef> &a, const QList<MessageRef> &b);
    static bool _sameReactions(const ChatMessage &a, const ChatMessage &b);

    // Opening and closing chats.
    void _selectChat(const QString &jid, std::optional<QString> draft, std::optional<QString> logPath);
    void _createChat(const QString &jid, std::optional<QString> draft, std::optional<QString> displayName,
                     std::optional<QString> logPath);
    void _closeChat();
    void resetWindowTracking();
    void watchChat(const std::optional<QString> &jid);

    // Routing of the service's events.
    void _routeXmppEvent(const XmppEvent &event);

    // Steps of later features; they do nothing yet.
    void _handlePresenceEvent(const XmppEvent &event);
    void _handleOwnPresenceEvent(const XmppEvent &event);
    void _restoreOwnPresence();
    void _maybeRetryOutboundForPeer(const QString &peer);
    void _maybeLocalPush(const XmppEvent &event);
    void _maybeNudgeSignal(const XmppEvent &event);
    void _applyReactionEvent(const XmppEvent &event);
    void _refreshPeerDeviceState(const QString &peer, qint64 generation, bool refresh);
    void _flushPendingReactionRepaint();
    void _setOwnPresence(const SetOwnPresence &event);
    void _forwardMessage(const ForwardMessage &event);
    void _retryMessage(const MessageRef &message);
    void _deleteConversation(const std::optional<QString> &jid);
    void _toggleReaction(const MessageRef &message, const QString &emoji);
    void _deleteMessage(const MessageRef &message);
    void _editMessage(const QString &text);
    void _sendMedia(const SendMedia &event);
    void _sendVoiceMessage(const QString &path);
    void _logCall(const CallLogEntry &entry);
    void _sendMessage(const QString &text, const std::optional<QString> &jid);
    void _loadOlderMessages();
    void _scanAndFillHoles(const QString &jid);

    [[nodiscard]] bool archiveCatchUpRunning() const { return _xmpp.archiveSyncDepth() > 0; }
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
};

} // namespace ostrel
