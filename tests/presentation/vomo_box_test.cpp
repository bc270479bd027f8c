/*
 * Paints a box with border and shadow into an image and samples single pixels, then checks the
 * shadow's extent and the blur on their own. Sample points are given in logical pixels and scaled
 * by the device pixel ratio, so the same positions can be compared at ratios 1 and 2.
 */
#include "presentation/theme/vomo_box.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

using namespace ostrel;

namespace {

// The image has 100 × dpr pixels a side, but the painter works in logical units, so the box spans
// x 30–70 and y 30–60 at either ratio.
QImage paintBox(qreal dpr)
{
    QImage img(QSize(100, 100) * dpr, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(dpr);
    img.fill(Qt::transparent);
    QPainter p(&img);
    paintVomoBox(p, QRectF(30, 30, 40, 30),
                 {QColor(Qt::red), QColor(Qt::blue), 2, 6, {{QColor(0, 0, 0, 200), QPointF(0, 4), 10, 0}}});
    return img;
}

// QImage::pixel takes device pixels: at ratio 2 the logical point (50, 63) is read at (100, 126).
int alphaAt(const QImage &img, QPointF logical)
{
    return qAlpha(img.pixel((logical * img.devicePixelRatio()).toPoint()));
}

TEST(VomoBox, FillBorderAndShadowAtEveryPixelRatio)
{
    for (qreal dpr : {1.0, 2.0}) {
        const QImage img = paintBox(dpr);
        const QPoint centre = (QPointF(50, 45) * dpr).toPoint();
        EXPECT_EQ(img.pixelColor(centre), QColor(Qt::red)) << dpr;
        EXPECT_EQ(img.pixelColor((QPointF(50, 30.5) * dpr).toPoint()), QColor(Qt::blue)) << dpr; // inner border
        // The shadow falls below (offset 4) more than above, and fades out with distance.
        const int below = alphaAt(img, QPointF(50, 63));
        // Both samples lie 3 logical pixels outside the box, so a difference comes from the
        // shadow's offset.
        const int above = alphaAt(img, QPointF(50, 27));
        EXPECT_GT(below, above) << dpr;
        EXPECT_GT(below, 40) << dpr;
        EXPECT_EQ(alphaAt(img, QPointF(2, 2)), 0) << dpr;
    }
    // The same shadow in logical pixels at both ratios.
    const QImage one = paintBox(1);
    const QImage two = paintBox(2);
    for (QPointF at : {QPointF(50, 63), QPointF(50, 66), QPointF(26, 45), QPointF(74, 50)})
        EXPECT_NEAR(alphaAt(one, at), alphaAt(two, at), 14) << at.x() << "," << at.y();
}

TEST(VomoBox, ShadowExtentAndBlur)
{
    const QMarginsF none = vomoShadowExtent({});
    EXPECT_EQ(none, QMarginsF());
    const QMarginsF sharp = vomoShadowExtent({{Qt::white, QPointF(0, 1), 0, 0}});
    EXPECT_EQ(sharp, QMarginsF(0, 0, 0, 1));
    const QMarginsF ring = vomoShadowExtent({{Qt::black, QPointF(0, 0), 0, 1}});
    EXPECT_EQ(ring, QMarginsF(1, 1, 1, 1));
    EXPECT_DOUBLE_EQ(vomoBlurSigma(10), 10 * 0.57735 + 0.5);
    // Zero blur must give exactly 0, not the 0.5 that the formula would leave.
    EXPECT_DOUBLE_EQ(vomoBlurSigma(0), 0);

    // Blurring spreads a dot without losing (much of) its weight.
    QImage dot(41, 41, QImage::Format_Alpha8);
    dot.fill(0);
    for (int y = 18; y < 23; ++y)
        for (int x = 18; x < 23; ++x)
            dot.setPixel(x, y, qRgba(0, 0, 0, 255));
    vomoBlurImage(dot, 3);
    qint64 sum = 0;
    for (int y = 0; y < 41; ++y)
        for (int x = 0; x < 41; ++x)
            sum += qAlpha(dot.pixel(x, y));
    // The dot is 5 × 5 opaque pixels, 25 × 255 = 6375 in total, and 5% of that may be lost.
    EXPECT_NEAR(double(sum), 25.0 * 255, 25.0 * 255 * 0.05);
    EXPECT_LT(qAlpha(dot.pixel(20, 20)), 255);
    // Four rows below the dot's last row, 22, so this was empty before the blur.
    EXPECT_GT(qAlpha(dot.pixel(20, 26)), 0);
}

} // namespace
