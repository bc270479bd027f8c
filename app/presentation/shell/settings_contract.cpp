/*
 * Supplies the settings screen with its tab identifiers, translated titles and navigation groups,
 * and derives changed copies of the settings values. Tab functions are plain lookups on the tab
 * value, with the wording chosen by vomoPick from the localizations passed in. The navigation
 * groups carry English titles, which vomoSettingsGroupTitle turns into display text, so the two
 * functions have to be changed together. The settings methods are const: each copies the current
 * values, overwrites some fields and returns the copy, leaving the caller to put it to use.
 */
#include "presentation/shell/settings_contract.h"

#include "presentation/common/vomo_localized.h"

namespace ostrel {

namespace VomoSettingsTabs {

bool isAdminTab(VomoSettingsTab tab)
{
    // Tabs not listed here count as ordinary ones through the default branch, so a new admin tab
    // has to be added by hand, and also to the Administration group in vomoSettingsNavGroupsFor.
    switch (tab) {
    case VomoSettingsTab::adminUsers:
    case VomoSettingsTab::adminRequests:
    case VomoSettingsTab::adminOnline:
    case VomoSettingsTab::adminServer:
    case VomoSettingsTab::adminHost: return true;
    default: return false;
    }
}

// Builds the list by casting 0 up to kVomoSettingsTabCount - 1, which relies on the enumerators
// being contiguous from zero. The order is that of the enum, not of the navigation groups.
QList<VomoSettingsTab> all()
{
    QList<VomoSettingsTab> tabs;
    for (int i = 0; i < kVomoSettingsTabCount; ++i)
        tabs.append(VomoSettingsTab(i));
    return tabs;
}

// Gives an untranslated identifier spelled like the enumerator. There is no default branch, so a
// compiler that checks switches over enums can report a tab without a name; a value outside the
// enum yields a null string.
QString name(VomoSettingsTab tab)
{
    switch (tab) {
    case VomoSettingsTab::general: return QStringLiteral("general");
    case VomoSettingsTab::appearance: return QStringLiteral("appearance");
    case VomoSettingsTab::notifications: return QStringLiteral("notifications");
    case VomoSettingsTab::messages: return QStringLiteral("messages");
    case VomoSettingsTab::privacy: return QStringLiteral("privacy");
    case VomoSettingsTab::calls: return QStringLiteral("calls");
    case VomoSettingsTab::encryption: return QStringLiteral("encryption");
    case VomoSettingsTab::history: return QStringLiteral("history");
    case VomoSettingsTab::connection: return QStringLiteral("connection");
    case VomoSettingsTab::updates: return QStringLiteral("updates");
    case VomoSettingsTab::advanced: return QStringLiteral("advanced");
    case VomoSettingsTab::account: return QStringLiteral("account");
    case VomoSettingsTab::adminUsers: return QStringLiteral("adminUsers");
    case VomoSettingsTab::adminRequests: return QStringLiteral("adminRequests");
    case VomoSettingsTab::adminOnline: return QStringLiteral("adminOnline");
    case VomoSettingsTab::adminServer: return QStringLiteral("adminServer");
    case VomoSettingsTab::adminHost: return QStringLiteral("adminHost");
    }
    return {};
}

// Short title of a tab. The texts go to vomoPick in the order English, Russian, Ukrainian, and a
// value outside the enum yields a null string.
QString label(const AppLocalizations &t, VomoSettingsTab tab)
{
    switch (tab) {
    case VomoSettingsTab::general: return vomoPick(t, "General", "Общие", "Загальні");
    case VomoSettingsTab::appearance: return vomoPick(t, "Appearance", "Внешний вид", "Вигляд");
    case VomoSettingsTab::notifications: return vomoPick(t, "Notifications", "Уведомления", "Сповіщення");
    case VomoSettingsTab::messages:
        return vomoPick(t, "Messages & Media", "Сообщения и медиа", "Повідомлення й медіа");
    case VomoSettingsTab::privacy: return vomoPick(t, "Privacy", "Приватность", "Приватність");
    case VomoSettingsTab::calls: return vomoPick(t, "Calls", "Звонки", "Дзвінки");
    case VomoSettingsTab::encryption: return vomoPick(t, "Encryption", "Шифрование", "Шифрування");
    case VomoSettingsTab::history: return vomoPick(t, "Chat History", "История чатов", "Історія чатів");
    case VomoSettingsTab::connection: return vomoPick(t, "Connection", "Подключение", "З'єднання");
    case VomoSettingsTab::updates: return vomoPick(t, "Updates", "Обновления", "Оновлення");
    case VomoSettingsTab::advanced: return vomoPick(t, "Advanced", "Расширенные", "Розширені");
    case VomoSettingsTab::account: return vomoPick(t, "Account", "Аккаунт", "Акаунт");
    case VomoSettingsTab::adminUsers: return vomoPick(t, "Users", "Пользователи", "Користувачі");
    case VomoSettingsTab::adminRequests: return vomoPick(t, "Requests", "Заявки", "Заявки");
    case VomoSettingsTab::adminOnline: return vomoPick(t, "Online", "Онлайн", "Онлайн");
    case VomoSettingsTab::adminServer: return vomoPick(t, "Server", "Сервер", "Сервер");
    case VomoSettingsTab::adminHost: return vomoPick(t, "Host", "Хост", "Хост");
    }
    return {};
}

// Heading of the open pane. Tabs without a wording of their own fall back to label: adminHost
// reads "Host" as a label and "Host & Infrastructure" here, while calls reads "Calls" in both.
QString paneTitle(const AppLocalizations &t, VomoSettingsTab tab)
{
    switch (tab) {
    case VomoSettingsTab::connection:
        return vomoPick(t, "Connection Settings", "Параметры подключения", "Параметри з'єднання");
    case VomoSettingsTab::adminUsers: return vomoPick(t, "User Management", "Пользователи", "Користувачі");
    case VomoSettingsTab::adminRequests:
        return vomoPick(t, "Invite Requests", "Заявки на инвайт", "Заявки на інвайт");
    case VomoSettingsTab::adminOnline: return vomoPick(t, "Online Users", "Онлайн", "Онлайн");
    case VomoSettingsTab::adminServer: return vomoPick(t, "Server Status", "Сервер", "Сервер");
    case VomoSettingsTab::adminHost:
        return vomoPick(t, "Host & Infrastructure", "Хост и инфраструктура", "Хост і інфраструктура");
    default: return label(t, tab);
    }
}

} // namespace VomoSettingsTabs

QList<VomoSettingsNavGroup> vomoSettingsNavGroupsFor(bool isAdmin)
{
    using T = VomoSettingsTab;
    // Built once on the first call and shared by later ones. The order of groups and of the tabs
    // inside them is the order handed to the caller.
    static const QList<VomoSettingsNavGroup> base{
        {QStringLiteral("Customization"), {T::general, T::appearance, T::notifications, T::messages}},
        {QStringLiteral("Privacy & Security"), {T::privacy, T::calls, T::history}},
        {QStringLiteral("Advanced"), {T::connection, T::updates, T::advanced}},
        {QStringLiteral("Account"), {T::account, T::encryption}},
    };
    if (!isAdmin)
        return base;
    // Appending to a copy keeps the shared base list at its four groups; the admin caller gets
    // five, with Administration last.
    QList<VomoSettingsNavGroup> groups = base;
    groups.append({QStringLiteral("Administration"),
                   {T::adminUsers, T::adminRequests, T::adminOnline, T::adminServer, T::adminHost}});
    return groups;
}

// Administration is recognised by its exact English title, the other groups by a tab they contain.
// Moving account, general or privacy to another group therefore moves the translated title with
// it, and a group that matches nothing is titled "Advanced".
QString vomoSettingsGroupTitle(const AppLocalizations &t, const VomoSettingsNavGroup &group)
{
    if (group.title == QLatin1String("Administration"))
        return vomoPick(t, "Administration", "Администрирование", "Адміністрування");
    if (group.tabs.contains(VomoSettingsTab::account))
        return vomoPick(t, "Account", "Аккаунт", "Акаунт");
    if (group.tabs.contains(VomoSettingsTab::general))
        return vomoPick(t, "Customization", "Оформление", "Оформлення");
    if (group.tabs.contains(VomoSettingsTab::privacy))
        return vomoPick(t, "Privacy & Security", "Конфиденциальность", "Приватність і безпека");
    return vomoPick(t, "Advanced", "Дополнительно", "Додатково");
}

VomoSettingsValues VomoSettingsValues::copyWith(const VomoSettingsPatch &p) const
{
    VomoSettingsValues v = *this;
    // An unset optional keeps the current value, while one holding an empty string or false still
    // overwrites it. The lambda is generic because the fields differ in type.
    auto take = [](auto &field, const auto &given) {
        if (given)
            field = *given;
    };
    // Each patch field needs its own line here; one left out would be ignored without any error.
    take(v.connectionMode, p.connectionMode);
    take(v.host, p.host);
    take(v.port, p.port);
    take(v.wsUrl, p.wsUrl);
    take(v.proxyType, p.proxyType);
    take(v.proxyHost, p.proxyHost);
    take(v.proxyPort, p.proxyPort);
    take(v.proxyAuth, p.proxyAuth);
    take(v.proxyUser, p.proxyUser);
    take(v.proxyPass, p.proxyPass);
    take(v.resource, p.resource);
    take(v.launchAtLogin, p.launchAtLogin);
    take(v.themePref, p.themePref);
    take(v.languagePref, p.languagePref);
    take(v.desktopNotifs, p.desktopNotifs);
    take(v.soundNotifs, p.soundNotifs);
    take(v.previewLinks, p.previewLinks);
    take(v.autoDownloadMedia, p.autoDownloadMedia);
    take(v.readReceipts, p.readReceipts);
    take(v.lastSeen, p.lastSeen);
    take(v.callsWho, p.callsWho);
    take(v.callsP2p, p.callsP2p);
    take(v.callsLowData, p.callsLowData);
    take(v.callsNative, p.callsNative);
    take(v.historyDays, p.historyDays);
    take(v.checkUpdates, p.checkUpdates);
    return v;
}

// Shortcut through the patch overload for the two preferences. Both parameters have the same type,
// so swapped arguments would still compile; passing std::nullopt for language and a value for
// theme changes themePref alone.
VomoSettingsValues VomoSettingsValues::copyWith(std::optional<QString> language, std::optional<QString> theme) const
{
    VomoSettingsPatch p;
    p.languagePref = std::move(language);
    p.themePref = std::move(theme);
    return copyWith(p);
}

// Replaces host, port and wsUrl as a set, even where the endpoint's values are empty. The
// connection mode and the proxy fields stay as they are.
VomoSettingsValues VomoSettingsValues::withEndpoint(const VomoConnectionEndpoint &endpoint) const
{
    VomoSettingsValues v = *this;
    v.host = endpoint.host;
    v.port = endpoint.port;
    v.wsUrl = endpoint.wsUrl;
    return v;
}

VomoSettingsValues VomoSettingsValues::restoreConnectionDefaults(const std::optional<VomoConnectionEndpoint> &inUse) const
{
    // The reset values come from a default-constructed object, with the endpoint in use laid over
    // it when one is given. Since withEndpoint sets just three fields, the connection mode and
    // proxy settings return to their defaults in either case.
    const VomoSettingsValues d = inUse ? VomoSettingsValues{}.withEndpoint(*inUse) : VomoSettingsValues{};
    // Starting from the current values preserves everything not assigned below, such as resource,
    // theme and language.
    VomoSettingsValues v = *this;
    v.connectionMode = d.connectionMode;
    v.host = d.host;
    v.port = d.port;
    v.wsUrl = d.wsUrl;
    v.proxyType = d.proxyType;
    v.proxyHost = d.proxyHost;
    v.proxyPort = d.proxyPort;
    v.proxyAuth = d.proxyAuth;
    v.proxyUser = d.proxyUser;
    v.proxyPass = d.proxyPass;
    return v;
}

} // namespace ostrel
