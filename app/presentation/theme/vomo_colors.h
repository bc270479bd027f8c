// The product's colour tokens: one immutable record per theme, two fixed sets, interpolation and the
// tokens derived from a record.
#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QLinearGradient>
#include <QList>
#include <QPointF>

#include <memory>

namespace ostrel {

// A box shadow drawn outside its box: colour, offset, blur radius (as in CSS) and spread.
struct VomoShadow {
    QColor color;
    QPointF offset;
    qreal blurRadius = 0;
    qreal spreadRadius = 0;

    bool operator==(const VomoShadow &) const = default;
};
using VomoShadows = QList<VomoShadow>;

// A cubic Bézier easing from (0, 0) to (1, 1) given by its two inner control points.
struct VomoCurve {
    QPointF c1;
    QPointF c2;

    [[nodiscard]] QEasingCurve easing() const;
    bool operator==(const VomoCurve &) const = default;
};

// The token record. Shared as std::shared_ptr<const VomoColors> and never changed; an interpolated record
// is a new record. Fields are in the product's declaration order (92 fields); "read by no control" fields
// are kept so that the record stays complete.
struct VomoColors {
    QColor surfaceLowest;      // 0: lowest surface; contrast colour on coloured fills
    QColor neutral1;           // 1
    QColor sheetBg;            // 2: call tiles, paste overlay sheet
    QColor chipBg;             // 3: chips, keycaps, reaction chips, placeholders
    QColor cardBg;             // 4: cards, dialogs, buttons, search field fill
    QColor raisedBg;           // 5: snack bar, avatar disc, group heads
    QColor neutral6;           // 6
    QColor mutedFill;          // 7: spinner track, neutral pill
    QColor neutral8;           // 8
    QColor neutral9;           // 9
    QColor neutral10;          // 10
    QColor neutral11;          // 11
    QColor accent;             // 12: focus borders, selection, progress, glow
    QColor accentLight;        // 13
    QColor accentPale;         // 14
    QColor accentDeep;         // 15: outer orb stop, entry-screen titles
    QColor onAccent;           // 16: text and glyphs on accent fills
    QColor secondary;          // 17
    QColor heading;            // 18: headings; glossy button label (light)
    QColor link;               // 19
    QColor gradientTop;        // 20: accent gradient stops
    QColor gradientMid;        // 21
    QColor gradientBottom;     // 22
    QColor gradTitleTop;       // 23: title-bar gradient stops
    QColor gradTitleMid;       // 24
    QColor gradTitleBottom;    // 25
    QColor chromeBg;           // 26: rail background, window chrome
    QColor appBg;              // 27: window, canvas, drawer
    QColor gradSidebarTop;     // 28: sidebar gradient; base of section backgrounds
    QColor gradSidebarBottom;  // 29
    QColor borderFaint;        // 30
    QColor surface;            // 31: chat viewport, empty views
    QColor headerBg;           // 32
    QColor fieldBg;            // 33: composer field, floating panels
    QColor text;               // 34: primary text
    QColor textSecondary;      // 35
    QColor textMuted;          // 36: hints, timestamps, search glyph
    QColor ownName;            // 37
    QColor memberName1;        // 38
    QColor memberName2;        // 39
    QColor memberName3;        // 40
    QColor border;             // 41: borders and dividers
    QColor borderStrong;       // 42: rules, hovered scrollbar thumb
    QColor tintBg;             // 43: faint accent tint
    QColor hoverBg;            // 44: hover of rows and buttons; progress track
    QColor menuHighlight;      // 45
    QColor scrim;              // 46: behind dialogs
    QColor selectedBg;         // 47
    QColor railIconSelected;   // 48
    QColor clearFill;          // 49
    QColor danger;             // 50
    QColor success;            // 51
    QColor bubbleOutBg;        // 52
    QColor bubbleOutBorder;    // 53
    QColor bubbleInBg;         // 54
    QColor bubbleInBorder;     // 55
    QColor surfaceAlt;         // 56
    QColor inputBg;            // 57
    QColor inputBorder;        // 58
    QColor inputDisabledBg;    // 59
    QColor inputDisabledBorder;// 60
    QColor inputDisabledText;  // 61
    QColor scrollThumb;        // 62
    QColor panelBg;            // 63: panel background; base of glass
    QColor panelBorder;        // 64
    QColor panelBgTop;         // 65
    QColor desktopBgTop;       // 66: backdrop of the entry screens
    QColor desktopBgMid;       // 67
    QColor desktopBgBottom;    // 68
    QColor neutralEdge;        // 69
    QColor accentBorder;       // 70: border of gradient buttons
    QColor titleBarFg;         // 71
    QColor adStripTop;         // 72
    QColor adStripBottom;      // 73
    QColor gradButtonTop;      // 74
    QColor gradButtonBottom;   // 75
    QList<QColor> senderPalette; // 76: four sender colours
    QColor accentInk;          // 77
    QColor focusRing;          // 78
    qreal focusRingOpacity = 0;// 79
    VomoShadows bubbleInShadows;  // 80
    VomoShadows bubbleOutShadows; // 81
    VomoShadows popupShadowList;  // 82: base of popupShadows()
    VomoShadows menuShadows;      // 83
    qreal glowOpacity = 0;     // 84: alpha of the accent in glow()
    qreal glassBlur = 0;       // 85: blur sigma behind glass popups
    VomoCurve springCurve;     // 86
    VomoCurve settleCurve;     // 87
    QColor railSeparator;      // 88
    QColor auxColor1;          // 89
    QColor auxColor2;          // 90
    QColor auxColor3;          // 91

    bool operator==(const VomoColors &) const = default;

    // The two fixed sets.
    [[nodiscard]] static const std::shared_ptr<const VomoColors> &light();
    [[nodiscard]] static const std::shared_ptr<const VomoColors> &dark();

    // Derived tokens, computed on every read. Gradients use object-bounding coordinates, so a brush made
    // from them fills whatever rectangle it paints.
    [[nodiscard]] QColor glass() const;
    [[nodiscard]] VomoShadow glossyHighlight() const;
    [[nodiscard]] QLinearGradient gradient() const;
    [[nodiscard]] QLinearGradient gradTitle() const;
    [[nodiscard]] QLinearGradient gradSidebar() const;
    [[nodiscard]] QLinearGradient desktopBg() const;
    [[nodiscard]] VomoShadow glow() const;
    [[nodiscard]] QColor macWindowChrome() const;
    [[nodiscard]] VomoShadows popupShadows(bool dark) const;
    [[nodiscard]] QColor nudgeBorder(bool dark) const;
    [[nodiscard]] QColor nudgeBg(bool dark) const;
};

using VomoColorsPtr = std::shared_ptr<const VomoColors>;

// The number of fields of the record, for checks that walk it.
inline constexpr int kVomoColorsFieldCount = 92;

// Helpers shared by the theme and the painted controls.
[[nodiscard]] QColor vomoArgb(quint32 argb);
[[nodiscard]] QColor withAlpha(const QColor &color, qreal alpha);          // alpha in 0..1 replaces the colour's
[[nodiscard]] QColor lerpColor(const QColor &a, const QColor &b, qreal t); // each ARGB channel linearly
[[nodiscard]] QColor alphaBlend(const QColor &foreground, const QColor &background); // source-over
[[nodiscard]] VomoShadow lerpShadow(const VomoShadow &a, const VomoShadow &b, qreal t);
// Interpolates two records field by field at t in 0..1 (the curves stay the fixed curves).
[[nodiscard]] VomoColors lerpColors(const VomoColors &a, const VomoColors &b, qreal t);

} // namespace ostrel
