// What the chat pane, its list and its panels need of the chat state manager: the current state, its stream,
// and the operations they call. The pane never talks to the store or the service itself.
#pragma once

#include "presentation/chat_bloc/chat_event.h"
#include "presentation/chat_bloc/chat_state.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>

#include <functional>

namespace ostrel {

class ChatBloc;

struct ChatPaneOps {
    std::function<void(const ChatEvent &)> dispatch;
    std::function<void(bool)> setListScrolling;
    // The next older page, from the store or from the server archive.
    std::function<void()> loadOlderMessages;
    std::function<QCoro::Task<>()> returnToLatest;
    std::function<void(const QString &)> revealMessage;
    std::function<bool()> canLoadOlderHistory;
    std::function<bool()> canFetchOlderFromServer;
    std::function<bool()> canRequestOlderHistory;
    std::function<bool()> historyWindowOpen;
    // At most 40 non-retracted messages of the chat matching the text, newest first.
    std::function<QCoro::Task<QList<ChatMessage>>(QString, QString)> searchChatMessages;
    std::function<QCoro::Task<bool>(QString)> peerKeyChanged;
    // Whether messages to the peer wait for a changed key to be accepted (it was verified before).
    std::function<QCoro::Task<bool>(QString)> peerKeyHeld;
    // The pair's safety number with the peer; none while either identity key is unknown.
    std::function<QCoro::Task<std::optional<QString>>(QString)> safetyNumberFor;
    // Marks the peer's identity verified and clears its key-change mark.
    std::function<QCoro::Task<>(QString)> verifyContact;
    // Whether the peer's current key is marked verified.
    std::function<QCoro::Task<bool>(QString)> peerVerified;
    // An audio call to (address, name); the application wires the call engine or the simulated call.
    std::function<void(const QString &, const QString &)> startCall;
};

class ChatPaneModel : public QObject {
    Q_OBJECT
public:
    explicit ChatPaneModel(ChatStatePtr initial, ChatPaneOps ops = {}, QObject *parent = nullptr);

    // A model that follows the manager's states; `extra` fills in what the manager does not offer. The
    // manager must outlive the model.
    [[nodiscard]] static ChatPaneModel *forBloc(ChatBloc &bloc, ChatPaneOps extra = {}, QObject *parent = nullptr);

    [[nodiscard]] const ChatStatePtr &state() const { return _state; }
    // Publishes a new state (a pointer equal to the current one is dropped).
    void setState(ChatStatePtr state);

    // The operations; a missing one does nothing and answers false, empty or "no change".
    void dispatch(const ChatEvent &event) const;
    void setListScrolling(bool scrolling) const;
    void loadOlderMessages() const;
    QCoro::Task<> returnToLatest() const;
    void revealMessage(const QString &localId) const;
    [[nodiscard]] bool canLoadOlderHistory() const;
    [[nodiscard]] bool canFetchOlderFromServer() const;
    [[nodiscard]] bool canRequestOlderHistory() const;
    [[nodiscard]] bool historyWindowOpen() const;
    QCoro::Task<QList<ChatMessage>> searchChatMessages(QString chatJid, QString query) const;
    QCoro::Task<bool> peerKeyChanged(QString jid) const;
    QCoro::Task<bool> peerKeyHeld(QString jid) const;
    QCoro::Task<std::optional<QString>> safetyNumberFor(QString jid) const;
    QCoro::Task<> verifyContact(QString jid) const;
    QCoro::Task<bool> peerVerified(QString jid) const;
    void startCall(const QString &jid, const QString &title) const;

    [[nodiscard]] ChatPaneOps &ops() { return _ops; }

Q_SIGNALS:
    void stateChanged(const ostrel::ChatStatePtr &state);

private:
    ChatStatePtr _state;
    ChatPaneOps _ops;
};

} // namespace ostrel
