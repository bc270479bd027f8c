#include "presentation/desktop/desktop_integration.h"

#include "presentation/common/vomo_assets.h"
#include "presentation/desktop/mac_native_title_bar_height.h"
#include "presentation/desktop/ostrel_window_mac.h"
#include "presentation/theme/vomo_colors.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QWidget>

#include <chrono>

namespace ostrel {

using namespace std::chrono_literals;

namespace {

DesktopIntegration *currentInstance = nullptr;

// Waits before each read of the title-bar height, one after another (reads at about 0, 50, 300 and 800 ms).
constexpr std::chrono::milliseconds kTitleBarReadWaits[] = {0ms, 50ms, 250ms, 500ms};

const QColor kBadgeFill(0xE5, 0x39, 0x35);

} // namespace

DesktopIntegration::DesktopIntegration(QWidget *window, DesktopIntegrationSettings settings, QObject *parent)
    : QObject(parent), _window(window), _settings(std::move(settings)), _badge(_settings.bus)
{
    if (!_settings.quitApplication)
        _settings.quitApplication = [] { QCoreApplication::quit(); };
    if (!_settings.trayAvailable)
        _settings.trayAvailable = [] { return false; };
    currentInstance = this;
}

DesktopIntegration::~DesktopIntegration()
{
    if (currentInstance == this)
        currentInstance = nullptr;
    if (_window)
        _window->removeEventFilter(this);
    delete _tray.data();
    delete _statusItem.data();
    delete _trayMenu.data();
}

DesktopIntegration *DesktopIntegration::current()
{
    return currentInstance;
}

QString DesktopIntegration::brandText(const QString &defaultDomain)
{
    const QString domain = defaultDomain.trimmed();
    const qsizetype dot = domain.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot == domain.size() - 1)
        return QStringLiteral("Ostrel");
    return QStringLiteral("Ostrel") + domain.mid(dot);
}

void DesktopIntegration::init()
{
    if (_initialized)
        return;
    _initialized = true;
    if (!_window)
        return;
    _preventClose = true;
    _window->installEventFilter(this);
    _setUpTray();
}

QIcon DesktopIntegration::_trayBaseIcon()
{
    if (const QPixmap pixmap(vomoAssetFile(QString::fromLatin1(kTrayIconAsset))); !pixmap.isNull())
        return QIcon(pixmap);
    // The program's own icon, which the host sets from its packaging.
    return QGuiApplication::windowIcon();
}

bool DesktopIntegration::_setUpStatusItem()
{
    if (!StatusNotifierItem::watcherPresent(_settings.bus))
        return false;
    _trayBase = _trayBaseIcon();
    if (_trayBase.isNull())
        return false;
    if (!_trayMenu)
        _trayMenu = _buildMenu();
    StatusNotifierItem::Callbacks callbacks;
    callbacks.activate = [this] { onTrayIconMouseDown(); };
    callbacks.menuActivate = [this](QAction *action) { onTrayMenuItemClick(action->data().toString()); };
    auto *item = new StatusNotifierItem(_settings.bus, _trayMenu, std::move(callbacks), this);
    item->setIcon(_trayBase);
    if (!item->registerItem()) {
        delete item;
        return false;
    }
    _statusItem = item;
    _updateTrayIcon();
    return true;
}

bool DesktopIntegration::_hasTray() const
{
    if (_statusItem)
        return StatusNotifierItem::watcherPresent(_settings.bus);
    return _tray && _settings.trayAvailable();
}

void DesktopIntegration::_setUpTray()
{
    // Today's panels take a StatusNotifierItem; Qt's tray icon serves the others (and X11 system trays).
    if (_setUpStatusItem())
        return;
    if (!_settings.trayAvailable())
        return;
    _trayBase = _trayBaseIcon();
    if (_trayBase.isNull())
        return;
    try {
        _tray = new QSystemTrayIcon(this);
        if (!_trayMenu)
            _trayMenu = _buildMenu();
        _tray->setToolTip(_settings.brandText);
        _tray->setContextMenu(_trayMenu);
        _updateTrayIcon();
        connect(_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger)
                onTrayIconMouseDown();
            else if (reason == QSystemTrayIcon::Context)
                onTrayIconRightMouseDown();
        });
        _tray->show();
    } catch (...) {
        qWarning().noquote() << "[desktop] tray init failed";
    }
}

QMenu *DesktopIntegration::_buildMenu()
{
    auto *menu = new QMenu();
    menu->setObjectName(QStringLiteral("trayMenu"));
    QAction *show = menu->addAction(QStringLiteral("Show Ostrel"));
    show->setData(QString::fromLatin1(kShowKey));
    menu->addSeparator()->setEnabled(false);
    QAction *quit = menu->addAction(QStringLiteral("Quit Ostrel"));
    quit->setData(QString::fromLatin1(kQuitKey));
    connect(menu, &QMenu::triggered, this, [this](QAction *action) { onTrayMenuItemClick(action->data().toString()); });
    return menu;
}

