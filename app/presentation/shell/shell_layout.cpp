/*
 * Sorts window widths into the shell's layouts and computes the title bar inset, with one shared
 * test for the single-pane limit.
 */
#include "presentation/shell/shell_layout.h"

#include "presentation/desktop/mac_native_title_bar_height.h"

#include <QWidget>

#include <algorithm>

namespace ostrel {

bool isNarrowDesktopLayout(double width) { return width < kSinglePaneBelow; }

bool isSinglePaneLayout(double windowWidth) { return isNarrowDesktopLayout(windowWidth); }

bool isSinglePaneLayout(const QWidget *widget)
{
    if (!widget)
        return false;
    // Measures the top-level window, not the widget's own width.
    return isSinglePaneLayout(widget->window()->width());
}

ShellLayout shellLayoutFor(double width)
{
    if (isNarrowDesktopLayout(width))
        return ShellLayout::singlePane;
    // 767 gives singlePane, 768 and 1023 compact, 1024 wide.
    return width < kInlineRailFrom ? ShellLayout::compact : ShellLayout::wide;
}

double macTitleBarInset(double nativeHeight, double topPadding)
{
    const double raw = nativeHeight > 0 ? nativeHeight : (topPadding > 0 ? topPadding : 28.0);
    // A native height of 50 gives 40; 20 gives 28.
    return std::clamp(raw, 28.0, 40.0);
}

double macTitleBarInset() { return macTitleBarInset(macNativeTitleBarHeight().value(), 0); }

} // namespace ostrel
