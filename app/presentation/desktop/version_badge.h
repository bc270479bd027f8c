// A small chip with the program's version. A click asks the updater to check for a new version at once;
// while a check runs (whoever started it) it reads "checking…", and an answer shows a check mark for 2.5 s.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>

namespace ostrel {

class UpdateFramework;
class VersionBadge;
class VomoThemeLink;

enum class _CheckFeedback { idle, hit, miss };

// The running program's version and build number.
struct PackageInfo {
    QString version;
    QString buildNumber;

    // The application's version (the build's project version when none is set) and the build number setting.
    [[nodiscard]] static PackageInfo current();
};

// Forwards the update framework's events to one badge while both exist.
class _UpdaterBridge : public QObject {
    Q_OBJECT
public:
    _UpdaterBridge(UpdateFramework *framework, VersionBadge *badge);
};

class VersionBadge : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::function<PackageInfo()> packageInfo = &PackageInfo::current;
        // Starts a user-initiated check; completes when the request has been handed over, throws when it fails.
        std::function<QCoro::Task<>()> checkNow;
        // The framework whose events the badge follows; AppUpdater's when none is given.
        UpdateFramework *framework = nullptr;
        std::chrono::milliseconds watchdog{45000};
        std::chrono::milliseconds reset{2500};
    };

    static constexpr qreal kFontSize = 10;
    static constexpr int kFontWeight = 600;
    static constexpr qreal kCheckingOpacity = 0.7;

    explicit VersionBadge(QWidget *parent = nullptr);
    VersionBadge(Options options, QWidget *parent = nullptr);

    // "v" + version, with "+" and the build number when the trimmed build number is not empty; empty without a
    // version.
    [[nodiscard]] static QString versionText(const PackageInfo &info);

    [[nodiscard]] const QString &version() const { return _version; }
    [[nodiscard]] bool checking() const { return _checking; }
    [[nodiscard]] _CheckFeedback feedback() const { return _feedback; }
    // What the chip reads; empty while no version is known.
    [[nodiscard]] QString label() const;
    // A click starts a check (and hovering highlights) only while no check runs.
    [[nodiscard]] bool clickable() const { return !_checking; }
    [[nodiscard]] bool hovered() const { return _hovered; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    void _onCheckTap();
    void _onCheckingForUpdate();
    void _onUpdateAvailable();
    void _onUpdateNotAvailable();
    void _onUpdateError(const QString &message);

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    [[nodiscard]] QFont _font() const;
    void _finish(_CheckFeedback outcome);
    void _arm(std::chrono::milliseconds delay, std::function<void()> action);
    void _cancelTimer();
    void _refresh();
    void _retranslate();
    QCoro::Task<> _invokeCheck();

    Options _options;
    VomoThemeLink *_theme;
    QString _version;
    bool _checking = false;
    _CheckFeedback _feedback = _CheckFeedback::idle;
    bool _hovered = false;
    bool _pressed = false;
    // One slot for the watchdog and the reset: arming either cancels what it held.
    QTimer _timer;
    std::function<void()> _timerAction;
};

} // namespace ostrel