QPixmap DesktopIntegration::trayIconPixmap(const QIcon &base, const QString &count, int size)
{
    QPixmap pixmap = base.pixmap(QSize(size, size), 1.0);
    if (pixmap.isNull() || count.isEmpty())
        return pixmap;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = pixmap.width();
    const qreal height = s * 0.56;
    const qreal width = count.size() > 1 ? s * 0.74 : height;
    const QRectF badge(s - width, 0, width, height);
    painter.setPen(QPen(Qt::white, s * 0.04));
    painter.setBrush(kBadgeFill);
    painter.drawRoundedRect(badge.adjusted(s * 0.02, s * 0.02, -s * 0.02, -s * 0.02), height / 2, height / 2);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(qMax(1, qRound(height * 0.68)));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(badge, Qt::AlignCenter, count);
    painter.end();
    return pixmap;
}

void DesktopIntegration::_updateTrayIcon()
{
    if (_statusItem) {
        // Unread messages: the panel shows the attention icon, which carries the count.
        _statusItem->setAttentionIcon(_trayTitle.isEmpty() ? _trayBase : QIcon(trayIconPixmap(_trayBase, _trayTitle)));
        _statusItem->setToolTip(_trayTitle.isEmpty() ? _settings.brandText
                                                     : QStringLiteral("%1 (%2)").arg(_settings.brandText, _trayTitle),
                                QString());
        _statusItem->setNeedsAttention(!_trayTitle.isEmpty());
    }
    if (!_tray)
        return;
    _tray->setIcon(_trayTitle.isEmpty() ? _trayBase : QIcon(trayIconPixmap(_trayBase, _trayTitle)));
}

void DesktopIntegration::showWindow()
{
    QWidget *w = _window.data();
    if (!w)
        return;
    w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->show();
    w->raise();
    w->activateWindow();
}

bool DesktopIntegration::isWindowVisible() const
{
    const QWidget *w = _window.data();
    if (!w)
        return true;
    return w->isVisible() && !w->isMinimized();
}

bool DesktopIntegration::isWindowFocused() const
{
    const QWidget *w = _window.data();
    if (!w)
        return true;
    if (!w->isVisible() || w->isMinimized())
        return false;
    return w->isActiveWindow();
}

void DesktopIntegration::setUnreadCount(int count)
{
    if (!_initialized)
        return;
    count = std::clamp(count, 0, kMaxUnread);
    if (count == _lastUnread)
        return;
    _lastUnread = count;
    if (!_badge.setCount(count))
        qDebug().noquote() << "[desktop] launcher count not sent (no session bus)";
    _trayTitle = count > 0 ? QString::number(count) : QString();
    _updateTrayIcon();
}

QCoro::Task<> DesktopIntegration::syncMacWindowTheme(bool dark)
{
    if (!_initialized)
        co_return;
    QPointer<DesktopIntegration> self(this);
    const VomoColors &colors = dark ? *VomoColors::dark() : *VomoColors::light();
    const QColor chrome = colors.macWindowChrome();
    const QColor border = colors.border;
    if (_lastDark != dark || _lastChrome != chrome || _lastBorder != border) {
        if (_window)
            _window->setWindowTitle(QStringLiteral("Ostrel"));
        const bool accepted = co_await OstrelWindowMac::setTheme(border, chrome, dark);
        if (!self)
            co_return;
        if (accepted) {
            _lastDark = dark;
            _lastChrome = chrome;
            _lastBorder = border;
        }
    }
    co_await _syncMacTitleBarInset();
}

QCoro::Task<> DesktopIntegration::_syncMacTitleBarInset()
{
    for (const auto wait : kTitleBarReadWaits) {
        if (wait.count() > 0)
            co_await QCoro::sleepFor(wait);
        const double height = co_await OstrelWindowMac::titleBarHeight();
        if (height > 0)
            macNativeTitleBarHeight().setValue(height);
    }
}

void DesktopIntegration::setPreventClose(bool prevent)
{
    _preventClose = prevent;
}

bool DesktopIntegration::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != _window.data() || event->type() != QEvent::Close)
        return QObject::eventFilter(watched, event);
    if (!_preventClose) {
        _settings.quitApplication();
        return false;
    }
    event->ignore();
    onWindowClose();
    return true;
}

void DesktopIntegration::onWindowClose()
{
    QWidget *w = _window.data();
    if (!_preventClose || !w)
        return;
    // A tray that was not there at start (the panel started after the program) is taken up now.
    if (!_tray && !_statusItem && !_quitting)
        _setUpTray();
    // Hidden, the window comes back only through the tray; without one it is minimised so that the task bar
    // (or a second launch) can bring it back.
    if (_hasTray())
        w->hide();
    else
        w->showMinimized();
}

void DesktopIntegration::onTrayIconMouseDown()
{
    if (_trayMenuOpen) {
        _trayMenuOpen = false;
        return;
    }
    showWindow();
}

void DesktopIntegration::onTrayIconRightMouseDown()
{
    // The desktop pops up the context menu set on the tray icon itself.
    _trayMenuOpen = true;
}

void DesktopIntegration::onTrayMenuItemClick(const QString &key)
{
    if (key == QLatin1String(kShowKey))
        showWindow();
    else if (key == QLatin1String(kQuitKey))
        _quit();
}

void DesktopIntegration::_quit()
{
    if (_quitting)
        return;
    _quitting = true;
    if (_tray) {
        _tray->hide();
        delete _tray.data();
    }
    delete _statusItem.data();
    // The menu may be the sender of this request.
    if (_trayMenu)
        _trayMenu->deleteLater();
    defaultQuit();
}

void DesktopIntegration::defaultQuit()
{
    _preventClose = false;
    _settings.quitApplication();
}

} // namespace ostrel
