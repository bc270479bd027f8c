// The invite requests, online sessions, server and host/archive tabs of the administration group.
#pragma once

#include "data/network/admin_parsers.h"

#include <QColor>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace ostrel {

class VomoAdminErrorBlock;
class VomoAdminIconBtn;
class VomoAdminOutlineButton;
class VomoAdminText;
class VomoSettingsGroupBox;
class XmppAdminService;
struct VomoColors;

// "2025-03-07 09:05" in local time, "—" without a time.
[[nodiscard]] QString adminRequestDate(const std::optional<QDateTime> &time);
// "09:05".
[[nodiscard]] QString adminClockTime(const QDateTime &time);
// "2024-11-03" in local time, "—" without a time.
[[nodiscard]] QString adminArchiveDate(const std::optional<QDateTime> &time);
// Left column: the first half, the odd name included; right: the rest.
[[nodiscard]] std::pair<QStringList, QStringList> adminModuleColumns(const QStringList &names);
// Used over total (0 without a total), unclamped.
[[nodiscard]] double adminDiskFraction(qint64 used, qint64 total);
// Danger from 0.9, amber 0xFFE0A100 from 0.75, else the accent.
[[nodiscard]] QColor adminDiskColor(double fraction, const VomoColors &colors);
// "S across N account(s)".
[[nodiscard]] QString adminArchiveLine(const AdminArchiveStats &stats);

// Shared frame of a tab that loads on creation: knows whether the pane still shows it.
class _VomoAdminTab : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    [[nodiscard]] bool mounted() const { return _mounted; }

protected:
    void hideEvent(QHideEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void _spawn(QCoro::Task<> task);

private:
    bool _mounted = true;
};

class VomoAdminRequestsContent : public _VomoAdminTab {
    Q_OBJECT
public:
    VomoAdminRequestsContent(XmppAdminService *service, std::function<void(int)> onCountChanged,
                             QWidget *parent = nullptr);
    [[nodiscard]] const QList<AdminInviteRequest> &requests() const { return _requests; }
    [[nodiscard]] bool loading() const { return _loading; }
    [[nodiscard]] std::optional<QString> error() const { return _error; }

    QCoro::Task<> _load();
    QCoro::Task<> _dismiss(AdminInviteRequest request);
    QCoro::Task<> _invite(AdminInviteRequest request);

private:
    void _rebuild();

    XmppAdminService *_service;
    std::function<void(int)> _onCountChanged;
    QList<AdminInviteRequest> _requests;
    bool _loading = true;
    std::optional<QString> _error;
    VomoAdminText *_count;
    VomoAdminIconBtn *_refresh;
    VomoAdminErrorBlock *_errorBlock;
    QVBoxLayout *_boxLayout;
    QWidget *_list = nullptr;
};

class VomoAdminOnlineContent : public _VomoAdminTab {
    Q_OBJECT
public:
    explicit VomoAdminOnlineContent(XmppAdminService *service, QWidget *parent = nullptr);
    [[nodiscard]] const QList<AdminOnlineSession> &sessions() const { return _sessions; }
    [[nodiscard]] bool loading() const { return _loading; }
    [[nodiscard]] std::optional<QString> error() const { return _error; }
    [[nodiscard]] std::optional<QDateTime> lastUpdated() const { return _lastUpdated; }
    [[nodiscard]] bool isSelf(const AdminOnlineSession &session) const;

    QCoro::Task<> _load();
    QCoro::Task<> _kick(AdminOnlineSession session);

private:
    void _rebuild();

    XmppAdminService *_service;
    QList<AdminOnlineSession> _sessions;
    bool _loading = true;
    std::optional<QString> _error;
    std::optional<QDateTime> _lastUpdated;
    VomoAdminText *_updated;
    VomoAdminIconBtn *_refresh;
    VomoAdminErrorBlock *_errorBlock;
    VomoSettingsGroupBox *_box;
    QVBoxLayout *_boxLayout;
    QWidget *_list = nullptr;
    QVBoxLayout *_column;
};

class VomoAdminServerContent : public _VomoAdminTab {
    Q_OBJECT
public:
    explicit VomoAdminServerContent(XmppAdminService *service, QWidget *parent = nullptr);
    [[nodiscard]] const QStringList &modules() const { return _modules; }
    [[nodiscard]] bool loading() const { return _loading; }
    [[nodiscard]] bool busy() const { return _busy; }
    [[nodiscard]] std::optional<QString> error() const { return _error; }
    [[nodiscard]] VomoAdminOutlineButton *reloadButton() const { return _reload; }
    [[nodiscard]] VomoAdminOutlineButton *shutdownButton() const { return _shutdown; }

    QCoro::Task<> _load();
    QCoro::Task<> _reloadConfig();
    QCoro::Task<> _confirmShutdown();

private:
    void _rebuild();

    XmppAdminService *_service;
    QStringList _modules;
    bool _loading = true;
    bool _busy = false;
    std::optional<QString> _error;
    VomoAdminErrorBlock *_errorBlock;
    VomoSettingsGroupBox *_box;
    QVBoxLayout *_column;
    QVBoxLayout *_boxLayout;
    QWidget *_list = nullptr;
    VomoAdminOutlineButton *_reload;
    VomoAdminOutlineButton *_shutdown;
};

class VomoAdminHostContent : public _VomoAdminTab {
    Q_OBJECT
public:
    explicit VomoAdminHostContent(XmppAdminService *service, QWidget *parent = nullptr);
    [[nodiscard]] const std::optional<AdminArchiveStats> &stats() const { return _stats; }
    [[nodiscard]] bool loading() const { return _loading; }
    [[nodiscard]] std::optional<QString> error() const { return _error; }

    QCoro::Task<> _load();

private:
    void _rebuild();

    XmppAdminService *_service;
    std::optional<AdminArchiveStats> _stats;
    bool _loading = true;
    std::optional<QString> _error;
    VomoAdminErrorBlock *_errorBlock;
    QVBoxLayout *_column;
    QVBoxLayout *_archiveLayout;
    QWidget *_archive = nullptr;
    QWidget *_perAccount = nullptr;
};

} // namespace ostrel
