#include "host/ostrel_focus_tracker.h"

#include <QApplication>
#include <QDebug>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace ostrel::host {

namespace {
constexpr int kYieldDelaysMs[] = {0, 50, 150, 350};

QPointer<QObject> installed;
} // namespace

HostDeadline OstrelFocusTracker::suppressActivationUntil;
bool OstrelFocusTracker::activeAtReply = false;

void OstrelFocusTracker::install()
{
    if (installed || !qApp)
        return;
    auto *watcher = new QObject(qApp);
    installed = watcher;
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, watcher, [](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && isBeforeDeadline(suppressActivationUntil))
            yieldFocusAfterBackgroundReply();
    });
}

void OstrelFocusTracker::reset()
{
    delete installed.data();
    release();
}

void OstrelFocusTracker::release()
{
    suppressActivationUntil.reset();
    activeAtReply = false;
}

bool OstrelFocusTracker::refuseShow()
{
    if (!isBeforeDeadline(suppressActivationUntil))
        return false;
    release();
    return true;
}

void OstrelFocusTracker::snapshotFrontApp(const QString &) {}

void OstrelFocusTracker::armReplyFocusRestore(const QString &)
{
    suppressActivationUntil = hostNow() + kSuppressFor;
    activeAtReply = QGuiApplication::applicationState() == Qt::ApplicationActive;
    qInfo().noquote() << "OstrelFocus arm restore target=nil";
    scheduleYield();
}

void OstrelFocusTracker::scheduleYield()
{
    for (int delay : kYieldDelaysMs)
        QTimer::singleShot(delay, qApp, [] {
            if (isBeforeDeadline(suppressActivationUntil))
                yieldFocusAfterBackgroundReply();
        });
}

void OstrelFocusTracker::yieldFocusAfterBackgroundReply()
{
    if (!isBeforeDeadline(suppressActivationUntil))
        return;
    // Only a program that took the focus gives it back; a window left in the background stays as it was, and
    // so does one the user was already in.
    if (QGuiApplication::applicationState() != Qt::ApplicationActive || activeAtReply)
        return;
    release();
    // Minimised rather than hidden: the window stays reachable from the task bar, as a hidden application
    // stays reachable from the Dock.
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows)
        if (w->isVisible() && w->isWindow() && w->windowType() == Qt::Window)
            w->showMinimized();
    qInfo().noquote() << "OstrelFocus yield: no restore target";
}

} // namespace ostrel::host
