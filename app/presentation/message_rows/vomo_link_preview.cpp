/*
 * Draws the link-preview card and its skeleton, and keeps the state that decides which of them a
 * message shows. Setting a text looks up its first address in the cache; on a miss the skeleton
 * stands in, and the fetch starts once the text is reported visible. The result goes through
 * commit, which applies it at once or holds it until scrollEnded. Applying a result replaces the
 * block, so the holder must ask for it again and lay it out before painting, because paint relies
 * on the size and lines that layout stored.
 */
#include "presentation/message_rows/vomo_link_preview.h"

#include "data/feedback/uncaught_errors.h"
#include "data/services/link_preview_service.h"
#include "domain/link_preview/link_preview_parser.h"
#include "presentation/message_rows/vomo_row_pieces.h"
#include "presentation/theme/vomo_type.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

constexpr qreal kPadX = 10;
constexpr qreal kPadTop = 8;
constexpr qreal kPadBottom = 9;

// Only an incoming card in light colours takes the bubble's own fill.
QColor cardFill(const VomoColors &c, bool outgoing, bool dark)
{
    return outgoing || dark ? c.cardBg : c.bubbleInBg;
}

QColor cardBorder(const VomoColors &c, bool outgoing, bool dark)
{
    if (outgoing)
        return c.bubbleOutBorder;
    return dark ? c.bubbleInBorder : c.border;
}

// Traces the outline clockwise from the bottom left. Qt measures arc angles counter-clockwise from
// three o'clock, so 180 with a sweep of -90 runs from the left edge to the top, and 90 with -90
// from the top to the right edge. The bottom corners stay square, where the text part begins.
QPainterPath topRounded(const QRectF &r, qreal radius)
{
    QPainterPath path;
    path.moveTo(r.left(), r.bottom());
    path.lineTo(r.left(), r.top() + radius);
    path.arcTo(QRectF(r.left(), r.top(), 2 * radius, 2 * radius), 180, -90);
    path.lineTo(r.right() - radius, r.top());
    path.arcTo(QRectF(r.right() - 2 * radius, r.top(), 2 * radius, 2 * radius), 90, -90);
    path.lineTo(r.right(), r.bottom());
    path.closeSubpath();
    return path;
}

// Built once, on the first call. Layout and paint must take the same style, or the measured height
// no longer fits the drawn lines.
const VomoTextStyle &siteStyle()
{
    static const VomoTextStyle s = VomoType::sansStyle(10, 600, std::nullopt, 1.4, false, false, 0.4);
    return s;
}
const VomoTextStyle &titleStyle()
{
    static const VomoTextStyle s = VomoType::sansStyle(13, 600, std::nullopt, 1.35);
    return s;
}
const VomoTextStyle &descriptionStyle()
{
    static const VomoTextStyle s = VomoType::sansStyle(12, 400, std::nullopt, 1.4);
    return s;
}

// The parameters are taken by value because the coroutine outlives the call that starts it;
// references could dangle once it suspends.
QCoro::Task<> fetchFromService(QString url, std::function<void(std::optional<LinkPreviewData>)> done)
{
    std::optional<LinkPreviewData> result;
    try {
        result = co_await LinkPreviewService::instance().fetch(url);
    } catch (...) {
        // A failed fetch is reported as no preview, so the slot can still drop its skeleton.
        result.reset();
    }
    // Called outside the try block, so an exception thrown by the callback is not mistaken for a
    // failed fetch and the callback is not run twice.
    done(std::move(result));
}

} // namespace

LinkPreviewSource LinkPreviewSource::service()
{
    // The scrolling and image functions stay empty here. The slot then applies results at once and
    // the card paints no picture, unless the holder fills them in.
    LinkPreviewSource s;
    s.cached = [](const QString &url) { return LinkPreviewService::instance().cached(url); };
    s.fetch = [](const QString &url, std::function<void(std::optional<LinkPreviewData>)> done) {
        spawn(fetchFromService(url, std::move(done)), QStringLiteral("link preview"));
    };
    return s;
}

