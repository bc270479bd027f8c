/*
 * Builds a small frameless window with an icon, two texts and an endless progress bar, and lets
 * callers show, find and close it. show() depends on slowMachine and on two file-level variables:
 * a QPointer that turns null when the window is destroyed, and a flag that outlives hide(). A
 * second show() therefore does nothing until reset() clears the flag.
 */
#include "host/ostrel_launch_splash.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

namespace ostrel::host {

namespace {
constexpr QSize kSplashSize{360, 220};
constexpr int kIconSide = 72;
constexpr int kSpacing = 14;
constexpr int kSideMargin = 24;
// The hint has to fit between the side margins: 360 - 2 * 24 leaves 312, so 300 fits.
constexpr int kHintMaxWidth = 300;

QPointer<QWidget> splashWindow;
bool shownOnce = false;

QLabel *label(const QString &text, int pixelSize, QFont::Weight weight, int grey, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    QFont font = l->font();
    // Sizes are in logical pixels, as the platform's points are.
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    l->setFont(font);
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(QStringLiteral("color: rgb(%1, %1, %1);").arg(grey));
    return l;
}
} // namespace

std::function<bool()> OstrelLaunchSplash::slowMachine = [] { return false; };

void OstrelLaunchSplash::show()
{
    // Calling an empty std::function throws, so that check comes first.
    if (!slowMachine || !slowMachine() || splashWindow || shownOnce)
        return;
    shownOnce = true;
    auto *w = new QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint);
    w->setObjectName(QStringLiteral("OstrelLaunchSplash"));
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->setFixedSize(kSplashSize);
    w->setStyleSheet(QStringLiteral("QWidget#OstrelLaunchSplash { background: rgb(18, 18, 18); }"));

    auto *column = new QVBoxLayout(w);
    column->setContentsMargins(kSideMargin, 0, kSideMargin, 0);
    column->setSpacing(kSpacing);
    column->addStretch();
    const QIcon icon = QApplication::windowIcon();
    if (!icon.isNull()) {
        auto *image = new QLabel(w);
        image->setPixmap(icon.pixmap(QSize(kIconSide, kIconSide)));
        image->setAlignment(Qt::AlignCenter);
        column->addWidget(image);
    }
    column->addWidget(label(QStringLiteral("Starting Ostrel…"), 15, QFont::DemiBold, 232, w));
    auto *hint =
        label(QStringLiteral("First launch can take up to a minute on older Macs."), 12, QFont::Normal, 160, w);
    hint->setWordWrap(true);
    hint->setFixedWidth(kHintMaxWidth);
    // The height of a wrapped label depends on its width, so the room for all its lines is
    // reserved here.
    hint->setMinimumHeight(hint->heightForWidth(kHintMaxWidth));
    column->addWidget(hint, 0, Qt::AlignHCenter);
    auto *busy = new QProgressBar(w);
    busy->setRange(0, 0); // indeterminate: animates by itself
    busy->setTextVisible(false);
    busy->setFixedWidth(kIconSide);
    column->addWidget(busy, 0, Qt::AlignHCenter);
    column->addStretch();

    // On a free area of 1440 x 875 at (0, 0) the centers are (719, 437) and (179, 109), which puts
    // the window at (540, 328).
    if (QScreen *screen = QGuiApplication::primaryScreen())
        w->move(screen->availableGeometry().center() - w->rect().center());
    splashWindow = w;
    w->show();
    w->raise();
    w->activateWindow();
}

void OstrelLaunchSplash::hide()
{
    QWidget *w = splashWindow.data();
    // Cleared first, so that window() gives null at once although WA_DeleteOnClose destroys the
    // widget later.
    splashWindow.clear();
    if (w) {
        w->hide();
        w->close();
    }
}

QWidget *OstrelLaunchSplash::window()
{
    return splashWindow.data();
}

void OstrelLaunchSplash::reset()
{
    delete splashWindow.data();
    shownOnce = false;
}

} // namespace ostrel::host
