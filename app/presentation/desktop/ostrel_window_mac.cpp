#include "presentation/desktop/ostrel_window_mac.h"

#include "engine/method_channel.h"

#include <QDebug>
#include <QPointer>

#include <cmath>

namespace ostrel {

namespace {

QPointer<engine::MethodChannel> &channelSlot()
{
    static QPointer<engine::MethodChannel> channel;
    return channel;
}

// A component 0..1 as a channel byte: nearest integer, low eight bits kept.
std::optional<qint64> channelByte(float component)
{
    if (!std::isfinite(component))
        return std::nullopt;
    return qint64(std::lround(double(component) * 255.0)) & 0xFF;
}

QCoro::Task<engine::MethodResult> invoke(QString method, QVariant arguments = {})
{
    engine::MethodChannel *channel = channelSlot().data();
    if (!channel)
        co_return engine::MethodResult::notImplemented();
    co_return co_await channel->call(std::move(method), std::move(arguments));
}

} // namespace

void OstrelWindowMac::setMessenger(engine::BinaryMessenger *messenger)
{
    delete channelSlot().data();
    channelSlot() = messenger ? new engine::MethodChannel(kOstrelWindowChannel, messenger, messenger) : nullptr;
}

std::optional<QVariantMap> OstrelWindowMac::themePayload(const QColor &border, const QColor &chrome, bool dark)
{
    QVariantMap map{{QStringLiteral("dark"), dark}};
    const std::pair<const char *, float> channels[] = {
        {"r", chrome.redF()},    {"g", chrome.greenF()},  {"b", chrome.blueF()},  {"a", chrome.alphaF()},
        {"borderR", border.redF()}, {"borderG", border.greenF()}, {"borderB", border.blueF()},
        {"borderA", border.alphaF()},
    };
    for (const auto &[key, component] : channels) {
        const auto byte = channelByte(component);
        if (!byte)
            return std::nullopt;
        map.insert(QLatin1String(key), *byte);
    }
    return map;
}

QCoro::Task<double> OstrelWindowMac::titleBarHeight()
{
    try {
        const engine::MethodResult result = co_await invoke(QStringLiteral("titleBarHeight"));
        if (!result.isSuccess())
            co_return 0.0;
        bool ok = false;
        const double height = result.value.toDouble(&ok);
        co_return ok && std::isfinite(height) ? height : 0.0;
    } catch (...) {
        co_return 0.0;
    }
}

QCoro::Task<bool> OstrelWindowMac::setTheme(QColor border, QColor chrome, bool dark)
{
    const auto payload = themePayload(border, chrome, dark);
    if (!payload)
        co_return false;
    try {
        const engine::MethodResult result = co_await invoke(QStringLiteral("setTheme"), *payload);
        co_return result.isSuccess();
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<> OstrelWindowMac::hideLaunchSplash()
{
    try {
        co_await invoke(QStringLiteral("hideLaunchSplash"));
    } catch (...) {
    }
}

} // namespace ostrel
