// The tray item as a StatusNotifierItem panel sees it, on a private bus with a stand-in watcher: its category,
// title and themed icon, attention while messages are unread, and its menu read and clicked over dbusmenu, in
// every language of the interface.
#include "host/private_bus.h"
#include "l10n/app_localizations.h"
#include "presentation/common/vomo_assets.h"
#include "presentation/desktop/desktop_integration.h"
#include "presentation/desktop/status_notifier_item.h"
#include "support/coro_helpers.h"

#include <QApplication>
#include <QDBusVirtualObject>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The panel's watcher: takes the items' registrations (without moc, as a virtual object).
class FakeStatusNotifierWatcher : public QDBusVirtualObject {
public:
    // Publishes the object before it claims the service name, so a client that reacts to the name
    // already finds something to call. A constructor cannot return a result, so the outcome stays
    // in `registered` and SetUp asserts it.
    explicit FakeStatusNotifierWatcher(QDBusConnection bus) : _bus(std::move(bus))
    {
        _bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), this);
        registered = _bus.registerService(StatusNotifierItem::kWatcherService);
    }
    // The body runs before the members are destroyed, so `_bus` still works here and drops its
    // pointer to this object in time.
    ~FakeStatusNotifierWatcher() override { _bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher")); }
    bool registered = false;
    QStringList items;

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        // Returning false leaves the message unhandled, and QtDBus then answers the caller with an
        // error. The empty check also protects first() below.
        if (message.member() != QLatin1String("RegisterStatusNotifierItem") || message.arguments().isEmpty())
            return false;
        // Kept in order of arrival; SetUp takes the first entry as the service name for its calls.
        items << message.arguments().first().toString();
        // A virtual object has to send its own replies. This empty one completes the caller's
        // pending registration.
        connection.send(message.createReply());
        return true;
    }

private:
    QDBusConnection _bus;
};

} // namespace

namespace {

// QPixmap needs a running GUI application, so the icon is drawn on demand in SetUp and not held in
// a static.
QIcon drawnIcon()
{
    QPixmap pixmap(64, 64);
    pixmap.fill(QColor(0x2E, 0x7D, 0x5B));
    return QIcon(pixmap);
}

class StatusNotifierItemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
        QApplication::setQuitOnLastWindowClosed(false);
        QApplication::setWindowIcon(drawnIcon());
        // Panel, watcher and integration each call connect() for themselves, so the test talks to
        // the item as a separate bus client.
        panel = bus.connect();
        // The watcher must be up before init(), because the status item is expected to exist as
        // soon as init() returns.
        watcher = std::make_unique<FakeStatusNotifierWatcher>(bus.connect());
        ASSERT_TRUE(watcher->registered);
        window = std::make_unique<QWidget>();
        window->resize(600, 700);
        DesktopIntegrationSettings settings;
        settings.trayAvailable = [] { return false; }; // no X11 system tray: only the panel's watcher
        // Quitting is only counted, so the test process keeps running and a second quit would show
        // up.
        settings.quitApplication = [this] { ++quits; };
        settings.bus = bus.connect();
        settings.brandText = DesktopIntegration::brandText(QStringLiteral("ostrel.chat"));
        integration = std::make_unique<DesktopIntegration>(window.get(), settings);
        integration->init();
        ASSERT_NE(integration->statusItem(), nullptr);
        // The registration comes in over the bus and is handled by the event loop, so the list can
        // still be empty right after init().
        ASSERT_TRUE(waitUntil([&] { return !watcher->items.isEmpty(); }));
        service = watcher->items.first();
    }
    // The integration goes first because it was given a raw pointer to the window. The window icon
    // and the language belong to the whole process and would otherwise carry over into later
    // tests.
    void TearDown() override
    {
        integration.reset();
        window.reset();
        QApplication::setWindowIcon(QIcon());
        AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));
    }

    // Calls the item the way a panel does, from its own connection, without blocking this thread.
    QDBusMessage call(const QString &path, const QString &interface, const QString &method, const QVariantList &args)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(service, path, interface, method);
        m.setArguments(args);
        // The integration was created on this thread, so a blocking call would stop the event loop
        // that has to produce the answer.
        QDBusPendingCall pending = panel.asyncCall(m);
        // The wait ends after five seconds with or without an answer. An unfinished call then
        // gives an invalid message without arguments, which the callers have to allow for.
        waitUntil([&] { return pending.isFinished(); }, 5s);
        return pending.reply();
    }
    // Properties.Get wraps its value in a D-Bus variant, which is unwrapped here. A failed call
    // gives an invalid QVariant, which reads as an empty string or false.
    QVariant property(const QString &name)
    {
        const QDBusMessage reply =
            call(StatusNotifierItem::kItemPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                 {QStringLiteral("org.kde.StatusNotifierItem"), name});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().first().value<QDBusVariant>().variant();
    }
    // For structured values such as pixmap lists and tooltips, which arrive as a QDBusArgument and
    // have to be demarshalled. A failed read gives a default-constructed T, so check the size of a
    // list before taking first() or last().
    template <typename T>
    T propertyAs(const QString &name)
    {
        return qdbus_cast<T>(property(name));
    }
    // The menu as the panel reads it: each entry's label, or "-" for a separator.
    QStringList menuLabels(DBusMenuLayout *layoutOut = nullptr)
    {
        // Parent 0 is the root, depth -1 asks for the whole tree, and an empty name list asks for
        // all properties. A good reply has two arguments, the revision and the layout.
        const QDBusMessage reply = call(StatusNotifierItem::kMenuPath, QStringLiteral("com.canonical.dbusmenu"),
                                        QStringLiteral("GetLayout"), {0, -1, QStringList()});
        // The error text becomes the only label, so a failed comparison prints the cause.
        // `layoutOut` is left untouched in this case.
        if (reply.arguments().size() != 2)
            return {QStringLiteral("no layout: ") + reply.errorMessage()};
        const auto layout = qdbus_cast<DBusMenuLayout>(reply.arguments().at(1));
        if (layoutOut)
            *layoutOut = layout;
        QStringList out;
        // An entry without a "type" property gives an empty string here and so counts as an
        // ordinary entry with a label.
        for (const DBusMenuLayout &item : layout.children)
            out << (item.properties.value(QStringLiteral("type")).toString() == QLatin1String("separator")
                        ? QStringLiteral("-")
                        : item.properties.value(QStringLiteral("label")).toString());
        return out;
    }
    void clickMenu(int id)
    {
        // The arguments are id, event name, data and timestamp. The data must be wrapped as a
        // variant and the timestamp must be unsigned, hence 0u, for the call to match the
        // signature "isvu".
        call(StatusNotifierItem::kMenuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"),
             {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QString())), 0u});
    }

    // Declared first and so destroyed last, after the connections that were made from it.
    PrivateBus bus;
    // QDBusConnection has no default constructor; this unconnected placeholder is replaced in
    // SetUp.
    QDBusConnection panel{QString()};
    std::unique_ptr<FakeStatusNotifierWatcher> watcher;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<DesktopIntegration> integration;
    QString service;
    int quits = 0;
};

