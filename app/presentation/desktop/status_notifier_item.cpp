#include "presentation/desktop/status_notifier_item.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QDebug>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QtEndian>

namespace ostrel {

namespace {

// The sizes panels pick from when they draw the pixmap themselves.
constexpr int kPixmapSizes[] = {16, 22, 32, 48, 64};

void registerTypes()
{
    static const bool done = [] {
        qDBusRegisterMetaType<SniPixmap>();
        qDBusRegisterMetaType<SniPixmaps>();
        qDBusRegisterMetaType<SniToolTip>();
        qDBusRegisterMetaType<DBusMenuLayout>();
        qDBusRegisterMetaType<DBusMenuItemProperties>();
        qDBusRegisterMetaType<DBusMenuItemPropertiesList>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<DBusMenuItemKeysList>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<DBusMenuEventList>();
        return true;
    }();
    Q_UNUSED(done);
}

SniPixmaps pixmapsOf(const QIcon &icon)
{
    SniPixmaps out;
    if (icon.isNull())
        return out;
    for (const int size : kPixmapSizes) {
        const QImage image = icon.pixmap(QSize(size, size), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            continue;
        SniPixmap pixmap{image.width(), image.height(), QByteArray(qsizetype(image.width()) * image.height() * 4, '\0')};
        auto *target = reinterpret_cast<quint32 *>(pixmap.bytes.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                *target++ = qToBigEndian(line[x]);
        }
        out << pixmap;
    }
    return out;
}

QVariantMap filtered(const QVariantMap &properties, const QStringList &names)
{
    if (names.isEmpty())
        return properties;
    QVariantMap out;
    for (const QString &name : names)
        if (properties.contains(name))
            out.insert(name, properties.value(name));
    return out;
}

int itemCounter = 0;

} // namespace

QDBusArgument &operator<<(QDBusArgument &argument, const SniPixmap &pixmap)
{
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.bytes;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, SniPixmap &pixmap)
{
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.bytes;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const SniToolTip &toolTip)
{
    argument.beginStructure();
    argument << toolTip.iconName << toolTip.pixmaps << toolTip.title << toolTip.text;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, SniToolTip &toolTip)
{
    argument.beginStructure();
    argument >> toolTip.iconName >> toolTip.pixmaps >> toolTip.title >> toolTip.text;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuLayout &layout)
{
    argument.beginStructure();
    argument << layout.id << layout.properties;
    argument.beginArray(qMetaTypeId<QDBusVariant>());
    for (const DBusMenuLayout &child : layout.children)
        argument << QDBusVariant(QVariant::fromValue(child));
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuLayout &layout)
{
    argument.beginStructure();
    argument >> layout.id >> layout.properties;
    layout.children.clear();
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        layout.children << qdbus_cast<DBusMenuLayout>(child.variant());
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItemProperties &item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItemProperties &item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItemKeys &keys)
{
    argument.beginStructure();
    argument << keys.id << keys.names;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItemKeys &keys)
{
    argument.beginStructure();
    argument >> keys.id >> keys.names;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuEvent &event)
{
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuEvent &event)
{
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

// ---- menu

DBusMenuExporter::DBusMenuExporter(QMenu *menu, Activate activate, QObject *parent)
    : QObject(parent), _menu(menu), _activate(std::move(activate))
{
    registerTypes();
}

QString DBusMenuExporter::textDirection() const
{
    return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl") : QStringLiteral("ltr");
}

QAction *DBusMenuExporter::actionOf(int id) const
{
    if (!_menu || id < 1 || id > _menu->actions().size())
        return nullptr;
    return _menu->actions().at(id - 1);
}

QVariantMap DBusMenuExporter::propertiesOf(int id) const
{
    if (id == 0)
        return {{QStringLiteral("children-display"), QStringLiteral("submenu")}};
    const QAction *action = actionOf(id);
    if (!action)
        return {};
    if (action->isSeparator())
        return {{QStringLiteral("type"), QStringLiteral("separator")},
                {QStringLiteral("visible"), action->isVisible()}};
    // dbusmenu marks the mnemonic with "_" where Qt uses "&".
    QString label = action->text();
    label.replace(QLatin1Char('_'), QStringLiteral("__")).replace(QLatin1Char('&'), QLatin1Char('_'));
    return {{QStringLiteral("label"), label},
            {QStringLiteral("enabled"), action->isEnabled()},
            {QStringLiteral("visible"), action->isVisible()}};
}

void DBusMenuExporter::menuChanged()
{
    Q_EMIT LayoutUpdated(++_revision, 0);
}

uint DBusMenuExporter::GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames,
                                 ostrel::DBusMenuLayout &layout)
{
    layout = {parentId, filtered(propertiesOf(parentId), propertyNames), {}};
    if (parentId == 0 && recursionDepth != 0 && _menu) {
        for (int id = 1; id <= _menu->actions().size(); ++id)
            layout.children << DBusMenuLayout{id, filtered(propertiesOf(id), propertyNames), {}};
    }
    return _revision;
}

DBusMenuItemPropertiesList DBusMenuExporter::GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames)
{
    DBusMenuItemPropertiesList out;
    for (const int id : ids)
        if (id == 0 || actionOf(id))
            out << DBusMenuItemProperties{id, filtered(propertiesOf(id), propertyNames)};
    return out;
}

QDBusVariant DBusMenuExporter::GetProperty(int id, const QString &name)
{
    return QDBusVariant(propertiesOf(id).value(name));
}

void DBusMenuExporter::Event(int id, const QString &eventId, const QDBusVariant &, uint)
{
    QAction *action = actionOf(id);
    if (eventId != QLatin1String("clicked") || !action || action->isSeparator() || !action->isEnabled())
        return;
    // Queued: the panel's call is answered before the choice runs (Quit ends the program).
    QMetaObject::invokeMethod(this, [this, action = QPointer<QAction>(action)] {
        if (action && _activate)
            _activate(action);
    }, Qt::QueuedConnection);
}

QList<int> DBusMenuExporter::EventGroup(const QList<ostrel::DBusMenuEvent> &events)
{
    QList<int> idErrors;
    for (const DBusMenuEvent &event : events) {
        if (!actionOf(event.id))
            idErrors << event.id;
        else
            Event(event.id, event.eventId, event.data, event.timestamp);
    }
    return idErrors;
}

bool DBusMenuExporter::AboutToShow(int)
{
    return false;
}

QList<int> DBusMenuExporter::AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors)
{
    idErrors.clear();
    for (const int id : ids)
        if (id != 0 && !actionOf(id))
            idErrors << id;
    return {};
}

