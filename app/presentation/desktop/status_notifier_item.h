// The tray item as today's Linux panels take it: a StatusNotifierItem ("org.kde.StatusNotifierItem") registered
// with the panel's StatusNotifierWatcher, its menu exported as "com.canonical.dbusmenu". Unlike Qt's own tray
// item it names its category, title and themed icon, and asks for attention while messages are unread.
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <functional>

class QAction;
class QDBusServiceWatcher;
class QMenu;

namespace ostrel {

// (iiay): one size of an icon, ARGB32 in network byte order.
struct SniPixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using SniPixmaps = QList<SniPixmap>;
// (sa(iiay)ss)
struct SniToolTip {
    QString iconName;
    SniPixmaps pixmaps;
    QString title;
    QString text;
};
// (ia{sv}av): a menu item with its children, each child a variant of the same.
struct DBusMenuLayout {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayout> children;
};
// (ia{sv})
struct DBusMenuItemProperties {
    int id = 0;
    QVariantMap properties;
};
using DBusMenuItemPropertiesList = QList<DBusMenuItemProperties>;
// (ias)
struct DBusMenuItemKeys {
    int id = 0;
    QStringList names;
};
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;
// (isvu)
struct DBusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
using DBusMenuEventList = QList<DBusMenuEvent>;

QDBusArgument &operator<<(QDBusArgument &argument, const SniPixmap &pixmap);
const QDBusArgument &operator>>(const QDBusArgument &argument, SniPixmap &pixmap);
QDBusArgument &operator<<(QDBusArgument &argument, const SniToolTip &toolTip);
const QDBusArgument &operator>>(const QDBusArgument &argument, SniToolTip &toolTip);
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuLayout &layout);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuLayout &layout);
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItemProperties &item);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItemProperties &item);
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItemKeys &keys);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItemKeys &keys);
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuEvent &event);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuEvent &event);

// The QMenu's actions as a flat dbusmenu: item ids are the actions' places in the menu, counted from 1.
class DBusMenuExporter : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
public:
    using Activate = std::function<void(QAction *)>;
    DBusMenuExporter(QMenu *menu, Activate activate, QObject *parent = nullptr);

    uint version() const { return 3; }
    QString textDirection() const;
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

    // The menu's texts changed: panels are asked to read the layout again.
    void menuChanged();

public Q_SLOTS:
    // Argument types are spelled as registered: QtDBus finds the types of slot and signal arguments by name.
    uint GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames, ostrel::DBusMenuLayout &layout);
    DBusMenuItemPropertiesList GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames);
    QDBusVariant GetProperty(int id, const QString &name);
    void Event(int id, const QString &eventId, const QDBusVariant &data, uint timestamp);
    QList<int> EventGroup(const QList<ostrel::DBusMenuEvent> &events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors);

Q_SIGNALS:
    void ItemsPropertiesUpdated(const QList<ostrel::DBusMenuItemProperties> &updated,
                                const QList<ostrel::DBusMenuItemKeys> &removed);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    [[nodiscard]] QAction *actionOf(int id) const;
    [[nodiscard]] QVariantMap propertiesOf(int id) const;

    QPointer<QMenu> _menu;
    Activate _activate;
    uint _revision = 1;
};

class StatusNotifierItem : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(SniPixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ overlayIconName)
    Q_PROPERTY(SniPixmaps OverlayIconPixmap READ overlayIconPixmap)
    Q_PROPERTY(QString AttentionIconName READ attentionIconName)
    Q_PROPERTY(SniPixmaps AttentionIconPixmap READ attentionIconPixmap)
    Q_PROPERTY(QString AttentionMovieName READ attentionMovieName)
    Q_PROPERTY(SniToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
public:
    static inline const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
    static inline const QString kItemPath = QStringLiteral("/StatusNotifierItem");
    static inline const QString kMenuPath = QStringLiteral("/MenuBar");
    // The program's icon in the desktop's icon theme (installed by the package).
    static inline const QString kIconName = QStringLiteral("ostrel");

    // Whether a panel on `bus` takes StatusNotifierItems.
    [[nodiscard]] static bool watcherPresent(const QDBusConnection &bus);

    struct Callbacks {
        std::function<void()> activate; // a click on the item
        DBusMenuExporter::Activate menuActivate; // a menu entry chosen
    };
    StatusNotifierItem(QDBusConnection bus, QMenu *menu, Callbacks callbacks, QObject *parent = nullptr);
    ~StatusNotifierItem() override;

    // Registers with the watcher now and again whenever a new watcher appears; false when the bus refused the
    // item's name or object.
    bool registerItem();
    [[nodiscard]] QString serviceName() const { return _serviceName; }

    // The base icon (for panels without the theme icon), the attention icon (the base with the count), the
    // tooltip texts and whether the item asks for attention.
    void setIcon(const QIcon &icon);
    void setAttentionIcon(const QIcon &icon);
    void setToolTip(const QString &title, const QString &text);
    void setNeedsAttention(bool needsAttention);
    void menuChanged();

    QString category() const { return QStringLiteral("Communications"); }
    QString id() const { return QStringLiteral("ostrel"); }
    QString title() const { return QStringLiteral("Ostrel"); }
    QString status() const;
    int windowId() const { return 0; }
    QString iconThemePath() const { return {}; }
    QString iconName() const { return kIconName; }
    SniPixmaps iconPixmap() const { return _iconPixmaps; }
    QString overlayIconName() const { return {}; }
    SniPixmaps overlayIconPixmap() const { return {}; }
    // Empty, so that panels show the attention pixmap, which carries the count.
    QString attentionIconName() const { return {}; }
    SniPixmaps attentionIconPixmap() const { return _attentionPixmaps; }
    QString attentionMovieName() const { return {}; }
    SniToolTip toolTip() const;
    bool itemIsMenu() const { return false; }
    QDBusObjectPath menu() const { return QDBusObjectPath(kMenuPath); }

public Q_SLOTS:
    void Activate(int x, int y);
    void SecondaryActivate(int x, int y);
    void ContextMenu(int x, int y);
    void Scroll(int delta, const QString &orientation);

Q_SIGNALS:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString &status);

private:
    void announce();

    QDBusConnection _bus;
    Callbacks _callbacks;
    DBusMenuExporter *_menuExporter = nullptr;
    QDBusServiceWatcher *_watcher = nullptr;
    QString _serviceName;
    bool _registered = false;
    bool _needsAttention = false;
    SniPixmaps _iconPixmaps;
    SniPixmaps _attentionPixmaps;
    QString _toolTipTitle;
    QString _toolTipText;
};

} // namespace ostrel

Q_DECLARE_METATYPE(ostrel::SniPixmap)
Q_DECLARE_METATYPE(ostrel::SniToolTip)
Q_DECLARE_METATYPE(ostrel::DBusMenuLayout)
Q_DECLARE_METATYPE(ostrel::DBusMenuItemProperties)
Q_DECLARE_METATYPE(ostrel::DBusMenuItemKeys)
Q_DECLARE_METATYPE(ostrel::DBusMenuEvent)
