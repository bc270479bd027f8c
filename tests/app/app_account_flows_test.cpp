// The signed-in account's flows that need no server: the unread badge, notification taps, the recovery-code
// backup dialog and the link-device screen's scan and restore. The account points at a port where nothing
// listens, so it stays signed in (optimistically) without ever connecting.
#include "app_test_support.h"

#include "presentation/calls/call_surface.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "presentation/entry/link_device_screen.h"
#include "presentation/entry/recovery_phrase_dialogs.h"
#include "presentation/entry/vomo_device_link_progress.h"
#include "presentation/entry/vomo_device_link_scanner.h"
#include "presentation/entry/vomo_qr_code.h"
#include "presentation/ostrel_root_view.h"
#include "presentation/roster/vomo_roster_panel.h"
#include "presentation/shell/archive_alert_signal.h"
#include "presentation/shell/invite_requests_signal.h"
#include "presentation/theme/vomo_theme_controller.h"

#include "tests/support/coro_helpers.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Serves both as the code shown in the backup dialog and as the code the fake accepts on restore.
// The fake compares exactly, so case and surrounding spaces count.
constexpr auto kPhrase = "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ";
// Begins with the prefix the fake link request checks for, so the same text works as this device's
// own offer and as a valid scanned code.
constexpr auto kOffer = "ostrel-link:offer-of-the-first-device";

// Finds a visible top-level dialog of type T, or null. The visibility test keeps a dialog that is
// closed but not yet deleted from counting as open, so the tests can also poll this for null to
// wait for closing.
template <typename T>
T *openDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<T *>(widget); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// The scanner's window is recognised by its object name; callers then reach the scanner widget
// itself with findChild.
QDialog *scannerDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("deviceLinkScannerDialog") && widget->isVisible())
            return qobject_cast<QDialog *>(widget);
    }
    return nullptr;
}

// What the fake encryption layer was asked, and what it answers.
struct LinkLog {
    int offers = 0;
    QStringList requested;
    QStringList codesTried;
    // Compared by submitRecoveryPhrase at the time of the call, so a test could change it after
    // SetUp and still be heard.
    QString acceptedCode = QString::fromLatin1(kPhrase);
};

// Brings each test to the signed-in shell with linking faked. Tests then inject connection events
// with raise(), drive the widgets, and read from the shared log what reached the encryption layer.
class AccountFlows : public ::testing::Test {
protected:
    void SetUp() override
    {
        theme.setSwitchDuration(0);
        auto deps = deadServerDeps();
        // The fakes capture this shared pointer by value, so the log lives as long as any of them.
        // None of their bodies contains a co_await, so each runs through without waiting for
        // anything.
        auto log = links;
        deps.deviceLink.startDeviceLink = [log](XmppService &) -> QCoro::Task<std::optional<QString>> {
            ++log->offers;
            co_return QString::fromLatin1(kOffer);
        };
        // Records the text before checking it, so refused texts are logged too. The exception is
        // thrown inside a coroutine and therefore reaches whoever awaits the task, which the
        // screen must turn into the failed phase. An accepted text reports two steps, preparing
        // and then done.
        deps.deviceLink.requestDeviceLink =
            [log](XmppService &, QString text,
                  std::function<void(const DeviceLinkProgress &)> report) -> QCoro::Task<> {
            log->requested << text;
            if (!text.startsWith(QLatin1String("ostrel-link:")))
                throw std::runtime_error("not a linking offer");
            report({DeviceLinkProgress::Phase::preparing, 1, 4});
            report({DeviceLinkProgress::Phase::done, 4, 4});
            co_return;
        };
        // A wrong code is an ordinary false, not an exception. The code is logged exactly as it
        // arrives, which lets a test see what the dialog did to the typed text.
        deps.deviceLink.submitRecoveryPhrase = [log](XmppService &, QString code) -> QCoro::Task<bool> {
            log->codesTried << code;
            co_return code == log->acceptedCode;
        };
        // The dependencies are moved away here, so every fake has to be installed above this line.
        app = std::make_unique<OstrelApp>(configIn(dir, "flows"), std::move(deps));
        view = std::make_unique<OstrelRootView>(app.get(), nullptr, &theme);
        view->resize(1100, 760);
        view->show();
        app->start();
        // Start-up must have settled on the login page before the sign-in below; otherwise the
        // later wait for the shell would not show that the sign-in caused it.
        ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "login"; }, 2s));
        // Optimistic, as an automatic sign-in: the shell at once.
        ASSERT_TRUE(runTask(app->_connectAs({"alice@127.0.0.1", "alicepass", "127.0.0.1"}, true)));
        ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "shell"; }, 5s));
    }

    void TearDown() override
    {
        // Dialogs left by a test that failed midway are removed here so the next test's
        // openDialog() cannot find them. Deletion is deferred because deleting one widget at once
        // could also destroy a child dialog still ahead in this list.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog *>(widget))
                widget->deleteLater();
        }
        // The app is already gone in the test that destroys it before the view.
        if (app) {
            EXPECT_TRUE(runTask(app->teardownConnection()));
        }
        // The view was built on a raw pointer to the app, so it goes first.
        view.reset();
        app.reset();
    }

    // Hands an event straight to the app's connection handler, in place of a server. The body is
    // used only for keyBackupRequired; for other types get_if yields null and it is ignored.
    void raise(XmppEventType type, const QString &body = {})
    {
        XmppEvent event = emptyEventOf(type);
        if (auto *backup = std::get_if<KeyBackupRequiredEvent>(&event))
            backup->body = body;
        app->_onConnectionState(event);
    }

    // Null once the account is torn down, since qobject_cast passes a null pointer through.
    ChatBloc *bloc() const { return qobject_cast<ChatBloc *>(app->bloc()); }

    // Members are destroyed in reverse order, so the directory and the theme outlive the app and
    // the view that use them.
    TempDir dir;
    VomoThemeController theme;
    std::shared_ptr<LinkLog> links = std::make_shared<LinkLog>();
    std::unique_ptr<OstrelApp> app;
    std::unique_ptr<OstrelRootView> view;
};

} // namespace

