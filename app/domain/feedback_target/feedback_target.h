// The feedback inbox: "feedback" at the account's own domain. Any address whose local part is "feedback"
// counts as the inbox.
#pragma once

#include <QString>

namespace ostrel {

// "feedback@<domain of ownJid>"; the service's default domain (a setting) when the own address has none.
[[nodiscard]] QString feedbackTargetJid(const QString &ownJid, const QString &defaultDomain);
// True when the local part (the whole text without "@"), in any letter case, is "feedback".
[[nodiscard]] bool isFeedbackInboxJid(const QString &jid);
[[nodiscard]] bool feedbackSendNeedsConversationRestore(const QString &jid, bool force);

} // namespace ostrel
