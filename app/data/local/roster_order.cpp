/*
 * Sorts conversations for the roster and splits them into the tree's three groups. fromSessions
 * puts each session in exactly one bucket, then passes every bucket through sortRosterSessions,
 * which orders by compareRosterSessions. The input lists are left unchanged.
 */
#include "data/local/roster_order.h"

#include <algorithm>

namespace ostrel {

bool isGroupChatJid(const QString &address)
{
    const QString lower = address.toLower();
    return lower.contains(QLatin1String("@conference.")) || lower.contains(QLatin1String("@muc."))
        || lower.startsWith(QLatin1String("conference."));
}

int compareRosterSessions(const ChatSession &a, const ChatSession &b)
{
    if (a.isOnline != b.isOnline)
        return a.isOnline ? -1 : 1;
    // Equal times compare as 0, and the stable sort then keeps such sessions in their input order.
    if (a.lastActivityAt == b.lastActivityAt)
        return 0;
    return a.lastActivityAt > b.lastActivityAt ? -1 : 1;
}

QList<ChatSession> sortRosterSessions(const QList<ChatSession> &sessions, const std::optional<QString> &firstJid)
{
    if (sessions.isEmpty())
        return sessions;

    std::optional<ChatSession> first;
    QList<ChatSession> rest;
    rest.reserve(sessions.size());
    for (const ChatSession &session : sessions) {
        if (firstJid && session.remoteJid == *firstJid) {
            if (!first)
                first = session;
            continue;
        }
        rest.append(session);
    }
    // Nothing was pulled out and at most one session remains, so the input already is the result.
    if (!first && rest.size() <= 1)
        return sessions;

    std::stable_sort(rest.begin(), rest.end(),
                     [](const ChatSession &a, const ChatSession &b) { return compareRosterSessions(a, b) < 0; });
    if (first)
        rest.prepend(*std::move(first));
    return rest;
}

RosterTreeBuckets RosterTreeBuckets::fromSessions(const QList<ChatSession> &sessions,
                                                  const std::optional<QString> &firstJid)
{
    RosterTreeBuckets buckets;
    for (const ChatSession &session : sessions) {
        // Unread is tested first, so a room with one unread message lands in unread, not in
        // groups.
        if (session.unreadCount >= 1)
            buckets.unread.append(session);
        else if (isGroupChatJid(session.remoteJid))
            buckets.groups.append(session);
        else
            buckets.friends.append(session);
    }
    // firstJid goes to all three, but takes effect only in a bucket that holds that address.
    buckets.unread = sortRosterSessions(buckets.unread, firstJid);
    buckets.friends = sortRosterSessions(buckets.friends, firstJid);
    buckets.groups = sortRosterSessions(buckets.groups, firstJid);
    return buckets;
}

} // namespace ostrel
