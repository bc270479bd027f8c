// Screenshots of every control in both themes, focused and not, written to <build>/screens/ and compared
// with the committed references within a small tolerance.
#include "support/reference_shot.h"
#include "vomo_gallery.h"

#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/widgets/vomo_dialog.h"
#include "presentation/widgets/vomo_glossy_button.h"
#include "presentation/widgets/vomo_login_text_input.h"
#include "presentation/widgets/vomo_search_field.h"
#include "presentation/widgets/vomo_section.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVariantAnimation>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace ostrel;
using ostrel::test::VomoGallery;

namespace {

// OSTREL_SOURCE_DIR has to be a string literal, because it is joined to the path at compile time.
QString referenceDir() { return QStringLiteral(OSTREL_SOURCE_DIR "/tests/presentation/reference"); }

void checkShot(QWidget *widget, const QString &name) { ostrel::test::checkReferenceShot(widget, name, referenceDir()); }

// Runs each test once per theme. The parameter is true for dark; it picks both the start mode and
// the theme name in the image files, so the two must stay in step.
class Screens : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        VomoMotion::setReduced(true); // focus and dialog transitions complete at once
        QApplication::setCursorFlashTime(0); // a steady caret
        theme = std::make_unique<VomoThemeController>(GetParam() ? VomoThemeMode::Dark : VomoThemeMode::Light);
    }
    // Reduced motion is static state and would otherwise carry over into later tests of the same
    // process.
    void TearDown() override { VomoMotion::setReduced(false); }

    QString themeName() const { return GetParam() ? QStringLiteral("dark") : QStringLiteral("light"); }

    // Returns void because ASSERT_TRUE leaves the function with a plain return. The window is
    // activated here, before the tests move focus, since a field has keyboard focus only in the
    // active window.
    void showWindow(QWidget &w, QSize size)
    {
        w.resize(size);
        w.show();
        QApplication::setActiveWindow(&w);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    }

    // Owned by the fixture, so it outlives the galleries, which are locals of the test bodies and
    // are given the raw pointer.
    std::unique_ptr<VomoThemeController> theme;
};

TEST_P(Screens, Gallery)
{
    VomoGallery gallery(theme.get());
    gallery.setFocusPolicy(Qt::StrongFocus);
    showWindow(gallery, QSize(1280, 800));
    // Focus goes to the gallery itself, so the first shot has neither input focused.
    gallery.setFocus();
    checkShot(&gallery, QStringLiteral("gallery_") + themeName());

    gallery.searchField->lineEdit()->setFocus();
    checkShot(&gallery, QStringLiteral("gallery_") + themeName() + QStringLiteral("_search_focused"));

    gallery.loginInput->lineEdit()->setFocus();
    QTest::keyClicks(gallery.loginInput->lineEdit(), QStringLiteral("Alice"));
    checkShot(&gallery, QStringLiteral("gallery_") + themeName() + QStringLiteral("_input_focused"));
}

TEST_P(Screens, Dialog)
{
    VomoGallery gallery(theme.get());
    showWindow(gallery, QSize(1280, 800));
    VomoDialogRoute *route = openVomoDialog(&gallery, [](VomoDialogRoute &r) {
        auto *title = new QLabel(QStringLiteral("New chat"));
        title->setFont(VomoType::sansStyle(15, 700).font());
        auto *hint = new QLabel(QStringLiteral("Enter the address of the person to write to."));
        auto *input = new VomoLoginTextInput({}, QStringLiteral("name@ostrel.chat"));
        auto *ok = new VomoGlossyButton(QStringLiteral("Start chat"));
        // The route is both captured and passed as the context object: the connection ends with
        // the route, so the lambda cannot run on a destroyed one.
        QObject::connect(ok, &QAbstractButton::clicked, &r, [&r] { r.close(true); });
        auto *panel = new VomoSection(title, {hint, input, ok}, QMargins(18, 16, 18, 16));
        panel->column()->setSpacing(10);
        panel->column()->setAlignment(ok, Qt::AlignRight);
        panel->setFixedWidth(380);
        return panel;
    });
    checkShot(&gallery, QStringLiteral("dialog_") + themeName());
    route->dismiss();
}

TEST_P(Screens, MidSwitchFrame)
{
    // SetUp turned reduced motion on, which would complete the switch inside setMode and leave no
    // middle frame. It has to be off before the mode changes.
    VomoMotion::setReduced(false);
    VomoGallery gallery(theme.get());
    showWindow(gallery, QSize(1280, 800));
    theme->setMode(GetParam() ? VomoThemeMode::Light : VomoThemeMode::Dark);
    // Pausing stops the clock, so the frame depends only on the time set next and not on how long
    // the grab takes.
    theme->switchAnimation()->pause();
    theme->switchAnimation()->setCurrentTime(VomoThemeController::kSwitchMs / 2);
    checkShot(&gallery, QStringLiteral("switch_from_") + themeName() + QStringLiteral("_halfway"));
    // Takes the paused switch to its end, so the controller is not left between two colour sets
    // when the gallery is destroyed.
    theme->switchAnimation()->setCurrentTime(VomoThemeController::kSwitchMs);
}

INSTANTIATE_TEST_SUITE_P(Themes, Screens, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Dark" : "Light"; });

} // namespace
