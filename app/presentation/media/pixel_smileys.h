// The pixel-drawn smiley set (ten-by-ten sprites), the still second-style smileys, and a smiley painter that
// draws any resolved smiley with its art: a numbered strip, a second-style image or a pixel sprite.
#pragma once

#include "presentation/message_rows/message_body_tokens.h"
#include "presentation/message_rows/vomo_row_block.h"

#include <QColor>
#include <QHash>
#include <QRectF>
#include <QStringList>

#include <optional>
#include <vector>

class QPainter;

namespace ostrel {

struct PixelSprite {
    int gridSize = 10;
    QStringList rows;
    QHash<QChar, QColor> palette;
};

struct PixelSmiley {
    QString name;
    std::vector<PixelSprite> frames;
};

// "smile", "laugh", "wink", "heart", "cool", "smile-static", in this order.
[[nodiscard]] const std::vector<PixelSmiley> &pixelSmileys();
[[nodiscard]] std::optional<PixelSmiley> pixelSmileyByName(const QString &name);
// "assets/smilyes/zol/<name>.webp".
[[nodiscard]] QString zolSmileyAsset(const QString &name);

// Each non-transparent cell as a filled square of side cell + 0.5 (no seams).
void paintPixelSprite(QPainter &painter, const PixelSprite &sprite, const QRectF &square);
// The still image fitted inside the square, nearest-neighbour; false when the asset is missing.
bool paintZolSmiley(QPainter &painter, const QString &name, const QRectF &square);
// Paints a resolved smiley with its art (a numbered strip at the shared clock's frame, a second-style image, a
// pixel sprite's first frame); a drawn face when the art is missing.
void paintSmileyArt(QPainter &painter, const BodySmiley &smiley, const QRectF &square);
// Whether a name is in the pixel set (the body's lookup).
[[nodiscard]] bool isPixelSmileyName(const QString &name);

class PixelSpriteView : public VomoRowBlock {
public:
    PixelSpriteView(PixelSprite sprite, qreal size) : _sprite(std::move(sprite)), _size(size) {}
    QSizeF layout(qreal) override { return {_size, _size}; }
    [[nodiscard]] QSizeF size() const override { return {_size, _size}; }
    void paint(QPainter &painter, const QPointF &origin) const override
    {
        paintPixelSprite(painter, _sprite, QRectF(origin, QSizeF(_size, _size)));
    }

private:
    PixelSprite _sprite;
    qreal _size;
};

} // namespace ostrel
