/*
 * Builds the light and dark token records, mixes two records into a new one, and computes further
 * colours, gradients and shadows from a record's fields. The fixed sets are created on first use
 * by light() and dark() and shared from then on. lerpColors walks three tables of member pointers,
 * one each for colours, numbers and shadow lists, and treats the sender palette and the curves
 * separately. The derived tokens read whatever record they are called on, so they also follow a
 * blended record during a theme change.
 */
#include "presentation/theme/vomo_colors.h"

#include <algorithm>

namespace ostrel {

namespace {

// The first control point lies above 1, so the curve overshoots before it settles: at curve
// parameter 0.7 the value is about 1.08. Whatever is animated with it must tolerate values past
// its end.
constexpr VomoCurve kSpringCurve{{0.34, 1.56}, {0.64, 1.0}};
// Both control points stay within 0..1, so this curve does not overshoot.
constexpr VomoCurve kSettleCurve{{0.22, 1.0}, {0.36, 1.0}};

QColor c(quint32 argb) { return vomoArgb(argb); }

// Covers the common case of a shadow that falls straight down, with no sideways offset and no
// spread.
VomoShadow shadow(quint32 argb, qreal dy, qreal blur) { return {c(argb), QPointF(0, dy), blur, 0}; }

// Every colour field except the sender palette, in declaration order.
constexpr QColor VomoColors::*kColorFields[] = {
    &VomoColors::surfaceLowest, &VomoColors::neutral1, &VomoColors::sheetBg, &VomoColors::chipBg,
    &VomoColors::cardBg, &VomoColors::raisedBg, &VomoColors::neutral6, &VomoColors::mutedFill,
    &VomoColors::neutral8, &VomoColors::neutral9, &VomoColors::neutral10, &VomoColors::neutral11,
    &VomoColors::accent, &VomoColors::accentLight, &VomoColors::accentPale, &VomoColors::accentDeep,
    &VomoColors::onAccent, &VomoColors::secondary, &VomoColors::heading, &VomoColors::link,
    &VomoColors::gradientTop, &VomoColors::gradientMid, &VomoColors::gradientBottom, &VomoColors::gradTitleTop,
    &VomoColors::gradTitleMid, &VomoColors::gradTitleBottom, &VomoColors::chromeBg, &VomoColors::appBg,
    &VomoColors::gradSidebarTop, &VomoColors::gradSidebarBottom, &VomoColors::borderFaint, &VomoColors::surface,
    &VomoColors::headerBg, &VomoColors::fieldBg, &VomoColors::text, &VomoColors::textSecondary,
    &VomoColors::textMuted, &VomoColors::ownName, &VomoColors::memberName1, &VomoColors::memberName2,
    &VomoColors::memberName3, &VomoColors::border, &VomoColors::borderStrong, &VomoColors::tintBg,
    &VomoColors::hoverBg, &VomoColors::menuHighlight, &VomoColors::scrim, &VomoColors::selectedBg,
    &VomoColors::railIconSelected, &VomoColors::clearFill, &VomoColors::danger, &VomoColors::success,
    &VomoColors::bubbleOutBg, &VomoColors::bubbleOutBorder, &VomoColors::bubbleInBg, &VomoColors::bubbleInBorder,
    &VomoColors::surfaceAlt, &VomoColors::inputBg, &VomoColors::inputBorder, &VomoColors::inputDisabledBg,
    &VomoColors::inputDisabledBorder, &VomoColors::inputDisabledText, &VomoColors::scrollThumb, &VomoColors::panelBg,
    &VomoColors::panelBorder, &VomoColors::panelBgTop, &VomoColors::desktopBgTop, &VomoColors::desktopBgMid,
    &VomoColors::desktopBgBottom, &VomoColors::neutralEdge, &VomoColors::accentBorder, &VomoColors::titleBarFg,
    &VomoColors::adStripTop, &VomoColors::adStripBottom, &VomoColors::gradButtonTop, &VomoColors::gradButtonBottom,
    &VomoColors::accentInk, &VomoColors::focusRing, &VomoColors::railSeparator, &VomoColors::auxColor1,
    &VomoColors::auxColor2, &VomoColors::auxColor3,
};
// The count is kept by hand. A new colour token needs an entry in the table, a raised number here
// and in kVomoColorsFieldCount, and a value in both sets; if it is absent from the table,
// lerpColors keeps the first record's value for it.
static_assert(std::size(kColorFields) == 82);

// Numbers that lerpColors mixes with lerpReal, which does not round or clamp them.
constexpr qreal VomoColors::*kRealFields[] = {
    &VomoColors::focusRingOpacity, &VomoColors::glowOpacity, &VomoColors::glassBlur};

// Shadow lists are mixed entry by entry, so the position of a shadow in its list decides which one
// it blends with.
constexpr VomoShadows VomoColors::*kShadowFields[] = {
    &VomoColors::bubbleInShadows, &VomoColors::bubbleOutShadows, &VomoColors::popupShadowList,
    &VomoColors::menuShadows};

// 82 colours + palette + 3 reals + 4 shadow lists + 2 curves.
static_assert(std::size(kColorFields) + 1 + std::size(kRealFields) + std::size(kShadowFields) + 2
              == kVomoColorsFieldCount);

// Designated initialisers have to follow the declaration order of the record, and a token left out
// would silently get its default, which for a colour is an invalid QColor. The top byte of each
// value is alpha: tintBg 0x1478B818 is the accent at 20 of 255, about 8 %.
VomoColors makeLight()
{
    return VomoColors{
        .surfaceLowest = c(0xFFFFFFFF), .neutral1 = c(0xFFFAFDFB), .sheetBg = c(0xFFF3FAF5),
        .chipBg = c(0xFFEAF4EE), .cardBg = c(0xFFFFFFFF), .raisedBg = c(0xFFE4F0EA), .neutral6 = c(0xFFCFE6D8),
        .mutedFill = c(0xFF9FBFB0), .neutral8 = c(0xFF5A8070), .neutral9 = c(0xFF003366),
        .neutral10 = c(0xFF002244), .neutral11 = c(0xFF001A33), .accent = c(0xFF78B818),
        .accentLight = c(0xFF8CC63F), .accentPale = c(0xFFC5E896), .accentDeep = c(0xFF589008),
        .onAccent = c(0xFFFFFFFF), .secondary = c(0xFF007878), .heading = c(0xFF005858), .link = c(0xFF0000CC),
        .gradientTop = c(0xFFF4FFD8), .gradientMid = c(0xFFA8D848), .gradientBottom = c(0xFF588808),
        .gradTitleTop = c(0xFFE0F5A0), .gradTitleMid = c(0xFF88C828), .gradTitleBottom = c(0xFF488008),
        .chromeBg = c(0xFFE4EEE8), .appBg = c(0xFFF3FAF5), .gradSidebarTop = c(0xFFFAFDFB),
        .gradSidebarBottom = c(0xFFEEF8F2), .borderFaint = c(0xFFB0D4C8), .surface = c(0xFFF5FAF7),
        .headerBg = c(0xFFF8FCFA), .fieldBg = c(0xFFFFFFFF), .text = c(0xFF1A1A1A),
        .textSecondary = c(0xFF3D6660), .textMuted = c(0xFF547A6A), .ownName = c(0xFF006633),
        .memberName1 = c(0xFF0000CC), .memberName2 = c(0xFF007878), .memberName3 = c(0xFFB85C00),
        .border = c(0xFFA8D4CC), .borderStrong = c(0xFF7FB8A8), .tintBg = c(0x1478B818), .hoverBg = c(0xFFE2F2EA),
        .menuHighlight = c(0xFFD1E6E6), .scrim = c(0x57001A12), .selectedBg = c(0xFFC8E6A0),
        .railIconSelected = c(0xFF589008), .clearFill = c(0x00000000), .danger = c(0xFFCC0000),
        .success = c(0xFF00CC00), .bubbleOutBg = c(0xFFE5F3D1), .bubbleOutBorder = c(0xFFA0D0A5),
        .bubbleInBg = c(0xFFFFFFFF), .bubbleInBorder = c(0xFFA8D4CC), .surfaceAlt = c(0xFFF0FAF6),
        .inputBg = c(0xFFFFFFFF), .inputBorder = c(0xFF7FB8A8), .inputDisabledBg = c(0xFFEBEBEB),
        .inputDisabledBorder = c(0xFFD0D0D0), .inputDisabledText = c(0xFF757575), .scrollThumb = c(0xFFA8C8BC),
        .panelBg = c(0xFFECF6F4), .panelBorder = c(0xFFA8D0D0), .panelBgTop = c(0xFFF6FCFA),
        .desktopBgTop = c(0xFFD0E4D0), .desktopBgMid = c(0xFFB8D4B8), .desktopBgBottom = c(0xFFA0C4A0),
        .neutralEdge = c(0xFF88C0B0), .accentBorder = c(0xFF589008), .titleBarFg = c(0xFFFFFFFF),
        .adStripTop = c(0xFFFFFEF8), .adStripBottom = c(0xFFF2FAEC), .gradButtonTop = c(0xFFFAFFF6),
        .gradButtonBottom = c(0xFFE4F2E8),
        .senderPalette = {c(0xFF0000CC), c(0xFF007878), c(0xFFB85C00), c(0xFF589008)},
        .accentInk = c(0xFF3F6B00), .focusRing = c(0xFF589008), .focusRingOpacity = 0.5,
        .bubbleInShadows = {shadow(0x0F123A2A, 1, 2), shadow(0x0A123A2A, 1, 1)},
        .bubbleOutShadows = {shadow(0x14123A2A, 2, 6), shadow(0x0D123A2A, 1, 2)},
        .popupShadowList = {shadow(0x1F123A2A, 8, 24), shadow(0x0F123A2A, 2, 6)},
        .menuShadows = {shadow(0x2E123A2A, 16, 44), shadow(0x14123A2A, 4, 12)},
        .glowOpacity = 0.35, .glassBlur = 14, .springCurve = kSpringCurve, .settleCurve = kSettleCurve,
        .railSeparator = c(0x8CA8D4CC), .auxColor1 = c(0xFF2E7D32), .auxColor2 = c(0xFFB85C00),
        .auxColor3 = c(0xFFCC0000),
    };
}

// Each shadow list has one entry where the light set has two. That entry has the same offset and
// blur as the first light one, so a blend between the sets changes just its colour and the blurred
// masks in vomo_box.cpp can be reused. The value of gradSidebarTop is also what macWindowChrome()
// recognises this set by.
VomoColors makeDark()
{
    return VomoColors{
        .surfaceLowest = c(0xFF0A0A0A), .neutral1 = c(0xFF101010), .sheetBg = c(0xFF121212),
        .chipBg = c(0xFF1A1A1A), .cardBg = c(0xFF1E1E1E), .raisedBg = c(0xFF242424), .neutral6 = c(0xFF2A2A2A),
        .mutedFill = c(0xFF444444), .neutral8 = c(0xFF888888), .neutral9 = c(0xFFB0B0B0),
        .neutral10 = c(0xFFDCDCDC), .neutral11 = c(0xFFFFFFFF), .accent = c(0xFF39FF14),
        .accentLight = c(0xFF5AFF3A), .accentPale = c(0xFF2DE010), .accentDeep = c(0xFF121212),
        .onAccent = c(0xFF121212), .secondary = c(0xFF39FF14), .heading = c(0xFF5AFF3A), .link = c(0xFF7EC0FF),
        .gradientTop = c(0xFF5AFF3A), .gradientMid = c(0xFF39FF14), .gradientBottom = c(0xFF28CC0A),
        .gradTitleTop = c(0xFF39FF14), .gradTitleMid = c(0xFF28CC0A), .gradTitleBottom = c(0xFF28CC0A),
        .chromeBg = c(0xFF101010), .appBg = c(0xFF121212), .gradSidebarTop = c(0xFF1A1A1A),
        .gradSidebarBottom = c(0xFF121212), .borderFaint = c(0x0FFFFFFF), .surface = c(0xFF121212),
        .headerBg = c(0xFF121212), .fieldBg = c(0xFF1A1A1A), .text = c(0xFFFFFFFF),
        .textSecondary = c(0xFFA0A0A0), .textMuted = c(0xFF828282), .ownName = c(0xFFFFFFFF),
        .memberName1 = c(0xFF7EC0FF), .memberName2 = c(0xFF39FF14), .memberName3 = c(0xFFFFAA44),
        .border = c(0x14FFFFFF), .borderStrong = c(0x24FFFFFF), .tintBg = c(0x0DFFFFFF), .hoverBg = c(0xFF1E1E1E),
        .menuHighlight = c(0xFF35546E), .scrim = c(0x9E000000), .selectedBg = c(0xFF1E1E1E),
        .railIconSelected = c(0xFF39FF14), .clearFill = c(0x00000000), .danger = c(0xFFFF4466),
        .success = c(0xFF39FF14), .bubbleOutBg = c(0xFF162618), .bubbleOutBorder = c(0x2E39FF14),
        .bubbleInBg = c(0xFF242424), .bubbleInBorder = c(0x12FFFFFF), .surfaceAlt = c(0xFF1A1A1A),
        .inputBg = c(0xFF1A1A1A), .inputBorder = c(0x1AFFFFFF), .inputDisabledBg = c(0xFF242424),
        .inputDisabledBorder = c(0xFF444444), .inputDisabledText = c(0xFF888888), .scrollThumb = c(0xFF444444),
        .panelBg = c(0xFF1A1A1A), .panelBorder = c(0x1AFFFFFF), .panelBgTop = c(0xFF1E1E1E),
        .desktopBgTop = c(0xFF121212), .desktopBgMid = c(0xFF121212), .desktopBgBottom = c(0xFF0A0A0A),
        .neutralEdge = c(0xFF2A2A2A), .accentBorder = c(0xFF39FF14), .titleBarFg = c(0xFF121212),
        .adStripTop = c(0xFF1A1A1A), .adStripBottom = c(0xFF121212), .gradButtonTop = c(0xFF1E1E1E),
        .gradButtonBottom = c(0xFF1A1A1A),
        .senderPalette = {c(0xFF7EC0FF), c(0xFF39FF14), c(0xFFFFAA44), c(0xFF5AFF3A)},
        .accentInk = c(0xFF39FF14), .focusRing = c(0xFF39FF14), .focusRingOpacity = 0.4,
        .bubbleInShadows = {shadow(0x66000000, 1, 2)},
        .bubbleOutShadows = {shadow(0x80000000, 2, 6)},
        .popupShadowList = {shadow(0x99000000, 8, 24)},
        .menuShadows = {shadow(0xB3000000, 16, 44)},
        .glowOpacity = 0.3, .glassBlur = 14, .springCurve = kSpringCurve, .settleCurve = kSettleCurve,
        .railSeparator = c(0x0EFFFFFF), .auxColor1 = c(0xFF39FF14), .auxColor2 = c(0xFFFFAA44),
        .auxColor3 = c(0xFFFF4466),
    };
}

// The axis runs from top to bottom at mid-width, in units of the painted shape. Stops are expected
// in ascending order from 0 to 1.
QLinearGradient verticalGradient(std::initializer_list<QGradientStop> stops)
{
    QLinearGradient g(0.5, 0, 0.5, 1);
    // Without object mode the coordinates would be read as pixels, and the whole gradient would
    // fit into a single one.
    g.setCoordinateMode(QGradient::ObjectMode);
    g.setStops(QGradientStops(stops));
    return g;
}

// Does not clamp t, so values outside 0..1 extrapolate; lerpColor limits its own channels
// afterwards.
qreal lerpReal(qreal a, qreal b, qreal t) { return a + (b - a) * t; }

} // namespace

QEasingCurve VomoCurve::easing() const
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // The record stores just the inner control points; the start (0, 0) is implied by the easing
    // type and the end (1, 1) is supplied here.
    curve.addCubicBezierSegment(c1, c2, QPointF(1, 1));
    return curve;
}

