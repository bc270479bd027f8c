// Text styles of the interface: one sans-serif style function with its own line-height rule, a monospaced
// style for codes and numbers, and an emoji style.
#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QPair>
#include <QStringList>

#include <optional>

namespace ostrel {

// A font feature tag with its value, e.g. {"tnum", 1}.
using VomoFontFeature = QPair<QString, int>;

struct VomoTextStyle {
    std::optional<QColor> color;          // absent: inherited
    qreal size = 13;                      // logical pixels
    int weight = 400;                     // 100..900
    bool italic = false;
    std::optional<qreal> letterSpacing;   // absent: the default
    qreal height = 1;                     // line height as a multiple of the size
    QList<VomoFontFeature> features;
    QString family;
    QStringList fallbacks;

    // The font of this style: the family followed by its fallbacks, the size in pixels, weight and slant.
    // Font features need a Qt with QFont::setFeature; without it they are carried but not applied.
    [[nodiscard]] QFont font() const;
    // The distance between baselines, size × height.
    [[nodiscard]] qreal lineHeightPx() const { return size * height; }
    // The colour, or the given one when the style inherits.
    [[nodiscard]] QColor colorOr(const QColor &inherited) const { return color.value_or(inherited); }

    bool operator==(const VomoTextStyle &) const = default;
};

struct VomoMonoArgs {
    qreal height = 1.2;
    std::optional<qreal> letterSpacing;
    int weight = 400;
};

namespace VomoType {

inline const QStringList kSansFamilies{QStringLiteral("Tahoma"), QStringLiteral("Segoe UI"),
                                       QStringLiteral("Inter"), QStringLiteral("system-ui"),
                                       QStringLiteral("sans-serif")};

// The line height used when a sans style is given none: 4/3 up to 12, 1.45 at 13, 10/7 above.
[[nodiscard]] qreal sansLineHeight(qreal size);

// The sans-serif style; without a height the line height follows sansLineHeight(size). tabular adds the
// font feature "tnum" = 1.
[[nodiscard]] VomoTextStyle sansStyle(qreal size = 13, int weight = 400, std::optional<QColor> color = std::nullopt,
                                      std::optional<qreal> height = std::nullopt, bool tabular = false,
                                      bool italic = false, std::optional<qreal> letterSpacing = std::nullopt);
[[nodiscard]] VomoTextStyle monoStyle(std::optional<QColor> color, qreal size, const VomoMonoArgs &args = {});
[[nodiscard]] VomoTextStyle emojiStyle(qreal size);

} // namespace VomoType

} // namespace ostrel
