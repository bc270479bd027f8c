/*
 * Paints box shadows from pixmaps kept in one process-wide cache. Painting works out how far the
 * corners and the blur reach, shrinks a large box to the smallest size that still shows them,
 * fetches that pixmap and draws it whole or in up to nine pieces. On a miss a black rounded box is
 * drawn, its alpha is blurred, and the shadow's colour is laid over it last. The blur radius used
 * for the pixels and the one used for the corner reach follow the same formula and must change
 * together.
 */
#include "presentation/shell/shadow_cache.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace ostrel {

namespace {

// The shadow's offset is left out because it only moves the drawing, not the pixels. Width and
// height are rounded up, so boxes 40.2 and 41 wide share an entry.
struct Key {
    int w, h, radius, blur, spread, dpr100;
    QRgb color;
    bool operator==(const Key &) const = default;
};

size_t qHash(const Key &k, size_t seed = 0)
{
    return qHashMulti(seed, k.w, k.h, k.radius, k.blur, k.spread, k.dpr100, k.color);
}

// Both containers hold the same keys: the hash finds a pixmap, the list tells which to drop first.
struct Cache {
    QHash<Key, QPixmap> pixmaps;
    QList<Key> order; // oldest first
    int misses = 0;
};

Cache &cache()
{
    static Cache c;
    return c;
}

// Three box blurs in a row approximate a Gaussian of the given sigma; alpha channel only.
void blurAlpha(QImage &image, qreal sigma)
{
    if (sigma <= 0.5)
        return;
    // The radius is in device pixels: sigma 6 gives 5.64, rounded to 6, so each pass averages 13
    // pixels.
    const int r = std::max(1, int(std::lround(sigma * 0.94)));
    const int w = image.width(), h = image.height();
    QList<int> line(std::max(w, h));
    auto pass = [&](bool horizontal) {
        const int outer = horizontal ? h : w, inner = horizontal ? w : h;
        for (int o = 0; o < outer; ++o) {
            auto at = [&](int i) -> uchar & {
                return horizontal ? image.scanLine(o)[i * 4 + 3] : image.scanLine(i)[o * 4 + 3];
            };
            // The line is copied first, because the averages are written back over the pixels
            // still to be read.
            for (int i = 0; i < inner; ++i)
                line[i] = at(i);
            // The window sum slides along, adding one pixel and dropping one, so the cost doesn't
            // grow with the radius. Pixels outside the image count as zero, which fades the edges.
            int sum = 0;
            for (int i = -r; i <= r; ++i)
                sum += (i >= 0 && i < inner) ? line[i] : 0;
            for (int i = 0; i < inner; ++i) {
                at(i) = uchar(sum / (2 * r + 1));
                const int add = i + r + 1, drop = i - r;
                sum += (add < inner ? line[add] : 0) - (drop >= 0 ? line[drop] : 0);
            }
        }
    };
    for (int k = 0; k < 3; ++k) {
        pass(true);
        pass(false);
    }
}

} // namespace

qreal VomoShadowCache::margin(const VomoShadow &shadow)
{
    // Three box passes reach about 1.41 times the blur radius, so 1.5 leaves room. Blur 12 without
    // spread gives 18 + 1 = 19; a negative spread doesn't shrink the margin.
    return std::ceil(shadow.blurRadius * 1.5 + std::max<qreal>(0, shadow.spreadRadius)) + 1;
}

QPixmap VomoShadowCache::pixmap(QSizeF box, qreal radius, const VomoShadow &shadow, qreal dpr)
{
    const Key key{int(std::ceil(box.width())), int(std::ceil(box.height())), int(std::lround(radius)),
                  int(std::lround(shadow.blurRadius)), int(std::lround(shadow.spreadRadius)),
                  int(std::lround(dpr * 100)), shadow.color.rgba()};
    auto &c = cache();
    if (auto it = c.pixmaps.constFind(key); it != c.pixmaps.constEnd())
        return *it;
    ++c.misses;
    const qreal m = margin(shadow);
    const QSize logical(key.w + int(2 * m), key.h + int(2 * m));
    QImage image(logical * dpr, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The scope ends this painter before blurAlpha() writes to the pixels directly.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        const qreal s = shadow.spreadRadius;
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(QRectF(m - s, m - s, key.w + 2 * s, key.h + 2 * s), radius + s, radius + s);
    }
    blurAlpha(image, shadow.blurRadius / 2.0 * dpr);
    {
        QPainter p(&image);
        // SourceIn keeps the blurred alpha and takes the colour from the shadow, scaled by the
        // colour's own alpha.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), shadow.color);
    }
    QPixmap pix = QPixmap::fromImage(image);
    pix.setDevicePixelRatio(dpr);
    c.pixmaps.insert(key, pix);
    c.order.append(key);
    // Eviction goes by age of insertion; a hit doesn't renew an entry. The returned pixmap shares
    // its data, so it outlives its removal here.
    while (c.order.size() > kMaxEntries)
        c.pixmaps.remove(c.order.takeFirst());
    return pix;
}

