/*
 * Draws the chip for a file attachment and turns a left click on it into a call of the stored
 * callback. layout() has to run first, since it sets _size, the box that paint() and both mouse
 * handlers work with. The stored name, MIME type and size pass through displayName(), kind() and
 * subtitle() into paint(), which elides the text to the room between tile and download mark. A
 * press sets _pressed, which paint() shows as the hover fill, and the release clears it.
 */
#include "presentation/media/vomo_file_attachment_chip.h"

#include "presentation/media/vomo_media_paint.h"

#include <QFontMetricsF>
#include <QPainter>

namespace ostrel {

QString humanFileSize(std::optional<qint64> bytes)
{
    const qint64 b = bytes.value_or(0);
    if (b < 1024)
        return QString::number(b) + QStringLiteral(" B");
    // Tested before the KB case, which takes what is left: 1572864 gives "1.5 MB", 1536 gives "1.5
    // KB".
    if (b >= 1048576)
        return QString::number(double(b) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(b) / 1024.0, 'f', 1) + QStringLiteral(" KB");
}

VomoFileAttachmentChip::VomoFileAttachmentChip(QString url, std::optional<QString> mime,
                                               std::optional<QString> name, std::optional<qint64> size,
                                               std::function<void()> onTap, bool outgoing, VomoColorsPtr colors)
    : _url(std::move(url)), _mime(std::move(mime)), _name(std::move(name)), _bytes(size), _onTap(std::move(onTap)),
      _outgoing(outgoing), _colors(std::move(colors))
{
}

QString VomoFileAttachmentChip::displayName() const
{
    if (_name)
        return *_name;
    // "files/a/report.pdf?v=2" is cut to "report.pdf?v=2", then to "report.pdf".
    return _url.section(QLatin1Char('/'), -1).section(QLatin1Char('?'), 0, 0);
}

QString VomoFileAttachmentChip::kind() const
{
    // "application/PDF" gives "pdf"; a type without a slash comes back whole.
    if (_mime)
        return _mime->section(QLatin1Char('/'), -1).toLower();
    const QString name = displayName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // "a.tar.gz" gives "gz", and a name without a dot is used whole, so "README" gives "readme".
    return (dot < 0 ? name : name.mid(dot + 1)).toLower();
}

QString VomoFileAttachmentChip::subtitle() const
{
    QStringList parts;
    // A known size of 0 still prints "0 B"; only a missing one is left out.
    if (_bytes)
        parts << humanFileSize(_bytes);
    if (const QString k = kind(); !k.isEmpty())
        parts << k;
    return parts.join(QStringLiteral(" · "));
}

// A width of 500 gives 320 and 250 stays 250; 150 is raised to 200 and then cut back to 150. A
// negative width gives 0.
QSizeF VomoFileAttachmentChip::layout(qreal maxWidth)
{
    // Never wider than the bubble gives, even below the chip's usual least width.
    _size = QSizeF(std::min(std::clamp(maxWidth, kMinWidth, kMaxWidth), std::max<qreal>(0, maxWidth)), kHeight);
    return _size;
}

void VomoFileAttachmentChip::paint(QPainter &painter, const QPointF &origin) const
{
    const VomoColors &c = *_colors;
    const QRectF box(origin, _size);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(vomoFrameBorder(c, _outgoing), 1));
    painter.setBrush(_pressed ? c.hoverBg : c.cardBg);
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);

    const QRectF tile(box.left() + 10, box.top() + 10, 36, 36);
    painter.setPen(Qt::NoPen);
    painter.setBrush(c.chipBg);
    painter.drawRoundedRect(tile, 8, 8);
    paintMediaIcon(painter, QStringLiteral("file"), tile.adjusted(8, 8, -8, -8), vomoIsDark(c) ? c.accent : c.accentDeep, 1.8);

    const QRectF dl(box.right() - 10 - 20, box.center().y() - 10, 20, 20);
    paintMediaIcon(painter, QStringLiteral("download"), dl, c.textMuted, 1.8);

    const qreal textLeft = tile.right() + 10;
    // At a width of 320 the text starts at 56 and the mark at 290, which leaves 226; a chip too
    // narrow for text gets 0.
    const qreal textWidth = std::max<qreal>(0, dl.left() - 8 - textLeft);
    const QFont nameFont = vomoMediaFont(13, QFont::DemiBold);
    const QFont subFont = vomoMediaFont(11.5);
    const QFontMetricsF nm(nameFont), sm(subFont);
    const qreal total = nm.height() + 2 + sm.height();
    const qreal top = box.center().y() - total / 2;
    painter.setFont(nameFont);
    painter.setPen(c.text);
    painter.drawText(QRectF(textLeft, top, textWidth, nm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     nm.elidedText(displayName(), Qt::ElideRight, textWidth));
    painter.setFont(subFont);
    painter.setPen(c.textMuted);
    painter.drawText(QRectF(textLeft, top + nm.height() + 2, textWidth, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     sm.elidedText(subtitle(), Qt::ElideRight, textWidth));
    painter.restore();
}

bool VomoFileAttachmentChip::mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers)
{
    // Positions are relative to the chip's own corner, not to the origin given to paint().
    if (button != Qt::LeftButton || !QRectF(QPointF(0, 0), _size).contains(pos))
        return false;
    _pressed = true;
    requestRepaint();
    return true;
}

bool VomoFileAttachmentChip::mouseRelease(const QPointF &pos, Qt::MouseButton button)
{
    if (!_pressed || button != Qt::LeftButton)
        return false;
    _pressed = false;
    requestRepaint();
    // Letting go outside the chip cancels the click but still consumes the release. The callback
    // comes last, after the pressed state is cleared.
    if (QRectF(QPointF(0, 0), _size).contains(pos) && _onTap)
        _onTap();
    return true;
}

} // namespace ostrel
