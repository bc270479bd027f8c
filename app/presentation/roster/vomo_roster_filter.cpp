/*
 * Filters the conversations by a search text and puts them in roster order, or checks that a list
 * already has that order. Filtering collects pointers to the matching sessions, and the ordering
 * step sorts those pointers and copies each session once into the result. Both public functions
 * apply the same rule: the own conversation first and once, the rest by compareRosterSessions.
 */
#include "presentation/roster/vomo_roster_filter.h"

#include "data/local/address_functions.h"
#include "data/local/roster_order.h"

#include <algorithm>
#include <vector>

namespace ostrel {

namespace {

// Roster order as sortRosterSessions gives it, sorting pointers so each session is copied once.
QList<ChatSession> inRosterOrder(const std::vector<const ChatSession *> &sessions,
                                 const std::optional<QString> &ownJid)
{
    const ChatSession *first = nullptr;
    std::vector<const ChatSession *> rest;
    rest.reserve(sessions.size());
    for (const ChatSession *s : sessions) {
        if (ownJid && s->remoteJid == *ownJid) {
            if (!first)
                first = s; // later copies of the own conversation are dropped
            continue;
        }
        rest.push_back(s);
    }
    // A stable sort keeps sessions that compare equal in their incoming order, so they do not swap
    // places between calls.
    std::stable_sort(rest.begin(), rest.end(),
                     [](const ChatSession *a, const ChatSession *b) { return compareRosterSessions(*a, *b) < 0; });
    QList<ChatSession> out;
    out.reserve(qsizetype(rest.size()) + (first ? 1 : 0));
    if (first)
        out.append(*first);
    for (const ChatSession *s : rest)
        out.append(*s);
    return out;
}

} // namespace

QList<ChatSession> filterRosterSessions(const QList<ChatSession> &sessions, const QString &query,
                                        const std::optional<QString> &ownJid)
{
    const QString q = query.trimmed().toLower();
    std::vector<const ChatSession *> kept;
    kept.reserve(sessions.size());
    // Bound by reference because the address is kept: it must point into the caller's list, which
    // outlives the sort.
    for (const auto &s : sessions) {
        if (q.isEmpty() || displayLabel(s.displayName, s.remoteJid).toLower().contains(q) ||
            s.remoteJid.toLower().contains(q))
            kept.push_back(&s);
    }
    return inRosterOrder(kept, ownJid);
}

bool isInRosterOrder(const QList<ChatSession> &sessions, const std::optional<QString> &ownJid)
{
    for (qsizetype i = 0; i < sessions.size(); ++i) {
        const bool own = ownJid && sessions[i].remoteJid == *ownJid;
        if (own && i > 0)
            return false; // the own conversation leads, once
        // The own conversation leads whatever its sort position, so the pair right after it is not
        // compared. Equal neighbours pass. In [own, B, C] only C against B is checked.
        if (i > 0 && !(ownJid && sessions[i - 1].remoteJid == *ownJid) &&
            compareRosterSessions(sessions[i], sessions[i - 1]) < 0)
            return false;
    }
    return true;
}

} // namespace ostrel
