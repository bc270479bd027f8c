// The settings' "Link a device…" flows over the real service (Prosody fixture, real encryption): a device
// that holds the account's keys links others by showing its code and by scanning theirs, and a device that
// holds none gets them by showing or by scanning.
#include "app_prosody_support.h"
#include "settings/settings_test_support.h"

#include "crypto/e2e/e2e_keystore.h"
#include "crypto/e2e/e2e_linking.h"
#include "data/feedback/uncaught_errors.h"
#include "presentation/entry/recovery_phrase_dialogs.h"
#include "presentation/entry/vomo_device_link_panel.h"
#include "presentation/entry/vomo_device_link_progress.h"
#include "presentation/entry/vomo_device_link_scanner.h"
#include "presentation/entry/vomo_qr_code.h"
#include "presentation/ostrel_root_view.h"
#include "presentation/settings/vomo_encryption_actions.h"
#include "presentation/shell/adaptive_chat_shell.h"
#include "tests/support/screenshot.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Every step over the server may be slow on a loaded machine (several fixtures and key generations at once).
constexpr auto kLinkBudget = 90s;

template<typename T>
T *visibleTopLevel()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *found = qobject_cast<T *>(widget); found && found->isVisible())
            return found;
    return nullptr;
}

QAbstractButton *named(QWidget *root, const char *name)
{
    return root ? root->findChild<QAbstractButton *>(QString::fromLatin1(name)) : nullptr;
}

QString mskOf(const E2eKeystore &keystore, const QString &jid)
{
    return runTask(keystore.msk(jid)).value_or(std::nullopt).value_or(QString());
}

// One device of the account run by the product's account objects, with pasted codes instead of a camera.
struct AppDevice {
    QString profile;
    TempDir dir;
    std::shared_ptr<MemorySecureStore> secure = std::make_shared<MemorySecureStore>();
    VomoThemeController theme;
    std::unique_ptr<OstrelApp> app;
    std::unique_ptr<OstrelRootView> view;

    explicit AppDevice(const char *name) : profile(QString::fromLatin1(name))
    {
        const auto deps = prosodyAppDeps(secure);
        theme.setSwitchDuration(0);
        app = std::make_unique<OstrelApp>(configIn(dir, profile), deps);
        view = std::make_unique<OstrelRootView>(app.get(), nullptr, &theme);
        view->resize(1100, 800);
        view->show();
        app->start();
    }
    ~AppDevice()
    {
        if (app->xmpp())
            (void)runTask(app->onSignOut(), 20s);
        view.reset();
        app.reset();
    }
    bool signIn(const QString &jid, const QString &password)
    {
        if (!waitUntil([&] { return view->currentPage() == "login"; }, 5s))
            return false;
        spawn(app->onLogin(jid, password, QStringLiteral("localhost")), "[test]");
        return waitUntil([&] { return app->xmpp() != nullptr; }, 10s);
    }
    XmppE2e *layer() const { return app->xmpp() ? dynamic_cast<XmppE2e *>(&app->xmpp()->e2e()) : nullptr; }
};

// Opens "Link a device…" on the pane and picks a row of the sheet.
void openLinkSheet(QWidget *pane, const char *row)
{
    QAbstractButton *link = named(pane, "linkDeviceButton");
    ASSERT_NE(link, nullptr);
    link->click();
    VomoDialogRoute *sheet = waitRoute();
    ASSERT_NE(sheet, nullptr);
    ASSERT_NE(named(sheet->content(), row), nullptr);
    named(sheet->content(), row)->click();
}

// "Show a QR code": the panel with this device's offer, following the link's progress.
VomoDeviceLinkPanel *showCode(QWidget *pane)
{
    openLinkSheet(pane, "linkShow");
    VomoDialogRoute *route = nullptr;
    if (!waitUntil([&] { return (route = openRoute()) && route->content()->objectName() == "deviceLinkPanel"; }, 10s))
        return nullptr;
    return qobject_cast<VomoDeviceLinkPanel *>(route->content());
}

