/*
 * Tracks whether the desktop prefers a dark or a light scheme, or states no preference. From Qt
 * 6.5 on the answer comes from the style hints; with older Qt it is read from the desktop portal
 * over D-Bus and arrives later, through the event loop. Both routes end in setPrefersDark, which
 * emits changed() when the value differs.
 */
#include "presentation/theme/vomo_desktop_scheme.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPointer>
#include <QStyleHints>

namespace ostrel {

namespace {

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";

// The portal's value: 1 prefers dark, 2 prefers light, 0 no preference.
std::optional<bool> fromPortalValue(const QVariant &value)
{
    QVariant v = value;
    // The portal's answer may be wrapped in more than one D-Bus variant, so layers are peeled off
    // until a plain value remains.
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    if (!ok)
        return std::nullopt;
    if (scheme == 1)
        return true;
    if (scheme == 2)
        return false;
    return std::nullopt;
}

} // namespace

VomoDesktopScheme *VomoDesktopScheme::instance()
{
    // The application owns the object and deletes it; the QPointer then turns null instead of
    // dangling. The application has to exist before the first call.
    static QPointer<VomoDesktopScheme> scheme;
    if (!scheme)
        scheme = new VomoDesktopScheme(QCoreApplication::instance());
    return scheme;
}

VomoDesktopScheme::VomoDesktopScheme(QObject *parent) : QObject(parent)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    const auto read = [this] {
        const auto scheme = QGuiApplication::styleHints()->colorScheme();
        setPrefersDark(scheme == Qt::ColorScheme::Unknown ? std::nullopt
                                                          : std::optional<bool>(scheme == Qt::ColorScheme::Dark));
    };
    read();
    // One lambda serves both the first read and later changes, and passing this as context ends
    // the connection with the object.
    connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this, read);
#else
    _readPortal();
#endif
}

void VomoDesktopScheme::setPrefersDark(std::optional<bool> dark)
{
    // Repeated reports of the same preference stop here, so listeners do not restyle for nothing.
    if (_dark == dark)
        return;
    _dark = dark;
    emit changed();
}

void VomoDesktopScheme::_readPortal()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Subscribing before reading means a change made while the read is pending is not missed.
    bus.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                QString::fromLatin1(kSettingsInterface), QStringLiteral("SettingChanged"), this,
                SLOT(_onSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService),
                                                       QString::fromLatin1(kPortalPath),
                                                       QString::fromLatin1(kSettingsInterface), QStringLiteral("Read"));
    call << QString::fromLatin1(kAppearance) << QString::fromLatin1(kColorScheme);
    // Asynchronous, with a limit of 2000 ms, so a slow portal does not hold up startup.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        const QDBusPendingReply<QVariant> reply = *w;
        // The watcher is still emitting its signal here, so it must not be deleted directly.
        w->deleteLater();
        // A failed read, for instance without a portal, leaves the preference as it was.
        if (!reply.isError())
            setPrefersDark(fromPortalValue(reply.value()));
    });
}

void VomoDesktopScheme::_onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    // The signal covers other portal settings as well, so both group and key have to match.
    if (group == QLatin1String(kAppearance) && key == QLatin1String(kColorScheme))
        setPrefersDark(fromPortalValue(value.variant()));
}

} // namespace ostrel
