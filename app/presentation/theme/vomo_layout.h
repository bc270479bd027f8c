// Spacing, insets, radii and sizes shared by the shell, chat pane, message rows and composer. Desktop
// results only: the handset layouts never apply here; the "phone" functions return their desktop values.
#pragma once

#include <QMarginsF>
#include <QSizeF>

class QWidget;

namespace ostrel {

// What a layout function reads of its caller's place: the window size, the parts of the window covered by
// system chrome (0 on this desktop) and the on-screen keyboard inset (0 on this desktop).
struct VomoViewMetrics {
    QSizeF windowSize;
    QMarginsF systemInsets;
    qreal keyboardInset = 0;

    // The metrics of the window that holds the widget.
    [[nodiscard]] static VomoViewMetrics of(const QWidget *widget);
};

// Insets are QMarginsF(left, top, right, bottom).
namespace VomoLayout {

[[nodiscard]] qreal touchTapSize();
[[nodiscard]] QMarginsF chatHeaderInsets(const VomoViewMetrics &m);
[[nodiscard]] QMarginsF chatHeaderWrap();
[[nodiscard]] QMarginsF chatViewportWrap();
[[nodiscard]] QMarginsF chatViewportPanelWrap();
[[nodiscard]] QMarginsF msgListPadding(const VomoViewMetrics &m);
[[nodiscard]] QMarginsF msgRowInsets(bool startsGroup, qreal width);
[[nodiscard]] qreal msgRowGroupStartMargin(qreal width);
// The room kept beside a message row for its hover action bar.
[[nodiscard]] qreal msgHoverReserve(qreal width);
[[nodiscard]] qreal composerHorizontalPad(bool inset, qreal width);
[[nodiscard]] QMarginsF composerFootPadding(const VomoViewMetrics &m);
[[nodiscard]] qreal composerBelowTyping(const VomoViewMetrics &m);
[[nodiscard]] qreal composerCornerRadius();
[[nodiscard]] QMarginsF sidebarHorizontal(const VomoViewMetrics &m);
[[nodiscard]] qreal rosterPanelTopInset();
[[nodiscard]] qreal railTopInset();
[[nodiscard]] qreal railBottomInset();
[[nodiscard]] qreal handsetRosterPanelWidth();
[[nodiscard]] qreal phoneChromeScale();
[[nodiscard]] bool phoneChatInsetPanels();
[[nodiscard]] bool msgViewportPhoneFlat();
[[nodiscard]] qreal phoneChatPanelRadiusOf();
[[nodiscard]] QMarginsF phoneChatPanelHorizontal();
[[nodiscard]] qreal phoneChatContentWidth(const VomoViewMetrics &m);
[[nodiscard]] qreal phoneMsgBubbleMaxWidth(const VomoViewMetrics &m, bool narrow);
[[nodiscard]] qreal phoneMediaMaxWidth(const VomoViewMetrics &m);
[[nodiscard]] qreal phoneSendTapSizeOf();
[[nodiscard]] qreal phoneSendSizeOf();
[[nodiscard]] qreal phoneFloatingRadiusOf();
[[nodiscard]] qreal phoneStatusPillHeightOf();
[[nodiscard]] qreal phoneBottomSafe(const VomoViewMetrics &m);
[[nodiscard]] qreal touchBottom(const VomoViewMetrics &m);
[[nodiscard]] qreal phoneChromeLift(const VomoViewMetrics &m);
[[nodiscard]] qreal phoneFloatingBottomInset(const VomoViewMetrics &m);
[[nodiscard]] QMarginsF phoneFloatingMarginInsets(const VomoViewMetrics &m);
[[nodiscard]] QMarginsF phoneChatFloatInsets(const VomoViewMetrics &m);
[[nodiscard]] QMarginsF phoneRosterFloatInsets(const VomoViewMetrics &m);

} // namespace VomoLayout

namespace VomoInputMetrics {
// The height of the settings pane's text inputs.
[[nodiscard]] qreal settingsHeightOf();
} // namespace VomoInputMetrics

} // namespace ostrel
