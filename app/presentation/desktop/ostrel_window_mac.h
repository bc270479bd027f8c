// The library end of the host window channel "ostrel/window": theme colours for the main window, the height
// of a native title bar and the launch splash.
#pragma once

#include <QCoro/QCoroTask>
#include <QColor>
#include <QString>
#include <QVariantMap>

namespace ostrel {

namespace engine {
class BinaryMessenger;
}

inline const QString kOstrelWindowChannel = QStringLiteral("ostrel/window");

class OstrelWindowMac {
public:
    OstrelWindowMac() = delete;

    // The library's end of the channel bus; calls made without one fail (0 / false / nothing).
    static void setMessenger(engine::BinaryMessenger *messenger);

    // The host's title-bar height; 0 when the host answers nothing or the call fails.
    [[nodiscard]] static QCoro::Task<double> titleBarHeight();
    // Sends "setTheme"; true when the call completed, false when a colour is not finite or the call failed.
    [[nodiscard]] static QCoro::Task<bool> setTheme(QColor border, QColor chrome, bool dark);
    // Failures are ignored.
    static QCoro::Task<> hideLaunchSplash();

    // The "setTheme" argument: "dark" and the eight colour channels 0..255. None when a component is not finite.
    [[nodiscard]] static std::optional<QVariantMap> themePayload(const QColor &border, const QColor &chrome, bool dark);
};

} // namespace ostrel
