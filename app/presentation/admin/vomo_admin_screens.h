// The invite requests, online sessions, server and host/archive tabs of the administration group.
#pragma once

#include "data/network/admin/admin_exception.h"
#include "data/network/admin/admin_parsers.h"

#include <QColor>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

// Declares four administration tabs on top of a shared base that drives their loading. A tab hands
// a fetch task and an apply callback to _loadWith, which marks the tab as loading, redraws it,
// awaits the fetch, then stores either the data or an error text and redraws again. _rebuild is
// the one hook a tab must supply, and it has to draw whatever the current loading, error and data
// fields say. The tabs hold a plain pointer to the same kind of service and keep their fetched
// data as members, which their read-only accessors expose.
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

// Shared frame of a tab that loads on creation: knows whether the pane still shows it, and runs its loads.
class _VomoAdminTab : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    [[nodiscard]] bool mounted() const { return _mounted; }
    [[nodiscard]] bool loading() const { return _loading; }
    [[nodiscard]] std::optional<QString> error() const { return _error; }

protected:
    void hideEvent(QHideEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void _spawn(QCoro::Task<> task);
    // Called by _loadWith both before the fetch is awaited and after its outcome is stored, so an
    // implementation must cope with having no data yet.
    virtual void _rebuild() = 0;
    // A load: loading while `fetch` runs, then `apply` with its result or the failure's text as the error;
    // nothing once the tab has gone. Only administration errors are caught unless `anyFailure`. True when
    // applied.
    template<typename T>
    QCoro::Task<bool> _loadWith(QCoro::Task<T> fetch, std::function<void(T)> apply, bool anyFailure = false);

    // Starts true so that a tab drawn before its first load has begun already counts as loading
    // rather than as empty.
    bool _loading = true;
    std::optional<QString> _error;

private:
    // Starts true because a load may begin before the widget has received its first show event;
    // starting false could discard that first result.
    bool _mounted = true;
};

// Failure and result are kept in optionals outside the try block, so the handlers only record what
// happened and one path after them updates the tab. The optional also spares T from needing a
// default constructor.
template<typename T>
QCoro::Task<bool> _VomoAdminTab::_loadWith(QCoro::Task<T> fetch, std::function<void(T)> apply, bool anyFailure)
{
    // The widget can be destroyed while the coroutine is suspended; this pointer then turns null,
    // whereas `this` would dangle.
    QPointer<_VomoAdminTab> self(this);
    _loading = true;
    _error.reset();
    _rebuild();
    std::optional<QString> failure;
    std::optional<T> result;
    try {
        result.emplace(co_await std::move(fetch));
    } catch (const AdminException &e) {
        failure = e.message;
    } catch (const std::exception &e) {
        if (!anyFailure)
            throw;
        failure = QString::fromUtf8(e.what());
    }
    // The null check has to come first, because mounted() reads a member of the tab. A hidden tab
    // takes the same exit and its result is dropped.
    if (!self || !mounted())
        co_return false;
    // Loading, error and data all change before the redraw, so _rebuild sees one consistent state.
    // On failure `apply` is not called, which leaves the previously applied data in place.
    _loading = false;
    if (failure)
        _error = failure;
    else
        apply(std::move(*result));
    _rebuild();
    co_return !failure;
}

class VomoAdminRequestsContent : public _VomoAdminTab {
    Q_OBJECT
public:
    VomoAdminRequestsContent(XmppAdminService *service, std::function<void(int)> onCountChanged,
                             QWidget *parent = nullptr);
    [[nodiscard]] const QList<AdminInviteRequest> &requests() const { return _requests; }

    QCoro::Task<> _load();
    // The request is taken by value, so the coroutine owns its copy even if the list it came from
    // is replaced meanwhile.
    QCoro::Task<> _dismiss(AdminInviteRequest request);
    QCoro::Task<> _invite(AdminInviteRequest request);

private:
    void _rebuild() override;

    XmppAdminService *_service;
    std::function<void(int)> _onCountChanged;
    QList<AdminInviteRequest> _requests;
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
    [[nodiscard]] std::optional<QDateTime> lastUpdated() const { return _lastUpdated; }
    [[nodiscard]] bool isSelf(const AdminOnlineSession &session) const;

    QCoro::Task<> _load();
    // Taken by value for the same reason as in the requests tab: a reload may replace _sessions
    // while this coroutine is suspended.
    QCoro::Task<> _kick(AdminOnlineSession session);

private:
    void _rebuild() override;

    XmppAdminService *_service;
    QList<AdminOnlineSession> _sessions;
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
    [[nodiscard]] bool busy() const { return _busy; }
    [[nodiscard]] VomoAdminOutlineButton *reloadButton() const { return _reload; }
    [[nodiscard]] VomoAdminOutlineButton *shutdownButton() const { return _shutdown; }

    QCoro::Task<> _load();
    QCoro::Task<> _reloadConfig();
    QCoro::Task<> _confirmShutdown();

private:
    void _rebuild() override;

    XmppAdminService *_service;
    QStringList _modules;
    bool _busy = false;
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

    QCoro::Task<> _load();

private:
    void _rebuild() override;

    XmppAdminService *_service;
    std::optional<AdminArchiveStats> _stats;
    VomoAdminErrorBlock *_errorBlock;
    QVBoxLayout *_column;
    QVBoxLayout *_archiveLayout;
    QWidget *_archive = nullptr;
    QWidget *_perAccount = nullptr;
};

} // namespace ostrel
