/*
 * Draws scrollbars as a bare rounded thumb and installs them on scroll areas. The style sheet sets
 * the geometry, and painting asks the style for that same slider rectangle, so the drawn thumb
 * follows the bar's range and value. The raw variant also keeps itself in step with an outside
 * slider, in both directions.
 */
#include "presentation/widgets/vomo_scrollbar.h"

#include "presentation/theme/vomo_theme_link.h"

#include <QAbstractScrollArea>
#include <QPainter>
#include <QScroller>
#include <QStyleOptionSlider>

namespace ostrel {

namespace {

// Geometry only: no arrows, no track, the given thickness. Colours are painted, not styled, so a theme
// change does not re-polish the bar.
QString geometrySheet(int thickness)
{
    return QStringLiteral("QScrollBar:vertical { width: %1px; background: transparent; border: none; margin: 0px; }"
                          "QScrollBar:horizontal { height: %1px; background: transparent; border: none; margin: 0px; }"
                          "QScrollBar::handle:vertical { min-height: 24px; }"
                          "QScrollBar::handle:horizontal { min-width: 24px; }"
                          "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; }")
        .arg(thickness);
}

} // namespace

VomoScrollBar::VomoScrollBar(Qt::Orientation orientation, bool thin, QWidget *parent)
    : QScrollBar(orientation, parent), _thin(thin), _theme(new VomoThemeLink(this))
{
    setStyleSheet(geometrySheet(thickness()));
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

QSize VomoScrollBar::sizeHint() const
{
    // Only the size across the bar is replaced; the length stays the base class's.
    const QSize s = QScrollBar::sizeHint();
    return orientation() == Qt::Vertical ? QSize(thickness(), s.height()) : QSize(s.width(), thickness());
}

QRect VomoScrollBar::thumbRect() const
{
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    return style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this);
}

void VomoScrollBar::paintEvent(QPaintEvent *)
{
    // An empty range leaves nothing to scroll, so no thumb is drawn.
    if (maximum() <= minimum())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_theme->colors().scrollThumb);
    const qreal r = thumbRadius();
    p.drawRoundedRect(QRectF(thumbRect()), r, r);
}

void VomoScrollBehavior::apply(QAbstractScrollArea *area) const
{
    if (!area)
        return;
    // The area takes ownership of the new bar and deletes the one it replaces, so connect to the
    // bars after this call.
    area->setVerticalScrollBar(new VomoScrollBar(Qt::Vertical, thin));
    area->setHorizontalScrollBar(new VomoScrollBar(Qt::Horizontal, thin));
    QScroller::grabGesture(area->viewport(), QScroller::TouchGesture);
}

QAbstractScrollArea *vomoScrollArea(QAbstractScrollArea *area)
{
    VomoScrollBehavior{}.apply(area);
    return area;
}

VomoRawScrollbar::VomoRawScrollbar(QAbstractSlider *controller, Qt::Orientation orientation, QWidget *parent)
    : VomoScrollBar(orientation, false, parent), _controller(controller)
{
    if (!controller)
        return;
    // Copying the state before connecting keeps the bar's initial values from being written back
    // to the controller.
    _pull();
    connect(controller, &QAbstractSlider::rangeChanged, this, &VomoRawScrollbar::_pull);
    connect(controller, &QAbstractSlider::valueChanged, this, &VomoRawScrollbar::_pull);
    // The comparison ends the echo: when the controller moves to 40, _pull() sets the bar to 40
    // and this handler finds equal values.
    connect(this, &QAbstractSlider::valueChanged, this, [this](int v) {
        if (_controller && _controller->value() != v)
            _controller->setValue(v);
    });
}

void VomoRawScrollbar::_pull()
{
    // The guarded pointer becomes null once the controller is destroyed; the bar then keeps its
    // last state.
    if (!_controller)
        return;
    // The range comes before the value because setValue() clamps: with an old maximum of 99, a
    // value of 500 would end at 99.
    setRange(_controller->minimum(), _controller->maximum());
    setPageStep(_controller->pageStep());
    setSingleStep(_controller->singleStep());
    setValue(_controller->value());
}

} // namespace ostrel
