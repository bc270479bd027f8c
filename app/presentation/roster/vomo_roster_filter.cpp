#include "presentation/roster/vomo_roster_filter.h"

#include "data/local/address_functions.h"
#include "data/local/roster_order.h"

namespace ostrel {

QList<ChatSession> filterRosterSessions(const QList<ChatSession> &sessions, const QString &query,
                                        const std::optional<QString> &ownJid)
{
    const QString q = query.trimmed().toLower();
    if (q.isEmpty())
        return sortRosterSessions(sessions, ownJid);
    QList<ChatSession> kept;
    for (const auto &s : sessions) {
        if (displayLabel(s.displayName, s.remoteJid).toLower().contains(q) || s.remoteJid.toLower().contains(q))
            kept << s;
    }
    return sortRosterSessions(kept, ownJid);
}

} // namespace ostrel
