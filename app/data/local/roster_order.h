#pragma once

#include "data/local/chat_session.h"

#include <QList>
#include <QString>

#include <optional>

namespace ostrel {

// A room address: lower-cased, it contains "@conference." or "@muc." or begins with "conference.".
[[nodiscard]] bool isGroupChatJid(const QString &address);

// Online before offline, then the later lastActivityAt first. Negative when a comes first.
[[nodiscard]] int compareRosterSessions(const ChatSession &a, const ChatSession &b);

// Roster order. The first conversation whose remoteJid equals firstJid leads (later duplicates of that
// address are dropped); the rest follow in compareRosterSessions order.
[[nodiscard]] QList<ChatSession> sortRosterSessions(const QList<ChatSession> &sessions,
                                                    const std::optional<QString> &firstJid);

// The roster tree's three groups, each in roster order.
struct RosterTreeBuckets {
    QList<ChatSession> unread;
    QList<ChatSession> friends;
    QList<ChatSession> groups;

    [[nodiscard]] static RosterTreeBuckets fromSessions(const QList<ChatSession> &sessions,
                                                        const std::optional<QString> &firstJid);
};

} // namespace ostrel
