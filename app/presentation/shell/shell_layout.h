// Window-width rules of the signed-in shell and the height kept free for a native title bar.
#pragma once

class QWidget;

namespace ostrel {

inline constexpr int kSinglePaneBelow = 768;
inline constexpr int kInlineRailFrom = 1024;
inline constexpr int kRosterWidthWide = 280;
inline constexpr int kRosterWidthCompact = 260;
inline constexpr int kRailWidth = 52;

enum class ShellLayout { singlePane, compact, wide };

[[nodiscard]] bool isNarrowDesktopLayout(double width);
// This desktop build has no handset layouts: the handset tests are constant false.
[[nodiscard]] inline bool isHandsetWideLayout() { return false; }
[[nodiscard]] inline bool isCompactHandsetLayout() { return false; }
[[nodiscard]] bool isSinglePaneLayout(double windowWidth);
[[nodiscard]] bool isSinglePaneLayout(const QWidget *widget);
[[nodiscard]] ShellLayout shellLayoutFor(double width);

// The native height when above 0, else the window's top padding when above 0, else 28; clamped to 28..40.
[[nodiscard]] double macTitleBarInset(double nativeHeight, double topPadding = 0);
// The same for the current process-wide native height.
[[nodiscard]] double macTitleBarInset();

} // namespace ostrel
