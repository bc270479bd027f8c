#include "host/main_window.h"

#include "host/ostrel_focus_tracker.h"
#include "host/ostrel_launch_splash.h"
#include "host/ostrel_window_plugin.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QPainter>

namespace ostrel::host {

namespace {
constexpr QSize kDefaultSize{1100, 720};
constexpr QSize kMinimumSize{720, 480};
} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("OstrelMainWindow"));
    setWindowTitle(QStringLiteral("Ostrel"));
    resize(kDefaultSize);
    setMinimumSize(kMinimumSize);

    auto *quit = new QAction(this);
    quit->setObjectName(QStringLiteral("quitAction"));
    // Some platform themes bind nothing to the standard key; Ctrl+Q is the desktop's convention.
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Quit);
    if (!keys.contains(QKeySequence(Qt::CTRL | Qt::Key_Q)))
        keys << QKeySequence(Qt::CTRL | Qt::Key_Q);
    quit->setShortcuts(keys);
    quit->setShortcutContext(Qt::ApplicationShortcut);
    // exit(), not quit(): quit() first asks every window to close, and this one only hides on close, which
    // cancels the quit.
    connect(quit, &QAction::triggered, qApp, [] { QCoreApplication::exit(0); });
    addAction(quit);
}

void MainWindow::setVisible(bool visible)
{
    if (!visible) {
        QMainWindow::setVisible(false);
        return;
    }
    // Every way of showing the window (show, showNormal, the library, a second launch) passes here.
    if (OstrelFocusTracker::refuseShow())
        return;
    // The native window exists before it is mapped, so the window manager sees the theme hint at once.
    (void)winId();
    OstrelWindowPlugin::reapply(this);
    QMainWindow::setVisible(true);
    OstrelLaunchSplash::hide();
}

void MainWindow::setBackgroundColor(const QColor &color)
{
    if (color == _background)
        return;
    _background = color;
    update();
}

void MainWindow::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), _background);
    QMainWindow::paintEvent(event);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    event->ignore();
    hide();
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        OstrelWindowPlugin::reapply(this);
}

void MainWindow::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    // Spontaneous hides (minimising by the window manager) are the window's, not the program's.
    if (!event->spontaneous())
        Q_EMIT hidden();
}

} // namespace ostrel::host
