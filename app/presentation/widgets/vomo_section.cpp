/*
 * Stacks an optional header and children in a column and paints a frame behind them. The margin
 * lies outside the frame and the insets inside it, so the layout receives their sum while the
 * painted box gives up only the margin.
 */
#include "presentation/widgets/vomo_section.h"

#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QPainter>
#include <QVBoxLayout>

namespace ostrel {

VomoSection::VomoSection(QWidget *header, const QList<QWidget *> &children, const QMargins &insets,
                         const QMargins &margin, QWidget *parent)
    : QWidget(parent), _margin(margin), _column(new QVBoxLayout(this)), _theme(new VomoThemeLink(this))
{
    _column->setContentsMargins(margin + insets);
    _column->setSpacing(0);
    // Keeps the section from being squeezed below its content's minimum size.
    _column->setSizeConstraint(QLayout::SetMinimumSize);
    if (header)
        _column->addWidget(header);
    for (QWidget *child : children)
        _column->addWidget(child);
    // Vertically the size hint is the upper limit, so spare height goes elsewhere.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

QRectF VomoSection::boxRect() const { return QRectF(rect().marginsRemoved(_margin)); }

void VomoSection::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    const QColor base = lerpColor(c.gradSidebarTop, c.gradSidebarBottom, 0.72);
    QLinearGradient fill(0.5, 0, 0.5, 1);
    // Object mode maps the 0 to 1 coordinates onto the painted shape, so the gradient spans a box
    // of any height.
    fill.setCoordinateMode(QGradient::ObjectMode);
    fill.setColorAt(0, lerpColor(base, c.panelBgTop, 0.92));
    fill.setColorAt(1, lerpColor(base, c.panelBg, 0.88));
    const VomoShadow highlight{withAlpha(Qt::white, _theme->dark() ? 0.04 : 0.75), QPointF(0, 1), 0, 0};
    QPainter p(this);
    paintVomoBox(p, boxRect(), {QBrush(fill), c.panelBorder, 1, kRadius, {highlight}});
}

} // namespace ostrel
