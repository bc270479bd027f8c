// The soft dark line along the inside of a box's top edge (the pressed-in look of the search field).
#pragma once

#include <QColor>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace ostrel {

class VomoThemeLink;

// Paints the inset top shadow over box: clipped to the box with corner radius boxRadius - 1, a strip
// from (-8, -1) to (width + 8, 2) blurred with sigma 1. The strip is cached per width and colour.
void paintVomoInsetShadow(QPainter &painter, const QRectF &box, qreal boxRadius, const QColor &color);
// Black at 0.35 on dark themes, 003228 at 0.07 on light ones.
[[nodiscard]] QColor vomoInsetShadowColor(bool dark);

// The stand-alone shadow, laid over a box of the given corner radius; it takes no pointer input and
// repaints only when its colour changes.
class VomoInsetShadow : public QWidget {
    Q_OBJECT
public:
    explicit VomoInsetShadow(qreal boxRadius = 6, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal _radius;
    QColor _color;
    VomoThemeLink *_theme;
};

} // namespace ostrel
