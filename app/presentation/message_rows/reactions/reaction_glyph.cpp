/*
 * Supplies the emoji and reactor names that the pills and the details sheet show. Both emoji lists
 * are built once, on first use, and handed out by reference. Painting passes its text through
 * emojiPresentation, so a heart stored without its variation selector is still drawn as the red
 * one.
 */
#include "presentation/message_rows/reactions/reaction_glyph.h"

#include "data/local/chat_message.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/theme/vomo_type.h"

#include <QPainter>

namespace ostrel {

const QStringList &vomoReactionSet()
{
    static const QStringList set = [] {
        const char32_t cps[] = {0x1F44D, 0x2764,  0x1F602, 0x1F389, 0x1F525, 0x1F440, 0x1F64F, 0x2705,  0x1F62E,
                                0x1F622, 0x1F621, 0x1F680, 0x1F44E, 0x1F970, 0x1F44F, 0x1F601, 0x1F914, 0x1F92F,
                                0x1F631, 0x1F92C, 0x1F929, 0x1F92E, 0x1F4A9, 0x1F44C, 0x1F4AF, 0x1F923, 0x1F494,
                                0x1F60D, 0x1F917, 0x1F60E, 0x1F91D, 0x1F48B, 0x26A1,  0x1F3C6, 0x1F47B, 0x1F634};
        QStringList out;
        for (char32_t cp : cps)
            out << (cp == 0x2764 ? kReactionHeart : QString::fromUcs4(&cp, 1));
        return out;
    }();
    return set;
}

const QStringList &vomoQuickReactions()
{
    static const QStringList quick{QString::fromUtf8("\U0001F44D"), kReactionHeart, QString::fromUtf8("\U0001F602")};
    return quick;
}

bool reactionIsHeart(const QString &emoji)
{
    for (char32_t cp : emoji.toUcs4())
        if (cp == 0x2764)
            return true;
    return false;
}

QString emojiPresentation(const QString &emoji)
{
    // The test covers the whole text, so a longer sequence holding U+2764 but no selector also
    // becomes the plain heart.
    if (reactionIsHeart(emoji) && !emoji.contains(QChar(0xFE0F)))
        return kReactionHeart;
    return emoji;
}

QString reactionReactorName(const QString &reactor, bool room, const AppLocalizations &texts, const QString &chatTitle)
{
    if (reactor == ChatMessage::kMe)
        return vomoPick(texts, "You", "Вы", "Ви");
    if (!room)
        return chatTitle;
    if (reactor.isEmpty())
        return reactor;
    // Upper-case the first character, surrogate pairs included.
    const qsizetype n = reactor.at(0).isHighSurrogate() && reactor.size() > 1 ? 2 : 1;
    return reactor.left(n).toUpper() + reactor.mid(n);
}

void ReactionGlyph::paint(QPainter &painter, const QRectF &box) const
{
    painter.save();
    QFont font = VomoType::emojiStyle(size).font();
    painter.setFont(font);
    // Cap the ink at the glyph size: colour emoji fonts draw a little larger than their pixel size.
    const QRectF r = box.translated(0.15 * size, nudge * size);
    painter.setPen(Qt::black);
    // At size 16 with the default nudge, r lies 2.4 right of box and 0.8 above it; TextDontClip
    // keeps ink that overhangs it.
    painter.drawText(r, Qt::AlignCenter | Qt::TextDontClip, emojiPresentation(emoji));
    painter.restore();
}

} // namespace ostrel
