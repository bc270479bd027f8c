/*
 * Lays out and paints a message's images as a grid with an optional caption, and turns clicks into
 * opening or retrying a picture. The constructor makes one cached image per URL, up to four.
 * layout() then picks the cell rects and passes their sizes to the images; paint(), cellAt() and
 * the mouse handlers read the same rects, so it has to run before them. Repaint requests from the
 * images and the upload overlay are passed on to the block's own requestRepaint().
 */
#include "presentation/media/vomo_media_album.h"

#include "data/services/media_address.h"
#include "presentation/media/vomo_media_paint.h"
#include "presentation/theme/vomo_type.h"

#include <QPainter>
#include <QPainterPath>

namespace ostrel {

namespace {
constexpr qreal kGap = 2;
constexpr qreal kRadius = 12;
constexpr qreal kCaptionFont = 13;
} // namespace

VomoMediaAlbum::VomoMediaAlbum(Input input, VomoColorsPtr colors)
    : _in(std::move(input)), _colors(std::move(colors)), _overlay(_in.uploadId, _in.uploading, [this] { requestRepaint(); })
{
    const int drawn = std::min<int>(4, int(_in.urls.size()));
    for (int i = 0; i < drawn; ++i) {
        VomoCachedImageSpec s;
        s.url = _in.urls[i];
        s.fit = VomoImageFit::cover;
        s.lazy = !isLocalMediaPath(s.url);
        s.decodeWidth = chatMediaMaxWidth();
        s.maxDecodePx = 1280;
        // The key list may be shorter than the URL list; cells past its end get no key or nonce.
        if (i < _in.keys.size()) {
            s.mediaKey = _in.keys[i].key;
            s.mediaNonce = _in.keys[i].nonce;
        }
        s.background = _colors->chipBg;
        const VomoColorsPtr colors = _colors;
        s.errorPainter = [colors](QPainter &p, const QRectF &r, const QString &) { paintMediaRetry(p, r, *colors); };
        auto cell = std::make_unique<VomoCachedImage>(std::move(s), _colors);
        cell->onRepaint = [this] { requestRepaint(); };
        _cells.push_back(std::move(cell));
    }
}

VomoMediaAlbum::~VomoMediaAlbum() = default;

void VomoMediaAlbum::setColors(VomoColorsPtr colors)
{
    _colors = colors;
    for (auto &c : _cells)
        c->setColors(colors);
}

QString VomoMediaAlbum::captionText() const
{
    // A caption of nothing but spaces becomes empty, and layout() then leaves out the caption area
    // and its rule.
    return _in.caption ? _in.caption->trimmed() : QString();
}

QRectF VomoMediaAlbum::cellRect(int index) const
{
    // Gives an empty rect for an index out of range, and for any index before the first layout().
    return index >= 0 && size_t(index) < _rects.size() ? _rects[size_t(index)] : QRectF();
}

QSizeF VomoMediaAlbum::layout(qreal maxWidth)
{
    _rects.clear();
    // Without images the block takes no room at all, even if it has a caption.
    if (_in.urls.isEmpty()) {
        _size = QSizeF(0, 0);
        _grid = {};
        return _size;
    }
    const qreal w = std::max<qreal>(0, std::min(chatMediaMaxWidth(), maxWidth));
    qreal h = 0;
    switch (mediaLayout()) {
    case VomoMediaLayout::single:
        h = singleChatMediaFrameHeight(_in.attachmentHeight, _in.attachmentWidth, chatMediaMaxWidth());
        _rects.push_back(QRectF(0, 0, w, h));
        break;
    case VomoMediaLayout::duo: {
        h = chatMediaAlbumDuoHeight();
        const qreal slot = (w - kGap) / 2;
        // The cells are squares centred in their halves. With w 302 and h 120, each slot is 150
        // and the side 120, so the cells start at x 15 and 167.
        const qreal side = std::min(slot, h);
        for (int i = 0; i < 2; ++i)
            _rects.push_back(QRectF(i * (slot + kGap) + (slot - side) / 2, (h - side) / 2, side, side));
        break;
    }
    case VomoMediaLayout::tri: {
        h = chatMediaAlbumGridHeight();
        // The two small squares fill the height and the large cell takes the remaining width. With
        // w 302 and h 202 the side is 100, the left cell is 200 wide, and the squares start at x
        // 202.
        const qreal side = (h - kGap) / 2;
        const qreal left = std::max<qreal>(0, w - kGap - side);
        _rects.push_back(QRectF(0, 0, left, h));
        _rects.push_back(QRectF(left + kGap, 0, side, side));
        _rects.push_back(QRectF(left + kGap, side + kGap, side, side));
        break;
    }
    case VomoMediaLayout::quad: {
        h = chatMediaAlbumGridHeight();
        const qreal cw = (w - kGap) / 2;
        const qreal ch = (h - kGap) / 2;
        // The remainder gives the column and the quotient the row, so index 2 is the left cell of
        // the second row.
        for (int i = 0; i < 4; ++i)
            _rects.push_back(QRectF((i % 2) * (cw + kGap), (i / 2) * (ch + kGap), cw, ch));
        break;
    }
    }
    _grid = QRectF(0, 0, w, h);
    for (size_t i = 0; i < _cells.size() && i < _rects.size(); ++i) {
        _cells[i]->setBoxSize(_rects[i].size());
        _cells[i]->layout(_rects[i].width());
    }
    qreal total = h;
    _captionText.reset();
    _captionRect = {};
    if (const QString caption = captionText(); !caption.isEmpty()) {
        // Built anew on each layout, so it picks up the current text and colours.
        _captionText = std::make_unique<InlineSmileys>(
            caption, 48, VomoType::sansStyle(kCaptionFont, 400, std::nullopt, 1.45), _colors->text);
        const QSizeF text = _captionText->layout(std::max<qreal>(1, w - 24));
        // One unit for the rule and 8 of padding above, 12 at each side, 10 below. With h 200 and
        // text 20 high, the caption spans 209 to 229 and the block is 239 high.
        _captionRect = QRectF(12, h + 1 + 8, w - 24, text.height());
        total = _captionRect.bottom() + 10;
    }
    _size = QSizeF(w, total);
    return _size;
}

void VomoMediaAlbum::paint(QPainter &painter, const QPointF &origin) const
{
    if (_in.urls.isEmpty())
        return;
    const VomoColors &c = *_colors;
    const QColor border = vomoFrameBorder(c, _in.outgoing);
    painter.save();
    painter.translate(origin);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(QPointF(0, 0), _size);
    QPainterPath clip;
    clip.addRoundedRect(box, kRadius, kRadius);
    painter.setClipPath(clip, Qt::IntersectClip);
    painter.fillRect(box, c.cardBg);
    for (size_t i = 0; i < _cells.size() && i < _rects.size(); ++i) {
        _cells[i]->paintIn(painter, _rects[i]);
        // Index 3 is the last cell drawn; with seven images it is dimmed and reads "+3".
        if (i == 3 && overflow() > 0) {
            painter.fillRect(_rects[i], QColor(0, 0, 0, int(0.45 * 255)));
            painter.setPen(Qt::white);
            painter.setFont(vomoMediaFont(28, QFont::Bold));
            painter.drawText(_rects[i], Qt::AlignCenter, QStringLiteral("+") + QString::number(overflow()));
        }
    }
    _overlay.paint(painter, _grid);
    if (_captionText) {
        painter.setPen(QPen(border, 1));
        painter.drawLine(QPointF(0, _grid.bottom() + 0.5), QPointF(box.right(), _grid.bottom() + 0.5));
        _captionText->paint(painter, _captionRect.topLeft());
    }
    // The outline is stroked unclipped so that the rounded clip does not shave its edge; restore()
    // brings back the caller's clip.
    painter.setClipping(false);
    painter.setPen(QPen(border, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
    painter.restore();
}

int VomoMediaAlbum::cellAt(const QPointF &pos) const
{
    for (size_t i = 0; i < _rects.size(); ++i) {
        if (_rects[i].contains(pos))
            return int(i);
    }
    // The gaps between cells and the caption belong to no cell, so they show the plain arrow and
    // take no press.
    return -1;
}

Qt::CursorShape VomoMediaAlbum::cursorAt(const QPointF &pos) const
{
    return cellAt(pos) >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor;
}

bool VomoMediaAlbum::mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers)
{
    if (button != Qt::LeftButton)
        return false;
    _pressed = cellAt(pos);
    return _pressed >= 0;
}

bool VomoMediaAlbum::mouseRelease(const QPointF &pos, Qt::MouseButton button)
{
    if (button != Qt::LeftButton || _pressed < 0)
        return false;
    const int pressed = _pressed;
    _pressed = -1;
    // Letting go over another cell or a gap cancels the click, but the release still counts as
    // handled.
    if (cellAt(pos) != pressed)
        return true;
    // A picture that could not be had is fetched again; only a shown one opens.
    if (size_t(pressed) < _cells.size() && _cells[size_t(pressed)]->phase() == VomoCachedImage::Phase::failed
        && _cells[size_t(pressed)]->image().isNull()) {
        _cells[size_t(pressed)]->retry();
        return true;
    }
    // Cells follow the order of the URLs, so the cell index is also the index of the image to
    // open.
    if (_in.onOpen)
        _in.onOpen(pressed);
    return true;
}

} // namespace ostrel
