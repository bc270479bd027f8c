// The administration Users tab: the server's accounts with invite, add, ban/unban, kick, password reset and
// single or bulk delete, each run at once as an administration command.
#pragma once

#include "data/network/admin/admin_parsers.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <optional>

class QVBoxLayout;

namespace ostrel {

class VomoAdminErrorBlock;
class VomoAdminOutlineButton;
class VomoAdminText;
class VomoSettingsTick;
class XmppAdminService;
class _AdminDialogShell;

// The live hint under the user name field: the text and whether it says the name is available; no text for
// an empty name.
struct AdminNameHint {
    QString text;
    bool available = false;
};
[[nodiscard]] AdminNameHint adminUsernameHint(const QString &typed, const QSet<QString> &taken, const QString &domain);
// The first failing check of the add-user dialog, in order; none when the input may be sent.
[[nodiscard]] std::optional<QString> adminAddUserCheck(const QString &typed, const QString &password,
                                                       const QString &confirm, const QSet<QString> &taken);
[[nodiscard]] std::optional<QString> adminResetPasswordCheck(const QString &password, const QString &confirm);
// The delete confirmation word of the active language.
[[nodiscard]] QString adminDeleteWord();
// Whether the delete dialog's button works for the typed text.
[[nodiscard]] bool adminCanDelete(bool skipTyping, const QList<AdminUserRow> &rows, const QString &typed,
                                  const QString &word);
// The names line under a bulk delete: the first 8 joined, then " +" and the rest's count.
[[nodiscard]] QString adminDeleteNames(const QList<AdminUserRow> &rows);
// "domain · N account(s)".
[[nodiscard]] QString adminUsersSummary(const QString &domain, int count);

class VomoAdminUsersContent : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTableBreak = 620;

    VomoAdminUsersContent(XmppAdminService *service, const QString &domain, const QString &ownLocalpart,
                          const QSet<QString> &onlineJids, int inviteShortcutCount, QWidget *parent = nullptr);
    ~VomoAdminUsersContent() override;

    // A newer online set and invite counter from the pane.
    void setInputs(const QSet<QString> &onlineJids, int inviteShortcutCount);

    [[nodiscard]] const QList<AdminUserRow> &rows() const { return _rows; }
    [[nodiscard]] bool loading() const { return _loading; }
    [[nodiscard]] std::optional<QString> error() const { return _error; }
    [[nodiscard]] const QSet<QString> &selected() const { return _selected; }
    [[nodiscard]] bool stacked() const { return _stacked; }
    [[nodiscard]] static bool skipDeleteTyping();
    static void setSkipDeleteTyping(bool on);

    [[nodiscard]] bool isSelectable(const AdminUserRow &row) const { return row.username != _own; }
    void _toggleSelected(const QString &jid);
    void _toggleSelectAll(bool on);
    QCoro::Task<> _load();
    QCoro::Task<> _createInvite();
    QCoro::Task<> _addUser();
    QCoro::Task<> _resetPassword(AdminUserRow row);
    QCoro::Task<> _toggleBan(AdminUserRow row);
    QCoro::Task<> _kickUser(AdminUserRow row);
    QCoro::Task<> _deleteUser(AdminUserRow row);
    QCoro::Task<> _deleteSelected();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void showEvent(QShowEvent *event) override;
    // Up and Down move between the table's tick boxes.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _rebuild();
    void _rebuildTable();
    void _applyOnlineFlags();
    [[nodiscard]] QSet<QString> _withOwnAccount(QSet<QString> online) const;
    QWidget *_rowWidget(const AdminUserRow &row, bool stacked);
    QWidget *_actions(const AdminUserRow &row);
    void _spawn(QCoro::Task<> task);

    XmppAdminService *_service;
    QString _domain;
    QString _own;
    QSet<QString> _online;
    int _inviteCount;
    QList<AdminUserRow> _rows;
    bool _loading = true;
    std::optional<QString> _error;
    QSet<QString> _selected;
    bool _stacked = false;
    bool _mounted = true; // false while hidden by the pane

    VomoAdminText *_summary;
    VomoAdminErrorBlock *_errorBlock;
    VomoSettingsTick *_skipTick;
    QWidget *_selectionBar;
    VomoAdminText *_selectionCount;
    VomoAdminOutlineButton *_deleteSelectedButton;
    QWidget *_box;
    QVBoxLayout *_boxLayout;
    QWidget *_table = nullptr;
};

} // namespace ostrel
