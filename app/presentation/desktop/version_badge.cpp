/*
 * Draws the version label and runs it as a small state machine: `_checking` and `_feedback` choose
 * the text, and with it the size, cursor and opacity. A tap marks the check as running, arms a
 * watchdog and spawns the request, but the outcome comes separately, as an update framework signal
 * passed on by the bridge. Found and not-found answers, and a watchdog that expires, end in
 * `_finish()`, which shows the mark until a reset. Watchdog and reset share one timer, so arming
 * one drops the other. Code that changes the state must call `_refresh()` afterwards.
 */
#include "presentation/desktop/version_badge.h"

#include "data/feedback/uncaught_errors.h"
#include "l10n/app_localizations.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "services/app_updater.h"
#include "services/update_framework.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#ifndef OSTREL_PACKAGE_VERSION
#define OSTREL_PACKAGE_VERSION ""
#endif
#ifndef OSTREL_BUILD_NUMBER
#define OSTREL_BUILD_NUMBER ""
#endif

namespace ostrel {

namespace {
constexpr qreal kPadX = 6;
constexpr qreal kPadY = 2;
constexpr qreal kRadius = 6;
const QString kCheckingLabel = QStringLiteral("checking…");
const QString kCheckMark = QStringLiteral(" \u2713");
} // namespace

PackageInfo PackageInfo::current()
{
    QString version = QCoreApplication::applicationVersion();
    // A version set on the application wins; the build's macro is only the fallback.
    if (version.isEmpty())
        version = QStringLiteral(OSTREL_PACKAGE_VERSION);
    return {version, QStringLiteral(OSTREL_BUILD_NUMBER)};
}

// As a child of the badge the bridge is deleted with it, and Qt drops the connections when either
// end is destroyed.
_UpdaterBridge::_UpdaterBridge(UpdateFramework *framework, VersionBadge *badge) : QObject(badge)
{
    connect(framework, &UpdateFramework::checkingForUpdate, badge, &VersionBadge::_onCheckingForUpdate);
    connect(framework, &UpdateFramework::updateAvailable, badge, &VersionBadge::_onUpdateAvailable);
    connect(framework, &UpdateFramework::updateNotAvailable, badge, &VersionBadge::_onUpdateNotAvailable);
    connect(framework, &UpdateFramework::updateError, badge, &VersionBadge::_onUpdateError);
}

VersionBadge::VersionBadge(QWidget *parent) : VersionBadge(Options{}, parent) {}

VersionBadge::VersionBadge(Options options, QWidget *parent)
    : QWidget(parent), _options(std::move(options)), _theme(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("versionBadge"));
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Options the caller supplied are kept; only the gaps are filled from AppUpdater.
    if (!_options.checkNow)
        _options.checkNow = &AppUpdater::checkNow;
    if (!_options.framework)
        _options.framework = AppUpdater::framework();
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] {
        // The action is moved out before it runs because it may arm the timer again: the watchdog
        // calls `_finish()`, which assigns `_timerAction` and would otherwise destroy the function
        // being executed.
        if (auto action = std::exchange(_timerAction, {}))
            action();
    });

    // The framework may be null; the badge then gets no events, and a tapped check ends by the
    // watchdog or by a failed request.
    if (_options.framework)
        new _UpdaterBridge(_options.framework, this);
    if (_options.packageInfo)
        _version = versionText(_options.packageInfo());

    // Without a version the badge takes no space.
    if (_version.isEmpty())
        hide();
    connect(&AppLocalizationScope::instance(), &AppLocalizationScope::changed, this, &VersionBadge::_retranslate);
    _retranslate();
    _refresh();
}

// Version "1.4.0" with build " 57 " gives "1.4.0+57", and with a blank build just "1.4.0". The
// leading "v" is added in `label()`.
QString VersionBadge::versionText(const PackageInfo &info)
{
    if (info.version.isEmpty())
        return {};
    const QString build = info.buildNumber.trimmed();
    return build.isEmpty() ? info.version : info.version + QLatin1Char('+') + build;
}

// A running check hides any earlier outcome. Hit and miss read the same, the plain label with the
// check mark.
QString VersionBadge::label() const
{
    if (_version.isEmpty())
        return {};
    if (_checking)
        return kCheckingLabel;
    const QString plain = QLatin1Char('v') + _version;
    return _feedback == _CheckFeedback::idle ? plain : plain + kCheckMark;
}

void VersionBadge::_retranslate()
{
    setToolTip(AppLocalizations::of(this).text("versionBadge.checkForUpdates"));
}

QFont VersionBadge::_font() const
{
    VomoMonoArgs args;
    args.weight = kFontWeight;
    return VomoType::monoStyle(std::nullopt, kFontSize, args).font();
}

