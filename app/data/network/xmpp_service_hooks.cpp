/*
 * Recognises the feedback inbox by the local part of an address, ignoring case, domain and
 * resource, and asks for a conversation restore on sends there.
 */
#include "data/network/xmpp_service_hooks.h"

namespace ostrel {

bool isFeedbackInboxJid(const QString &address)
{
    QString bare = address.trimmed();
    const qsizetype slash = bare.indexOf(QLatin1Char('/'));
    if (slash >= 0)
        bare.truncate(slash);
    const qsizetype at = bare.indexOf(QLatin1Char('@'));
    return (at < 0 ? bare : bare.left(at)).toLower() == u"feedback";
}

bool feedbackSendNeedsConversationRestore(const QString &address, bool restore)
{
    return restore || isFeedbackInboxJid(address);
}

} // namespace ostrel
