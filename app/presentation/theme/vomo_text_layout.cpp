/*
 * Wraps plain text with QTextLayout and sets its lines at the style's fixed line height instead of
 * the font's own spacing. Measuring, natural width and painting all run through layOut, so the
 * same text, style and width break into the same lines in each. Every call lays the text out anew.
 */
#include "presentation/theme/vomo_text_layout.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

namespace ostrel {

namespace {

// Lays the text out at width; calls visit(line, top) for each line with the top of its line box.
template<typename Visit>
qreal layOut(QTextLayout &layout, const VomoTextStyle &style, qreal width, Visit visit)
{
    const QFontMetricsF fm(layout.font());
    const qreal lineBox = style.lineHeightPx();
    // A line box of 20 with ascent 12 and descent 4 leaves 2 above the glyphs. The value is
    // negative when the glyphs are taller than the box.
    const qreal leadingAbove = (lineBox - (fm.ascent() + fm.descent())) / 2;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal top = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width decides how much text this line takes, so it must be set before the next
        // createLine.
        line.setLineWidth(width);
        line.setPosition(QPointF(0, top + leadingAbove));
        // Called after the default position is set, so that a visitor can move the line.
        visit(line, top);
        top += lineBox;
    }
    layout.endLayout();
    return top;
}

} // namespace

QString vomoLayoutText(QString text)
{
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

qreal measureVomoText(const QString &text, const VomoTextStyle &style, qreal width)
{
    QTextLayout layout(vomoLayoutText(text), style.font());
    return layOut(layout, style, width, [](QTextLine &, qreal) {});
}

qreal vomoTextNaturalWidth(const QString &text, const VomoTextStyle &style, qreal width)
{
    QTextLayout layout(vomoLayoutText(text), style.font());
    qreal widest = 0;
    layOut(layout, style, width, [&](QTextLine &line, qreal) { widest = std::max(widest, line.naturalTextWidth()); });
    return widest;
}

qreal paintVomoText(QPainter &painter, const QRectF &rect, const QString &text, const VomoTextStyle &style,
                    const QColor &color, Qt::Alignment align)
{
    QTextLayout layout(vomoLayoutText(text), style.font());
    const qreal height = layOut(layout, style, rect.width(), [&](QTextLine &line, qreal) {
        if (align & Qt::AlignHCenter)
            line.setPosition(QPointF((rect.width() - line.naturalTextWidth()) / 2, line.position().y()));
        else if (align & Qt::AlignRight)
            line.setPosition(QPointF(rect.width() - line.naturalTextWidth(), line.position().y()));
    });
    painter.save();
    painter.setPen(color);
    layout.draw(&painter, rect.topLeft());
    painter.restore();
    return height;
}

} // namespace ostrel
