// What the shell hands the settings pane: the tabs, the settings record and the pane's inputs. The pane
// itself is built elsewhere and plugged into the shell through a factory.
#pragma once

#include "data/network/invites/invite_link.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace ostrel {

class AppLocalizations;
class XmppAdminService;

// The settings tabs; the five administration tabs come last.
enum class VomoSettingsTab {
    general,
    appearance,
    notifications,
    messages,
    privacy,
    calls,
    encryption,
    history,
    connection,
    updates,
    advanced,
    account,
    adminUsers,
    adminRequests,
    adminOnline,
    adminServer,
    adminHost,
};

inline constexpr int kVomoSettingsTabCount = 17;

namespace VomoSettingsTabs {
[[nodiscard]] bool isAdminTab(VomoSettingsTab tab);
// The tab's identifier ("general", "adminUsers", ...).
[[nodiscard]] QString name(VomoSettingsTab tab);
// The tab's label in the navigation and its pane title, in the language of the texts.
[[nodiscard]] QString label(const AppLocalizations &texts, VomoSettingsTab tab);
[[nodiscard]] QString paneTitle(const AppLocalizations &texts, VomoSettingsTab tab);
[[nodiscard]] QList<VomoSettingsTab> all();
} // namespace VomoSettingsTabs

// A group of tabs in the navigation; the title is the group's English key.
struct VomoSettingsNavGroup {
    QString title;
    QList<VomoSettingsTab> tabs;
    friend bool operator==(const VomoSettingsNavGroup &, const VomoSettingsNavGroup &) = default;
};

// The four groups everyone sees, then the administration group for an administrator.
[[nodiscard]] QList<VomoSettingsNavGroup> vomoSettingsNavGroupsFor(bool isAdmin);
// The displayed (not yet capitalised) title of a group.
[[nodiscard]] QString vomoSettingsGroupTitle(const AppLocalizations &texts, const VomoSettingsNavGroup &group);

struct VomoSettingsPatch;

// The server endpoint the program connects to, as the connection tab shows it.
struct VomoConnectionEndpoint {
    QString host;
    QString port;
    QString wsUrl;
    friend bool operator==(const VomoConnectionEndpoint &, const VomoConnectionEndpoint &) = default;
};

// What the connection tab says about the connection.
enum class VomoConnectionStatus { none, connecting, connected, disconnected };

// Every value the settings pane edits. Only the theme and language leave the shell (on OK); the call
// options are mirrored into the call preferences as they change; the rest lives in memory for the run.
struct VomoSettingsValues {
    QString connectionMode = QStringLiteral("auto");
    QString host = QString::fromLatin1(kDefaultServiceDomain);
    QString port = QStringLiteral("5222");
    QString wsUrl = QStringLiteral("wss://") + QString::fromLatin1(kDefaultServiceDomain)
        + QStringLiteral("/xmpp-websocket");
    QString proxyType = QStringLiteral("none");
    QString proxyHost;
    QString proxyPort = QStringLiteral("0");
    bool proxyAuth = false;
    QString proxyUser;
    QString proxyPass;
    QString resource = QStringLiteral("ostrel-desktop");
    bool launchAtLogin = false;
    QString themePref = QStringLiteral("light");
    QString languagePref = QStringLiteral("system");
    bool desktopNotifs = true;
    bool soundNotifs = true;
    bool previewLinks = true;
    QString autoDownloadMedia = QStringLiteral("wifi");
    bool readReceipts = true;
    QString lastSeen = QStringLiteral("contacts");
    QString callsWho = QStringLiteral("everyone");
    bool callsP2p = true;
    bool callsLowData = false;
    bool callsNative = true;
    QString historyDays = QStringLiteral("forever");
    bool checkUpdates = true;

