/*
 * Paints rounded boxes with a fill, an inner border and shadows. A blurred shadow takes two cached
 * steps: shadowMask draws and blurs the colourless shape, then tinted colours it into a pixmap
 * that paintVomoShadows places before the box is filled. Masks live in a static map and pixmaps in
 * QPixmapCache, both under keys built from shadowMaskKey, so whatever changes the pixels has to be
 * part of the key. The map has no lock, so painting has to stay on one thread.
 */
#include "presentation/theme/vomo_box.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace ostrel {

namespace {

// Three box widths whose successive passes approximate a Gaussian of the given sigma.
std::array<int, 3> boxesForGauss(qreal sigma)
{
    // Takes the largest odd width wl not above the ideal, then uses it for m passes and wl + 2 for
    // the rest. For sigma 2 the ideal is 4.12, so wl is 3, wu is 5, mIdeal is 1.5 and m is 2,
    // giving widths 3, 3 and 5.
    const qreal ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int wl = int(std::floor(ideal));
    // Widths stay odd so that a box has a centre sample and (box - 1) / 2 is its exact radius.
    if (wl % 2 == 0)
        --wl;
    const int wu = wl + 2;
    const qreal mIdeal = (12 * sigma * sigma - 3 * wl * wl - 4 * 3 * wl - 3 * 3) / (-4.0 * wl - 4);
    const int m = int(std::round(mIdeal));
    std::array<int, 3> sizes{};
    for (int i = 0; i < 3; ++i)
        sizes[i] = i < m ? wl : wu;
    return sizes;
}

// One running-sum box pass of radius r over n samples spaced by stride.
void boxPass(uchar *data, int n, int stride, int r, std::vector<int> &scratch)
{
    if (r <= 0 || n <= 0)
        return;
    scratch.resize(size_t(n));
    // The loop below overwrites data while later windows still need the old samples, so sums are
    // taken from this copy.
    for (int i = 0; i < n; ++i)
        scratch[size_t(i)] = data[i * stride];
    const int window = 2 * r + 1;
    int sum = 0;
    // Samples beyond either end count as 0, so content touching an edge fades there; shadowMask
    // pads its image to keep the shape clear of it.
    for (int i = -r; i <= r; ++i)
        sum += (i >= 0 && i < n) ? scratch[size_t(i)] : 0;
    for (int i = 0; i < n; ++i) {
        // Adding half the window rounds to nearest: with r = 1 a lone 255 turns into (255 + 1) / 3
        // = 85 in three adjacent samples.
        data[i * stride] = uchar((sum + window / 2) / window);
        const int out = i - r;
        const int in = i + r + 1;
        sum -= (out >= 0) ? scratch[size_t(out)] : 0;
        sum += (in < n) ? scratch[size_t(in)] : 0;
    }
}

// Leaves out colour and offset, which do not alter the mask, so recolouring or moving a shadow
// finds the same entry.
QString shadowMaskKey(QSizeF size, qreal radius, const VomoShadow &s, qreal dpr)
{
    return QStringLiteral("vomo-shadow-mask:%1x%2:%3:%4:%5@%6")
        .arg(size.width())
        .arg(size.height())
        .arg(radius)
        .arg(s.blurRadius)
        .arg(s.spreadRadius)
        .arg(dpr);
}

// The blurred shape of one shadow as an 8-bit alpha image in device pixels, with its top-left relative to
// the box in logical pixels.
struct ShadowMask {
    QImage alpha;
    QPointF origin;
};

ShadowMask shadowMask(const QSizeF &boxSize, qreal radius, const VomoShadow &shadow, qreal dpr)
{
    // Everything in device pixels, so shadows stay crisp on scaled screens.
    const qreal sigma = shadow.blurRadius > 0 ? vomoBlurSigma(shadow.blurRadius) * dpr : 0;
    const qreal spread = shadow.spreadRadius * dpr;
    // Room for three sigma plus the spread, and one pixel for antialiasing. Blur 6 at dpr 1 gives
    // sigma 3.96 and pad 13, so a 100 x 40 box needs a 126 x 66 image.
    const int pad = int(std::ceil(sigma * 3 + spread)) + 1;
    const QSizeF box = boxSize * dpr;
    const QSize imageSize(qCeil(box.width()) + 2 * pad, qCeil(box.height()) + 2 * pad);
    const QString key = shadowMaskKey(boxSize, radius, shadow, dpr);
    static QHash<QString, QImage> masks; // small: one entry per distinct control size
    // Clearing comes before the lookup, so it cannot invalidate the iterator used below.
    if (masks.size() > 256)
        masks.clear();
    auto it = masks.constFind(key);
    if (it == masks.constEnd()) {
        QImage img(imageSize, QImage::Format_Alpha8);
        img.fill(0);
        {
            // The inner scope ends the painter before the blur writes to the same pixels.
            QPainter p(&img);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            const QRectF shape = QRectF(QPointF(pad, pad), box).adjusted(-spread, -spread, spread, spread);
            // Square corners stay square however large the spread; rounded ones grow with it.
            const qreal r = radius > 0 ? radius * dpr + spread : 0;
            p.drawRoundedRect(shape, r, r);
        }
        if (sigma > 0)
            vomoBlurImage(img, sigma);
        it = masks.insert(key, img);
    }
    // The padding is taken back in logical pixels, and the offset is applied here because the
    // cached mask knows nothing of it.
    return {*it, QPointF(-pad, -pad) / dpr + shadow.offset};
}

QPixmap tinted(const QImage &alpha, const QColor &color, const QString &key, qreal dpr)
{
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;
    QImage img(alpha.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.drawImage(0, 0, alpha);
        // SourceIn keeps the mask's coverage and multiplies it by the colour's alpha: coverage 128
        // under a colour of alpha 64 ends near 32.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(img.rect(), color);
    }
    cached = QPixmap::fromImage(std::move(img));
    // Without the ratio the pixmap would be drawn dpr times too large, since it holds device
    // pixels.
    cached.setDevicePixelRatio(dpr);
    QPixmapCache::insert(key, cached);
    return cached;
}

} // namespace

