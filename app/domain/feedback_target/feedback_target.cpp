/*
 * Builds the feedback address from the account's own address and recognises such addresses,
 * ignoring any resource after the first "/".
 */
#include "domain/feedback_target/feedback_target.h"

namespace ostrel {

namespace {

QString withoutResource(const QString &jid)
{
    const QString t = jid.trimmed();
    const qsizetype slash = t.indexOf(QLatin1Char('/'));
    return slash < 0 ? t : t.left(slash);
}

} // namespace

QString feedbackTargetJid(const QString &ownJid, const QString &defaultDomain)
{
    const QString bare = withoutResource(ownJid);
    const qsizetype at = bare.indexOf(QLatin1Char('@'));
    QString domain = at < 0 ? QString() : bare.mid(at + 1);
    if (domain.isEmpty())
        domain = defaultDomain.trimmed();
    return QStringLiteral("feedback@") + domain;
}

bool isFeedbackInboxJid(const QString &jid)
{
    const QString bare = withoutResource(jid);
    const qsizetype at = bare.indexOf(QLatin1Char('@'));
    const QString local = at < 0 ? bare : bare.left(at);
    return local.compare(QLatin1String("feedback"), Qt::CaseInsensitive) == 0;
}

bool feedbackSendNeedsConversationRestore(const QString &jid, bool force)
{
    return force || isFeedbackInboxJid(jid);
}

} // namespace ostrel