    // A copy with every given field replaced.
    [[nodiscard]] VomoSettingsValues copyWith(const VomoSettingsPatch &patch) const;
    // A copy with the two preferences the shell starts from.
    [[nodiscard]] VomoSettingsValues copyWith(std::optional<QString> language, std::optional<QString> theme) const;
    [[nodiscard]] bool manualConnection() const { return connectionMode == QLatin1String("manual"); }
    // A copy whose ten connection fields hold their defaults again; the automatic endpoint is the one in use
    // when one is given.
    [[nodiscard]] VomoSettingsValues restoreConnectionDefaults(const std::optional<VomoConnectionEndpoint> &inUse = {}) const;
    // A copy showing the endpoint in use for the automatic connection.
    [[nodiscard]] VomoSettingsValues withEndpoint(const VomoConnectionEndpoint &endpoint) const;

    friend bool operator==(const VomoSettingsValues &, const VomoSettingsValues &) = default;
};

// The fields of a copyWith; an absent field keeps its value.
struct VomoSettingsPatch {
    std::optional<QString> connectionMode = std::nullopt;
    std::optional<QString> host = std::nullopt;
    std::optional<QString> port = std::nullopt;
    std::optional<QString> wsUrl = std::nullopt;
    std::optional<QString> proxyType = std::nullopt;
    std::optional<QString> proxyHost = std::nullopt;
    std::optional<QString> proxyPort = std::nullopt;
    std::optional<bool> proxyAuth = std::nullopt;
    std::optional<QString> proxyUser = std::nullopt;
    std::optional<QString> proxyPass = std::nullopt;
    std::optional<QString> resource = std::nullopt;
    std::optional<bool> launchAtLogin = std::nullopt;
    std::optional<QString> themePref = std::nullopt;
    std::optional<QString> languagePref = std::nullopt;
    std::optional<bool> desktopNotifs = std::nullopt;
    std::optional<bool> soundNotifs = std::nullopt;
    std::optional<bool> previewLinks = std::nullopt;
    std::optional<QString> autoDownloadMedia = std::nullopt;
    std::optional<bool> readReceipts = std::nullopt;
    std::optional<QString> lastSeen = std::nullopt;
    std::optional<QString> callsWho = std::nullopt;
    std::optional<bool> callsP2p = std::nullopt;
    std::optional<bool> callsLowData = std::nullopt;
    std::optional<bool> callsNative = std::nullopt;
    std::optional<QString> historyDays = std::nullopt;
    std::optional<bool> checkUpdates = std::nullopt;
};

// The settings pane contract, in the order the pane takes it.
struct VomoSettingsPaneInputs {
    VomoSettingsTab tab = VomoSettingsTab::connection;
    VomoSettingsValues values;
    std::function<void(const VomoSettingsValues &)> onChanged;
    std::function<void()> onCancel;
    std::function<void()> onSave;
    std::function<void()> onBack; // single pane only
    bool compact = false;
    XmppAdminService *admin = nullptr; // only for an administrator
    QString ownDomain;
    QString ownLocal;
    QSet<QString> onlineContacts;
    bool showDemoChrome = false;
    std::function<void(bool)> onShowDemoChrome;
    QString notificationStyle;
    std::function<void(const QString &)> onNotificationStyle;
    bool showInFocus = true;
    std::function<void(bool)> onShowInFocus;
    bool showPreview = true;
    std::function<void(bool)> onShowPreview;
    std::function<void()> onResetWindowGeometry;
    std::function<void()> onOpenFeedback;
    int inviteDialogRequests = 0;
    std::function<void(int)> onInviteCount;
    std::function<void()> onSignOut;
    std::function<void()> onWipeAll;
    std::optional<VomoConnectionEndpoint> endpoint;
    VomoConnectionStatus connectionStatus = VomoConnectionStatus::none;
    std::optional<QString> connectionError;
};

// A settings pane the shell can hold: it is told its inputs on every shell update.
class VomoSettingsPaneSlot : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void setInputs(const VomoSettingsPaneInputs &inputs) = 0;
};

// The settings navigation the roster column shows in the settings view.
struct VomoSettingsNavInputs {
    VomoSettingsTab current = VomoSettingsTab::connection;
    std::function<void(VomoSettingsTab)> onSelect;
    bool isAdmin = false;
};

class VomoSettingsNavSlot : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void setNavInputs(const VomoSettingsNavInputs &inputs) = 0;
};

} // namespace ostrel