// "Scan a QR code" fed the other device's offer: the progress dialog, once the link has ended.
VomoDeviceLinkProgressDialog *scanCode(QWidget *pane, const QString &payload)
{
    openLinkSheet(pane, "linkScan");
    VomoDialogRoute *route = nullptr;
    if (!waitUntil([&] { return (route = openRoute()) && route->content()->objectName() == "deviceLinkScanner"; }, 5s))
        return nullptr;
    auto *scanner = qobject_cast<VomoDeviceLinkScanner *>(route->content());
    scanner->pasteField()->setText(payload);
    scanner->useCodeButton()->click();
    VomoDeviceLinkProgressDialog *progress = nullptr;
    if (!waitUntil([&] { return (progress = visibleTopLevel<VomoDeviceLinkProgressDialog>()) != nullptr; }, 10s))
        return nullptr;
    waitUntil([&] { return progress->body()->progress().ended(); }, kLinkBudget);
    return progress;
}

} // namespace

// The signed-in shell's settings on a device that holds the keys: it hands them to a new device that scans its
// code, and to one whose code it scans.
TEST(SettingsLinkWithProsody, DeviceWithTheKeysLinksOthersByShowingAndByScanning)
{
    const QString user = QStringLiteral("setlnk") + XmppService::newStanzaId().left(8).toLower();
    const QString jid = e2eAccount(user);
    AppDevice own("own");
    ASSERT_TRUE(own.signIn(jid, user + QStringLiteral("pass")));
    RecoveryPhraseBackupDialog *backup = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (backup = visibleTopLevel<RecoveryPhraseBackupDialog>()) != nullptr; },
                          kLinkBudget));
    backup->savedButton()->click();
    ASSERT_TRUE(waitUntil([&] { return own.view->currentPage() == "shell" && own.view->shell(); }, 10s));
    // The keys are in the keychain before the phrase is shown; the second device may look only once this one has
    // put them on the server and published its list.
    ASSERT_TRUE(waitUntil(
        [&] {
            XmppE2e *layer = own.layer();
            return layer && layer->bootstrap().bootstrapEnsured() && !layer->bootstrap().bootstrapRunning() &&
                   runTask(layer->bootstrap().isE2eProvisioned()).value_or(false);
        },
        kLinkBudget));
    const QString msk = mskOf(E2eKeystore(own.secure, own.profile), jid);
    ASSERT_FALSE(msk.isEmpty());

    own.view->shell()->controller()->go(VomoShellView::settings);
    own.view->shell()->controller()->selectSettingsTab(VomoSettingsTab::encryption);
    QWidget *pane = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] { return (pane = own.view->shell()->findChild<VomoSettingsPane *>()) && named(pane, "linkDeviceButton"); },
        5s));

    // Show: a new device of the account scans the code and asks for the keys.
    E2eDevice scanning(user);
    ASSERT_TRUE(scanning.bootstrap()) << scanning.log.join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(scanning.layer->bootstrap().linkRequired()) << scanning.log.join(QLatin1Char('\n')).toStdString();
    VomoDeviceLinkPanel *panel = showCode(pane);
    ASSERT_NE(panel, nullptr);
    const LinkingOffer shown = LinkingOffer::fromQrPayload(panel->qrBox()->payload().value_or(QString()));
    EXPECT_EQ(shown.rid, *own.layer()->ownDeviceId());
    spinFor(300ms);
    saveScreenshot(own.view.get(), QStringLiteral("settings_link_prosody_show"));
    const auto asked = runTask(scanning.layer->deviceLinking().requestDeviceLink(shown, newLinkingEphemeral()), kLinkBudget);
    ASSERT_TRUE(asked.has_value());
    EXPECT_TRUE(*asked) << scanning.log.join('\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return panel->progressBody()->progress().ended(); }, kLinkBudget));
    EXPECT_EQ(panel->progressBody()->progress(), DeviceLinkProgress{DeviceLinkProgress::Phase::done});
    EXPECT_TRUE(waitUntil([&] { return mskOf(scanning.keystore(), jid) == msk; }, kLinkBudget));
    panel->cancelButton()->click();
    ASSERT_TRUE(waitUntil([&] { return openRoute() == nullptr; }, 5s));

    // Scan: another new device shows its code; this one sends it the keys.
    E2eDevice showing(user);
    ASSERT_TRUE(showing.bootstrap()) << showing.log.join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(showing.layer->bootstrap().linkRequired());
    const std::optional<LinkingOffer> offer = runTask(showing.layer->deviceLinking().startDeviceLink()).value_or(std::nullopt);
    ASSERT_TRUE(offer);
    VomoDeviceLinkProgressDialog *progress = scanCode(pane, offer->toQrPayload());
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->body()->progress(), DeviceLinkProgress{DeviceLinkProgress::Phase::done});
    EXPECT_TRUE(waitUntil([&] { return mskOf(showing.keystore(), jid) == msk; }, kLinkBudget))
        << showing.log.join('\n').toStdString();
    EXPECT_EQ(runTask(showing.keystore().backupKey(jid)).value_or(std::nullopt),
              runTask(E2eKeystore(own.secure, own.profile).backupKey(jid)).value_or(std::nullopt));
    saveScreenshot(progress, QStringLiteral("settings_link_prosody_scan_done"));
    progress->okButton()->click();
}