QSize VersionBadge::sizeHint() const
{
    const QString text = label();
    if (text.isEmpty())
        return {0, 0};
    const QFontMetricsF metrics(_font());
    // `toSize()` rounds to nearest and could cut off a fraction, so a pixel is added: a text 30.4
    // wide plus 12 of padding is 42.4, rounded to 42, and the hint is 43.
    return QSizeF(metrics.horizontalAdvance(text) + 2 * kPadX, metrics.height() + 2 * kPadY).toSize() + QSize(1, 1);
}

void VersionBadge::_refresh()
{
    setCursor(clickable() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setAccessibleName(label());
    // The label's width differs between states, so the layout has to ask for `sizeHint()` again.
    updateGeometry();
    update();
}

void VersionBadge::paintEvent(QPaintEvent *)
{
    const QString text = label();
    if (text.isEmpty())
        return;
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(_checking ? kCheckingOpacity : 1.0);
    // Half a pixel inwards, so that the 1-pixel border lies wholly inside the widget instead of
    // being clipped at its edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool highlighted = _hovered && clickable();
    if (highlighted) {
        p.setPen(QPen(c.border, 1));
        p.setBrush(c.hoverBg);
        p.drawRoundedRect(box, kRadius, kRadius);
    }
    p.setFont(_font());
    p.setPen(highlighted ? c.text : c.textMuted);
    p.drawText(QRectF(rect()), Qt::AlignCenter, text);
}

void VersionBadge::enterEvent(QEnterEvent *event)
{
    _hovered = true;
    update();
    QWidget::enterEvent(event);
}

void VersionBadge::leaveEvent(QEvent *event)
{
    _hovered = false;
    _pressed = false;
    update();
    QWidget::leaveEvent(event);
}

void VersionBadge::mousePressEvent(QMouseEvent *event)
{
    _pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void VersionBadge::mouseReleaseEvent(QMouseEvent *event)
{
    // A click needs the left button pressed on the badge and released within its bounds; dragging
    // off before the release cancels it.
    const bool click = _pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    _pressed = false;
    event->accept();
    if (click)
        _onCheckTap();
}

void VersionBadge::_arm(std::chrono::milliseconds delay, std::function<void()> action)
{
    _timerAction = std::move(action);
    _timer.start(delay);
}

void VersionBadge::_cancelTimer()
{
    _timer.stop();
    _timerAction = {};
}

void VersionBadge::_onCheckTap()
{
    if (_checking)
        return;
    // State and watchdog are set before the request is spawned, so an answer that arrives during
    // the call is not overwritten. Clearing the feedback lets `_finish()` accept a new outcome,
    // and arming the watchdog replaces a reset still pending from the last one.
    _checking = true;
    _feedback = _CheckFeedback::idle;
    _arm(_options.watchdog, [this] {
        if (_checking)
            _finish(_CheckFeedback::miss);
    });
    _refresh();
    spawn(_invokeCheck(), QStringLiteral("[version_badge]"));
}

// Success changes nothing here, since it only means the request was handed over. The badge may be
// destroyed during the wait, so members are touched afterwards only through the `self` check.
QCoro::Task<> VersionBadge::_invokeCheck()
{
    QPointer<VersionBadge> self(this);
    try {
        co_await _options.checkNow();
    } catch (...) {
        // The watchdog stays armed and then finds nothing to do.
        qDebug().noquote() << "[version_badge] check invoke failed: " + describeException(std::current_exception());
        if (self) {
            _checking = false;
            _refresh();
        }
    }
}

// Runs for checks started elsewhere too. It arms no watchdog; that belongs to `_onCheckTap()`.
void VersionBadge::_onCheckingForUpdate()
{
    _checking = true;
    _refresh();
}

void VersionBadge::_onUpdateAvailable()
{
    _finish(_CheckFeedback::hit);
}

void VersionBadge::_onUpdateNotAvailable()
{
    _finish(_CheckFeedback::miss);
}

void VersionBadge::_onUpdateError(const QString &message)
{
    qDebug().noquote() << "[version_badge] " + message;
    // With an outcome on show, the timer holds its reset; cancelling it here would leave the check
    // mark standing.
    if (_feedback != _CheckFeedback::idle)
        return;
    _cancelTimer();
    _checking = false;
    _refresh();
}

void VersionBadge::_finish(_CheckFeedback outcome)
{
    // The first outcome stands until the reset.
    if (_feedback != _CheckFeedback::idle)
        return;
    _cancelTimer();
    _checking = false;
    _feedback = outcome;
    // The reset also clears `_checking`, which a check announced while the mark was showing may
    // have set.
    _arm(_options.reset, [this] {
        _feedback = _CheckFeedback::idle;
        _checking = false;
        _refresh();
    });
    _refresh();
}

} // namespace ostrel