// Uses fromRgba because the QColor constructor taking a QRgb ignores the alpha byte and would make
// translucent tokens opaque.
QColor vomoArgb(quint32 argb) { return QColor::fromRgba(argb); }

QColor withAlpha(const QColor &color, qreal alpha)
{
    QColor out = color;
    // Out-of-range input is clamped, and the old alpha is replaced, not multiplied: 0.82 gives 209
    // whatever the colour had before.
    out.setAlpha(qBound(0, qRound(alpha * 255), 255));
    return out;
}

QColor lerpColor(const QColor &a, const QColor &b, qreal t)
{
    // Channels are mixed without premultiplying. Half way from 0x00000000 to 0xFFFFFFFF gives grey
    // 128 at alpha 128, so a fade from transparent black passes through grey. Clamping keeps an
    // overshooting t within the valid range.
    const auto channel = [t](int x, int y) { return qBound(0, qRound(lerpReal(x, y, t)), 255); };
    return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()),
                  channel(a.alpha(), b.alpha()));
}

QColor alphaBlend(const QColor &fg, const QColor &bg)
{
    const qreal fa = fg.alphaF();
    const qreal ba = bg.alphaF();
    // The background shows through the part the foreground leaves open, so over an opaque
    // background the result is opaque too.
    const qreal outA = fa + ba * (1 - fa);
    // Two fully transparent colours would otherwise lead to a division by zero below.
    if (outA <= 0)
        return QColor(0, 0, 0, 0);
    // Each colour is weighted by its share of the coverage, then divided by the total to return to
    // straight alpha.
    const auto channel = [&](int f, int b) {
        return qBound(0, qRound((f * fa + b * ba * (1 - fa)) / outA), 255);
    };
    return QColor(channel(fg.red(), bg.red()), channel(fg.green(), bg.green()), channel(fg.blue(), bg.blue()),
                  qBound(0, qRound(outA * 255), 255));
}

