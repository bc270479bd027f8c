// Scrollbars of the product: a thumb always shown, no track, 6 px thick with radius 3 (thin: 4 px with
// round ends), in the token "scrollThumb", draggable. Mouse drags on the content do not scroll; wheel,
// trackpad and touch do.
#pragma once

#include <QPointer>
#include <QScrollBar>

class QAbstractScrollArea;

namespace ostrel {

class VomoThemeLink;

class VomoScrollBar : public QScrollBar {
    Q_OBJECT
public:
    explicit VomoScrollBar(Qt::Orientation orientation, bool thin = false, QWidget *parent = nullptr);

    [[nodiscard]] bool thin() const { return _thin; }
    [[nodiscard]] int thickness() const { return _thin ? 4 : 6; }
    [[nodiscard]] qreal thumbRadius() const { return _thin ? thickness() / 2.0 : 3.0; }
    [[nodiscard]] QRect thumbRect() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool _thin;
    VomoThemeLink *_theme;
};

// The scroll behaviour: gives a scroll area VomoScrollBars (thin for the navigation rail) and lets touch
// drags scroll its content.
struct VomoScrollBehavior {
    bool thin = false;

    void apply(QAbstractScrollArea *area) const;
};

// The area under the normal behaviour; returns it.
QAbstractScrollArea *vomoScrollArea(QAbstractScrollArea *area);

// A VomoScrollBar bound to another slider (a custom view's scroll controller): it mirrors the
// controller's range, page and value, and dragging its thumb moves the controller.
class VomoRawScrollbar : public VomoScrollBar {
    Q_OBJECT
public:
    VomoRawScrollbar(QAbstractSlider *controller, Qt::Orientation orientation = Qt::Vertical,
                     QWidget *parent = nullptr);

    [[nodiscard]] QAbstractSlider *controller() const { return _controller; }

private:
    void _pull();

    QPointer<QAbstractSlider> _controller;
};

} // namespace ostrel
