// The entry screens in both themes, normal and compact, written to <build>/screens/ and compared with the
// committed references within a small tolerance.
#include "support/reference_shot.h"
#include "presentation/entry/link_device_screen.h"
#include "presentation/entry/login_screen.h"
#include "presentation/entry/recovery_phrase_dialogs.h"
#include "presentation/entry/vomo_device_link_panel.h"
#include "presentation/entry/vomo_device_link_progress.h"
#include "presentation/entry/vomo_device_link_scanner.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

using namespace ostrel;

namespace {

// Relies on OSTREL_SOURCE_DIR being a string literal, which the compiler joins with the path after
// it.
QString referenceDir() { return QStringLiteral(OSTREL_SOURCE_DIR "/tests/entry/reference"); }

void checkShot(QWidget *widget, const QString &name) { ostrel::test::checkReferenceShot(widget, name, referenceDir()); }

// Runs a test body under one theme, dark when the parameter is true. SetUp takes out what would
// change between two grabs of the same screen, and themeName() goes into the shot names so that
// the themes do not share a reference.
class EntryShots : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        VomoMotion::setReduced(true);
        // A flash time of zero stops the text cursor from blinking; otherwise a shot could catch
        // it on or off.
        QApplication::setCursorFlashTime(0);
        theme = std::make_unique<VomoThemeController>(GetParam() ? VomoThemeMode::Dark : VomoThemeMode::Light);
    }
    void TearDown() override { VomoMotion::setReduced(false); }
    QString themeName() const { return GetParam() ? QStringLiteral("dark") : QStringLiteral("light"); }

    // Belongs to the fixture, so it outlives the widgets that a test body creates and attaches to
    // it.
    std::unique_ptr<VomoThemeController> theme;
};

} // namespace

TEST_P(EntryShots, LoginCardInBothModesNormalAndCompact)
{
    struct Layout {
        QString name;
        QSize size;
    };
    // Each layout gets a fresh screen and three shots, so this test takes six per theme, with
    // names such as login_signin_busy_compact_dark.
    for (const Layout &layout : {Layout{"normal", QSize(1024, 860)}, Layout{"compact", QSize(700, 720)}}) {
        LoginScreen screen;
        theme->attach(&screen);
        screen.setDomain("ostrel.chat");
        screen.resize(layout.size);
        screen.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
        screen.userField()->setText("alice");
        screen.passwordField()->setText("secret");
        // Moves the focus from the user field to the screen itself, so that no field is drawn as
        // active.
        screen.userField()->clearFocus();
        screen.setFocus();
        checkShot(&screen, "login_signin_" + layout.name + "_" + themeName());
        screen.setBusy(true);
        checkShot(&screen, "login_signin_busy_" + layout.name + "_" + themeName());
        // Busy has to end before the register step, or its shot would carry the busy look over.
        screen.setBusy(false);

        screen.setInviteToken("tok123");
        // "secre" differs from the password "secret" entered above, so submitting stops at
        // validation with a message to photograph.
        screen.confirmField()->setText("secre");
        screen._submitRegister(); // the validation message shows in the message box
        checkShot(&screen, "login_register_" + layout.name + "_" + themeName());
    }
}

TEST_P(EntryShots, RecoveryDialogs)
{
    RecoveryPhraseBackupDialog backup(QStringLiteral("AB12-CD34-EF56-GH78-JK90-LM12"));
    theme->attach(&backup);
    backup.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&backup));
    checkShot(&backup, "recovery_backup_" + themeName());
    // Copying changes what the dialog shows, so the plain shot has to come first.
    backup.copy();
    checkShot(&backup, "recovery_backup_copied_" + themeName());

    // The dialog needs a restore callback to be built. This one refuses a phrase, but the test
    // submits none and takes just the opening state.
    RecoveryPhraseRestoreDialog restore([](QString) -> QCoro::Task<bool> { co_return false; });
    theme->attach(&restore);
    restore.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&restore));
    checkShot(&restore, "recovery_restore_" + themeName());
}

TEST_P(EntryShots, LinkDeviceScreenNormalAndCompact)
{
    struct Layout {
        QString name;
        QSize size;
    };
    for (const Layout &layout : {Layout{"normal", QSize(1024, 900)}, Layout{"compact", QSize(700, 760)}}) {
        LinkDeviceScreen screen;
        theme->attach(&screen);
        screen.resize(layout.size);
        screen.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
        // The waiting state exists until setQrPayload is called, so this shot must precede it; a
        // new screen per layout brings it back for the second size.
        checkShot(&screen, "link_device_waiting_" + layout.name + "_" + themeName());
        screen.setQrPayload(QStringLiteral("ostrel-link:v1;jid=alice@ostrel.chat;device=1849320117;"
                                           "pub=MCowBQYDK2VuAyEAq3Vx6m1xY3ZrQm9zY2xvZ2dlZC1rZXk"));
        checkShot(&screen, "link_device_" + layout.name + "_" + themeName());
    }
}

TEST_P(EntryShots, DeviceLinkControls)
{
    QWidget backdrop;
    theme->attach(&backdrop);
    // A plain child-style QWidget fills its background from the palette's Window colour, set below
    // to the theme's appBg, so the controls are seen on the colour the app gives them.
    backdrop.setAutoFillBackground(true);
    QPalette backdropColors = backdrop.palette();
    backdropColors.setColor(QPalette::Window, theme->vomo()->appBg);
    backdrop.setPalette(backdropColors);
    auto *row = new QHBoxLayout(&backdrop);
    auto *panel = new VomoDeviceLinkPanel(QStringLiteral("ostrel-link:v1;jid=alice@ostrel.chat;device=7"));
    auto *running = new VomoDeviceLinkPanel(QStringLiteral("x"));
    // Puts the second panel in its running state, with the counter at 3/10, so one picture holds
    // both the code and the progress view.
    running->setProgress({DeviceLinkProgress::Phase::preparing, 3, 10, DeviceLinkProgress::Failure::none});
    auto *scanner = new VomoDeviceLinkScanner(nullptr, false);
    // Adding the widgets to the layout makes the backdrop their parent, which deletes them at the
    // end of the test. Top alignment keeps their own heights instead of stretching them to the
    // row.
    row->addWidget(panel, 0, Qt::AlignTop);
    row->addWidget(running, 0, Qt::AlignTop);
    row->addWidget(scanner, 0, Qt::AlignTop);
    backdrop.resize(1100, 520);
    backdrop.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop));
    // Keeps the text cursor and focus frame of the paste field out of the picture.
    scanner->pasteField()->clearFocus();
    checkShot(&backdrop, "device_link_controls_" + themeName());

    VomoDeviceLinkProgressDialog dialog;
    theme->attach(&dialog);
    dialog.setProgress({DeviceLinkProgress::Phase::failed, 0, 0, DeviceLinkProgress::Failure::noBackup});
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    checkShot(&dialog, "device_link_progress_failed_" + themeName());
}

// Bool() yields false and then true, so each TEST_P above runs twice, light first and then dark.
INSTANTIATE_TEST_SUITE_P(Themes, EntryShots, ::testing::Bool());