// Returns an empty list for blank text, a width of zero or less, or no lines allowed. Line breaks
// become spaces first, so only the width decides where the text wraps.
QStringList elidedLines(const QString &text, const QFont &font, qreal width, int maxLines)
{
    QStringList out;
    const QString simple = QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')).trimmed();
    if (simple.isEmpty() || maxLines <= 0 || width <= 0)
        return out;
    QTextLayout layout(simple, font);
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width must be set before the line's length is read, because it decides how much text
        // the line takes.
        line.setLineWidth(width);
        // The last allowed line receives all the remaining text, not just its wrapped share, so
        // elidedText adds the ellipsis only if that rest is too wide. With two lines allowed this
        // happens when one is already stored.
        if (out.size() == maxLines - 1) {
            const QFontMetricsF fm(font);
            out << fm.elidedText(simple.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        out << simple.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return out;
}

// ---- card ----

VomoLinkPreview::VomoLinkPreview(LinkPreviewData data, bool outgoing, VomoColorsPtr colors, bool dark,
                                 std::function<void(const QString &)> openLink,
                                 std::function<QImage(const QString &)> image)
    : data_(std::move(data)), outgoing_(outgoing), colors_(std::move(colors)), dark_(dark),
      openLink_(std::move(openLink)), image_(std::move(image))
{
}

void VomoLinkPreview::setColors(VomoColorsPtr colors, bool dark)
{
    colors_ = std::move(colors);
    dark_ = dark;
}

QSizeF VomoLinkPreview::layout(qreal maxWidth)
{
    const qreal w = std::floor(std::min(maxWidth, kMaxWidth));
    // Data and fonts never change after construction, so the same floored width gives the same
    // result. The initial -1 lets the first ordinary layout through.
    if (w == laidOutFor_)
        return size_;
    laidOutFor_ = w;
    const qreal inner = std::max(1.0, w - 2 * kPadX);
    site_ = elidedLines(data_.site.toUpper(), siteStyle().font(), inner, 1).value(0);
    title_ = elidedLines(data_.title, titleStyle().font(), inner, 2);
    description_ = elidedLines(data_.description, descriptionStyle().font(), inner, 2);
    // Paint advances through the same heights, so both must change together. With no texts the
    // card is 8 + 9 = 17 high, or 185 with a picture.
    qreal h = data_.imageUrl ? kImageHeight : 0;
    h += kPadTop;
    if (!site_.isEmpty())
        h += siteStyle().lineHeightPx();
    h += title_.size() * titleStyle().lineHeightPx();
    if (!description_.isEmpty())
        h += 2 + description_.size() * descriptionStyle().lineHeightPx();
    h += kPadBottom;
    size_ = QSizeF(w, std::ceil(h));
    return size_;
}

void VomoLinkPreview::paint(QPainter &p, const QPointF &origin) const
{
    const VomoColors &c = *colors_;
    const QRectF box(origin, size_);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    fillRoundedBox(p, box, 8, cardFill(c, outgoing_, dark_), cardBorder(c, outgoing_, dark_));
    qreal y = origin.y();
    if (data_.imageUrl) {
        // Inset by 1 to leave the border visible, hence the radius of 7 inside the box's 8. The
        // area ends at 1 + 167 = 168, exactly where the text part starts.
        const QRectF area(origin.x() + 1, y + 1, size_.width() - 2, kImageHeight - 1);
        const QPainterPath clip = topRounded(area, 7);
        p.setPen(Qt::NoPen);
        p.setBrush(c.chipBg);
        p.drawPath(clip);
        // Asked for on each paint, so a picture that becomes available later appears at the next
        // repaint. Until then the chip colour fills its place.
        const QImage img = image_ ? image_(*data_.imageUrl) : QImage();
        if (!img.isNull()) {
            p.save();
            p.setClipPath(clip);
            // Scales the picture to cover the area and centres it, and the clip cuts the excess.
            // At full width a 600 by 300 picture becomes 334 by 167 in an area of 318 by 167,
            // losing 8 on each side.
            const QSizeF scaled = QSizeF(img.size()).scaled(area.size(), Qt::KeepAspectRatioByExpanding);
            p.drawImage(QRectF(area.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled), img);
            p.restore();
        }
        y += kImageHeight;
    }
    y += kPadTop;
    const qreal x = origin.x() + kPadX;
    const qreal inner = size_.width() - 2 * kPadX;
    // Moves y down past the line it draws, so the calls must run from top to bottom.
    auto line = [&](const QString &text, const VomoTextStyle &style, const QColor &color) {
        p.setFont(style.font());
        p.setPen(color);
        p.drawText(QRectF(x, y, inner, style.lineHeightPx()), Qt::AlignLeft | Qt::AlignVCenter, text);
        y += style.lineHeightPx();
    };
    if (!site_.isEmpty())
        line(site_, siteStyle(), c.textMuted);
    for (const QString &t : title_)
        line(t, titleStyle(), c.text);
    if (!description_.isEmpty()) {
        y += 2;
        for (const QString &t : description_)
            line(t, descriptionStyle(), c.textSecondary);
    }
    p.restore();
}

bool VomoLinkPreview::mousePress(const QPointF &, Qt::MouseButton button, Qt::KeyboardModifiers)
{
    if (button != Qt::LeftButton)
        return false;
    pressed_ = true;
    return true;
}

// A release outside the card is still consumed and clears the press but opens nothing, so dragging
// off cancels the click.
bool VomoLinkPreview::mouseRelease(const QPointF &pos, Qt::MouseButton button)
{
    if (button != Qt::LeftButton || !pressed_)
        return false;
    pressed_ = false;
    if (QRectF(QPointF(), size_).contains(pos) && openLink_)
        openLink_(data_.url);
    return true;
}

// ---- skeleton ----

VomoLinkPreviewSkeleton::VomoLinkPreviewSkeleton(bool outgoing, VomoColorsPtr colors, bool dark)
    : outgoing_(outgoing), colors_(std::move(colors)), dark_(dark)
{
}

void VomoLinkPreviewSkeleton::setColors(VomoColorsPtr colors, bool dark)
{
    colors_ = std::move(colors);
    dark_ = dark;
}

// The height is fixed at 250 whatever the width, and must equal the sum of the bars and gaps that
// paint draws.
QSizeF VomoLinkPreviewSkeleton::layout(qreal maxWidth)
{
    // Image, then four bars (10, 14, 14, 12) with gaps 6, 4, 5 between 8 and 9 of padding.
    size_ = QSizeF(std::floor(std::min(maxWidth, VomoLinkPreview::kMaxWidth)),
                   VomoLinkPreview::kImageHeight + kPadTop + 10 + 6 + 14 + 4 + 14 + 5 + 12 + kPadBottom);
    return size_;
}

void VomoLinkPreviewSkeleton::paint(QPainter &p, const QPointF &origin) const
{
    const VomoColors &c = *colors_;
    const QRectF box(origin, size_);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    fillRoundedBox(p, box, 8, !outgoing_ && dark_ ? c.bubbleInBg : c.cardBg,
                   outgoing_ ? c.bubbleOutBorder : (dark_ ? c.bubbleInBorder : c.border));
    p.setPen(Qt::NoPen);
    p.setBrush(c.chipBg);
    p.drawPath(topRounded(QRectF(origin.x() + 1, origin.y() + 1, size_.width() - 2, VomoLinkPreview::kImageHeight - 1), 7));
    const qreal inner = size_.width() - 2 * kPadX;
    const qreal x = origin.x() + kPadX;
    qreal y = origin.y() + VomoLinkPreview::kImageHeight + kPadTop;
    const struct {
        qreal w, h, gap;
    } bars[] = {{64, 10, 6}, {inner, 14, 4}, {180, 14, 5}, {inner, 12, 0}};
    for (const auto &b : bars) {
        p.drawRoundedRect(QRectF(x, y, std::min(b.w, inner), b.h), 3, 3);
        y += b.h + b.gap;
    }
    p.restore();
}

// ---- slot ----

VomoLinkPreviewSlot::VomoLinkPreviewSlot(LinkPreviewSource source, bool outgoing, VomoColorsPtr colors, bool dark,
                                         std::function<void(const QString &)> openLink)
    : source_(std::move(source)), outgoing_(outgoing), colors_(std::move(colors)), dark_(dark),
      openLink_(std::move(openLink))
{
}

// A fetch may finish after the slot is gone. Its callback holds a plain pointer to the slot and
// checks this flag before using it.
VomoLinkPreviewSlot::~VomoLinkPreviewSlot() { *alive_ = false; }

// The slot owns the block, and rebuildBlock destroys it, so don't keep the pointer across setText,
// scrollEnded or an arriving result.
VomoRowBlock *VomoLinkPreviewSlot::block() const
{
    if (card_)
        return card_.get();
    return skeleton_.get();
}

// At most one block exists afterwards. Neither does when the fetch gave no preview, because
// awaiting_ is already false by then.
void VomoLinkPreviewSlot::rebuildBlock()
{
    card_.reset();
    skeleton_.reset();
    if (enabled_ && preview_)
        card_ = std::make_unique<VomoLinkPreview>(*preview_, outgoing_, colors_, dark_, openLink_, source_.image);
    else if (awaiting_)
        skeleton_ = std::make_unique<VomoLinkPreviewSkeleton>(outgoing_, colors_, dark_);
}

bool VomoLinkPreviewSlot::setText(const QString &text, bool enabled)
{
    // The first call must go through even if its arguments equal the initial empty, disabled
    // state.
    const bool first = !primed_;
    primed_ = true;
    if (!first && text == text_ && enabled == enabled_)
        return false;
    const VomoRowBlock *before = block();
    const bool hadPreview = preview_.has_value();
    text_ = text;
    enabled_ = enabled;
    fetchStarted_ = false;
    // A result held back during scrolling belongs to the previous text and must not be applied to
    // the new one.
    pending_.reset();
    const std::optional<QString> url = enabled ? firstUrlInText(text) : std::nullopt;
    if (url) {
        // An edit that keeps the address keeps its preview too. The same address without a preview
        // is looked up again and may be fetched again.
        if (!(previewUrl_ == url && preview_)) {
            previewUrl_ = url;
            preview_ = source_.cached ? source_.cached(*url) : std::nullopt;
            awaiting_ = !preview_;
            // A new address is fetched again the next time the body is seen, so no skeleton stays for good.
            visibleFired_ = false;
        }
    } else {
        preview_.reset();
        previewUrl_.reset();
        awaiting_ = false;
    }
    rebuildBlock();
    return before != block() || hadPreview != preview_.has_value();
}

void VomoLinkPreviewSlot::becameVisible()
{
    if (visibleFired_)
        return;
    visibleFired_ = true;
    if (fetchStarted_ || !enabled_)
        return;
    const std::optional<QString> url = previewUrl_ ? previewUrl_ : firstUrlInText(text_);
    if (!url)
        return;
    if (preview_ && previewUrl_ == url)
        return;
    fetchStarted_ = true;
    previewUrl_ = url;
    // The cache may have been filled since setText looked. A hit commits right away, so onChanged
    // can run before this method returns.
    if (source_.cached) {
        if (std::optional<LinkPreviewData> hit = source_.cached(*url)) {
            commit(*url, std::move(hit));
            return;
        }
    }
    if (!source_.fetch)
        return;
    std::weak_ptr<bool> alive = alive_;
    const QString want = *url;
    source_.fetch(want, [this, alive, want](std::optional<LinkPreviewData> result) {
        const auto live = alive.lock();
        if (!live || !*live)
            return;
        // The text may have been edited meanwhile. If the address went from A to B, the late
        // result for A no longer matches previewUrl_ and is dropped.
        if (previewUrl_ != want)
            return;
        commit(want, std::move(result));
    });
}

void VomoLinkPreviewSlot::commit(const QString &, std::optional<LinkPreviewData> result)
{
    // Swapping the skeleton for a card can change the row's height, so this waits while the list
    // moves. The outer optional of pending_ says that a result waits; the inner one may still be
    // empty, meaning the fetch found no preview.
    if (source_.scrolling && source_.scrolling()) {
        pending_ = std::move(result);
        return;
    }
    apply(std::move(result));
    if (onChanged)
        onChanged();
}

// Does not call onChanged; the return value tells the caller to lay out again. If the list is
// still moving, the result stays held.
bool VomoLinkPreviewSlot::scrollEnded()
{
    if (!pending_ || (source_.scrolling && source_.scrolling()))
        return false;
    std::optional<LinkPreviewData> result = std::move(*pending_);
    pending_.reset();
    apply(std::move(result));
    return true;
}

void VomoLinkPreviewSlot::apply(std::optional<LinkPreviewData> result)
{
    // Both fields must be set before rebuildBlock, which picks the block from them.
    preview_ = std::move(result);
    awaiting_ = false;
    rebuildBlock();
}

// Recolours the existing block instead of rebuilding it, so pointers from block() and the finished
// layout stay valid.
void VomoLinkPreviewSlot::setColors(VomoColorsPtr colors, bool dark)
{
    colors_ = std::move(colors);
    dark_ = dark;
    if (card_)
        card_->setColors(colors_, dark_);
    if (skeleton_)
        skeleton_->setColors(colors_, dark_);
}

} // namespace ostrel
