/*
 * Splits a text into plain runs and smileys, lays it out as one QTextLayout in which a smiley is a
 * single widened no-break space, and paints the smiley art over those spaces. The constructor
 * fixes the pieces; layout then fills the laid text, the smiley positions and the size that paint
 * and size rely on. Positions in the laid text differ from those in the source text, since a whole
 * token shrinks to one character.
 */
#include "presentation/media/inline_smileys.h"

#include "presentation/theme/vomo_text_layout.h"

#include "presentation/common/smiley_sets.h"
#include "presentation/media/pixel_smileys.h"

#include <QPainter>
#include <QTextLine>

#include <cmath>

namespace ostrel {

namespace {
constexpr QChar kSmileySpace(0x00A0);
constexpr qreal kSide = 2;
} // namespace

InlineSmileys::InlineSmileys(QString text, qreal smileySize, VomoTextStyle style, QColor color)
    : _pieces(split(text)), _smiley(smileySize), _style(std::move(style)), _color(std::move(color))
{
}

std::vector<InlineSmileys::Piece> InlineSmileys::split(const QString &text)
{
    std::vector<Piece> out;
    // Joins neighbouring plain text, so a token that resolves to nothing melts into its
    // surroundings: if "nope" names no smiley, "a:nope:b" arrives in three parts and ends as one
    // piece.
    auto plain = [&out](const QString &t) {
        if (t.isEmpty())
            return;
        if (!out.empty() && !out.back().smiley)
            out.back().text += t;
        else
            out.push_back({t, std::nullopt});
    };
    qsizetype at = 0;
    auto it = kSmileyTokenRegex().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        plain(text.mid(at, m.capturedStart() - at));
        if (auto s = resolveSmileyName(m.captured(1), isPixelSmileyName))
            out.push_back({m.captured(0), s});
        else
            plain(m.captured(0));
        at = m.capturedEnd();
    }
    plain(text.mid(at));
    return out;
}

QString InlineSmileys::plainText() const
{
    QString t;
    for (const Piece &p : _pieces)
        t += p.text;
    return t;
}

QSizeF InlineSmileys::layout(qreal maxWidth)
{
    // A change of width under half a pixel keeps the earlier lines. _layout is tested too, because
    // nothing has been laid out before the first call.
    if (_layout && std::abs(_laidWidth - maxWidth) < 0.5)
        return _size;
    _laidWidth = maxWidth;
    _laidText.clear();
    _smileyAt.clear();
    QList<QTextLayout::FormatRange> formats;
    for (const Piece &p : _pieces) {
        if (p.smiley) {
            _smileyAt.emplace_back(int(_laidText.size()), *p.smiley);
            QTextLayout::FormatRange r;
            r.start = int(_laidText.size());
            r.length = 1;
            QFont f = _style.font();
            // The space is widened to the smiley plus its sides.
            const qreal spaceWidth = QFontMetricsF(f).horizontalAdvance(kSmileySpace);
            // Letter spacing is added to the character's own advance, hence the subtraction: with
            // a smiley of 48 and a space of 4, the spacing is 48 and the total 52, that is 48 + 2
            // * 2.
            f.setLetterSpacing(QFont::AbsoluteSpacing, _smiley + 2 * kSide - spaceWidth);
            r.format.setFont(f);
            formats << r;
            _laidText += kSmileySpace;
        } else {
            _laidText += p.text;
        }
    }
    _layout = std::make_unique<QTextLayout>(vomoLayoutText(_laidText), _style.font());
    _layout->setFormats(formats);
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    _layout->setTextOption(opt);
    const qreal lineHeight = _style.size * _style.height;
    _lineTops.clear();
    qreal y = 0, width = 0;
    _layout->beginLayout();
    for (QTextLine line = _layout->createLine(); line.isValid(); line = _layout->createLine()) {
        line.setLineWidth(std::max<qreal>(1, maxWidth));
        bool hasSmiley = false;
        for (const auto &[pos, s] : _smileyAt)
            hasSmiley |= pos >= line.textStart() && pos < line.textStart() + line.textLength();
        // A line with a smiley grows to the smiley's size when that is larger: 13 px text at 1.45
        // gives 18.85, a smiley of 48 gives 48. The text is centred in that height, and paint
        // relies on this to find the middle of the line.
        const qreal h = hasSmiley ? std::max(lineHeight, _smiley) : lineHeight;
        line.setPosition(QPointF(0, y + (h - line.height()) / 2));
        _lineTops.push_back(y);
        y += h;
        width = std::max(width, line.naturalTextWidth());
    }
    _layout->endLayout();
    _size = QSizeF(std::ceil(width), std::ceil(y));
    return _size;
}

void InlineSmileys::paint(QPainter &painter, const QPointF &origin) const
{
    // Nothing is drawn until layout has run.
    if (!_layout)
        return;
    painter.save();
    painter.setPen(_color);
    _layout->draw(&painter, origin);
    for (const auto &[pos, smiley] : _smileyAt) {
        const QTextLine line = _layout->lineForTextPosition(pos);
        if (!line.isValid())
            continue;
        const qreal x = line.cursorToX(pos) + kSide;
        const qreal cy = line.y() + line.height() / 2;
        paintSmileyArt(painter, smiley, QRectF(origin.x() + x, origin.y() + cy - _smiley / 2, _smiley, _smiley));
    }
    painter.restore();
}

} // namespace ostrel
