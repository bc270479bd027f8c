// Chat states for the pane and list tests.
#pragma once

#include "presentation/chat_bloc/chat_state.h"
#include "presentation/chat_pane/chat_pane_model.h"

#include <QDateTime>

#include <memory>

namespace ostrel::test {

inline const QString kOwn = QStringLiteral("me@example.org");
inline const QString kPeer = QStringLiteral("alice@example.org");
inline const QString kRoom = QStringLiteral("team@conference.example.org");

// `chat` is the other side in both directions: an outgoing message goes from kOwn to `chat`, an
// incoming one from `chat` to kOwn. With kRoom as `chat`, an incoming message therefore carries
// the bare room address as its sender.
inline MessageRef msg(const QString &id, const QString &body, qint64 ts, bool outgoing = false,
                      const QString &chat = kPeer)
{
    auto m = std::make_shared<ChatMessage>();
    m->localId = id;
    m->chatJid = chat;
    m->fromJid = outgoing ? kOwn : chat;
    m->toJid = outgoing ? chat : kOwn;
    m->body = body;
    m->timestamp = ts;
    m->isOutgoing = outgoing;
    return m;
}

inline SessionRef session(const QString &jid, const QString &name, const QString &status = {},
                          const QString &chatState = {}, const QString &subject = {})
{
    auto s = std::make_shared<ChatSession>();
    s->remoteJid = jid;
    s->displayName = name;
    // Empty arguments leave the field at its default instead of assigning an empty string, so a
    // session without a status or subject looks as if none was ever received.
    if (!status.isEmpty())
        s->statusText = status;
    if (!chatState.isEmpty())
        s->chatState = chatState;
    if (!subject.isEmpty())
        s->groupSubject = subject;
    s->isOnline = true;
    return s;
}

inline ChatStatePtr chatState(const std::optional<QString> &active, QList<MessageRef> messages = {},
                              QList<SessionRef> sessions = {})
{
    ChatState s;
    s.ownJid = kOwn;
    s.activeChatJid = active;
    s.activeMessages = std::move(messages);
    // An empty list stands for the three default sessions, so a state with no sessions at all
    // cannot be built here. Only one branch of the conditional runs, so the list is moved from
    // only when it has entries.
    s.sessions = sessions.isEmpty()
                     ? QList<SessionRef>{session(kOwn, QStringLiteral("Me")),
                                         session(kPeer, QStringLiteral("Alice Liddell"), QStringLiteral("Down the rabbit hole")),
                                         session(kRoom, QStringLiteral("Team"), {}, {}, QStringLiteral("Release planning"))}
                     : std::move(sessions);
    return std::make_shared<const ChatState>(std::move(s));
}

inline ChatStatePtr withChange(const ChatStatePtr &s, const ChatStateChange &c)
{
    // The result goes into a new shared object, so holders of `s` keep pointing at the earlier
    // state.
    return std::make_shared<const ChatState>(s->copyWith(c));
}

// A fixed afternoon, so day labels and clocks in screenshots stay the same.
inline qint64 at(int hour, int minute, int daysAgo = 0)
{
    // The day is counted back from today and the clock is local time: at(14, 5, 1) is yesterday at
    // 14:05.
    const QDate d = QDate::currentDate().addDays(-daysAgo);
    return QDateTime(d, QTime(hour, minute)).toMSecsSinceEpoch();
}

} // namespace ostrel::test