// A mixed blur or spread gives a new mask key at each step, so animating those costs a fresh blur
// per frame, while colour and offset do not.
VomoShadow lerpShadow(const VomoShadow &a, const VomoShadow &b, qreal t)
{
    return {lerpColor(a.color, b.color, t),
            QPointF(lerpReal(a.offset.x(), b.offset.x(), t), lerpReal(a.offset.y(), b.offset.y(), t)),
            lerpReal(a.blurRadius, b.blurRadius, t), lerpReal(a.spreadRadius, b.spreadRadius, t)};
}

VomoColors lerpColors(const VomoColors &a, const VomoColors &b, qreal t)
{
    // Starting from a copy means that whatever is not mixed below keeps the value it has in a.
    VomoColors out = a;
    for (auto field : kColorFields)
        out.*field = lerpColor(a.*field, b.*field, t);
    for (qsizetype i = 0; i < out.senderPalette.size(); ++i) {
        // The palette keeps the length it has in a; entries without a partner in b stay unmixed.
        if (i < b.senderPalette.size())
            out.senderPalette[i] = lerpColor(a.senderPalette[i], b.senderPalette[i], t);
    }
    for (auto field : kRealFields)
        out.*field = lerpReal(a.*field, b.*field, t);
    for (auto field : kShadowFields) {
        const VomoShadows &sa = a.*field;
        const VomoShadows &sb = b.*field;
        VomoShadows mixed;
        // Shadows without a partner are dropped at any t, even 0. Mixing the light popup list of
        // two with the dark list of one yields one shadow, so use the fixed set itself where the
        // full list is wanted at either end.
        const qsizetype n = std::min(sa.size(), sb.size());
        mixed.reserve(n);
        for (qsizetype i = 0; i < n; ++i)
            mixed.append(lerpShadow(sa[i], sb[i], t));
        out.*field = mixed;
    }
    // Both fixed sets use these same curves, so there is nothing to interpolate, and the result
    // gets them whatever a and b hold.
    out.springCurve = kSpringCurve;
    out.settleCurve = kSettleCurve;
    return out;
}

