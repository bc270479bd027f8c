// The main window and the tray: closing the window hides it while a tray icon can bring it back (and
// minimises it where the desktop has no tray), the tray offers Show and Quit, the unread count goes to the
// launcher icon and the tray icon, the window's focus and visibility can be asked, and the theme's window
// colours go to the host over "ostrel/window". One per process.
#pragma once

#include "presentation/desktop/launcher_badge.h"
#include "presentation/desktop/status_notifier_item.h"

#include <QCoro/QCoroTask>
#include <QColor>
#include <QDBusConnection>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <optional>

class QWidget;

namespace ostrel {

struct DesktopIntegrationSettings {
    // Whether the desktop has a tray to hold the icon; asked at start and again whenever the window is closed.
    std::function<bool()> trayAvailable = &QSystemTrayIcon::isSystemTrayAvailable;
    // Ends the application.
    std::function<void()> quitApplication;
    // Where the launcher count is announced and the panel's StatusNotifierWatcher is looked for; with a watcher
    // the tray item is a StatusNotifierItem of our own, else Qt's tray icon.
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The tray tooltip: the product name followed by the top-level part of the default domain.
    QString brandText = QStringLiteral("Ostrel");
};

class DesktopIntegration : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxUnread = 99;
    static constexpr char kTrayIconAsset[] = "assets/tray/tray_icon.png";
    // The tray menu's keys; its labels are the same in every language.
    static constexpr char kShowKey[] = "show";
    static constexpr char kQuitKey[] = "quit";

    // `window` is the host's main window; without one nothing of the window or tray is set up.
    explicit DesktopIntegration(QWidget *window, DesktopIntegrationSettings settings = {}, QObject *parent = nullptr);
    ~DesktopIntegration() override;

    // The instance of this process, if one exists.
    [[nodiscard]] static DesktopIntegration *current();
    // "Ostrel" followed by the last label of the domain with its dot ("Ostrel.chat"); "Ostrel" alone without one.
    [[nodiscard]] static QString brandText(const QString &defaultDomain);

    // Once: closing becomes prevented, the window is watched, the tray is set up when the desktop has one.
    void init();
    [[nodiscard]] bool initialized() const { return _initialized; }

    // Shows, un-minimises, raises and focuses the window.
    void showWindow();
    // False when the window is hidden or minimised, else whether it is the active window; true when unknown.
    [[nodiscard]] bool isWindowFocused() const;
    // Shown and not minimised; true when unknown.
    [[nodiscard]] bool isWindowVisible() const;
    // The count, clamped to 0..99, on the launcher icon and the tray icon; nothing happens when it is unchanged.
    void setUnreadCount(int count);
    // Pushes the window colours of the light or dark set to the host when they changed since the last accepted
    // push, then follows the host's title-bar height.
    QCoro::Task<> syncMacWindowTheme(bool dark);

    // While set, closing the window hides (or minimises) it; otherwise closing ends the application.
    void setPreventClose(bool prevent);
    [[nodiscard]] bool preventClose() const { return _preventClose; }

    void onWindowClose();
    void onTrayIconMouseDown();
    void onTrayIconRightMouseDown();
    void onTrayMenuItemClick(const QString &key);

    [[nodiscard]] int unreadCount() const { return _lastUnread; }
    // The count as shown beside the tray icon: decimal text, empty for 0.
    [[nodiscard]] const QString &trayTitle() const { return _trayTitle; }
    [[nodiscard]] QSystemTrayIcon *tray() const { return _tray; }
    [[nodiscard]] StatusNotifierItem *statusItem() const { return _statusItem; }
    [[nodiscard]] QMenu *trayMenu() const { return _trayMenu; }

    // The tray icon image: the base icon with the count in a red badge at its top right (none for an empty text).
    [[nodiscard]] static QPixmap trayIconPixmap(const QIcon &base, const QString &count, int size = 64);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _setUpTray();
    bool _setUpStatusItem();
    [[nodiscard]] bool _hasTray() const;
    QMenu *_buildMenu();
    void _updateTrayIcon();
    void _quit();
    void defaultQuit();
    QCoro::Task<> _syncMacTitleBarInset();
    [[nodiscard]] static QIcon _trayBaseIcon();

    QPointer<QWidget> _window;
    DesktopIntegrationSettings _settings;
    LauncherBadge _badge;
    QPointer<QSystemTrayIcon> _tray;
    QPointer<StatusNotifierItem> _statusItem;
    QPointer<QMenu> _trayMenu;
    QIcon _trayBase;
    QString _trayTitle;

    bool _initialized = false;
    bool _quitting = false;
    bool _trayMenuOpen = false;
    bool _preventClose = false;
    int _lastUnread = 0;
    std::optional<bool> _lastDark;
    std::optional<QColor> _lastChrome;
    std::optional<QColor> _lastBorder;
};

} // namespace ostrel
