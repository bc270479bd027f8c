/*
 * Decides what kind of message a ChatMessage is and how its sender is named and coloured. The
 * small tests build on each other: hasMediaBlock relies on isVoiceMessage, and messageBreaksGroup
 * combines both with the retraction, reply and direction checks. Sender colours go from a JID to
 * its lower-cased local part, then to a fixed table, and to the hash only when the table has no
 * entry. The functions keep no state between calls apart from one compiled pattern, so they can be
 * called in any order.
 */
#include "presentation/common/message_classification.h"

#include "data/local/address_functions.h"
#include "presentation/common/smiley_sets.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/theme/vomo_colors.h"

#include <QRegularExpression>

#include <array>

namespace ostrel {

namespace {

QString trimmedLower(const QString &s)
{
    return s.trimmed().toLower();
}

enum class FixedColor { member1, member2, member3, accentLight };

struct FixedMember {
    const char *localpart;
    FixedColor color;
};

// Staff and service accounts keep one colour whatever the hash would give.
constexpr std::array<FixedMember, 9> kFixedMembers{{
    {"admin", FixedColor::member1},
    {"root", FixedColor::member1},
    {"support", FixedColor::member2},
    {"help", FixedColor::member2},
    {"info", FixedColor::member2},
    {"moderator", FixedColor::member3},
    {"ostrel", FixedColor::accentLight},
    {"bot", FixedColor::accentLight},
    {"feedback", FixedColor::accentLight},
}};

QColor fixedColor(FixedColor c, const VomoColors &colors)
{
    switch (c) {
    case FixedColor::member1: return colors.memberName1;
    case FixedColor::member2: return colors.memberName2;
    case FixedColor::member3: return colors.memberName3;
    case FixedColor::accentLight: return colors.accentLight;
    }
    // Reached only for a value outside the enumerators; an added enumerator needs its own case or
    // it falls back to memberName1.
    return colors.memberName1;
}

} // namespace

bool isNudgeBody(const QString &text)
{
    return trimmedLower(text) == QLatin1String("*nudge*");
}

// Accepts the bare word as well as the starred form, so a preview "Nudge" passes here while a body
// "Nudge" fails isNudgeBody.
bool isNudgePreview(const QString &preview)
{
    if (preview.isEmpty())
        return false;
    return isNudgeBody(preview) || trimmedLower(preview) == QLatin1String("nudge");
}

bool isVoiceMessage(const ChatMessage &m)
{
    return m.attachmentMime && m.attachmentMime->startsWith(QLatin1String("audio/"));
}

// A voice message also carries an attachment, so it is excluded here. An attachment with a URL but
// no MIME type counts as media.
bool hasMediaBlock(const ChatMessage &m)
{
    return m.attachmentUrl && !m.attachmentUrl->isEmpty() && !isVoiceMessage(m);
}

// Each test looks at both messages alike, so swapping a and b gives the same answer. The early
// tests break the group even when the sender is the same.
bool messageBreaksGroup(const ChatMessage &a, const ChatMessage &b, bool mediaBreaks)
{
    if (a.isRetracted || b.isRetracted)
        return true;
    const auto isReply = [](const ChatMessage &m) { return m.replyToStanzaId || m.replyToLocalId; };
    if (isReply(a) || isReply(b))
        return true;
    if (isVoiceMessage(a) || isVoiceMessage(b))
        return true;
    if (mediaBreaks && (hasMediaBlock(a) || hasMediaBlock(b)))
        return true;
    if (a.isOutgoing != b.isOutgoing)
        return true;
    // Both directions are equal by now, so two outgoing messages stay together without comparing
    // JIDs. Only incoming pairs reach the sender comparison.
    if (a.isOutgoing)
        return false;
    return a.fromJid != b.fromJid;
}

bool messageSameGroup(const ChatMessage &a, const ChatMessage &b)
{
    return !messageBreaksGroup(a, b, true);
}

bool isSmileyOnlyBody(const QString &body)
{
    const QString text = body.trimmed();
    if (text.isEmpty())
        return false;
    // The pattern is not anchored, so the match must be checked against both ends of the text. For
    // ":smile::sad:" the first match ends at 7 while the size is 12, and the body is refused.
    const auto match = kSmileyTokenRegex().match(text);
    if (!match.hasMatch() || match.capturedStart() != 0 || match.capturedEnd() != text.size())
        return false;
    const QString name = match.captured(1);
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    // An all-digit name is taken as an id and is never looked up by name. ":48:" and ":048:" pass,
    // ":49:" fails the range test, and a number too long for 64 bits clears ok and fails too.
    if (digits.match(name).hasMatch()) {
        bool ok = false;
        const qulonglong value = name.toULongLong(&ok);
        return ok && value < static_cast<qulonglong>(kSmileyEntryCount);
    }
    return smileyByName(name).has_value() || isZolSmiley(name);
}

std::optional<QString> copyableMessageText(const ChatMessage &m)
{
    // A retracted message or a nudge gives nothing to copy, even if it has a forwarded body.
    if (m.isRetracted || isNudgeBody(m.body))
        return std::nullopt;
    QStringList parts;
    const QString body = m.body.trimmed();
    if (!body.isEmpty())
        parts << body;
    if (m.forwardBody) {
        const QString fwd = m.forwardBody->trimmed();
        // Both texts are trimmed before the comparison, so a forward that repeats the body is
        // copied once.
        if (!fwd.isEmpty() && fwd != body)
            parts << fwd;
    }
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(QStringLiteral("\n\n"));
}

QString incomingSenderLabel(const QString &chatTitle, bool isRoom, const ChatMessage &m)
{
    if (m.isOutgoing)
        return QStringLiteral("you");
    if (isRoom)
        return displayLabel(std::nullopt, m.fromJid);
    return chatTitle;
}

// Names the room only when it adds something to the sender label: "Team" against " team " counts
// as equal after trimming and lower-casing and gives none.
std::optional<QString> forwardFromChatLabel(const QString &senderLabel, bool isRoom, const QString &chatTitle)
{
    if (isRoom && trimmedLower(senderLabel) != trimmedLower(chatTitle))
        return chatTitle;
    return std::nullopt;
}

bool shouldShowForwardFromChat(const std::optional<QString> &forwardFromChat,
                               const std::optional<QString> &forwardFromName, bool isRoom)
{
    if (!isRoom || !forwardFromChat || forwardFromChat->trimmed().isEmpty())
        return false;
    // A missing sender name is compared as an empty text. The chat name is known to be non-blank
    // here, so it is then shown.
    return trimmedLower(*forwardFromChat) != trimmedLower(forwardFromName.value_or(QString()));
}

quint32 memberColorHash(const QString &lowerLocalpart)
{
    quint32 h = 0;
    for (const QChar c : lowerLocalpart) {
        // For "ab" this gives 97 * 31 + 98 = 3105. Unsigned wrap-around is harmless, because the
        // low 31 bits of the result depend only on the low 31 bits kept so far.
        h = h * 31u + c.unicode();
        h &= 0x7FFFFFFFu;
    }
    return h;
}

QColor memberColorForSender(const QString &sender, const VomoColors &colors)
{
    // Lower-casing must come before both lookups: the table holds lower-case names, and the hash
    // differs between "A" and "a".
    const QString local = localpart(sender).toLower();
    for (const auto &fixed : kFixedMembers) {
        if (local == QLatin1String(fixed.localpart))
            return fixedColor(fixed.color, colors);
    }
    // The colour follows from the remainder, so "ab" with hash 3105 gives 0 and memberName1.
    // Changing the hash or the divisor would recolour existing senders.
    switch (memberColorHash(local) % 3) {
    case 0: return colors.memberName1;
    case 1: return colors.memberName2;
    default: return colors.memberName3;
    }
}

QColor incomingSenderNameColor(bool isRoom, const ChatMessage &m, const VomoColors &colors)
{
    if (m.isOutgoing)
        return colors.ownName;
    if (isRoom)
        return memberColorForSender(m.fromJid, colors);
    return colors.heading;
}

// Only an incoming, decrypted, unretracted message that is not a call gets locks: two with the
// sender key present, else one.
int e2eLockCount(const ChatMessage &m)
{
    if (m.wireFormat != QLatin1String("e2e") || m.decryptState != QLatin1String("ok") || m.isOutgoing ||
        m.isRetracted || m.callOutcome)
        return 0;
    return m.senderKeyPresent ? 2 : 1;
}

// Looks at the sender key alone, so it returns a text even where e2eLockCount gives 0; that count
// decides whether a lock applies.
QString e2eLockTooltip(const AppLocalizations &texts, const ChatMessage &m)
{
    if (m.senderKeyPresent)
        return vomoPick(texts, "E2E · guarantee (both on the new client)", "E2E · гарантия (оба на новом клиенте)",
                        "E2E · гарантія (обидва на новому клієнті)");
    return vomoPick(texts, "E2E · compatibility (sender on an old client)",
                    "E2E · совместимость (у отправителя старый клиент)",
                    "E2E · сумісність (у відправника старий клієнт)");
}

std::optional<QString> decryptPlaceholderText(const AppLocalizations &texts, const QString &decryptState)
{
    if (decryptState == QLatin1String("notForThisDevice"))
        return vomoPick(texts, "Sent before this device was linked", "Отправлено до привязки этого устройства",
                        "Надіслано до прив'язки цього пристрою");
    if (decryptState == QLatin1String("failed"))
        return vomoPick(texts, "Waiting for this message…", "Ожидание сообщения…", "Очікування повідомлення…");
    if (decryptState == QLatin1String("pending"))
        return vomoPick(texts, "Decrypting…", "Расшифровка…", "Розшифрування…");
    // "ok" and any unlisted state end here, which means no placeholder.
    return std::nullopt;
}

} // namespace ostrel
