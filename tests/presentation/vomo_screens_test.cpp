// Screenshots of every control in both themes, focused and not, written to <build>/screens/ and compared
// with the committed references within a small tolerance.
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

// A pixel differs when one of its channels is off by more than this; a shot fails when more than
// kMaxDifferingShare of its pixels differ (anti-aliasing and hinting noise stay well below both).
constexpr int kChannelTolerance = 24;
constexpr double kMaxDifferingShare = 0.004;

QString screensDir() { return QStringLiteral(OSTREL_BUILD_DIR "/screens"); }
QString referenceDir() { return QStringLiteral(OSTREL_SOURCE_DIR "/tests/presentation/reference"); }

struct Comparison {
    bool sameSize = false;
    double differingShare = 1;
};

Comparison compare(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return {};
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    qint64 differing = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const int d = std::max({std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                                    std::abs(qBlue(p[col]) - qBlue(q[col])),
                                    std::abs(qAlpha(p[col]) - qAlpha(q[col]))});
            differing += d > kChannelTolerance;
        }
    }
    return {true, double(differing) / double(qint64(x.width()) * x.height())};
}

// Saves the shot and checks it against its reference (written instead when OSTREL_UPDATE_REFERENCES is set).
void checkShot(QWidget *widget, const QString &name)
{
    QCoreApplication::processEvents();
    const QImage shot = widget->grab().toImage();
    ASSERT_FALSE(shot.isNull()) << name.toStdString();
    QDir().mkpath(screensDir());
    const QString suffix = qEnvironmentVariable("OSTREL_SCREENS_SUFFIX");
    const QString file = name + (suffix.isEmpty() ? QString() : QLatin1Char('_') + suffix) + QStringLiteral(".png");
    ASSERT_TRUE(shot.save(screensDir() + QLatin1Char('/') + file)) << file.toStdString();

    const QString ref = referenceDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!qEnvironmentVariableIsEmpty("OSTREL_UPDATE_REFERENCES")) {
        QDir().mkpath(referenceDir());
        ASSERT_TRUE(shot.save(ref));
        return;
    }
    const QImage expected(ref);
    ASSERT_FALSE(expected.isNull()) << "no reference " << ref.toStdString();
    const Comparison c = compare(shot, expected);
    EXPECT_TRUE(c.sameSize) << name.toStdString() << ": size " << shot.width() << "x" << shot.height();
    EXPECT_LE(c.differingShare, kMaxDifferingShare) << name.toStdString();
}

class Screens : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        VomoMotion::setReduced(true); // focus and dialog transitions complete at once
        QApplication::setCursorFlashTime(0); // a steady caret
        theme = std::make_unique<VomoThemeController>(GetParam() ? VomoThemeMode::Dark : VomoThemeMode::Light);
    }
    void TearDown() override { VomoMotion::setReduced(false); }

    QString themeName() const { return GetParam() ? QStringLiteral("dark") : QStringLiteral("light"); }

    void showWindow(QWidget &w, QSize size)
    {
        w.resize(size);
        w.show();
        QApplication::setActiveWindow(&w);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    }

    std::unique_ptr<VomoThemeController> theme;
};

TEST_P(Screens, Gallery)
{
    VomoGallery gallery(theme.get());
    gallery.setFocusPolicy(Qt::StrongFocus);
    showWindow(gallery, QSize(1280, 800));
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
    VomoMotion::setReduced(false);
    VomoGallery gallery(theme.get());
    showWindow(gallery, QSize(1280, 800));
    theme->setMode(GetParam() ? VomoThemeMode::Light : VomoThemeMode::Dark);
    theme->switchAnimation()->pause();
    theme->switchAnimation()->setCurrentTime(VomoThemeController::kSwitchMs / 2);
    checkShot(&gallery, QStringLiteral("switch_from_") + themeName() + QStringLiteral("_halfway"));
    theme->switchAnimation()->setCurrentTime(VomoThemeController::kSwitchMs);
}

INSTANTIATE_TEST_SUITE_P(Themes, Screens, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Dark" : "Light"; });

} // namespace
