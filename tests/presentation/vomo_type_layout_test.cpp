/*
 * Pins the numbers that the type styles and the desktop layout produce, so that a change to a rule
 * shows up as a changed value. The functions under test are static and take their whole input as
 * arguments, so the checks share no state and can run in any order. Only the font family check
 * depends on the machine, because it asks which installed font a style ends up with.
 */
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_type.h"

#include <QFontInfo>
#include <gtest/gtest.h>

using namespace ostrel;

namespace {

TEST(VomoType, SansLineHeightRule)
{
    // Sizes up to 12 use 4/3 and larger ones 10/7, except for 13, which has its own 1.45. The rows
    // at 12.5 and 13.5 show that the exception holds for 13 alone and not for a range around it.
    const struct {
        qreal size;
        qreal height;
    } cases[] = {{8, 4.0 / 3.0}, {11, 4.0 / 3.0}, {12, 4.0 / 3.0}, {12.5, 10.0 / 7.0},
                 {13, 1.45},     {13.5, 10.0 / 7.0}, {14, 10.0 / 7.0}, {15, 10.0 / 7.0}, {24, 10.0 / 7.0}};
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(VomoType::sansStyle(c.size).height, c.height) << c.size;
    // Line height in pixels is size times factor: 13 * 1.45 = 18.85, 12 * 4/3 = 16 and 14 * 10/7 =
    // 20. The tolerance absorbs rounding in the fractions.
    EXPECT_NEAR(VomoType::sansStyle().lineHeightPx(), 18.85, 1e-9);
    EXPECT_NEAR(VomoType::sansStyle(12).lineHeightPx(), 16, 1e-9);
    EXPECT_NEAR(VomoType::sansStyle(14).lineHeightPx(), 20, 1e-9);
    // An explicit height replaces the rule, even for 13.
    EXPECT_DOUBLE_EQ(VomoType::sansStyle(13, 400, std::nullopt, 1.0).height, 1.0);
}

TEST(VomoType, StyleFields)
{
    const VomoTextStyle plain = VomoType::sansStyle();
    EXPECT_EQ(plain.size, 13);
    EXPECT_EQ(plain.weight, 400);
    EXPECT_FALSE(plain.italic);
    // No colour means the style leaves the choice open, which is different from holding a default
    // colour.
    EXPECT_FALSE(plain.color.has_value());
    EXPECT_TRUE(plain.features.isEmpty());
    EXPECT_EQ(plain.family, "Tahoma");
    EXPECT_EQ(plain.fallbacks, QStringList({"Segoe UI", "Inter", "system-ui", "sans-serif"}));

    // The last argument asks for digits of equal width through the OpenType feature "tnum". The
    // mono style below carries it without being asked.
    const VomoTextStyle tabular = VomoType::sansStyle(13, 400, std::nullopt, std::nullopt, true);
    ASSERT_EQ(tabular.features.size(), 1);
    EXPECT_EQ(tabular.features[0], VomoFontFeature("tnum", 1));

    const VomoTextStyle mono = VomoType::monoStyle(Qt::red, 12);
    EXPECT_EQ(mono.family, "JetBrains Mono");
    EXPECT_EQ(mono.fallbacks, QStringList({"Menlo", "Consolas", "Courier New", "monospace"}));
    EXPECT_DOUBLE_EQ(mono.height, 1.2);
    EXPECT_EQ(mono.features, QList<VomoFontFeature>({{"tnum", 1}}));

    const VomoTextStyle emoji = VomoType::emojiStyle(20);
    EXPECT_EQ(emoji.family, "Apple Color Emoji");
    EXPECT_DOUBLE_EQ(emoji.height, 1.0);
    EXPECT_FALSE(emoji.color.has_value());

    const QFont bold = VomoType::sansStyle(15, 700, std::nullopt, std::nullopt, false, true).font();
    // The size is set in pixels, not points, so it does not vary with the screen's DPI.
    EXPECT_EQ(bold.pixelSize(), 15);
    EXPECT_EQ(bold.weight(), QFont::Bold);
    EXPECT_TRUE(bold.italic());
}

// Which installed family each style resolves to through fontconfig on this system (fonts-inter,
// fonts-jetbrains-mono and fonts-noto-color-emoji are installed by scripts/setup-deps; neither Tahoma nor
// Segoe UI exists on Debian, so the sans style falls through to Inter).
TEST(VomoType, ResolvedFamilies)
{
    // QFontInfo reports the font that was really matched, whereas QFont::family would just repeat
    // the requested name.
    EXPECT_EQ(QFontInfo(VomoType::sansStyle().font()).family(), "Inter");
    EXPECT_EQ(QFontInfo(VomoType::monoStyle(std::nullopt, 12).font()).family(), "JetBrains Mono");
    EXPECT_EQ(QFontInfo(VomoType::emojiStyle(16).font()).family(), "Noto Color Emoji");
}

TEST(VomoLayout, DesktopResults)
{
    // System insets keep their default here, which gives the plain desktop values that the inset
    // case at the end is compared with.
    VomoViewMetrics m;
    m.windowSize = QSizeF(1280, 800);
    EXPECT_EQ(VomoLayout::touchTapSize(), 32);
    EXPECT_EQ(VomoLayout::chatHeaderInsets(m), QMarginsF(20, 0, 20, 0));
    EXPECT_EQ(VomoLayout::msgListPadding(m), QMarginsF(20, 8, 20, 10));
    EXPECT_EQ(VomoLayout::msgRowInsets(true, 1280), QMarginsF(0, 6, 0, 2));
    EXPECT_EQ(VomoLayout::msgRowInsets(false, 300), QMarginsF(0, 2, 0, 2));
    EXPECT_EQ(VomoLayout::msgHoverReserve(1280), 48);
    EXPECT_EQ(VomoLayout::composerBelowTyping(m), 8);
    EXPECT_EQ(VomoLayout::composerFootPadding(m), QMarginsF(20, 0, 20, 8));
    EXPECT_EQ(VomoLayout::sidebarHorizontal(m), QMarginsF(8, 0, 8, 0));
    EXPECT_EQ(VomoLayout::phoneMediaMaxWidth(m), 320);
    EXPECT_EQ(VomoLayout::touchBottom(m), 16);
    EXPECT_EQ(VomoLayout::phoneFloatingMarginInsets(m), QMarginsF(14, 0, 14, 16));
    EXPECT_EQ(VomoInputMetrics::settingsHeightOf(), 28);

    // With the inset flag the pad depends on the width, and 1024 itself already counts as wide:
    // 1023.9 gives 12 and 1024 gives 20. Without the flag it is 16 at both 100 and 2000.
    const struct {
        bool inset;
        qreal width;
        qreal pad;
    } pads[] = {{true, 1023.9, 12}, {true, 1024, 20}, {true, 400, 12}, {false, 2000, 16}, {false, 100, 16}};
    for (const auto &p : pads)
        EXPECT_EQ(VomoLayout::composerHorizontalPad(p.inset, p.width), p.pad) << p.inset << " " << p.width;

    VomoViewMetrics narrow;
    narrow.windowSize = QSizeF(100, 600);
    EXPECT_DOUBLE_EQ(VomoLayout::phoneMsgBubbleMaxWidth(narrow, false), 80);
    EXPECT_DOUBLE_EQ(VomoLayout::phoneMsgBubbleMaxWidth(narrow, true), 73.6);

    VomoViewMetrics phone;
    phone.windowSize = QSizeF(390, 844);
    EXPECT_EQ(VomoLayout::phoneChromeLift(phone), -12);
    EXPECT_EQ(VomoLayout::phoneFloatingBottomInset(phone), 4);

    VomoViewMetrics inset;
    inset.windowSize = QSizeF(1280, 800);
    inset.systemInsets = QMarginsF(5, 0, 7, 30);
    // The header stays symmetric by adding the larger side inset to both sides: 20 + max(5, 7) =
    // 27. The message list adds each side on its own, 20 + 5 = 25 and 20 + 7 = 27, and its bottom
    // stays 10 in spite of the inset of 30.
    EXPECT_EQ(VomoLayout::chatHeaderInsets(inset), QMarginsF(27, 0, 27, 0));
    // The bottom inset takes the place of the usual 8 and is not added to it, which would give 38.
    EXPECT_EQ(VomoLayout::composerBelowTyping(inset), 30);
    EXPECT_EQ(VomoLayout::msgListPadding(inset), QMarginsF(25, 8, 27, 10));
}

} // namespace