TEST_F(AccountFlows, BadgeIsTheSumOfUnreadCountsAndTeardownEndsTheAccountsObjects)
{
    ASSERT_NE(bloc(), nullptr);
    // The shell's first build made the call session; a rebuild (language change) keeps it.
    CallSession *calls = app->callSession();
    ASSERT_NE(calls, nullptr);
    // Emitted by hand to make listeners rebuild without any real change; the session pointer must
    // stay the same.
    Q_EMIT app->changed();
    EXPECT_EQ(app->callSession(), calls);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The first element spells out std::pair so the type can be deduced for the other braces. The
    // counts add up to 3 + 4 + 0 = 7.
    for (const auto &[jid, unread] : {std::pair{"carol@127.0.0.1", 3}, {"dave@127.0.0.1", 4}, {"erin@127.0.0.1", 0}}) {
        ChatSession session;
        session.remoteJid = QString::fromLatin1(jid);
        session.lastActivityAt = now;
        session.unreadCount = unread;
        ASSERT_TRUE(runTask(app->database()->upsertSession(session)));
    }
    // The sessions were written to the database only, so the badge catches up some time later and
    // has to be polled.
    ASSERT_TRUE(waitUntil([&] { return app->badge() == 7; }, 5s)) << app->badge();

    // Reading one conversation lowers the badge with the manager's next state.
    ASSERT_TRUE(runTask(app->database()->setSessionRead("dave@127.0.0.1")));
    // Dave's 4 drop out of 7, leaving Carol's 3.
    ASSERT_TRUE(waitUntil([&] { return app->badge() == 3; }, 5s)) << app->badge();

    ASSERT_TRUE(runTask(app->teardownConnection()));
    EXPECT_EQ(app->badge(), 0);
    EXPECT_EQ(app->bloc(), nullptr);
    EXPECT_EQ(app->callSession(), nullptr);
    EXPECT_EQ(app->xmpp(), nullptr);
}

