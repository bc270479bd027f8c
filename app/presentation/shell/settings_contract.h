// What the shell hands the settings pane: the tabs, the settings record and the pane's inputs. The pane
// itself is built elsewhere and plugged into the shell through a factory.
#pragma once

#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace ostrel {

class XmppAdminService;

enum class VomoSettingsTab {
    connection,
    profile,
    appearance,
    notifications,
    privacy,
    about,
    adminUsers,
    adminRequests,
    adminOnline,
    adminArchive,
    adminHost,
};

namespace VomoSettingsTabs {
[[nodiscard]] bool isAdminTab(VomoSettingsTab tab);
[[nodiscard]] QString name(VomoSettingsTab tab);
} // namespace VomoSettingsTabs

// The settings record in force for a run; only the two preferences leave the shell.
struct VomoSettingsValues {
    QString languagePref = QStringLiteral("system");
    QString themePref = QStringLiteral("light");

    [[nodiscard]] VomoSettingsValues copyWith(std::optional<QString> language,
                                              std::optional<QString> theme) const
    {
        VomoSettingsValues v = *this;
        if (language)
            v.languagePref = *language;
        if (theme)
            v.themePref = *theme;
        return v;
    }
    friend bool operator==(const VomoSettingsValues &, const VomoSettingsValues &) = default;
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
};

// A settings pane the shell can hold: it is told its inputs on every shell update.
class VomoSettingsPaneSlot : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void setInputs(const VomoSettingsPaneInputs &inputs) = 0;
};

} // namespace ostrel
