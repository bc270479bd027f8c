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
    const std::optional<LinkingOffer> offer = runTask(first.layer->startDeviceLink()).value_or(std::nullopt);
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
    const E2eKeystore keystore(secure);
    const QString msk = runTask(keystore.msk(first.jid())).value_or(std::nullopt).value_or(QString());
    EXPECT_FALSE(msk.isEmpty());
    EXPECT_EQ(msk, runTask(first.keystore().msk(first.jid())).value_or(std::nullopt).value_or(QString()));
    EXPECT_EQ(runTask(keystore.backupKey(first.jid())).value_or(std::nullopt),
              runTask(first.keystore().backupKey(first.jid())).value_or(std::nullopt));
    EXPECT_EQ(first.layer->linkMessagesSent, 1);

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
