// The body of the settings pane for one tab. Every draft edit goes through patch(); the immediate settings
// call the shell's actions; the account and administration tabs hand over to their own screens.
#pragma once

#include "presentation/settings/vomo_encryption_actions.h"
#include "presentation/shell/settings_contract.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace ostrel {

class VomoAdminUsersContent;

class VomoSettingsTabContent : public QWidget {
    Q_OBJECT
public:
    VomoSettingsTabContent(const VomoSettingsPaneInputs &inputs, VomoEncryptionOps encryption,
                           QWidget *parent = nullptr);

    // Takes the shell's newer actions without rebuilding (the shown values stay).
    void refreshActions(const VomoSettingsPaneInputs &inputs);
    // Applies the edit to the record the tab was given and hands the result to the shell.
    void patch(const std::function<VomoSettingsValues(const VomoSettingsValues &)> &edit);
    [[nodiscard]] VomoEncryptionActions *encryptionActions() const { return _actions; }
    [[nodiscard]] VomoSettingsTab tab() const { return _in.tab; }

    // Shows the group dimmed to 55 % and lets no pointer input reach it.
    static QWidget *_inert(QWidget *group);
    // The version field's text: "v" and the version, or "v…" while it is unknown.
    [[nodiscard]] static QString versionText(const QString &version);

private:
    void _general();
    void _appearance();
    void _notifications();
    void _messages();
    void _privacy();
    void _calls();
    void _encryption();
    void _history();
    void _connection();
    void _updates();
    void _advanced();
    void _adminPanel();
    void _add(QWidget *widget);
    [[nodiscard]] std::function<void()> _current(std::function<void()> VomoSettingsPaneInputs::*field);
    [[nodiscard]] QWidget *_column(const QList<QWidget *> &widgets);

    VomoSettingsPaneInputs _in;
    VomoEncryptionOps _ops;
    VomoEncryptionActions *_actions = nullptr;
    QPointer<VomoAdminUsersContent> _adminUsers;
    QVBoxLayout *_layout;
};

} // namespace ostrel
