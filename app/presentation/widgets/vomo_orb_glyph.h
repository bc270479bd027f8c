// A glyph of the outline icon set drawn for an orb button, with the optical shift that centres "play"
// and "send" visually.
#pragma once

#include <QColor>
#include <QPointF>
#include <QWidget>

#include <optional>

namespace ostrel {

class VomoThemeLink;

class VomoOrbGlyph : public QWidget {
    Q_OBJECT
    // Set by a surrounding orb: the glyph is drawn at this opacity.
    Q_PROPERTY(qreal vomoOpacity READ opacity WRITE setOpacity)
public:
    VomoOrbGlyph(const QString &glyph, qreal size, std::optional<QColor> color = std::nullopt,
                 qreal strokeWidth = 2, QWidget *parent = nullptr);

    // "play" by (0.1 × size, 0), "send" by (−0.08 × size, 0.06 × size), every other glyph not at all.
    [[nodiscard]] static QPointF opticalOffset(const QString &glyph, qreal size);

    [[nodiscard]] QString glyph() const { return _glyph; }
    void setGlyph(const QString &glyph);
    [[nodiscard]] qreal opacity() const { return _opacity; }
    void setOpacity(qreal opacity);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _glyph;
    qreal _size;
    std::optional<QColor> _color; // absent: onAccent
    qreal _strokeWidth;
    qreal _opacity = 1;
    VomoThemeLink *_theme;
};

} // namespace ostrel