// Returns 0 rather than 0.5 for no blur, which callers treat as a sharp edge. A radius of 6 gives
// about 3.96.
qreal vomoBlurSigma(qreal blurRadius) { return blurRadius > 0 ? blurRadius * 0.57735 + 0.5 : 0; }

QMarginsF vomoShadowExtent(const VomoShadows &shadows)
{
    QMarginsF m;
    for (const VomoShadow &s : shadows) {
        // Two sigma: beyond it a blurred edge keeps under 3 % of the shadow's alpha.
        const qreal reach = (s.blurRadius > 0 ? vomoBlurSigma(s.blurRadius) * 2 : 0) + s.spreadRadius;
        // An offset adds room on one side and takes it from the other: blur 6 with offset (0, 2)
        // reaches 7.93 left and right, 5.93 up and 9.93 down.
        m.setLeft(std::max(m.left(), reach - s.offset.x()));
        m.setRight(std::max(m.right(), reach + s.offset.x()));
        m.setTop(std::max(m.top(), reach - s.offset.y()));
        m.setBottom(std::max(m.bottom(), reach + s.offset.y()));
    }
    return m;
}

void vomoBlurImage(QImage &image, qreal sigma)
{
    if (sigma <= 0 || image.isNull())
        return;
    // Premultiplied channels can be averaged independently; with straight alpha, the colour of
    // transparent pixels would bleed into the edges.
    if (image.format() != QImage::Format_Alpha8 && image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int channels = image.format() == QImage::Format_Alpha8 ? 1 : 4;
    const int w = image.width();
    const int h = image.height();
    const auto boxes = boxesForGauss(sigma);
    std::vector<int> scratch;
    for (int box : boxes) {
        const int r = (box - 1) / 2;
        for (int y = 0; y < h; ++y) {
            uchar *row = image.scanLine(y);
            for (int c = 0; c < channels; ++c)
                boxPass(row + c, w, channels, r, scratch);
        }
        // Rows are padded to 4 bytes, so the step down a column can exceed width times channels: a
        // 126-pixel alpha row takes 128 bytes.
        const int stride = int(image.bytesPerLine());
        for (int x = 0; x < w; ++x) {
            uchar *col = image.bits() + x * channels;
            for (int c = 0; c < channels; ++c)
                boxPass(col + c, h, stride, r, scratch);
        }
    }
}

void paintVomoShadows(QPainter &painter, const QRectF &box, qreal radius, const VomoShadows &shadows)
{
    if (box.isEmpty())
        return;
    for (const VomoShadow &s : shadows) {
        if (s.color.alpha() == 0)
            continue;
        if (s.blurRadius <= 0) {
            // A sharp shadow is just the shape: no pixmap needed.
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(s.color);
            const QRectF shape = box.translated(s.offset).adjusted(-s.spreadRadius, -s.spreadRadius,
                                                                   s.spreadRadius, s.spreadRadius);
            const qreal r = radius > 0 ? radius + s.spreadRadius : 0;
            painter.drawRoundedRect(shape, r, r);
            painter.restore();
            continue;
        }
        const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        const ShadowMask mask = shadowMask(box.size(), radius, s, dpr);
        // The colour joins the key here, so each tint gets its own pixmap while all of them share
        // one mask.
        const QString key = shadowMaskKey(box.size(), radius, s, dpr) + QLatin1Char(':')
                            + QString::number(s.color.rgba(), 16);
        painter.drawPixmap(box.topLeft() + mask.origin, tinted(mask.alpha, s.color, key, dpr));
    }
}

void paintVomoBox(QPainter &painter, const QRectF &box, const VomoBoxDecoration &d)
{
    paintVomoShadows(painter, box, d.radius, d.shadows);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(box, d.radius, d.radius);
    if (d.fill.style() != Qt::NoBrush)
        painter.fillPath(path, d.fill);
    // An invalid QColor reports full alpha, so validity has to be tested separately.
    if (d.borderWidth > 0 && d.borderColor.isValid() && d.borderColor.alpha() > 0) {
        // A pen is centred on its path, so insetting by half the width keeps the stroke inside the
        // box: width 1 and radius 8 draw at inset 0.5 with radius 7.5.
        const qreal half = d.borderWidth / 2;
        const QRectF inner = box.adjusted(half, half, -half, -half);
        const qreal r = std::max<qreal>(0, d.radius - half);
        painter.setPen(QPen(d.borderColor, d.borderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(inner, r, r);
    }
    painter.restore();
}

} // namespace ostrel