const VomoColorsPtr &VomoColors::light()
{
    // Built on the first call and kept until the program ends. Later calls return the same
    // pointer, so comparing pointers is enough to recognise the fixed set.
    static const VomoColorsPtr set = std::make_shared<const VomoColors>(makeLight());
    return set;
}

const VomoColorsPtr &VomoColors::dark()
{
    static const VomoColorsPtr set = std::make_shared<const VomoColors>(makeDark());
    return set;
}

// Replaces the alpha of panelBg, so the panel colour stays while what lies behind shows through.
QColor VomoColors::glass() const { return withAlpha(panelBg, 0.82); }

// With blur 0, paintVomoShadows draws this as a plain shape one pixel lower, without a mask or
// pixmap.
VomoShadow VomoColors::glossyHighlight() const { return {withAlpha(Qt::white, 0.82), QPointF(0, 1), 0, 0}; }

QLinearGradient VomoColors::gradient() const
{
    // The middle colour sits above the centre: on a button 100 pixels high it is reached at 38.
    return verticalGradient({{0, gradientTop}, {0.38, gradientMid}, {1, gradientBottom}});
}

QLinearGradient VomoColors::gradTitle() const
{
    return verticalGradient({{0, gradTitleTop}, {0.55, gradTitleMid}, {1, gradTitleBottom}});
}

