/*
 * Checks the light and dark colour records, the blending between them and the values derived from
 * either. The first test pins fields of the two shared records; lerpColors is then tried at both
 * ends, halfway and on hand-built inputs. The last tests wrap the same records in VomoTheme and
 * VomoAppTheme. The records are reached through pointers, so some checks compare identity and
 * others compare contents.
 */
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme.h"

#include <gtest/gtest.h>

using namespace ostrel;

namespace {

// Packs a colour as 0xAARRGGBB, so a wrong alpha fails the comparison just as a wrong channel
// does.
quint32 argb(const QColor &c) { return c.rgba(); }

TEST(VomoColors, FixedSetsHoldTheirValues)
{
    const VomoColors &l = *VomoColors::light();
    const VomoColors &d = *VomoColors::dark();
    // Holds a pointer to member beside its two expected values, so one loop can read the same
    // field from both records.
    struct Row {
        const char *name;
        QColor VomoColors::*field;
        quint32 light;
        quint32 dark;
    };
    const Row rows[] = {
        {"surfaceLowest", &VomoColors::surfaceLowest, 0xFFFFFFFF, 0xFF0A0A0A},
        {"accent", &VomoColors::accent, 0xFF78B818, 0xFF39FF14},
        {"accentDeep", &VomoColors::accentDeep, 0xFF589008, 0xFF121212},
        {"gradTitleTop", &VomoColors::gradTitleTop, 0xFFE0F5A0, 0xFF39FF14},
        {"borderFaint", &VomoColors::borderFaint, 0xFFB0D4C8, 0x0FFFFFFF},
        {"border", &VomoColors::border, 0xFFA8D4CC, 0x14FFFFFF},
        {"tintBg", &VomoColors::tintBg, 0x1478B818, 0x0DFFFFFF},
        {"scrim", &VomoColors::scrim, 0x57001A12, 0x9E000000},
        {"clearFill", &VomoColors::clearFill, 0x00000000, 0x00000000},
        {"bubbleOutBorder", &VomoColors::bubbleOutBorder, 0xFFA0D0A5, 0x2E39FF14},
        {"gradButtonBottom", &VomoColors::gradButtonBottom, 0xFFE4F2E8, 0xFF1A1A1A},
        {"accentInk", &VomoColors::accentInk, 0xFF3F6B00, 0xFF39FF14},
        {"focusRing", &VomoColors::focusRing, 0xFF589008, 0xFF39FF14},
        {"railSeparator", &VomoColors::railSeparator, 0x8CA8D4CC, 0x0EFFFFFF},
        {"auxColor3", &VomoColors::auxColor3, 0xFFCC0000, 0xFFFF4466},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(argb(l.*(r.field)), r.light) << r.name;
        EXPECT_EQ(argb(d.*(r.field)), r.dark) << r.name;
    }
    EXPECT_EQ(l.senderPalette.size(), 4);
    EXPECT_EQ(d.senderPalette.size(), 4);
    EXPECT_DOUBLE_EQ(l.focusRingOpacity, 0.5);
    EXPECT_DOUBLE_EQ(d.glowOpacity, 0.3);
    EXPECT_EQ(l.popupShadowList.size(), 2);
    EXPECT_EQ(d.popupShadowList.size(), 1);
    EXPECT_EQ(l.menuShadows[0], (VomoShadow{vomoArgb(0x2E123A2A), QPointF(0, 16), 44, 0}));
}

TEST(VomoColors, LerpEndsGiveTheSets)
{
    const VomoColors &l = *VomoColors::light();
    const VomoColors &d = *VomoColors::dark();
    const VomoColors at0 = lerpColors(l, d, 0);
    const VomoColors at1 = lerpColors(l, d, 1);
    EXPECT_EQ(argb(at0.gradTitleTop), 0xFFE0F5A0u);
    EXPECT_EQ(argb(at1.gradTitleTop), 0xFF39FF14u);
    EXPECT_EQ(at0.senderPalette, l.senderPalette);
    EXPECT_EQ(at1.senderPalette, d.senderPalette);
    EXPECT_DOUBLE_EQ(at0.glowOpacity, l.glowOpacity);
    EXPECT_DOUBLE_EQ(at1.focusRingOpacity, d.focusRingOpacity);
    // Every colour at t = 1 is the dark set's; shadow lists shrink to the shorter one.
    VomoColors expected = d;
    // Whole-record equality works at this end because dark has the shorter popup list. At t = 0
    // the blend keeps one popup shadow where light has two, so at0 is compared field by field
    // instead.
    EXPECT_EQ(at1, expected);
    EXPECT_EQ(at0.popupShadowList.size(), 1);
}

TEST(VomoColors, LerpInterpolatesChannelsShadowsAndReals)
{
    const VomoColors mid = lerpColors(*VomoColors::light(), *VomoColors::dark(), 0.5);
    // 1F123A2A halfway to 99000000: alpha 5C, red 09, green 1D, blue 15; offset and blur unchanged.
    ASSERT_EQ(mid.popupShadowList.size(), 1);
    EXPECT_EQ(argb(mid.popupShadowList[0].color), 0x5C091D15u);
    EXPECT_EQ(mid.popupShadowList[0].offset, QPointF(0, 8));
    EXPECT_DOUBLE_EQ(mid.popupShadowList[0].blurRadius, 24);
    // Dark's 0.3 and light's 0.35 average to 0.325.
    EXPECT_DOUBLE_EQ(mid.glowOpacity, 0.325);
    EXPECT_DOUBLE_EQ(mid.focusRingOpacity, 0.45);
    EXPECT_EQ(mid.springCurve, (VomoCurve{{0.34, 1.56}, {0.64, 1.0}}));
    EXPECT_EQ(mid.settleCurve, (VomoCurve{{0.22, 1.0}, {0.36, 1.0}}));

    // Each channel, alpha included, is blended on its own and rounded. Halfway from 00 to FF is
    // 127.5, which becomes 80. A quarter of the way from 00000000 to FF102030 gives alpha 63.75,
    // rounded to 40, and channels 04, 08 and 0C, so colours are not premultiplied by alpha. The
    // last two rows check that t = 1 and t = 0 return an end exactly.
    const struct {
        quint32 a, b;
        qreal t;
        quint32 out;
    } colorCases[] = {
        {0xFF000000, 0xFFFFFFFF, 0.5, 0xFF808080},
        {0x00000000, 0xFF102030, 0.25, 0x4004080C},
        {0x80FF0000, 0x8000FF00, 1.0, 0x8000FF00},
        {0x12345678, 0x9ABCDEF0, 0.0, 0x12345678},
    };
    for (const auto &c : colorCases)
        EXPECT_EQ(argb(lerpColor(vomoArgb(c.a), vomoArgb(c.b), c.t)), c.out) << std::hex << c.a << " " << c.b;

    // Lists of different lengths: the extra entries of the longer one are dropped.
    VomoColors a = *VomoColors::light();
    VomoColors b = *VomoColors::light();
    // Leaves b with one shadow while a grows by one. Both argument orders are then tried, so the
    // cut must not depend on which side is longer.
    b.menuShadows = {{vomoArgb(0xFF000000), QPointF(0, 0), 0, 0}};
    a.menuShadows.append({vomoArgb(0xFF00FF00), QPointF(4, 4), 2, 1});
    EXPECT_EQ(lerpColors(a, b, 0.5).menuShadows.size(), 1);
    EXPECT_EQ(lerpColors(b, a, 0.5).menuShadows.size(), 1);
}

TEST(VomoColors, DerivedTokens)
{
    const VomoColors &l = *VomoColors::light();
    const VomoColors &d = *VomoColors::dark();
    EXPECT_EQ(argb(d.macWindowChrome()), 0xFF141414u);
    EXPECT_EQ(argb(l.macWindowChrome()), 0xFFE4EEE8u);
    const VomoColors mid = lerpColors(l, d, 0.5);
    // The two fixed sets have chrome values of their own; a blended record matches neither and
    // gives its chromeBg.
    EXPECT_EQ(mid.macWindowChrome(), mid.chromeBg);

    EXPECT_EQ(l.popupShadows(true).size(), l.popupShadowList.size());
    // Passing false adds a border-coloured ring after the stored shadows, with no offset or blur.
    const VomoShadows withRing = l.popupShadows(false);
    ASSERT_EQ(withRing.size(), l.popupShadowList.size() + 1);
    EXPECT_EQ(withRing.last(), (VomoShadow{l.border, QPointF(0, 0), 0, 1}));
    EXPECT_EQ(l.popupShadowList.size(), 2); // the stored list is untouched

    // selectedBg C8E6A0 at 0.55 over F5FAF7.
    const QColor nudge = l.nudgeBg(false);
    // The translucent fill is flattened to an opaque colour. Red is 0.55 * 200 + 0.45 * 245 =
    // 220.25, so 220; green comes to 239 and blue to 199. The tolerance of 1 allows for a
    // different rounding step.
    EXPECT_EQ(nudge.alpha(), 255);
    EXPECT_NEAR(nudge.red(), qRound(0.55 * 0xC8 + 0.45 * 0xF5), 1);
    EXPECT_NEAR(nudge.green(), qRound(0.55 * 0xE6 + 0.45 * 0xFA), 1);
    EXPECT_NEAR(nudge.blue(), qRound(0.55 * 0xA0 + 0.45 * 0xF7), 1);
    EXPECT_EQ(argb(d.nudgeBg(true)), 0xFF242424u);
    EXPECT_EQ(d.nudgeBorder(true), d.bubbleInBorder);
    EXPECT_EQ(l.nudgeBorder(false).alpha(), 255);

    EXPECT_EQ(argb(l.glass()), (0xD1u << 24) | 0xECF6F4u);
    EXPECT_EQ(l.glow(), (VomoShadow{withAlpha(l.accent, 0.35), QPointF(0, 2), 10, 0}));
    EXPECT_EQ(l.glossyHighlight().offset, QPointF(0, 1));
    const QGradientStops stops = l.gradient().stops();
    ASSERT_EQ(stops.size(), 3);
    EXPECT_DOUBLE_EQ(stops[1].first, 0.38);
    EXPECT_EQ(stops[2].second, l.gradientBottom);
    EXPECT_EQ(l.desktopBg().start(), QPointF(0.1, 0));
    EXPECT_EQ(l.desktopBg().finalStop(), QPointF(0.9, 1));
}

TEST(VomoTheme, LerpWithoutOtherRecordIsTheReceiver)
{
    const VomoTheme light(VomoColors::light());
    // Compares pointers: with nothing to blend towards, the theme must hand back the very same
    // record. The real blend below has to own a new record, so that one is compared by value.
    EXPECT_EQ(light.lerp(nullptr, 0.5).colors(), VomoColors::light());
    const VomoTheme dark(VomoColors::dark());
    const VomoTheme mid = light.lerp(&dark, 0.5);
    EXPECT_NE(mid.colors(), VomoColors::light());
    EXPECT_EQ(*mid.colors(), lerpColors(*VomoColors::light(), *VomoColors::dark(), 0.5));
}

TEST(VomoTheme, AppThemeCarriesPaletteFontAndRecord)
{
    const VomoAppTheme dark = vomoTheme(VomoColors::dark(), true);
    EXPECT_TRUE(dark.dark);
    EXPECT_EQ(dark.vomo(), VomoColors::dark());
    EXPECT_EQ(dark.palette.color(QPalette::Window), VomoColors::dark()->appBg);
    EXPECT_EQ(dark.palette.color(QPalette::Text), VomoColors::dark()->text);
    EXPECT_EQ(dark.palette.color(QPalette::Highlight).alpha(), qRound(0.3 * 255));
    EXPECT_EQ(dark.baseFont.families(),
              QStringList({"Tahoma", "Segoe UI", "Inter", "system-ui", "sans-serif"}));
    // QFont reports -1 here when its size was set in points, so this also proves that the font is
    // sized in pixels.
    EXPECT_EQ(dark.baseFont.pixelSize(), 13);
    EXPECT_DOUBLE_EQ(dark.textStyles.labelSmall.height, 1.0);
    EXPECT_EQ(dark.textStyles.bodySmall.color, VomoColors::dark()->textSecondary);
    EXPECT_EQ(dark.textStyles.headlineMedium.weight, 600);
    EXPECT_TRUE(dark.styleSheet.contains("QScrollBar"));
}

} // namespace
