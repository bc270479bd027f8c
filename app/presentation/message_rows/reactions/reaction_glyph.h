// Reaction emoji: the fixed reaction set, how an emoji is drawn, and the names of the people who reacted.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

namespace ostrel {

class AppLocalizations;

// The red heart with its emoji variation selector.
inline const QString kReactionHeart = QString::fromUtf8("\u2764\uFE0F");

// The 36 reaction emoji in picker order, six per row.
[[nodiscard]] const QStringList &vomoReactionSet();
// The three quick reactions of the hover bar.
[[nodiscard]] const QStringList &vomoQuickReactions();

// True when any code point of the text is U+2764.
[[nodiscard]] bool reactionIsHeart(const QString &emoji);
// The text drawn for an emoji: a heart without the variation selector becomes the plain red heart.
[[nodiscard]] QString emojiPresentation(const QString &emoji);
// The label of one reactor: "You" for the own account, the chat title in a one-to-one chat, the address with
// its first character upper-cased in a room.
[[nodiscard]] QString reactionReactorName(const QString &reactor, bool room, const AppLocalizations &texts,
                                          const QString &chatTitle);

// Draws an emoji in the emoji style, centred in box, shifted right by 0.15 × size and down by nudge × size.
struct ReactionGlyph {
    QString emoji;
    qreal size = 16;
    qreal nudge = -0.05;

    void paint(QPainter &painter, const QRectF &box) const;
};

} // namespace ostrel
