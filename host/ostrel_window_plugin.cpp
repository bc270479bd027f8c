#include "host/ostrel_window_plugin.h"

#include "host/plugin_channel.h"

#include "host/main_window.h"
#include "host/ostrel_launch_splash.h"
#include "host/platform/x11_theme_variant.h"

#include <QApplication>

namespace ostrel::host {

namespace {
const QColor kInitialColor(228, 238, 232, 255);
const QColor kDefaultBorder(168, 212, 204, 255);

QPointer<engine::MethodChannel> windowChannel;
OstrelWindowPlugin::Theme savedTheme = OstrelWindowPlugin::initialTheme();

bool isInteger(const QVariant &v)
{
    const int type = v.typeId();
    return type == QMetaType::LongLong || type == QMetaType::Int || type == QMetaType::UInt
           || type == QMetaType::ULongLong;
}

// A channel integer 0..255 as a colour component; values outside that range are passed on as they are.
double component(const QVariantMap &map, const char *key, int fallback)
{
    const QVariant v = map.value(QLatin1String(key));
    return (isInteger(v) ? double(v.toLongLong()) : double(fallback)) / 255.0;
}

QColor colour(const QVariantMap &map, const char *r, const char *g, const char *b, const char *a, QColor fallback)
{
    return QColor::fromRgbF(float(component(map, r, fallback.red())), float(component(map, g, fallback.green())),
                            float(component(map, b, fallback.blue())), float(component(map, a, fallback.alpha())));
}

void apply(QWidget *window, const OstrelWindowPlugin::Theme &theme)
{
    if (!window)
        return;
    if (auto *main = qobject_cast<MainWindow *>(window)) {
        main->setBackgroundColor(theme.color);
    } else if (window->palette().color(QPalette::Window) != theme.color) {
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, theme.color);
        window->setPalette(palette);
    }
    platform::setX11ThemeVariant(window, theme.dark);
}

bool isTopLevelWindow(const QWidget *w)
{
    return w->isWindow() && (w->windowType() == Qt::Window || w->windowType() == Qt::Dialog
                             || w->windowType() == Qt::SplashScreen);
}
} // namespace

OstrelWindowPlugin::Theme OstrelWindowPlugin::initialTheme()
{
    return {false, kInitialColor, kDefaultBorder};
}

OstrelWindowPlugin::Theme OstrelWindowPlugin::saved()
{
    return savedTheme;
}

OstrelWindowPlugin::Theme OstrelWindowPlugin::themeFromArgument(const QVariant &argument)
{
    // No map at all: an opaque black background with the default divider.
    const QVariantMap map = argument.typeId() == QMetaType::QVariantMap ? argument.toMap() : QVariantMap{};
    const QVariant dark = map.value(QStringLiteral("dark"));
    Theme theme;
    theme.dark = dark.typeId() == QMetaType::Bool && dark.toBool();
    theme.color = colour(map, "r", "g", "b", "a", QColor(0, 0, 0, 255));
    theme.border = colour(map, "borderR", "borderG", "borderB", "borderA", kDefaultBorder);
    return theme;
}

void OstrelWindowPlugin::setTheme(const QVariant &argument)
{
    savedTheme = themeFromArgument(argument);
    apply(targetWindow(), savedTheme);
}

void OstrelWindowPlugin::reapply(QWidget *window)
{
    apply(window, savedTheme);
}

QWidget *OstrelWindowPlugin::targetWindow()
{
    if (auto *active = qobject_cast<MainWindow *>(QApplication::activeWindow()))
        return active;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows)
        if (qobject_cast<MainWindow *>(w))
            return w;
    if (QWidget *active = QApplication::activeWindow())
        return active;
    for (QWidget *w : windows)
        if (isTopLevelWindow(w))
            return w;
    return nullptr;
}

void OstrelWindowPlugin::registerWith(engine::BinaryMessenger *messenger)
{
    replacePluginChannel(windowChannel, kWindowChannel, messenger,
                         [](const engine::MethodCall &call, const engine::MethodReply &reply) {
        if (call.method == QLatin1String("setTheme")) {
            setTheme(call.arguments);
            reply.success();
        } else if (call.method == QLatin1String("titleBarHeight")) {
            reply.success(kTitleBarHeight);
        } else if (call.method == QLatin1String("hideLaunchSplash")) {
            OstrelLaunchSplash::hide();
            reply.success();
        } else {
            reply.notImplemented();
        }
    });
}

void OstrelWindowPlugin::reset()
{
    delete windowChannel.data();
    savedTheme = initialTheme();
}

} // namespace ostrel::host