TEST_F(AccountFlows, NotificationTapsOpenTheAdministrationViewsOrTheChat)
{
    // The two counts are running totals since the start of the test, not steps per tap. The last
    // row repeats 1 and 1 because a chat tap must raise neither signal.
    struct Case {
        const char *payload;
        qint64 inviteRequests;
        qint64 archiveAlerts;
        std::optional<QString> chat;
    };
    // The signals come from free functions rather than the fixture, so earlier tests may have
    // raised them; only differences from these starting values are compared.
    const qint64 invites0 = openInviteRequestsSignal().value();
    const qint64 alerts0 = openArchiveAlertSignal().value();
    const Case cases[] = {
        {kInviteRequestsKey, 1, 0, std::nullopt},
        {kArchiveAlertKey, 1, 1, std::nullopt},
        {"frank@127.0.0.1", 1, 1, QString("frank@127.0.0.1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        app->routeNotificationTap(QString::fromLatin1(c.payload));
        EXPECT_EQ(openInviteRequestsSignal().value() - invites0, c.inviteRequests);
        EXPECT_EQ(openArchiveAlertSignal().value() - alerts0, c.archiveAlerts);
        // Selecting a chat reaches the bloc's state with a delay, hence the wait.
        if (c.chat)
            EXPECT_TRUE(waitUntil([&] { return bloc()->state()->activeChatJid == c.chat; }, 5s));
        else
            EXPECT_EQ(bloc()->state()->activeChatJid, std::nullopt);
    }
}

TEST_F(AccountFlows, RecoveryCodeWaitsForTheSignedInScreenAndIsDroppedWithoutIt)
{
    // On the link-device screen there is no signed-in tree: after about 2 s the code is dropped.
    raise(XmppEventType::e2eNeedsLink);
    ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "linkDevice"; }, 2s));
    raise(XmppEventType::keyBackupRequired, kPhrase);
    // 2.5 s outlasts the roughly 2 s the code is held, so the check below falls after the drop and
    // not during the waiting.
    QTest::qWait(2500);
    EXPECT_EQ(openDialog<RecoveryPhraseBackupDialog>(), nullptr);

    // With the shell showing the dialog opens with the code; Escape does not close it, "I saved it" does.
    raise(XmppEventType::e2eLinked);
    ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "shell"; }, 5s));
    // The code has to be raised again, because the first one was dropped and is not kept for the
    // shell.
    raise(XmppEventType::keyBackupRequired, kPhrase);
    RecoveryPhraseBackupDialog *dialog = nullptr;
    // The predicate also stores the dialog it finds, so the pointer is valid for the lines below
    // as soon as the wait succeeds.
    ASSERT_TRUE(waitUntil([&] { return (dialog = openDialog<RecoveryPhraseBackupDialog>()) != nullptr; }, 3s));
    EXPECT_EQ(dialog->codeLabel()->text(), kPhrase);
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    QTest::mouseClick(dialog->savedButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return openDialog<RecoveryPhraseBackupDialog>() == nullptr; }, 2s));

    // An empty code shows nothing.
    raise(XmppEventType::keyBackupRequired, QString());
    // The earlier dialog is already gone, so anything found after this pause would come from the
    // empty code.
    QTest::qWait(200);
    EXPECT_EQ(openDialog<RecoveryPhraseBackupDialog>(), nullptr);
}

TEST_F(AccountFlows, TheOwnListUnderAnotherKeyIsShownAsAWarningOnce)
{
    raise(XmppEventType::e2eNeedsLink);
    raise(XmppEventType::e2eLinked);
    ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "shell"; }, 5s));
    raise(XmppEventType::ownKeyReplaced);
    OwnKeyReplacedDialog *dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = openDialog<OwnKeyReplacedDialog>()) != nullptr; }, 3s));
    EXPECT_TRUE(dialog->explanationLabel()->text().contains(QStringLiteral("Change your password")));
    // A second report while it is open adds no second dialog.
    raise(XmppEventType::ownKeyReplaced);
    QTest::qWait(200);
    // Both reports are counted even though the second opens nothing; the visible dialog is still
    // the same object.
    EXPECT_EQ(app->ownKeyWarnings(), 2);
    EXPECT_EQ(openDialog<OwnKeyReplacedDialog>(), dialog);
    QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
    // Null here also means no second warning was lying behind the first.
    EXPECT_TRUE(waitUntil([&] { return openDialog<OwnKeyReplacedDialog>() == nullptr; }, 2s));
}

