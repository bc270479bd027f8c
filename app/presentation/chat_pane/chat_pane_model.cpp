/*
 * Stands between the chat pane and the state manager: it holds the latest state and forwards each
 * request to a replaceable function. States come in through `setState`, which stores and announces
 * them; requests go out through `_ops`. `forBloc` wires both directions to a real manager, while a
 * model built directly works with whatever functions it is given. An empty function is tested for
 * before each call, as calling it would throw.
 */
#include "presentation/chat_pane/chat_pane_model.h"

#include "crypto/e2e/e2e_safety_number.h"
#include "data/feedback/uncaught_errors.h"
#include "data/network/xmpp_service.h"
#include "presentation/chat_bloc/chat_bloc.h"

namespace ostrel {

// A null state is replaced by a default one, and `setState` refuses null, so `state()` always
// points at something.
ChatPaneModel::ChatPaneModel(ChatStatePtr initial, ChatPaneOps ops, QObject *parent)
    : QObject(parent), _state(initial ? std::move(initial) : std::make_shared<const ChatState>()), _ops(std::move(ops))
{
}

// Fills in only the functions the caller left empty, so a supplied one takes precedence.
// `startCall` gets no default and does nothing unless the caller provides it.
ChatPaneModel *ChatPaneModel::forBloc(ChatBloc &bloc, ChatPaneOps extra, QObject *parent)
{
    // The functions below keep this raw pointer, which is why the manager has to outlive the
    // model.
    ChatBloc *b = &bloc;
    if (!extra.dispatch)
        extra.dispatch = [b](const ChatEvent &e) { b->dispatch(e); };
    if (!extra.setListScrolling)
        extra.setListScrolling = [b](bool s) { b->setListScrolling(s); };
    // Goes straight to the manager, so a `dispatch` supplied by the caller does not see this
    // request.
    if (!extra.loadOlderMessages)
        extra.loadOlderMessages = [b] { b->dispatch(LoadOlderMessages{}); };
    if (!extra.returnToLatest)
        extra.returnToLatest = [b] { return b->returnToLatest(); };
    // The task is handed to `spawn`, so the pane gets no result and cannot wait for the message to
    // be shown.
    if (!extra.revealMessage)
        extra.revealMessage = [b](const QString &localId) { spawn(b->revealMessage(localId), QStringLiteral("[chat]")); };
    if (!extra.canLoadOlderHistory)
        extra.canLoadOlderHistory = [b] { return b->canLoadOlderHistory(); };
    if (!extra.canFetchOlderFromServer)
        extra.canFetchOlderFromServer = [b] { return b->canFetchOlderFromServer(); };
    if (!extra.canRequestOlderHistory)
        extra.canRequestOlderHistory = [b] { return b->canRequestOlderHistory(); };
    if (!extra.historyWindowOpen)
        extra.historyWindowOpen = [b] { return b->historyWindowOpen(); };
    if (!extra.searchChatMessages)
        extra.searchChatMessages = [b](QString jid, QString q) { return b->database().searchChatMessages(jid, q); };
    // The `::ostrel::` prefix is needed: a plain `peerKeyChanged` would find this class's own
    // method of that name, which takes no database.
    if (!extra.peerKeyChanged)
        extra.peerKeyChanged = [b](QString jid) { return ::ostrel::peerKeyChanged(b->database(), jid); };
    if (!extra.peerKeyHeld)
        extra.peerKeyHeld = [b](QString jid) { return ::ostrel::peerKeyHeld(b->database(), jid); };
    if (!extra.safetyNumberFor) {
        // The own key comes from the keychain seed, not from the store.
        extra.safetyNumberFor = [b](QString jid) { return b->xmpp().safetyNumberFor(jid); };
    }
    if (!extra.verifyContact)
        extra.verifyContact = [b](QString jid) { return b->xmpp().verifyContact(jid); };
    if (!extra.peerVerified)
        extra.peerVerified = [b](QString jid) { return ::ostrel::peerVerified(b->database(), jid); };
    // The model starts from the manager's current state and then follows the signal, so it has a
    // usable state before the first change arrives.
    auto *model = new ChatPaneModel(bloc.state(), std::move(extra), parent);
    connect(b, &ChatBloc::stateChanged, model, &ChatPaneModel::setState);
    return model;
}

void ChatPaneModel::setState(ChatStatePtr state)
{
    // Compares pointers, not contents: a new object with equal fields is still announced.
    if (!state || state == _state)
        return;
    // Stored before the signal goes out, so a receiver that calls `state()` already gets the new
    // one.
    _state = std::move(state);
    Q_EMIT stateChanged(_state);
}

void ChatPaneModel::dispatch(const ChatEvent &event) const
{
    if (_ops.dispatch)
        _ops.dispatch(event);
}

void ChatPaneModel::setListScrolling(bool scrolling) const
{
    if (_ops.setListScrolling)
        _ops.setListScrolling(scrolling);
}

void ChatPaneModel::loadOlderMessages() const
{
    if (_ops.loadOlderMessages)
        _ops.loadOlderMessages();
}

QCoro::Task<> ChatPaneModel::returnToLatest() const
{
    if (_ops.returnToLatest) {
        // The task lives in a local of this coroutine while it is awaited.
        auto task = _ops.returnToLatest();
        co_await std::move(task);
    }
}

void ChatPaneModel::revealMessage(const QString &localId) const
{
    if (_ops.revealMessage)
        _ops.revealMessage(localId);
}

bool ChatPaneModel::canLoadOlderHistory() const { return _ops.canLoadOlderHistory && _ops.canLoadOlderHistory(); }
bool ChatPaneModel::canFetchOlderFromServer() const
{
    return _ops.canFetchOlderFromServer && _ops.canFetchOlderFromServer();
}
bool ChatPaneModel::canRequestOlderHistory() const
{
    // The function's own answer is final, even when it is false. Without it, older history can be
    // requested if either the store or the server has more, and the server is asked about only
    // when the store says no.
    if (_ops.canRequestOlderHistory)
        return _ops.canRequestOlderHistory();
    return canLoadOlderHistory() || canFetchOlderFromServer();
}
bool ChatPaneModel::historyWindowOpen() const { return _ops.historyWindowOpen && _ops.historyWindowOpen(); }

// The strings are taken by value because a coroutine keeps such parameters in its frame across the
// wait, while a reference could outlast the caller's string. The other coroutines here do the
// same.
QCoro::Task<QList<ChatMessage>> ChatPaneModel::searchChatMessages(QString chatJid, QString query) const
{
    if (!_ops.searchChatMessages)
        co_return QList<ChatMessage>{};
    auto task = _ops.searchChatMessages(chatJid, query);
    QList<ChatMessage> hits = co_await std::move(task);
    co_return hits;
}

// False can mean an unchanged key or a missing function; the caller cannot tell them apart.
QCoro::Task<bool> ChatPaneModel::peerKeyChanged(QString jid) const
{
    if (!_ops.peerKeyChanged)
        co_return false;
    auto task = _ops.peerKeyChanged(jid);
    const bool changed = co_await std::move(task);
    co_return changed;
}

// With no function set the answer is false, so the pane treats messages to the peer as not held
// back.
QCoro::Task<bool> ChatPaneModel::peerKeyHeld(QString jid) const
{
    if (!_ops.peerKeyHeld)
        co_return false;
    auto task = _ops.peerKeyHeld(jid);
    const bool held = co_await std::move(task);
    co_return held;
}

// None covers both a missing function and a number that cannot be given yet.
QCoro::Task<std::optional<QString>> ChatPaneModel::safetyNumberFor(QString jid) const
{
    if (!_ops.safetyNumberFor)
        co_return std::nullopt;
    auto task = _ops.safetyNumberFor(jid);
    std::optional<QString> number = co_await std::move(task);
    co_return number;
}

// Finishes normally without a function too, so completion alone does not prove the contact was
// marked; `peerVerified` gives the actual status.
QCoro::Task<> ChatPaneModel::verifyContact(QString jid) const
{
    if (!_ops.verifyContact)
        co_return;
    auto task = _ops.verifyContact(jid);
    co_await std::move(task);
}

// A missing function answers false, so a peer is not shown as verified by default.
QCoro::Task<bool> ChatPaneModel::peerVerified(QString jid) const
{
    if (!_ops.peerVerified)
        co_return false;
    auto task = _ops.peerVerified(jid);
    const bool verified = co_await std::move(task);
    co_return verified;
}

void ChatPaneModel::startCall(const QString &jid, const QString &title) const
{
    if (_ops.startCall)
        _ops.startCall(jid, title);
}

} // namespace ostrel