int VomoShadowCache::cornerZone(qreal radius, const VomoShadow &shadow, qreal dpr)
{
    // Beyond the rounded corner and the blur's reach every row (column) of the shadow is the same.
    const qreal sigma = shadow.blurRadius / 2.0 * dpr;
    // Same radius as in blurAlpha(). Radius 8, blur 12, no spread at ratio 1: 8 + 3 * 6 + 2 = 28.
    const int boxBlur = sigma <= 0.5 ? 0 : std::max(1, int(std::lround(sigma * 0.94)));
    return int(std::ceil(radius + std::abs(shadow.spreadRadius) + 3.0 * boxBlur / dpr)) + 2;
}

void VomoShadowCache::paint(QPainter &painter, const QRectF &box, qreal radius, const VomoShadows &shadows,
                            bool underOpaqueBox)
{
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const int w = int(std::ceil(box.width())), h = int(std::ceil(box.height()));
    for (const auto &shadow : shadows) {
        const qreal m = margin(shadow);
        const QPointF origin = box.topLeft() - QPointF(m, m) + shadow.offset;
        // A large box is drawn from the shadow of a small one: corners as they are, the uniform middle
        // row and column stretched. One pixmap then serves every size of a growing popup.
        const int c = cornerZone(radius, shadow, dpr);
        // Two corner zones plus one uniform pixel: with a zone of 28 a 300 wide box uses a 57 wide
        // one.
        const int cw = std::min(w, 2 * c + 1), ch = std::min(h, 2 * c + 1);
        const QPixmap pix = pixmap(QSizeF(cw, ch), radius, shadow, dpr);
        if (cw == w && ch == h) {
            painter.drawPixmap(origin, pix);
            continue;
        }
        struct Span {
            qreal from, to;
        };
        auto spans = [&](int small, int full) {
            // With margin 19 and zone 28 the edge is 47 and the small total 95, so source 47 to 48
            // is stretched over 47 to 291 for a 300 wide box.
            const qreal edge = m + c, total = small + 2 * m;
            if (small == full)
                return QList<std::pair<Span, Span>>{{{0, total}, {0, total}}};
            const qreal fullTotal = full + 2 * m;
            return QList<std::pair<Span, Span>>{{{0, edge}, {0, edge}},
                                                {{edge, total - edge}, {edge, fullTotal - edge}},
                                                {{total - edge, total}, {fullTotal - edge, fullTotal}}};
        };
        const auto xs = spans(cw, w), ys = spans(ch, h);
        for (int row = 0; row < ys.size(); ++row)
            for (int col = 0; col < xs.size(); ++col) {
                const auto &[sy, ty] = ys[row];
                const auto &[sx, tx] = xs[col];
                // The stretched middle lies under the box; an opaque box hides it.
                if (underOpaqueBox && row == 1 && col == 1 && std::abs(shadow.offset.x()) < c
                    && std::abs(shadow.offset.y()) < c)
                    continue;
                // The target is in logical units, the source in the pixmap's own pixels, hence the
                // factor dpr.
                painter.drawPixmap(QRectF(origin.x() + tx.from, origin.y() + ty.from, tx.to - tx.from, ty.to - ty.from),
                                   pix,
                                   QRectF(sx.from * dpr, sy.from * dpr, (sx.to - sx.from) * dpr, (sy.to - sy.from) * dpr));
            }
    }
}

int VomoShadowCache::size() { return int(cache().pixmaps.size()); }
int VomoShadowCache::misses() { return cache().misses; }

// Pixmaps and order are emptied together to stay in step; the miss count runs on.
void VomoShadowCache::clear()
{
    cache().pixmaps.clear();
    cache().order.clear();
}

} // namespace ostrel