// The fake link request changes no connection state. Finishing the progress dialog therefore does
// not end linking by itself; the test raises e2eLinked for that.
TEST_F(AccountFlows, LinkDeviceScreenShowsTheOfferAndScanningFeedsTheOtherDevicesCode)
{
    raise(XmppEventType::e2eNeedsLink);
    ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "linkDevice"; }, 2s));
    // The payload is what the fake startDeviceLink returned, so this wait also shows that needing
    // a link triggered the offer.
    ASSERT_TRUE(waitUntil([&] { return app->linkQrPayload() == QString(kOffer); }, 2s));
    EXPECT_EQ(view->linkDeviceScreen()->qrBox()->payload(), QString(kOffer));
    // A second request while linking is pending makes no new offer.
    raise(XmppEventType::e2eNeedsLink);
    // Gives a wrongly started second offer time to reach the log before the count is read.
    QTest::qWait(50);
    EXPECT_EQ(links->offers, 1);

    // Scan: an empty capture is ignored, the first code is fed to the link request, the progress follows.
    QTest::mouseClick(view->linkDeviceScreen()->scanButton(), Qt::LeftButton);
    QDialog *scanDialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (scanDialog = scannerDialog()) != nullptr; }, 2s));
    auto *scanner = scanDialog->findChild<VomoDeviceLinkScanner *>();
    ASSERT_NE(scanner, nullptr);
    // Stands in for the camera: each call delivers the texts found in one capture.
    scanner->_onDetect({QString()});
    EXPECT_TRUE(links->requested.isEmpty());
    scanner->_onDetect({QString::fromLatin1(kOffer), QStringLiteral("second code")});
    VomoDeviceLinkProgressDialog *progress = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (progress = openDialog<VomoDeviceLinkProgressDialog>()) != nullptr; }, 2s));
    // Comparing the whole list also proves that "second code" was never requested.
    EXPECT_EQ(links->requested, QStringList{kOffer});
    ASSERT_TRUE(waitUntil([&] { return progress->body()->progress().phase == DeviceLinkProgress::Phase::done; }, 2s));
    // isVisibleTo asks whether the button would show with its dialog, so the result does not
    // depend on the dialog's own window state.
    EXPECT_TRUE(progress->okButton()->isVisibleTo(progress));
    QTest::mouseClick(progress->okButton(), Qt::LeftButton);

    // The service reports the link complete: the shell again.
    raise(XmppEventType::e2eLinked);
    EXPECT_TRUE(waitUntil([&] { return view->currentPage() == "shell"; }, 5s));
    EXPECT_FALSE(app->needsLink());
}

TEST_F(AccountFlows, ScanningTextThatIsNoOfferShowsTheFailureAndCancelRequestsNothing)
{
    raise(XmppEventType::e2eNeedsLink);
    ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "linkDevice"; }, 2s));

    QTest::mouseClick(view->linkDeviceScreen()->scanButton(), Qt::LeftButton);
    QDialog *scanDialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (scanDialog = scannerDialog()) != nullptr; }, 2s));
    QTest::mouseClick(scanDialog->findChild<VomoDeviceLinkScanner *>()->closeButton(), Qt::LeftButton);
    // The closed scanner must be gone before the next click, or the later search could return this
    // old dialog instead of the new one.
    ASSERT_TRUE(waitUntil([&] { return scannerDialog() == nullptr; }, 2s));
    QTest::qWait(50);
    EXPECT_TRUE(links->requested.isEmpty());
    EXPECT_EQ(openDialog<VomoDeviceLinkProgressDialog>(), nullptr);

    QTest::mouseClick(view->linkDeviceScreen()->scanButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return (scanDialog = scannerDialog()) != nullptr; }, 2s));
    // The text lacks the offer prefix, so the fake throws and the dialog must end in the failed
    // phase while the page stays put.
    scanDialog->findChild<VomoDeviceLinkScanner *>()->_onDetect({QStringLiteral("https://example.org/not-an-offer")});
    VomoDeviceLinkProgressDialog *progress = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (progress = openDialog<VomoDeviceLinkProgressDialog>()) != nullptr; }, 2s));
    ASSERT_TRUE(
        waitUntil([&] { return progress->body()->progress().phase == DeviceLinkProgress::Phase::failed; }, 2s));
    EXPECT_EQ(progress->body()->mainLine()->text(), QString("Linking failed — please try again."));
    EXPECT_EQ(view->currentPage(), "linkDevice");
}

TEST_F(AccountFlows, RestoreFromTheRecoveryCodeLeavesTheLinkDeviceScreenOnlyWhenAccepted)
{
    raise(XmppEventType::e2eNeedsLink);
    ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "linkDevice"; }, 2s));

    // Cancelled: the screen stays.
    QTest::mouseClick(view->linkDeviceScreen()->restoreButton(), Qt::LeftButton);
    RecoveryPhraseRestoreDialog *dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = openDialog<RecoveryPhraseRestoreDialog>()) != nullptr; }, 2s));
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    // Waiting for the first dialog to vanish ensures that the next search finds the newly opened
    // one.
    ASSERT_TRUE(waitUntil([&] { return openDialog<RecoveryPhraseRestoreDialog>() == nullptr; }, 2s));
    QTest::qWait(50);
    EXPECT_EQ(view->currentPage(), "linkDevice");

    // A wrong code fails and keeps the dialog; the right one closes it and shows the shell.
    QTest::mouseClick(view->linkDeviceScreen()->restoreButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return (dialog = openDialog<RecoveryPhraseRestoreDialog>()) != nullptr; }, 2s));
    // The right letters in lower case: the fake's exact comparison refuses them, and the log below
    // shows that the dialog passes case on unchanged.
    QTest::keyClicks(dialog->codeField(), "abcd-efgh-jklm-npqr-stuv-wxyz");
    QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog->failed(); }, 2s));
    EXPECT_EQ(view->currentPage(), "linkDevice");
    // Without this the second code would be appended to the refused one.
    dialog->codeField()->clear();
    // The spaces around the code must be trimmed by the app, since the log below holds it without
    // them and the fake would refuse it with them.
    QTest::keyClicks(dialog->codeField(), QString(" %1 ").arg(kPhrase));
    QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "shell"; }, 2s));
    EXPECT_EQ(links->codesTried, (QStringList{"abcd-efgh-jklm-npqr-stuv-wxyz", kPhrase}));
    // No e2eLinked event is raised in this test; the accepted code alone clears the need to link.
    EXPECT_FALSE(app->needsLink());
}

