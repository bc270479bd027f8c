// A second device of an account signs in, is shown the link-device screen with its own code, and links by
// being fed the code of the device that already holds the account's keys (Prosody fixture, real encryption).
#include "app_prosody_support.h"

#include "crypto/e2e/e2e_keystore.h"
#include "data/feedback/uncaught_errors.h"
#include "crypto/e2e/e2e_linking.h"
#include "presentation/entry/link_device_screen.h"
#include "presentation/entry/vomo_device_link_progress.h"
#include "presentation/entry/vomo_device_link_scanner.h"
#include "presentation/entry/vomo_qr_code.h"
#include "presentation/ostrel_root_view.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "tests/support/screenshot.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QDialog>
#include <QPushButton>
#include <QTest>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

template <typename T>
T *visibleTopLevel()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *found = qobject_cast<T *>(widget); found && found->isVisible())
            return found;
    }
    return nullptr;
}

QDialog *scannerDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("deviceLinkScannerDialog") && widget->isVisible())
            return qobject_cast<QDialog *>(widget);
    }
    return nullptr;
}

} // namespace

TEST(DeviceLinkWithProsody, SecondDeviceLinksByBeingFedTheFirstDevicesCode)
{
    const QString user = QStringLiteral("applnk") + XmppService::newStanzaId().left(8).toLower();
    e2eAccount(user);
    E2eDevice first(user);
    ASSERT_TRUE(first.bootstrap());
    ASSERT_TRUE(first.logged(QStringLiteral("bootstrap done")));

    // The second device: the product's account objects and linking, pasted codes instead of a camera.
    TempDir dir;
    auto secure = std::make_shared<MemorySecureStore>();
    const auto deps = prosodyAppDeps(secure);
    VomoThemeController theme;
    theme.setSwitchDuration(0);
    OstrelApp app(configIn(dir, "link"), deps);
    OstrelRootView view(&app, nullptr, &theme);
    view.resize(1000, 860);
    view.show();
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 5s));
    spawn(app.onLogin(first.jid(), user + QStringLiteral("pass"), QStringLiteral("localhost")), "[test]");

    // The account has keys elsewhere: the link-device screen with this device's own code.
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "linkDevice"; }, 40s));
    ASSERT_TRUE(waitUntil([&] { return app.linkQrPayload().has_value(); }, 10s));
    const LinkingOffer shown = LinkingOffer::fromQrPayload(*app.linkQrPayload());
    const auto *layer = dynamic_cast<XmppE2e *>(&app.xmpp()->e2e());
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(shown.rid, *layer->ownDeviceId());
    ASSERT_TRUE(waitUntil([&] { return view.linkDeviceScreen()->qrBox()->payload() == app.linkQrPayload(); }, 5s));
    saveScreenshot(&view, QStringLiteral("app_device_link_prosody_code"));
    app.setThemePref(QStringLiteral("dark"));
    ASSERT_TRUE(waitUntil([&] { return theme.isDark(); }, 3s));
    saveScreenshot(&view, QStringLiteral("app_device_link_prosody_code_dark"));

    // The first device shows its code; the second one is fed it through "Scan a QR code".
    const std::optional<LinkingOffer> offer = runTask(first.layer->deviceLinking().startDeviceLink()).value_or(std::nullopt);
    ASSERT_TRUE(offer);
    QTest::mouseClick(view.linkDeviceScreen()->scanButton(), Qt::LeftButton);
    QDialog *scanDialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (scanDialog = scannerDialog()) != nullptr; }, 5s));
    auto *scanner = scanDialog->findChild<VomoDeviceLinkScanner *>();
    ASSERT_NE(scanner, nullptr);
    scanner->_onDetect({offer->toQrPayload()});

    VomoDeviceLinkProgressDialog *progress = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (progress = visibleTopLevel<VomoDeviceLinkProgressDialog>()) != nullptr; }, 5s));
    ASSERT_TRUE(waitUntil([&] { return progress && progress->body()->progress().ended(); }, 40s))
        << first.log.join('\n').toStdString();
    EXPECT_EQ(progress->body()->progress(), DeviceLinkProgress{DeviceLinkProgress::Phase::done});
    EXPECT_TRUE(progress->okButton()->isVisibleTo(progress));
    saveScreenshot(progress, QStringLiteral("app_device_link_prosody_done"));
    QTest::mouseClick(progress->okButton(), Qt::LeftButton);

    // Linked: the shell replaces the link-device screen, and both devices hold the same account keys.
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "shell"; }, 10s));
    EXPECT_FALSE(app.needsLink());
    const E2eKeystore keystore(secure, QStringLiteral("link"));
    const QString msk = runTask(keystore.msk(first.jid())).value_or(std::nullopt).value_or(QString());
    EXPECT_FALSE(msk.isEmpty());
    EXPECT_EQ(msk, runTask(first.keystore().msk(first.jid())).value_or(std::nullopt).value_or(QString()));
    EXPECT_EQ(runTask(keystore.backupKey(first.jid())).value_or(std::nullopt),
              runTask(first.keystore().backupKey(first.jid())).value_or(std::nullopt));
    EXPECT_EQ(first.layer->deviceLinking().linkMessagesSent, 1);

    // The other operations the settings use, on the same layer.
    const DeviceLinkOps &ops = deps.deviceLink;
    EXPECT_TRUE(ops.isLinkOffer(offer->toQrPayload()));
    EXPECT_FALSE(ops.isLinkOffer(QStringLiteral("https://example.org/not-a-code")));
    std::vector<DeviceLinkProgress> watched;
    const std::function<void()> stop =
        ops.watchLinkProgress(*app.xmpp(), [&](const DeviceLinkProgress &p) { watched.push_back(p); });
    ASSERT_EQ(watched.size(), 1u);
    EXPECT_EQ(watched.front(), DeviceLinkProgress{DeviceLinkProgress::Phase::done});
    stop();
    const auto wrong = runTask(ops.restoreHistory(*app.xmpp(), QStringLiteral("AAAA-AAAA-AAAA-AAAA-AAAA-AAAA")), 30s);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->failure, DeviceLinkOps::HistoryRestore::Failure::wrongCode);

    ASSERT_TRUE(runTask(app.onSignOut()));
}