// A device without the keys (still on the link-device page) gets them through the settings' flows: by showing
// its code to the device that holds them, or by scanning that device's code.
namespace {

void linkWithoutTheKeys(bool show)
{
    const QString user = QStringLiteral("setnew") + XmppService::newStanzaId().left(8).toLower();
    const QString jid = e2eAccount(user);
    E2eDevice keys(user);
    ASSERT_TRUE(keys.bootstrap()) << keys.log.join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(keys.logged(QStringLiteral("bootstrap done")));
    const QString msk = mskOf(keys.keystore(), jid);
    ASSERT_FALSE(msk.isEmpty());

    AppDevice fresh(show ? "show" : "scan");
    ASSERT_TRUE(fresh.signIn(jid, user + QStringLiteral("pass")));
    ASSERT_TRUE(waitUntil([&] { return fresh.app->needsLink() && fresh.layer() && fresh.layer()->ownDeviceId(); },
                          kLinkBudget));
    EXPECT_FALSE(runTask(fresh.layer()->bootstrap().isE2eProvisioned()).value_or(true));
    PaneRig rig(VomoSettingsTab::encryption, settingsEncryptionOps(fresh.app.get()));

    if (show) {
        VomoDeviceLinkPanel *panel = showCode(rig.pane);
        ASSERT_NE(panel, nullptr);
        const LinkingOffer shown = LinkingOffer::fromQrPayload(panel->qrBox()->payload().value_or(QString()));
        const auto sent = runTask(keys.layer->deviceLinking().completeDeviceLink(shown, newLinkingEphemeral()), kLinkBudget);
        ASSERT_TRUE(sent.has_value());
        EXPECT_TRUE(*sent) << keys.log.join('\n').toStdString();
        ASSERT_TRUE(waitUntil([&] { return panel->progressBody()->progress().ended(); }, kLinkBudget));
        EXPECT_EQ(panel->progressBody()->progress(), DeviceLinkProgress{DeviceLinkProgress::Phase::done});
        panel->cancelButton()->click();
    } else {
        const std::optional<LinkingOffer> offer = runTask(keys.layer->deviceLinking().startDeviceLink()).value_or(std::nullopt);
        ASSERT_TRUE(offer);
        VomoDeviceLinkProgressDialog *progress = scanCode(rig.pane, offer->toQrPayload());
        ASSERT_NE(progress, nullptr);
        EXPECT_EQ(progress->body()->progress(), DeviceLinkProgress{DeviceLinkProgress::Phase::done})
            << keys.log.join('\n').toStdString();
        EXPECT_EQ(keys.layer->deviceLinking().linkMessagesSent, 1);
        progress->okButton()->click();
    }
    EXPECT_TRUE(waitUntil([&] { return !fresh.app->needsLink(); }, kLinkBudget));
    EXPECT_EQ(mskOf(E2eKeystore(fresh.secure, fresh.profile), jid), msk);
    EXPECT_TRUE(runTask(fresh.layer()->bootstrap().isE2eProvisioned()).value_or(false));
}

} // namespace

TEST(SettingsLinkWithProsody, DeviceWithoutTheKeysGetsThemByShowingItsCode)
{
    linkWithoutTheKeys(true);
}

TEST(SettingsLinkWithProsody, DeviceWithoutTheKeysGetsThemByScanningACode)
{
    linkWithoutTheKeys(false);
}
