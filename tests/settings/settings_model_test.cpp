/*
 * Checks the settings record and the tab tables as plain data, without creating a widget. The
 * value tests start from a default record, derive others through copyWith and compare whole
 * records with ==, so one assertion covers the changed fields and the untouched ones together. The
 * tab tests read the tab list, the navigation groups and the localized strings. The active
 * language belongs to one shared instance, so a case that needs another language holds a
 * LanguageScope, which puts English back before the next case starts.
 */
#include "l10n/app_localizations.h"
#include "presentation/shell/settings_contract.h"

#include <gtest/gtest.h>

#include <QSet>

using namespace ostrel;

namespace {

// Holds a language active for the length of a block. The destructor sets English rather than the
// language found at the start, so an inner scope would leave English behind for the rest of an
// outer one.
struct LanguageScope {
    explicit LanguageScope(const char *code) { AppLocalizationScope::instance().setLanguage(QString::fromLatin1(code)); }
    ~LanguageScope() { AppLocalizationScope::instance().setLanguage(QStringLiteral("en")); }
};

} // namespace

TEST(SettingsValues, DefaultsCopyAndConnectionRestore)
{
    const VomoSettingsValues d;
    // Every field's default, in declaration order.
    EXPECT_EQ(d.connectionMode, "auto");
    EXPECT_EQ(d.host, "ostrel.chat");
    EXPECT_EQ(d.port, "5222");
    EXPECT_EQ(d.wsUrl, "wss://ostrel.chat/xmpp-websocket");
    EXPECT_EQ(d.proxyType, "none");
    EXPECT_EQ(d.proxyHost, "");
    EXPECT_EQ(d.proxyPort, "0") << "the proxy port defaults to the text \"0\"";
    EXPECT_FALSE(d.proxyAuth);
    EXPECT_EQ(d.proxyUser, "");
    EXPECT_EQ(d.proxyPass, "");
    EXPECT_EQ(d.resource, "ostrel-desktop");
    EXPECT_FALSE(d.launchAtLogin);
    EXPECT_EQ(d.themePref, "light");
    EXPECT_EQ(d.languagePref, "system");
    EXPECT_TRUE(d.desktopNotifs);
    EXPECT_TRUE(d.soundNotifs);
    EXPECT_TRUE(d.previewLinks);
    EXPECT_EQ(d.autoDownloadMedia, "wifi");
    EXPECT_TRUE(d.readReceipts);
    EXPECT_EQ(d.lastSeen, "contacts");
    EXPECT_EQ(d.callsWho, "everyone");
    EXPECT_TRUE(d.callsP2p);
    EXPECT_FALSE(d.callsLowData);
    EXPECT_TRUE(d.callsNative);
    EXPECT_EQ(d.historyDays, "forever");
    EXPECT_TRUE(d.checkUpdates);

    EXPECT_EQ(d.copyWith(VomoSettingsPatch{}), d) << "no arguments: the same 26 values";
    // The designated initializer sets one field of the patch and leaves the rest unset, and an
    // unset field keeps the record's value. Going from "light" to "dark" and back to "light" must
    // give a record equal to the first.
    const auto changed = d.copyWith({.themePref = QStringLiteral("dark")});
    EXPECT_EQ(changed.themePref, "dark");
    EXPECT_EQ(changed.copyWith({.themePref = QStringLiteral("light")}), d) << "only the given field changes";
    // This form takes positional arguments instead of a patch; the first one lands in languagePref
    // and the nullopt one supplies no value.
    EXPECT_EQ(d.copyWith(QStringLiteral("uk"), std::nullopt).languagePref, "uk");

    // A dark record with a SOCKS5 proxy and credentials: the ten connection fields return, the rest stays.
    VomoSettingsPatch custom;
    custom.themePref = QStringLiteral("dark");
    custom.connectionMode = QStringLiteral("manual");
    custom.host = QStringLiteral("xmpp.example.org");
    custom.port = QStringLiteral("443");
    custom.wsUrl = QStringLiteral("wss://example.org/ws");
    custom.proxyType = QStringLiteral("socks5");
    custom.proxyHost = QStringLiteral("10.0.0.1");
    custom.proxyPort = QStringLiteral("1080");
    custom.proxyAuth = true;
    custom.proxyUser = QStringLiteral("alice");
    custom.proxyPass = QStringLiteral("secret");
    custom.resource = QStringLiteral("laptop");
    custom.historyDays = QStringLiteral("30");
    // The expected record is built from the defaults with just theme, resource and history length
    // set, so a connection field that kept its custom value would break the equality. The resource
    // "laptop" has to survive: it is not one of the fields that are restored.
    const auto restored = d.copyWith(custom).restoreConnectionDefaults();
    EXPECT_EQ(restored, d.copyWith({.themePref = QStringLiteral("dark")})
                            .copyWith({.resource = QStringLiteral("laptop")})
                            .copyWith({.historyDays = QStringLiteral("30")}));
}

TEST(SettingsValues, ManualConnectionOnlyForExactlyManual)
{
    const struct {
        const char *mode;
        bool manual;
    } cases[] = {{"manual", true}, {"auto", false}, {"Manual", false}, {" manual", false}, {"", false}};
    // The match is exact: another letter case, a leading space or an empty mode all count as not
    // manual.
    for (const auto &c : cases)
        EXPECT_EQ(VomoSettingsValues{}.copyWith({.connectionMode = QString::fromLatin1(c.mode)}).manualConnection(),
                  c.manual)
            << c.mode;
}

