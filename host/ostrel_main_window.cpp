/*
 * Gives the main window its name, title, sizes and an application-wide shortcut action, and
 * answers a close request by hiding the window.
 */
#include "host/ostrel_main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>

namespace ostrel::host {

namespace {
constexpr QSize kDefaultSize{1100, 720};
constexpr QSize kMinimumSize{720, 480};
} // namespace

OstrelMainWindow::OstrelMainWindow(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("OstrelMainWindow"));
    setWindowTitle(QStringLiteral("Ostrel"));
    resize(kDefaultSize);
    setMinimumSize(kMinimumSize);

    auto *quit = new QAction(this);
    quit->setShortcut(QKeySequence::Quit);
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, qApp, &QApplication::quit);
    // A shortcut is heard only through a widget the action was added to; being the action's parent
    // is not enough.
    addAction(quit);
}

void OstrelMainWindow::closeEvent(QCloseEvent *event)
{
    // The program keeps running (connection, notifications) with its window hidden.
    event->ignore();
    hide();
}

} // namespace ostrel::host
