/*
 * Derives display labels, message tests and the XMPP show value from the values passed in, keeping
 * no state of its own. Conversation labels go through `displayLabel`, and a forward's chat label
 * is dropped when it would only repeat the sender's.
 */
#include "presentation/chat_bloc/chat_labels.h"

#include "data/local/address_functions.h"
#include "data/local/status_tables.h"

namespace ostrel::chatbloc {

bool isNudgeBody(const std::optional<QString> &body)
{
    return body.value_or(QString()).trimmed().toLower() == QLatin1String("*nudge*");
}

bool isVoiceMessage(const ChatMessage &message)
{
    return message.attachmentMime.value_or(QString()).startsWith(QLatin1String("audio/"));
}

QString displayNameFor(const ChatState &state, const std::optional<QString> &jid)
{
    if (!jid)
        return {};
    if (state.ownJid && *state.ownJid == *jid)
        return QStringLiteral("Saved messages");
    // Addresses must match exactly, so one with a resource does not find its bare conversation and
    // falls through to the local part. The own address was handled above, so its conversation's
    // label is not used.
    for (const SessionRef &s : state.sessions) {
        if (s->remoteJid == *jid)
            return displayLabel(s->displayName, s->remoteJid);
    }
    return localpart(*jid);
}

QString incomingSenderLabel(const QString &chatLabel, bool isRoom, const ChatMessage &message)
{
    if (message.isOutgoing)
        return QStringLiteral("you");
    if (isRoom) {
        // A room member's address carries the nick as its resource.
        const qsizetype slash = message.fromJid.indexOf(QLatin1Char('/'));
        // "room@host/nick" has its slash at 9 and gives "nick"; "room@host/" has nothing after it,
        // so the whole address goes to `displayLabel`.
        if (slash >= 0 && slash + 1 < message.fromJid.size())
            return message.fromJid.mid(slash + 1);
        return displayLabel(std::nullopt, message.fromJid);
    }
    return chatLabel;
}

std::optional<QString> forwardFromChatLabel(const QString &senderLabel, bool isRoom, const QString &chatLabel)
{
    if (!isRoom || senderLabel.trimmed().toLower() == chatLabel.trimmed().toLower())
        return std::nullopt;
    return chatLabel;
}

std::optional<QString> showValueFor(const std::optional<QString> &standardId)
{
    // An id that matches no standard status is treated like online and gives none.
    const auto status = standardStatusById(standardId);
    const QString show = status ? status->xmppShow : QStringLiteral("online");
    if (show.isEmpty() || show == QLatin1String("online"))
        return std::nullopt;
    return show;
}

} // namespace ostrel::chatbloc