// ---- item

bool StatusNotifierItem::watcherPresent(const QDBusConnection &bus)
{
    if (!bus.isConnected() || !bus.interface())
        return false;
    return bus.interface()->isServiceRegistered(kWatcherService).value();
}

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, QMenu *menu, Callbacks callbacks, QObject *parent)
    : QObject(parent), _bus(std::move(bus)), _callbacks(std::move(callbacks)),
      _menuExporter(new DBusMenuExporter(menu, _callbacks.menuActivate, this))
{
    registerTypes();
}

StatusNotifierItem::~StatusNotifierItem()
{
    if (!_registered)
        return;
    _bus.unregisterObject(kMenuPath);
    _bus.unregisterObject(kItemPath);
    _bus.unregisterService(_serviceName);
}

bool StatusNotifierItem::registerItem()
{
    if (_registered)
        return true;
    if (!_bus.isConnected())
        return false;
    _serviceName =
        QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(QCoreApplication::applicationPid()).arg(++itemCounter);
    const auto exportAll = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                           | QDBusConnection::ExportAllProperties;
    if (!_bus.registerObject(kItemPath, this, exportAll)) {
        qWarning().noquote() << "[desktop] tray item not exported";
        return false;
    }
    if (!_bus.registerObject(kMenuPath, _menuExporter, exportAll) || !_bus.registerService(_serviceName)) {
        qWarning().noquote() << "[desktop] tray item not exported";
        _bus.unregisterObject(kMenuPath);
        _bus.unregisterObject(kItemPath);
        return false;
    }
    _registered = true;
    // A panel that restarts (or starts after the program) learns of the item again.
    _watcher = new QDBusServiceWatcher(kWatcherService, _bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(_watcher, &QDBusServiceWatcher::serviceRegistered, this, &StatusNotifierItem::announce);
    announce();
    return true;
}

void StatusNotifierItem::announce()
{
    QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                                                       kWatcherService, QStringLiteral("RegisterStatusNotifierItem"));
    call << _serviceName;
    _bus.call(call, QDBus::NoBlock);
}

QString StatusNotifierItem::status() const
{
    return _needsAttention ? QStringLiteral("NeedsAttention") : QStringLiteral("Active");
}

SniToolTip StatusNotifierItem::toolTip() const
{
    return {kIconName, {}, _toolTipTitle, _toolTipText};
}

void StatusNotifierItem::setIcon(const QIcon &icon)
{
    _iconPixmaps = pixmapsOf(icon);
    Q_EMIT NewIcon();
}

void StatusNotifierItem::setAttentionIcon(const QIcon &icon)
{
    _attentionPixmaps = pixmapsOf(icon);
    Q_EMIT NewAttentionIcon();
}

void StatusNotifierItem::setToolTip(const QString &title, const QString &text)
{
    if (title == _toolTipTitle && text == _toolTipText)
        return;
    _toolTipTitle = title;
    _toolTipText = text;
    Q_EMIT NewToolTip();
}

void StatusNotifierItem::setNeedsAttention(bool needsAttention)
{
    if (needsAttention == _needsAttention)
        return;
    _needsAttention = needsAttention;
    Q_EMIT NewStatus(status());
}

void StatusNotifierItem::menuChanged()
{
    _menuExporter->menuChanged();
}

void StatusNotifierItem::Activate(int, int)
{
    QMetaObject::invokeMethod(this, [this] {
        if (_callbacks.activate)
            _callbacks.activate();
    }, Qt::QueuedConnection);
}

void StatusNotifierItem::SecondaryActivate(int x, int y)
{
    Activate(x, y);
}

void StatusNotifierItem::ContextMenu(int, int)
{
    // Panels show the exported menu themselves.
}

void StatusNotifierItem::Scroll(int, const QString &)
{
}

} // namespace ostrel