// The link-device page is made while the shell still shows; the view then switches once, and the shell goes.
TEST_F(AccountFlows, LeavingTheShellForTheLinkDevicePageSwitchesOnceAndDropsTheShell)
{
    ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "shell"; }, 5s));
    // Starts with the current page, so the list ends up as the full path and an extra switch or a
    // detour would show.
    QStringList pages{view->currentPage()};
    QObject::connect(view.get(), &OstrelRootView::pageChanged, view.get(), [&] { pages << view->currentPage(); });
    raise(XmppEventType::e2eNeedsLink);
    ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "linkDevice"; }, 2s));
    EXPECT_TRUE(view->linkDeviceScreen()->isVisible());
    // The old shell may outlive the page switch briefly, hence a wait and not a direct check.
    EXPECT_TRUE(waitUntil([&] { return view->shell() == nullptr; }, 2s));
    EXPECT_EQ(pages, QStringList({"shell", "linkDevice"}));

    raise(XmppEventType::e2eLinked);
    ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "shell"; }, 5s));
    EXPECT_NE(view->shell(), nullptr);
}

// Uses the opposite order to TearDown, which destroys the view first.
TEST_F(AccountFlows, StateDestroyedBeforeTheViewTakesTheShellWithIt)
{
    // At exit the window may outlive the state: the shell must not keep the closed account's manager.
    QPointer<AdaptiveChatShell> shell = view->shell();
    ASSERT_FALSE(shell.isNull());
    app.reset();
    EXPECT_TRUE(shell.isNull());
    EXPECT_EQ(view->shell(), nullptr);
    // Makes the view handle a resize and its events with no app behind it; there is nothing to
    // assert beyond getting through.
    view->resize(900, 700);
    QTest::qWait(50);
}

// A sign-in's shell is made over a few turns behind the busy page and appears once complete, in one switch; an
// account that ends meanwhile leaves no shell behind.
TEST_F(AccountFlows, TheShellAppearsOnceCompleteAndAnAccountEndedMeanwhileLeavesNone)
{
    const StoredCredentials alice{"alice@127.0.0.1", "alicepass", "127.0.0.1"};
    // SetUp has already signed in, so that account is ended first in order to watch a sign-in from
    // its beginning.
    ASSERT_TRUE(runTask(app->teardownConnection()));
    ASSERT_TRUE(runTask(app->_connectAs(alice, true)));
    EXPECT_EQ(view->currentPage(), "busy");
    // Accepts either no shell yet or one that is still hidden; the short-circuit makes both false.
    EXPECT_EQ(view->shell() && view->shell()->isVisible(), false);
    QStringList pages{view->currentPage()};
    QObject::connect(view.get(), &OstrelRootView::pageChanged, view.get(), [&] { pages << view->currentPage(); });
    ASSERT_TRUE(waitUntil([&] { return view->currentPage() == "shell"; }, 5s));
    EXPECT_EQ(pages, QStringList({"busy", "shell"}));
    ASSERT_NE(view->shell(), nullptr);
    EXPECT_TRUE(view->shell()->isVisible());
    EXPECT_NE(qobject_cast<VomoRosterPanel *>(view->shell()->roster()), nullptr);
    EXPECT_NE(view->shell()->findChild<CallSurface *>(QStringLiteral("callSurface")), nullptr);

    ASSERT_TRUE(runTask(app->teardownConnection()));
    ASSERT_TRUE(runTask(app->_connectAs(alice, true)));
    // Follows the sign-in without waiting for the shell, so the account ends while its shell is
    // still due.
    ASSERT_TRUE(runTask(app->teardownConnection()));
    // Gives any leftover building turns the chance to run; one that ignored the ended account
    // would leave a shell to be found below.
    spinFor(100ms);
    EXPECT_EQ(view->shell(), nullptr);
    EXPECT_NE(view->currentPage(), "shell");
}