QLinearGradient VomoColors::gradSidebar() const
{
    return verticalGradient({{0, gradSidebarTop}, {1, gradSidebarBottom}});
}

// Sets up its own gradient because verticalGradient fixes the axis at mid-width and this one runs
// diagonally.
QLinearGradient VomoColors::desktopBg() const
{
    // (-0.8, -1) .. (0.8, 1) in a -1..+1 box is (0.1, 0) .. (0.9, 1) in object coordinates.
    QLinearGradient g(0.1, 0, 0.9, 1);
    g.setCoordinateMode(QGradient::ObjectMode);
    g.setStops({{0, desktopBgTop}, {0.45, desktopBgMid}, {1, desktopBgBottom}});
    return g;
}

VomoShadow VomoColors::glow() const { return {withAlpha(accent, glowOpacity), QPointF(0, 2), 10, 0}; }

QColor VomoColors::macWindowChrome() const
{
    // Detects the dark set by its exact sidebar colour, since a record does not know which theme
    // it is. Blended records fall back to chromeBg, and changing gradSidebarTop in makeDark means
    // changing this constant too.
    return gradSidebarTop.rgba() == 0xFF1A1A1Au ? vomoArgb(0xFF141414) : chromeBg;
}

VomoShadows VomoColors::popupShadows(bool isDark) const
{
    VomoShadows out = popupShadowList;
    // Spread 1 without blur or offset leaves a one-pixel outline around the box in the border
    // colour. It goes last so that it is painted over the soft shadows. The list is a copy, so the
    // record stays unchanged.
    if (!isDark)
        out.append({border, QPointF(0, 0), 0, 1});
    return out;
}

QColor VomoColors::nudgeBorder(bool isDark) const
{
    // The light border is a flattened mix, not a translucent colour. In the light set, accent
    // (120, 184, 24) at 0.35 over border (168, 212, 204) gives about (151, 202, 141), fully
    // opaque.
    return isDark ? bubbleInBorder : alphaBlend(withAlpha(accent, 0.35), border);
}

QColor VomoColors::nudgeBg(bool isDark) const
{
    // Blended over surface, so the fill looks the same whatever is painted beneath it; the dark
    // theme reuses the incoming bubble's colour.
    return isDark ? bubbleInBg : alphaBlend(withAlpha(selectedBg, 0.55), surface);
}

} // namespace ostrel