TEST(SettingsTabs, AdministrationTabsAndNavigationGroups)
{
    const auto tabs = VomoSettingsTabs::all();
    // A wrong size ends the test here, before the checks below that depend on positions in the
    // list.
    ASSERT_EQ(tabs.size(), 17);
    QStringList names;
    for (auto t : tabs)
        names.append(VomoSettingsTabs::name(t));
    EXPECT_EQ(names, (QStringList{"general", "appearance", "notifications", "messages", "privacy", "calls", "encryption",
                                  "history", "connection", "updates", "advanced", "account", "adminUsers",
                                  "adminRequests", "adminOnline", "adminServer", "adminHost"}));
    // Positions 0 to 11 are ordinary tabs and 12 to 16 the five administration tabs, so adding an
    // ordinary tab moves this bound as well as the total of 17.
    for (int i = 0; i < tabs.size(); ++i)
        EXPECT_EQ(VomoSettingsTabs::isAdminTab(tabs[i]), i >= 12) << names[i].toStdString();

    const struct {
        bool admin;
        QStringList groups;
        int tabCount;
    } cases[] = {{false, {"Customization", "Privacy & Security", "Advanced", "Account"}, 12},
                 {true, {"Customization", "Privacy & Security", "Advanced", "Account", "Administration"}, 17}};
    for (const auto &c : cases) {
        const auto groups = vomoSettingsNavGroupsFor(c.admin);
        QStringList titles;
        QList<VomoSettingsTab> listed;
        for (const auto &g : groups) {
            titles.append(g.title);
            listed += g.tabs;
        }
        EXPECT_EQ(titles, c.groups);
        EXPECT_EQ(listed.size(), c.tabCount);
        // A set drops duplicates, so a set as large as the list proves that no tab stands in two
        // groups.
        EXPECT_EQ(QSet<VomoSettingsTab>(listed.begin(), listed.end()).size(), c.tabCount) << "each tab once";
        // Without the administration group there are four groups; the size test then gives false
        // before groups[4] is read, which would be out of range. With five groups, a tab is an
        // administration tab exactly when the fifth group holds it.
        for (auto t : listed)
            EXPECT_EQ(VomoSettingsTabs::isAdminTab(t), groups.size() == 5 && groups[4].tabs.contains(t));
    }
    // Encryption stands in the Account group after the account tab.
    EXPECT_EQ(vomoSettingsNavGroupsFor(false)[3].tabs,
              (QList<VomoSettingsTab>{VomoSettingsTab::account, VomoSettingsTab::encryption}));
    // Asking for the administrator's list leaves the ordinary list as it was.
    (void)vomoSettingsNavGroupsFor(true);
    // This would be 5 if the administrator's call had appended its group to a list that both calls
    // share.
    EXPECT_EQ(vomoSettingsNavGroupsFor(false).size(), 4);
}

TEST(SettingsTabs, LabelsTitlesAndGroupTitlesInEachLanguage)
{
    using T = VomoSettingsTab;
    const struct {
        const char *code;
        T tab;
        const char *label;
        const char *title;
    } cases[] = {
        {"en", T::connection, "Connection", "Connection Settings"},
        {"ru", T::connection, "Подключение", "Параметры подключения"},
        {"uk", T::connection, "З'єднання", "Параметри з'єднання"},
        {"en", T::messages, "Messages & Media", "Messages & Media"},
        {"ru", T::adminOnline, "Онлайн", "Онлайн"},
        {"uk", T::adminOnline, "Онлайн", "Онлайн"},
        {"ru", T::adminServer, "Сервер", "Сервер"},
        {"uk", T::adminServer, "Сервер", "Сервер"},
        {"en", T::adminServer, "Server", "Server Status"},
        {"en", T::adminHost, "Host", "Host & Infrastructure"},
        {"uk", T::adminRequests, "Заявки", "Заявки на інвайт"},
        {"uk", T::history, "Історія чатів", "Історія чатів"},
    };
    for (const auto &c : cases) {
        // Declared inside the loop body, so the language is reset before the next case sets its
        // own. It must come before the strings are fetched below.
        LanguageScope scope(c.code);
        const auto &t = AppLocalizations::of();
        // The table holds Cyrillic as UTF-8 bytes, so it is decoded with fromUtf8; the language
        // codes are plain ASCII and can go through fromLatin1.
        EXPECT_EQ(VomoSettingsTabs::label(t, c.tab), QString::fromUtf8(c.label)) << c.code << " " << c.label;
        EXPECT_EQ(VomoSettingsTabs::paneTitle(t, c.tab), QString::fromUtf8(c.title)) << c.code << " " << c.title;
    }

    const struct {
        const char *code;
        QStringList titles;
    } groups[] = {
        {"en", {"Customization", "Privacy & Security", "Advanced", "Account", "Administration"}},
        {"ru", {"Оформление", "Конфиденциальность", "Дополнительно", "Аккаунт", "Администрирование"}},
        {"uk", {"Оформлення", "Приватність і безпека", "Додатково", "Акаунт", "Адміністрування"}},
    };
    for (const auto &g : groups) {
        LanguageScope scope(g.code);
        QStringList shown;
        for (const auto &group : vomoSettingsNavGroupsFor(true))
            shown.append(vomoSettingsGroupTitle(AppLocalizations::of(), group));
        EXPECT_EQ(shown, g.titles) << g.code;
    }
}