namespace {

// Every Qt message line of the process while it lives.
struct QtLines {
    QtLines() { previous = qInstallMessageHandler(&QtLines::handle); }
    ~QtLines() { qInstallMessageHandler(previous); }
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message) { lines().append(message); }
    static QStringList &lines()
    {
        static QStringList all;
        return all;
    }
    static int count(const QString &fragment)
    {
        return int(std::count_if(lines().cbegin(), lines().cend(), [&](const QString &l) { return l.contains(fragment); }));
    }
    QtMessageHandler previous = nullptr;
};

} // namespace

// Two profiles of one account under one keychain, as the demo runs them: the second is a device of its own,
// linked by the code text its page shows and the first device's paste field takes (no camera on either).
// Both then sign in again after a restart as the devices they were, send and receive, and no instance
// refuses its own signed device list.
TEST(DeviceLinkWithProsody, SecondProfileLinksByTheCodeTextAndBothKeepTheirDevices)
{
    const QString user = QStringLiteral("approf") + XmppService::newStanzaId().left(8).toLower();
    e2eAccount(user);
    const QString jid = user + QStringLiteral("@localhost");
    const QString password = user + QStringLiteral("pass");
    QtLines log;
    TempDir workRoot;
    auto keychain = std::make_shared<MemorySecureStore>();
    const auto deps = prosodyAppDeps(keychain);
    VomoThemeController theme;
    theme.setSwitchDuration(0);
    const auto deviceOf = [](OstrelApp &app) -> std::optional<qint64> {
        const auto *layer = app.xmpp() ? dynamic_cast<XmppE2e *>(&app.xmpp()->e2e()) : nullptr;
        return layer ? layer->ownDeviceId() : std::nullopt;
    };
    // The default profile's device, on the same keychain.
    E2eDevice first(user, keychain);
    ASSERT_TRUE(first.bootstrap());
    ASSERT_TRUE(first.logged(QStringLiteral("bootstrap done"))) << dump(first);
    const qint64 firstId = first.identity()->deviceId;
    qint64 secondId = 0;
    {
        OstrelApp second(configIn(workRoot, "work"), deps);
        OstrelRootView view(&second, nullptr, &theme);
        view.resize(1000, 860);
        view.show();
        second.start();
        ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 5s));
        spawn(second.onLogin(jid, password, QStringLiteral("localhost")), "[test]");
        // Not joined in silence: the second profile is asked to link like another computer.
        ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "linkDevice"; }, 40s))
            << QtLines::lines().join('\n').toStdString();
        ASSERT_TRUE(waitUntil([&] { return second.linkQrPayload().has_value(); }, 10s));
        LinkDeviceScreen *screen = view.linkDeviceScreen();
        ASSERT_TRUE(waitUntil([&] { return screen->codeField()->text() == *second.linkQrPayload(); }, 5s));
        EXPECT_TRUE(screen->codeField()->isVisibleTo(screen));
        EXPECT_TRUE(screen->codeField()->isReadOnly());
        saveScreenshot(&view, QStringLiteral("app_device_link_code_text"));
        QTest::mouseClick(screen->copyCodeButton(), Qt::LeftButton);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), *second.linkQrPayload());

        // The first device has no camera: its scanner takes the pasted text.
        VomoDeviceLinkScanner scanner(nullptr, false);
        QString detected;
        scanner.onCode = [&](const QString &code) { detected = code; };
        scanner.pasteField()->setText(QGuiApplication::clipboard()->text());
        QTest::mouseClick(scanner.useCodeButton(), Qt::LeftButton);
        ASSERT_EQ(detected, *second.linkQrPayload());
        ASSERT_TRUE(deps.deviceLink.isLinkOffer(detected));
        ASSERT_TRUE(runTask(first.layer->deviceLinking().completeDeviceLink(LinkingOffer::fromQrPayload(detected), newLinkingEphemeral()),
                            60s)
                        .value_or(false))
            << dump(first);
        ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "shell"; }, 40s))
            << QtLines::lines().join('\n').toStdString();
        ASSERT_TRUE(deviceOf(second).has_value());
        secondId = *deviceOf(second);
        EXPECT_NE(secondId, firstId);
        ASSERT_TRUE(runTask(second.teardownConnection()));
    }

    // A restart of each: both sign in by themselves as the same devices, neither re-provisioned.
    QtLines::lines().clear();
    first.restart();
    ASSERT_TRUE(first.bootstrap());
    EXPECT_TRUE(first.logged(QStringLiteral("bootstrap done"))) << dump(first);
    EXPECT_FALSE(first.logged(QStringLiteral("re-provisioning"))) << dump(first);
    EXPECT_EQ(first.identity()->deviceId, firstId);
    OstrelApp second(configIn(workRoot, "work"), deps);
    second.start();
    ASSERT_TRUE(waitUntil([&] { return second.everConnected(); }, 40s));
    ASSERT_TRUE(waitUntil([&] { return QtLines::count(QStringLiteral("bootstrap done")) >= 1; }, 40s))
        << QtLines::lines().join('\n').toStdString();
    EXPECT_EQ(deviceOf(second), secondId);
    EXPECT_FALSE(second.needsLink());
    EXPECT_EQ(QtLines::count(QStringLiteral("re-provisioning")), 0) << QtLines::lines().join('\n').toStdString();

    // Both send and receive: a contact answers the account, and each device reads what the other sent.
    const QString palUser = QStringLiteral("approq") + XmppService::newStanzaId().left(8).toLower();
    e2eAccount(palUser);
    E2eDevice pal(palUser);
    ASSERT_TRUE(pal.bootstrap());
    const ChatMessage fromSecond = runTask(second.xmpp()->sendMessage(pal.jid(), QStringLiteral("from work"))).value();
    ASSERT_TRUE(arrives(pal, fromSecond.localId)) << dump(pal);
    ASSERT_TRUE(arrives(first, fromSecond.localId)) << dump(first);
    const ChatMessage back = runTask(pal.service->sendMessage(jid, QStringLiteral("to both"))).value();
    ASSERT_TRUE(arrives(first, back.localId)) << dump(first);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto m = runTask(second.database()->getByLocalId(back.localId)).value_or(std::nullopt);
            return m && m->decryptState == QLatin1String("ok");
        },
        30s));
    spinFor(2s);
    EXPECT_EQ(QtLines::count(QStringLiteral("not signed by the account's master key")), 0)
        << QtLines::lines().join('\n').toStdString();
    EXPECT_EQ(loggedTimes(first, QStringLiteral("not signed by the account's master key")), 0) << dump(first);
    ASSERT_TRUE(runTask(second.teardownConnection()));
}
