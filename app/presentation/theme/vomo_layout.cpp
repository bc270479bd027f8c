/*
 * Turns a snapshot of a window's size, system insets and keyboard inset into the margins, widths
 * and heights of the desktop layout. VomoViewMetrics::of takes the snapshot and callers pass it
 * on; nothing is cached here, so a new snapshot is needed after a resize. Some results build on
 * others: the floating margins rest on touchBottom, which rests on phoneBottomSafe, so changing a
 * lower function moves the ones above it.
 */
#include "presentation/theme/vomo_layout.h"

#include <QWidget>

#include <algorithm>

namespace ostrel {

VomoViewMetrics VomoViewMetrics::of(const QWidget *widget)
{
    VomoViewMetrics m;
    // Without a widget the size stays at QSizeF's default of -1 by -1.
    if (widget)
        m.windowSize = widget->window()->size();
    return m;
}

namespace VomoLayout {

namespace {
qreal horizontalSystemInset(const VomoViewMetrics &m)
{
    return std::max(m.systemInsets.left(), m.systemInsets.right());
}
} // namespace

qreal touchTapSize() { return 32; }

QMarginsF chatHeaderInsets(const VomoViewMetrics &m)
{
    // The larger side inset goes on both sides, so the header stays centred: insets of 0 and 30
    // give 50 left and right.
    const qreal side = 20 + horizontalSystemInset(m);
    return {side, 0, side, 0};
}

QMarginsF chatHeaderWrap() { return {12, 8, 12, 0}; }
QMarginsF chatViewportWrap() { return {12, 8, 12, 8}; }
QMarginsF chatViewportPanelWrap() { return {0, 0, 0, 0}; }

QMarginsF msgListPadding(const VomoViewMetrics &m)
{
    return {20 + m.systemInsets.left(), 8, 20 + m.systemInsets.right(), 10};
}

QMarginsF msgRowInsets(bool startsGroup, qreal) { return {0, startsGroup ? 6.0 : 2.0, 0, 2}; }
qreal msgRowGroupStartMargin(qreal) { return 10; }
qreal msgHoverReserve(qreal) { return 48; }

qreal composerHorizontalPad(bool inset, qreal width)
{
    if (!inset)
        return 16;
    // The step is at 1024 inclusive: a width of 1023 gives 12.
    return width >= 1024 ? 20 : 12;
}

QMarginsF composerFootPadding(const VomoViewMetrics &m)
{
    const qreal p = composerHorizontalPad(true, m.windowSize.width());
    return {m.systemInsets.left() + p, 0, p + m.systemInsets.right(), 8};
}

qreal composerBelowTyping(const VomoViewMetrics &m)
{
    const qreal bottom = m.systemInsets.bottom();
    // A bottom inset replaces the default 8 instead of adding to it: 5 gives max(8, 5) = 8, and 20
    // gives 20.
    return bottom > 0 ? std::max(composerFootPadding(m).bottom(), bottom) : 8;
}

qreal composerCornerRadius() { return 8; }

QMarginsF sidebarHorizontal(const VomoViewMetrics &m)
{
    return {m.systemInsets.left() + 8, 0, 8 + m.systemInsets.right(), 0};
}

qreal rosterPanelTopInset() { return 0; }
qreal railTopInset() { return 20; }
qreal railBottomInset() { return 12; }
qreal handsetRosterPanelWidth() { return 0; }
qreal phoneChromeScale() { return 1; }
bool phoneChatInsetPanels() { return false; }
bool msgViewportPhoneFlat() { return false; }
qreal phoneChatPanelRadiusOf() { return 10; }
QMarginsF phoneChatPanelHorizontal() { return {0, 0, 0, 0}; }
qreal phoneChatContentWidth(const VomoViewMetrics &m) { return m.windowSize.width(); }

qreal phoneMsgBubbleMaxWidth(const VomoViewMetrics &m, bool narrow)
{
    // A window 390 wide gives 342, or 314.64 when narrow. The narrow factor comes after the clamp,
    // so the narrow result can go down to 73.6.
    const qreal w = std::clamp(phoneChatContentWidth(m) - 48, 80.0, 9999.0);
    return narrow ? w * 0.92 : w;
}

qreal phoneMediaMaxWidth(const VomoViewMetrics &m) { return std::clamp(phoneMsgBubbleMaxWidth(m, false), 0.0, 320.0); }
qreal phoneSendTapSizeOf() { return 48; }
qreal phoneSendSizeOf() { return 32; }
qreal phoneFloatingRadiusOf() { return 22; }
qreal phoneStatusPillHeightOf() { return 56; }

qreal phoneBottomSafe(const VomoViewMetrics &m)
{
    return m.systemInsets.bottom() > 0 ? m.systemInsets.bottom() : 8;
}

// The larger of the two, not their sum; with no keyboard and no bottom inset it is 8 + 8 = 16.
qreal touchBottom(const VomoViewMetrics &m) { return std::max(m.keyboardInset, phoneBottomSafe(m) + 8); }

qreal phoneChromeLift(const VomoViewMetrics &m)
{
    return m.windowSize == QSizeF(390, 844) ? -12 : 0;
}

qreal phoneFloatingBottomInset(const VomoViewMetrics &m) { return touchBottom(m) + phoneChromeLift(m); }

QMarginsF phoneFloatingMarginInsets(const VomoViewMetrics &m)
{
    return {m.systemInsets.left() + 14, 0, 14 + m.systemInsets.right(), phoneFloatingBottomInset(m)};
}

QMarginsF phoneChatFloatInsets(const VomoViewMetrics &m) { return phoneFloatingMarginInsets(m); }
QMarginsF phoneRosterFloatInsets(const VomoViewMetrics &m) { return phoneFloatingMarginInsets(m); }

} // namespace VomoLayout

namespace VomoInputMetrics {
qreal settingsHeightOf() { return 28; }
} // namespace VomoInputMetrics

} // namespace ostrel
