// Conversations for roster tests: a builder and the 30-conversation roster of the screenshots.
#pragma once

#include "data/local/chat_session.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace ostrel::test {

// The session whose address equals this is the user's own conversation. As an inline constant it
// is one object across the whole test binary, however many test files include it.
inline const QString kOwnJid = QStringLiteral("alice@example.org");

// Tests fill this by position, as in {jid, name, unread, online, last, at}, so the field order is
// part of its use: a new field belongs at the end, or existing calls shift. Fields left out take
// the defaults given here.
struct SessionSpec {
    QString jid;
    std::optional<QString> name = std::nullopt;
    qint64 unread = 0;
    bool online = false;
    std::optional<QString> last = std::nullopt;
    qint64 at = 0;
};

// Sets these six fields and leaves the rest of ChatSession at its own defaults. Callers set typing
// state, direction, reactions, status ids or a subject on the returned value.
inline ChatSession makeSession(const SessionSpec &s)
{
    ChatSession c;
    c.remoteJid = s.jid;
    c.displayName = s.name;
    c.unreadCount = s.unread;
    c.isOnline = s.online;
    c.lastMessage = s.last;
    c.lastActivityAt = s.at;
    return c;
}

// A fixed local time on 18 December 2026, so times read the same on every run.
inline qint64 fixtureTime(int hh, int mm)
{
    // Built in the process's local zone, so 09:05 reads back as 09:05 as long as the zone does not
    // change between this call and the formatting.
    return QDateTime(QDate(2026, 12, 18), QTime(hh, mm)).toMSecsSinceEpoch();
}

// Thirty conversations: the own one, unread ones (a room among them, one with 1234 messages), friends
// online and offline with statuses, typing, forwarded, reactions, and read rooms.
inline QList<ChatSession> thirtyConversations()
{
    QList<ChatSession> out;
    auto own = makeSession({kOwnJid, std::nullopt, 0, true, QStringLiteral("Buy milk"), fixtureTime(7, 40)});
    own.lastMessageFromMe = true;
    out << own;
    const char *friends[] = {"Bob Builder", "Carol Danvers", "Dmytro", "Eve Online", "Frank", "Grace Hopper",
                             "Heidi", "Ivan Petrenko", "Judy", "Mallory", "Niaj", "Olivia", "Peggy", "Rupert",
                             "Sybil", "Trent", "Uma", "Victor", "Walter", "Xavier"};
    int i = 0;
    for (const char *name : friends) {
        const QString n = QString::fromUtf8(name);
        const QString jid = n.section(QLatin1Char(' '), 0, 0).toLower() + QStringLiteral("@example.org");
        // Every third friend, from i = 2 on, is offline. Friends i and i + 10 share an hour but
        // not a minute: i = 3 gives 12:21 and i = 13 gives 12:31, so no two friends tie in
        // activity.
        auto s = makeSession({jid, n, 0, i % 3 != 2, QStringLiteral("See you at %1").arg(10 + i),
                              fixtureTime(9 + i % 10, (i * 7) % 60)});
        if (i == 0)
            s.chatState = QStringLiteral("composing");
        if (i == 1) {
            s.lastMessageFromMe = true;
            s.lastMessageForwarded = true;
            s.lastMessage = QStringLiteral("Release notes");
        }
        // Each reaction is one string: the emoji, a NUL character, then the count.
        if (i == 2)
            s.lastMessageReactions = {QStringLiteral("👍") + QChar(0) + QStringLiteral("3"),
                                      QStringLiteral("❤") + QChar(0) + QStringLiteral("2"),
                                      QStringLiteral("😂") + QChar(0) + QStringLiteral("1"),
                                      QStringLiteral("🔥") + QChar(0) + QStringLiteral("1"),
                                      QStringLiteral("🎉") + QChar(0) + QStringLiteral("1")};
        if (i == 4)
            s.standardId = QStringLiteral("away");
        if (i == 5)
            s.standardId = QStringLiteral("dnd");
        out << s;
        ++i;
    }
    out << makeSession({QStringLiteral("zoe@example.org"), QStringLiteral("Zoe"), 1234, true,
                        QStringLiteral("Did you see this?"), fixtureTime(8, 1)});
    out << makeSession({QStringLiteral("yuri@example.org"), QStringLiteral("Yuri"), 2, false,
                        QStringLiteral("*nudge*"), fixtureTime(0, 7)});
    auto room = makeSession({QStringLiteral("team@conference.example.org"), QStringLiteral("Team"), 5, false,
                             QStringLiteral("Deploy at 5"), fixtureTime(11, 15)});
    out << room;
    const char *rooms[] = {"design", "ops", "random", "books", "music", "kyiv"};
    int r = 0;
    for (const char *name : rooms) {
        // No display name, so the title has to come from the address, and one minute apart from
        // 06:00 so that the rooms have a definite order.
        auto s = makeSession({QString::fromLatin1(name) + QStringLiteral("@muc.example.org"), std::nullopt, 0, false,
                              std::nullopt, fixtureTime(6, r)});
        s.groupSubject = QStringLiteral("About %1").arg(QString::fromLatin1(name));
        out << s;
        ++r;
    }
    return out;
}

} // namespace ostrel::test