TEST_F(StatusNotifierItemTest, ThePanelSeesTheMessengersCategoryTitleAndThemedIcon)
{
    EXPECT_TRUE(service.startsWith(QStringLiteral("org.kde.StatusNotifierItem-"))) << service.toStdString();
    EXPECT_EQ(property(QStringLiteral("Category")).toString(), QStringLiteral("Communications"));
    EXPECT_EQ(property(QStringLiteral("Id")).toString(), QStringLiteral("ostrel"));
    EXPECT_EQ(property(QStringLiteral("Title")).toString(), QStringLiteral("Ostrel"));
    EXPECT_EQ(property(QStringLiteral("IconName")).toString(), QStringLiteral("ostrel"));
    EXPECT_EQ(property(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    EXPECT_FALSE(property(QStringLiteral("ItemIsMenu")).toBool());
    EXPECT_EQ(property(QStringLiteral("Menu")).value<QDBusObjectPath>().path(), QStringLiteral("/MenuBar"));
    // For panels without the theme icon: the icon itself, ARGB in network byte order.
    const auto pixmaps = propertyAs<SniPixmaps>(QStringLiteral("IconPixmap"));
    // An assertion and not an expectation, because first() and last() below need a filled list.
    // The sizes are checked at the ends, 16 first and 64 last.
    ASSERT_EQ(pixmaps.size(), 5);
    EXPECT_EQ(pixmaps.first().width, 16);
    EXPECT_EQ(pixmaps.last().width, 64);
    ASSERT_EQ(pixmaps.last().bytes.size(), 64 * 64 * 4);
    const QImage drawn = QIcon(vomoAssetFile(QString::fromLatin1(DesktopIntegration::kTrayIconAsset)))
                             .pixmap(64, 64)
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(drawn.isNull());
    const QRgb centre = drawn.pixel(32, 32);
    // Four bytes per pixel, row by row: (32 * 64 + 32) * 4 = 8320 is where the centre pixel starts
    // in the 16384 bytes.
    const int at = (32 * 64 + 32) * 4;
    // QRgb is an integer in host byte order, so the channels are taken out one by one to get A, R,
    // G, B on any machine.
    const char argb[] = {char(qAlpha(centre)), char(qRed(centre)), char(qGreen(centre)), char(qBlue(centre))};
    EXPECT_EQ(QByteArray(pixmaps.last().bytes.constData() + at, 4), QByteArray(argb, 4));
    // A transparent centre could also match a blank image, so the comparison above only counts if
    // something is drawn there.
    EXPECT_GT(qAlpha(centre), 0);
    EXPECT_EQ(propertyAs<SniToolTip>(QStringLiteral("ToolTip")).title, QStringLiteral("Ostrel.chat"));
}

TEST_F(StatusNotifierItemTest, UnreadMessagesAskForAttentionWithTheCountOnTheIcon)
{
    QStringList statuses;
    QObject listener;
    // `listener` is declared after `statuses` and destroyed before it, so the connection is gone
    // before the list that the lambda writes to.
    QObject::connect(integration->statusItem(), &StatusNotifierItem::NewStatus, &listener,
                     [&](const QString &s) { statuses << s; });

    integration->setUnreadCount(3);
    EXPECT_EQ(property(QStringLiteral("Status")).toString(), QStringLiteral("NeedsAttention"));
    const auto attention = propertyAs<SniPixmaps>(QStringLiteral("AttentionIconPixmap"));
    const auto plain = propertyAs<SniPixmaps>(QStringLiteral("IconPixmap"));
    ASSERT_FALSE(attention.isEmpty());
    EXPECT_NE(attention.last().bytes, plain.last().bytes);
    // With no icon name the panel has to use the pixmap, and that is where the count is drawn.
    EXPECT_TRUE(property(QStringLiteral("AttentionIconName")).toString().isEmpty());
    EXPECT_EQ(propertyAs<SniToolTip>(QStringLiteral("ToolTip")).title, QStringLiteral("Ostrel.chat (3)"));

    // Going from 3 to 5 keeps the status at NeedsAttention and must not signal again: the three
    // calls in this test leave just two entries in `statuses`.
    integration->setUnreadCount(5);
    integration->setUnreadCount(0);
    EXPECT_EQ(property(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    EXPECT_EQ(propertyAs<SniToolTip>(QStringLiteral("ToolTip")).title, QStringLiteral("Ostrel.chat"));
    EXPECT_EQ(statuses, (QStringList{QStringLiteral("NeedsAttention"), QStringLiteral("Active")}));
}

// The menu's labels are English in every language of the interface, switched while the program runs.
TEST_F(StatusNotifierItemTest, TheMenuReadsShowAndQuitInEveryLanguage)
{
    const QStringList expected{QStringLiteral("Show Ostrel"), QStringLiteral("-"), QStringLiteral("Quit Ostrel")};
    // English comes again at the end to cover the way back from another language.
    for (const char *language : {"en", "ru", "uk", "en"}) {
        SCOPED_TRACE(language);
        AppLocalizationScope::instance().setLanguage(QString::fromLatin1(language));
        EXPECT_EQ(menuLabels(), expected);
    }
    DBusMenuLayout layout;
    menuLabels(&layout);
    EXPECT_EQ(layout.properties.value(QStringLiteral("children-display")).toString(), QStringLiteral("submenu"));
    ASSERT_EQ(layout.children.size(), 3);
    EXPECT_TRUE(layout.children[0].properties.value(QStringLiteral("enabled")).toBool());
    // The reply says whether the panel must read the menu again before showing it; false means
    // that the layout it has still holds.
    EXPECT_EQ(call(StatusNotifierItem::kMenuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("AboutToShow"),
                   {0})
                  .arguments()
                  .value(0)
                  .toBool(),
              false);
}

TEST_F(StatusNotifierItemTest, ClicksOnTheItemAndItsMenuShowTheWindowAndQuitOnce)
{
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // With the panel's item the close button hides the window.
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());

    call(StatusNotifierItem::kItemPath, QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"), {0, 0});
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    // Hidden again so that the next wait can only succeed through the menu click.
    window->hide();
    clickMenu(1); // "Show Ostrel"
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));

    clickMenu(2); // the separator does nothing
    // This has to be the last call to the item, since quitting also removes it, as the null check
    // below shows.
    clickMenu(3); // "Quit Ostrel"
    ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
    EXPECT_EQ(integration->statusItem(), nullptr);
    // Leaves time for a second quit to arrive before the count is checked again.
    QTest::qWait(100);
    EXPECT_EQ(quits, 1);
}

} // namespace

