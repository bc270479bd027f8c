/*
 * Describes sans, monospaced and emoji text as plain style values and turns such a value into a
 * QFont on request. The builders only fill a VomoTextStyle; font() does the conversion. Colour and
 * line height have no place in a QFont, so code that paints text must take them from the style
 * itself.
 */
#include "presentation/theme/vomo_type.h"

#include <cmath>

namespace ostrel {

QFont VomoTextStyle::font() const
{
    QFont f;
    QStringList families{family};
    families += fallbacks;
    // The emoji style repeats its family as the first fallback; the later duplicate is dropped
    // here and the order kept.
    families.removeDuplicates();
    f.setFamilies(families);
    // Pixel sizes are whole numbers above zero: 12.5 becomes 13, and 0.3 becomes 1 instead of 0.
    f.setPixelSize(std::max(1, qRound(size)));
    f.setWeight(QFont::Weight(weight));
    f.setItalic(italic);
    if (letterSpacing)
        f.setLetterSpacing(QFont::AbsoluteSpacing, *letterSpacing);
    f.setStyleStrategy(QFont::PreferAntialias);
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
    for (const auto &[tag, value] : features)
        f.setFeature(QFont::Tag::fromString(tag).value(), quint32(value));
#endif
    return f;
}

namespace VomoType {

qreal sansLineHeight(qreal size)
{
    if (size <= 12)
        return 4.0 / 3.0;
    // Only exactly 13 matches; 12.5 falls through to 10/7.
    if (size == 13)
        return 1.45;
    return 10.0 / 7.0;
}

VomoTextStyle sansStyle(qreal size, int weight, std::optional<QColor> color, std::optional<qreal> height,
                        bool tabular, bool italic, std::optional<qreal> letterSpacing)
{
    VomoTextStyle s;
    s.color = color;
    s.size = size;
    s.weight = weight;
    s.italic = italic;
    s.letterSpacing = letterSpacing;
    // With no height given, size 12 gets 4/3, so lineHeightPx() yields 16.
    s.height = height.value_or(sansLineHeight(size));
    if (tabular)
        s.features = {{QStringLiteral("tnum"), 1}};
    s.family = kSansFamilies.front();
    s.fallbacks = kSansFamilies.mid(1);
    return s;
}

VomoTextStyle monoStyle(std::optional<QColor> color, qreal size, const VomoMonoArgs &a)
{
    VomoTextStyle s;
    s.color = color;
    s.size = size;
    s.weight = a.weight;
    s.letterSpacing = a.letterSpacing;
    s.height = a.height;
    s.features = {{QStringLiteral("tnum"), 1}};
    s.family = QStringLiteral("JetBrains Mono");
    s.fallbacks = {QStringLiteral("Menlo"), QStringLiteral("Consolas"), QStringLiteral("Courier New"),
                   QStringLiteral("monospace")};
    return s;
}

VomoTextStyle emojiStyle(qreal size)
{
    VomoTextStyle s;
    s.size = size;
    s.height = 1.0;
    s.family = QStringLiteral("Apple Color Emoji");
    s.fallbacks = {QStringLiteral("Apple Color Emoji"), QStringLiteral("Segoe UI Emoji"),
                   QStringLiteral("Noto Color Emoji"), QStringLiteral("Noto Emoji")};
    return s;
}

} // namespace VomoType

} // namespace ostrel
