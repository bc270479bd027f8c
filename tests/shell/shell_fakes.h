// Fakes of what the shell reaches outside itself: a chat state manager that records the events it is given
// and publishes the states a test sets, and an administration service with chosen answers.
#pragma once

#include "data/network/admin/admin_exception.h"
#include "presentation/shell/shell_controller.h"

#include <QList>

#include <memory>
#include <stdexcept>
#include <variant>

namespace ostrel::test {

// Stands in for the chat source by recording each dispatched event and answering the ones that
// open or close a chat with a new state. That state is published before dispatch returns, so no
// event loop is needed; other events are only recorded.
class FakeChatSource : public ShellChatSource {
    Q_OBJECT
public:
    FakeChatSource() : _state(std::make_shared<const ChatState>()) {}
    ChatStatePtr state() const override { return _state; }
    void dispatch(const ChatEvent &event) override
    {
        // Recorded before the state changes, so a slot run directly by stateChanged already finds
        // the event in the list.
        events.append(event);
        // Closing with no chat active publishes nothing, whereas selecting the chat that is
        // already active publishes again.
        if (std::holds_alternative<CloseChat>(event) && _state->activeChatJid)
            setActive(std::nullopt);
        else if (const auto *select = std::get_if<SelectChat>(&event))
            setActive(select->jid);
        else if (const auto *create = std::get_if<CreateChat>(&event))
            setActive(create->jid);
    }
    void setState(ChatState next)
    {
        // A fresh snapshot replaces the old one, so pointers handed out earlier keep their
        // contents. It is stored before the signal so that state() agrees with the signal's
        // argument.
        _state = std::make_shared<const ChatState>(std::move(next));
        Q_EMIT stateChanged(_state);
    }
    void setActive(std::optional<QString> jid)
    {
        ChatState next = *_state;
        next.activeChatJid = std::move(jid);
        setState(next);
    }
    // Leaving out own clears ownJid. The active chat is kept, even if it is not among the new
    // sessions.
    void setSessions(const QList<ChatSession> &sessions, std::optional<QString> own = std::nullopt)
    {
        ChatState next = *_state;
        next.sessions.clear();
        for (const auto &s : sessions)
            next.sessions.append(std::make_shared<const ChatSession>(s));
        next.ownJid = std::move(own);
        // Grows on every call, even when the same list is set twice.
        ++next.rosterEpoch;
        setState(next);
    }
    void emitServiceEvent(const XmppEvent &event) { Q_EMIT serviceEvent(event); }

    template<typename T>
    [[nodiscard]] int count() const
    {
        int n = 0;
        for (const auto &e : events)
            n += std::holds_alternative<T>(e) ? 1 : 0;
        return n;
    }

    QList<ChatEvent> events;

private:
    ChatStatePtr _state;
};

// Shared with the fake service through a pointer, so a test can change answers or read pings after
// handing the service over.
struct FakeAdminAnswers {
    enum class Ping { admin, notAdmin, otherFailure };
    Ping ping = Ping::admin;
    int inviteCount = 0;
    bool inviteFails = false;
    qint64 archiveBytes = 0;
    bool archiveFails = false;
    int pings = 0;
};

class FakeShellAdmin : public ShellAdmin {
public:
    explicit FakeShellAdmin(std::shared_ptr<FakeAdminAnswers> answers) : _answers(std::move(answers)) {}
    QCoro::Task<bool> checkIsAdmin() override
    {
        ++_answers->pings;
        // Thrown inside a coroutine, so the exception reaches the caller when the task is awaited.
        // It is not an AdminException, unlike the failures below, and the ping has already been
        // counted.
        if (_answers->ping == FakeAdminAnswers::Ping::otherFailure)
            throw std::runtime_error("connection lost");
        co_return _answers->ping == FakeAdminAnswers::Ping::admin;
    }
    QCoro::Task<int> inviteRequestCount() override
    {
        if (_answers->inviteFails)
            throw AdminException(QStringLiteral("forbidden"));
        co_return _answers->inviteCount;
    }
    QCoro::Task<qint64> archiveTotalBytes() override
    {
        if (_answers->archiveFails)
            throw AdminException(QStringLiteral("item-not-found"));
        co_return _answers->archiveBytes;
    }

private:
    std::shared_ptr<FakeAdminAnswers> _answers;
};

inline ChatSession session(const QString &jid, qint64 unread = 0, bool online = false, qint64 at = 0)
{
    ChatSession s;
    s.remoteJid = jid;
    s.unreadCount = unread;
    s.isOnline = online;
    s.lastActivityAt = at;
    return s;
}

} // namespace ostrel::test
