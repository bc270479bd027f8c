/*
 * Compares a grabbed picture of a widget with a stored reference PNG through GoogleTest
 * assertions. The shot is written to the build's screens folder before any comparison, so a failed
 * comparison still leaves the picture to look at. After that the environment decides whether the
 * shot becomes the new reference or is measured against the stored one, pixel by pixel.
 */
#include "support/reference_shot.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

namespace ostrel::test {

namespace {

constexpr int kChannelTolerance = 24;
// A 400 x 300 shot has 120000 pixels, so up to 480 of them may differ.
constexpr double kMaxDifferingShare = 0.004;

QString screensDir() { return QStringLiteral(OSTREL_BUILD_DIR "/screens"); }

// Both images must have the same size and not be empty: the loops take their bounds from `a`
// alone, and the share is a division by the pixel count. The caller asserts this first.
double differingShare(const QImage &a, const QImage &b)
{
    // One common 32-bit format lets the rows be read as QRgb, whatever format the PNG was loaded
    // in.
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
            // The comparison adds 0 or 1 per pixel; a largest channel difference of exactly 24
            // still counts as equal.
            differing += d > kChannelTolerance;
        }
    }
    return double(differing) / double(qint64(x.width()) * x.height());
}

} // namespace

void checkReferenceShot(QWidget *widget, const QString &name, const QString &referenceDir)
{
    // On a real X server activation arrives after the window is exposed, and with it the focus frame and caret
    // the reference shows; a loaded machine can take the shot in between.
    if (QWidget *window = widget->window(); window->isVisible() && !window->isActiveWindow())
        (void)QTest::qWaitForWindowActive(window, 2000);
    QCoreApplication::processEvents();
    const QImage shot = widget->grab().toImage();
    ASSERT_FALSE(shot.isNull()) << name.toStdString();
    QDir().mkpath(screensDir());
    // The suffix goes into the name of the saved shot only, so runs with different suffixes are
    // held against the same reference.
    const QString suffix = qEnvironmentVariable("OSTREL_SCREENS_SUFFIX");
    const QString file = name + (suffix.isEmpty() ? QString() : QLatin1Char('_') + suffix) + QStringLiteral(".png");
    ASSERT_TRUE(shot.save(screensDir() + QLatin1Char('/') + file)) << file.toStdString();

    const QString ref = referenceDir + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!qEnvironmentVariableIsEmpty("OSTREL_UPDATE_REFERENCES")) {
        QDir().mkpath(referenceDir);
        ASSERT_TRUE(shot.save(ref));
        return;
    }
    const QImage expected(ref);
    ASSERT_FALSE(expected.isNull()) << "no reference " << ref.toStdString();
    // A mismatch returns from here, before differingShare() would read rows of unequal images.
    ASSERT_EQ(shot.size(), expected.size()) << name.toStdString();
    EXPECT_LE(differingShare(shot, expected), kMaxDifferingShare) << name.toStdString();
}

} // namespace ostrel::test
