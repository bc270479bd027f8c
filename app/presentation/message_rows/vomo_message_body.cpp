/*
 * Splits a message string into text, link and smiley runs, lays them out as one QTextLayout
 * string, and paints it with an optional preview card underneath. rebuild() makes the runs, the
 * pieces and a layout without lines when text or colours change; layout() then breaks the lines
 * and must run before painting or hit testing, which read the line boxes it fills. Pieces map
 * positions in the laid-out string back to runs, so a smiley is one character there yet copies as
 * its whole token. The selection is a pair of such positions. Pointer events on the card go to the
 * preview's block, the rest to the text.
 */
#include "presentation/message_rows/vomo_message_body.h"

#include "presentation/theme/vomo_text_layout.h"

#include "data/services/attachment_opener.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/media/pixel_smileys.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleHints>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

// Each smiley takes one no-break space in the laid-out text, widened by letter spacing to its square plus
// 2 px on either side.
constexpr QChar kSmileyChar(0x00A0);
constexpr qreal kSmileySideGap = 2;

} // namespace

// Sizes are fractions of the square's width, so the face scales with it; only the two pen widths
// have a floor of 1 px. The painter state is restored at the end.
void paintDrawnSmiley(QPainter &p, const BodySmiley &smiley, const QRectF &sq)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = sq.width();
    const QRectF face = sq.adjusted(s * 0.06, s * 0.06, -s * 0.06, -s * 0.06);
    QRadialGradient g(face.center() - QPointF(s * 0.12, s * 0.14), s * 0.55);
    g.setColorAt(0, QColor(0xFF, 0xF1, 0x7A));
    g.setColorAt(1, QColor(0xF5, 0xB7, 0x1E));
    p.setPen(QPen(QColor(0xB9, 0x7A, 0x0C), std::max(1.0, s / 28)));
    p.setBrush(g);
    p.drawEllipse(face);
    // Eyes, and a smile whose width follows the name so neighbouring smileys differ.
    const uint h = qHash(smiley.name) ^ uint(smiley.id + 1) * 2654435761u;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x4A, 0x2C, 0x05));
    const qreal er = s * 0.055;
    p.drawEllipse(QPointF(face.center().x() - s * 0.15, face.center().y() - s * 0.08), er, er * 1.4);
    p.drawEllipse(QPointF(face.center().x() + s * 0.15, face.center().y() - s * 0.08), er, er * 1.4);
    QPainterPath mouth;
    const qreal my = face.center().y() + s * 0.14;
    // The two low bits of the hash pick one of four mouths: for a 48 px square the half width is
    // 6.72, 7.68, 8.64 or 9.6 px.
    const qreal half = s * (0.14 + 0.02 * (h % 4));
    mouth.moveTo(face.center().x() - half, my);
    mouth.quadTo(face.center().x(), my + s * 0.14, face.center().x() + half, my);
    p.setPen(QPen(QColor(0x4A, 0x2C, 0x05), std::max(1.0, s / 20), Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(mouth);
    p.restore();
}

// The default openLink has to be in place before the preview slot is made, because the slot is
// handed it at construction.
VomoMessageBody::VomoMessageBody(Options options) : options_(std::move(options))
{
    if (!options_.openLink)
        options_.openLink = [](const QString &address) { openMessageLink(address, AttachmentDesktop::system()); };
    if (!options_.paintSmiley)
        options_.paintSmiley = paintSmileyArt;
    if (options_.linkPreview) {
        preview_ = std::make_unique<VomoLinkPreviewSlot>(options_.previews, options_.outgoing, options_.colors,
                                                         options_.dark, options_.openLink);
        preview_->setText(options_.text, true);
        // Assigned after the first setText(), so nothing reported during that call reaches
        // previewChanged() before rebuild() has made a layout. The callback holds this, which is
        // sound as long as the body owns the slot and stays at its address.
        preview_->onChanged = [this] { previewChanged(); };
    }
    rebuild();
}

// An unchanged text returns early and so keeps the selection and the line boxes.
void VomoMessageBody::setText(const QString &text)
{
    if (text == options_.text)
        return;
    options_.text = text;
    if (preview_)
        preview_->setText(text, true);
    rebuild();
    requestRelayout();
}

// Link colours are stored in the layout's format ranges, so a new palette needs a full rebuild().
// Selection and line boxes go with the old layout; layout() has to run again before the next
// paint.
void VomoMessageBody::setColors(VomoColorsPtr colors, bool dark)
{
    options_.colors = std::move(colors);
    options_.dark = dark;
    if (preview_)
        preview_->setColors(options_.colors, dark);
    rebuild();
    requestRepaint();
}

// Joins the runs into one string and records where each landed. The runs "hi ", a smiley and "
// there" give the pieces (0, 3), (3, 1) and (4, 6) in a string of 10 characters, however long the
// smiley's token is.
void VomoMessageBody::rebuild()
{
    const QString part = messageBodyTextPart(options_.text);
    runs_ = part.isEmpty() ? std::vector<BodyRun>{} : tokenizeMessageBody(part, options_.pixelSmiley);
    pieces_.clear();
    // These positions and the pressed address belong to the old string and could point past the
    // end of the new one.
    anchor_ = cursor_ = 0;
    selecting_ = false;
    pressedLink_.clear();

    const QFont font = options_.style.font();
    const QFontMetricsF fm(font);
    const VomoColors &c = *options_.colors;
    QString laid;
    QList<QTextLayout::FormatRange> formats;
    for (int i = 0; i < int(runs_.size()); ++i) {
        const BodyRun &r = runs_[i];
        Piece piece{int(laid.size()), 0, i};
        if (r.kind == BodyRun::Kind::smiley) {
            laid += kSmileyChar;
            piece.length = 1;
            QTextCharFormat f;
            QFont wide = font;
            // Absolute spacing is added to the character's own advance, which is therefore
            // subtracted. With a 48 px smiley and a space 4 px wide the spacing is 48 and the cell
            // 52, the square plus both gaps.
            wide.setLetterSpacing(QFont::AbsoluteSpacing,
                                  options_.smileySize + 2 * kSmileySideGap - fm.horizontalAdvance(kSmileyChar));
            f.setFont(wide, QTextCharFormat::FontPropertiesSpecifiedOnly);
            formats.append({piece.start, 1, f});
        } else {
            laid += r.text;
            piece.length = int(r.text.size());
            if (r.kind == BodyRun::Kind::link) {
                QTextCharFormat f;
                f.setForeground(c.link);
                f.setFontUnderline(true);
                f.setUnderlineColor(withAlpha(c.link, 0.28));
                formats.append({piece.start, piece.length, f});
            }
        }
        pieces_.push_back(piece);
    }
    // Pieces and formats were counted on laid, so they fit the layout only while vomoLayoutText()
    // keeps the position of each character.
    layout_ = std::make_unique<QTextLayout>(vomoLayoutText(laid), font);
    QTextOption opt;
    // A long address may hold no word boundary; this mode then breaks it at any character instead
    // of letting it run out of the bubble.
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout_->setTextOption(opt);
    layout_->setFormats(formats);
    layout_->setCacheEnabled(true);
    // No real width equals -1, so the next layoutText() breaks lines afresh, and until then
    // previewChanged() knows that there is no width to measure with.
    laidOutFor_ = -1;
    lines_.clear();
    size_ = {};
    textSize_ = {};
}

// Breaks the text into lines for one width and keeps the result until the width changes or
// rebuild() resets it. Without runs the size is empty, which lets layout() put the card at the
// very top.
QSizeF VomoMessageBody::layoutText(qreal maxWidth)
{
    if (laidOutFor_ == maxWidth && layout_)
        return textSize_;
    laidOutFor_ = maxWidth;
    lines_.clear();
    if (runs_.empty()) {
        textSize_ = {};
        return textSize_;
    }
    const qreal lh = options_.style.lineHeightPx();
    layout_->beginLayout();
    qreal y = 0;
    qreal widest = 0;
    for (;;) {
        QTextLine line = layout_->createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(std::max<qreal>(1, maxWidth));
        bool hasSmiley = false;
        const int from = line.textStart();
        const int to = from + line.textLength();
        // The range is half open, so a smiley that starts the next line does not make this one
        // taller.
        for (const Piece &pc : pieces_)
            if (runs_[pc.run].kind == BodyRun::Kind::smiley && pc.start >= from && pc.start < to)
                hasSmiley = true;
        // With a line height of 19 and a smiley of 48, a line holding a smiley is 48 tall and a
        // plain line stays 19.
        const qreal h = hasSmiley ? std::max(lh, options_.smileySize) : lh;
        // Text sits centred in its line box; a smiley is centred on the same line.
        line.setPosition(QPointF(0, y + (h - line.height()) / 2));
        // Pushed once per created line, so the index here equals QTextLine's line number;
        // smileyRects() and the hit tests depend on that.
        lines_.push_back({y, h});
        widest = std::max(widest, line.naturalTextWidth());
        y += h;
    }
    layout_->endLayout();
    // Clamped first and rounded up after: a widest line of 120.3 in 300 gives 121, and a full line
    // in 200.5 gives 201.
    textSize_ = QSizeF(std::ceil(std::min(widest, maxWidth)), std::ceil(y));
    return textSize_;
}

// Stacks the card 6 px below the text, or at 0 when there is no text. A text 38 tall with a card
// 80 tall puts the card at 44 and makes the body 124.
QSizeF VomoMessageBody::layout(qreal maxWidth)
{
    textSize_ = layoutText(maxWidth);
    size_ = textSize_;
    previewTop_ = 0;
    if (VomoRowBlock *card = preview_ ? preview_->block() : nullptr) {
        previewTop_ = textSize_.height() > 0 ? textSize_.height() + 6 : 0;
        const QSizeF s = card->layout(maxWidth);
        size_ = QSizeF(std::max(textSize_.width(), s.width()), previewTop_ + s.height());
    }
    return size_;
}

// The null rectangle contains no point, so callers that find pos inside the result may use
// preview_->block() without testing it again.
QRectF VomoMessageBody::previewRect() const
{
    const VomoRowBlock *card = preview_ ? preview_->block() : nullptr;
    if (!card)
        return {};
    return QRectF(QPointF(0, previewTop_), card->size());
}

void VomoMessageBody::becameVisible()
{
    if (preview_)
        preview_->becameVisible();
}

void VomoMessageBody::scrollEnded()
{
    if (preview_ && preview_->scrollEnded())
        previewChanged();
}

// Lays out again at the last width to learn the new height; the text part comes from the cache, so
// only the card is measured. Going from 38 to 124 reports 86. Before the first layout the size is
// unchanged and no delta is sent.
void VomoMessageBody::previewChanged()
{
    const qreal before = size_.height();
    if (laidOutFor_ >= 0)
        layout(laidOutFor_);
    const qreal delta = size_.height() - before;
    if (delta != 0 && options_.onBlockResize)
        options_.onBlockResize(delta);
    requestRelayout();
}

// Gives squares in piece order, which paint() counts on when it pairs them with the smileys.
// Without laid-out lines the list is empty.
std::vector<QRectF> VomoMessageBody::smileyRects() const
{
    std::vector<QRectF> out;
    if (!layout_)
        return out;
    for (const Piece &pc : pieces_) {
        if (runs_[pc.run].kind != BodyRun::Kind::smiley)
            continue;
        const QTextLine line = layout_->lineForTextPosition(pc.start);
        if (!line.isValid())
            continue;
        const Line &box = lines_[size_t(line.lineNumber())];
        // The cell begins at the character's leading edge and the square one gap later: a cell
        // from 30 to 82 holds a square from 32 to 80.
        const qreal x = line.cursorToX(pc.start) + kSmileySideGap;
        const qreal s = options_.smileySize;
        out.emplace_back(x, box.top + (box.height - s) / 2, s, s);
    }
    return out;
}

void VomoMessageBody::paint(QPainter &p, const QPointF &origin) const
{
    // The card comes before the early return below, since a body with only a link has a card but
    // no runs.
    if (const VomoRowBlock *card = preview_ ? preview_->block() : nullptr)
        card->paint(p, origin + QPointF(0, previewTop_));
    if (runs_.empty() || !layout_)
        return;
    const VomoColors &c = *options_.colors;
    p.save();
    p.setPen(options_.style.colorOr(c.text));
    QList<QTextLayout::FormatRange> selections;
    if (hasSelection()) {
        QTextCharFormat f;
        f.setBackground(withAlpha(c.accent, 0.30));
        selections.append({std::min(anchor_, cursor_), std::abs(cursor_ - anchor_), f});
    }
    layout_->draw(&p, origin, selections);
    // The placeholder characters leave no ink, so the smileys are painted over them afterwards, on
    // top of any selection background.
    const std::vector<QRectF> squares = smileyRects();
    size_t k = 0;
    for (const Piece &pc : pieces_)
        if (runs_[pc.run].kind == BodyRun::Kind::smiley && k < squares.size())
            options_.paintSmiley(p, *runs_[pc.run].smiley, squares[k++].translated(origin));
    p.restore();
}

// Finds the caret position for selecting. Points above the text give 0 and points below it the
// end, so a drag beyond either edge selects up to that edge.
int VomoMessageBody::positionAt(const QPointF &pos) const
{
    if (!layout_ || lines_.empty())
        return 0;
    if (pos.y() < 0)
        return 0;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (pos.y() < lines_[i].top + lines_[i].height) {
            const QTextLine line = layout_->lineAt(int(i));
            return line.xToCursor(pos.x(), QTextLine::CursorBetweenCharacters);
        }
    }
    return int(layout_->text().size());
}

int VomoMessageBody::pieceAt(int position) const
{
    for (size_t i = 0; i < pieces_.size(); ++i)
        if (position >= pieces_[i].start && position < pieces_[i].start + pieces_[i].length)
            return int(i);
    return -1;
}

int VomoMessageBody::pieceAtPoint(const QPointF &pos) const
{
    if (!layout_ || pos.y() < 0 || pos.x() < 0)
        return -1;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (pos.y() >= lines_[i].top + lines_[i].height)
            continue;
        const QTextLine line = layout_->lineAt(int(i));
        if (pos.x() > line.naturalTextWidth())
            return -1;
        const int at = line.xToCursor(pos.x(), QTextLine::CursorOnCharacter);
        // The position at a line's end is the first character of the next line, which does not lie
        // under the pointer.
        return at < line.textStart() + line.textLength() ? pieceAt(at) : -1;
    }
    return -1;
}

QString VomoMessageBody::linkAt(const QPointF &pos) const
{
    const int i = pieceAtPoint(pos);
    if (i < 0 || runs_[pieces_[size_t(i)].run].kind != BodyRun::Kind::link)
        return {};
    return runs_[pieces_[size_t(i)].run].text;
}

Qt::CursorShape VomoMessageBody::cursorAt(const QPointF &pos) const
{
    if (const QRectF card = previewRect(); card.contains(pos))
        return preview_->block()->cursorAt(pos - card.topLeft());
    if (!linkAt(pos).isEmpty())
        return Qt::PointingHandCursor;
    return options_.selectable ? Qt::IBeamCursor : Qt::ArrowCursor;
}

QString VomoMessageBody::tooltipAt(const QPointF &pos) const
{
    if (const QRectF card = previewRect(); card.contains(pos))
        return preview_->block()->tooltipAt(pos - card.topLeft());
    return {};
}

// A press on the card sets previewGrabbed_, which keeps the following moves and the release away
// from the text even when the pointer has left the card.
bool VomoMessageBody::mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods)
{
    previewGrabbed_ = false;
    if (const QRectF card = previewRect(); card.contains(pos)) {
        previewGrabbed_ = true;
        return preview_->block()->mousePress(pos - card.topLeft(), button, mods);
    }
    if (button != Qt::LeftButton || runs_.empty())
        return false;
    pressPos_ = pos;
    // Remembered for a body without selection too, so its links still open on release.
    pressedLink_ = linkAt(pos);
    if (options_.selectable) {
        anchor_ = cursor_ = positionAt(pos);
        selecting_ = true;
        requestRepaint();
    }
    return true;
}

bool VomoMessageBody::mouseMove(const QPointF &pos, Qt::MouseButtons buttons)
{
    if (previewGrabbed_)
        return true;
    if (!(buttons & Qt::LeftButton))
        return false;
    // With a drag distance of 10, moving 6 px across and 5 px down adds up to 11 and turns the
    // press into a drag.
    if (!pressedLink_.isEmpty()
        && (pos - pressPos_).manhattanLength() >= QGuiApplication::styleHints()->startDragDistance())
        pressedLink_.clear();
    if (!selecting_)
        return false;
    const int at = positionAt(pos);
    if (at != cursor_) {
        cursor_ = at;
        requestRepaint();
    }
    return true;
}

bool VomoMessageBody::mouseRelease(const QPointF &pos, Qt::MouseButton button)
{
    if (previewGrabbed_) {
        previewGrabbed_ = false;
        const QRectF card = previewRect();
        // The card may have gone since the press; its rectangle is then invalid and there is no
        // block to call.
        return card.isValid() && preview_->block()->mouseRelease(pos - card.topLeft(), button);
    }
    if (button != Qt::LeftButton)
        return false;
    selecting_ = false;
    const QString link = pressedLink_;
    pressedLink_.clear();
    // A click (no drag) on a link opens it; a click that leaves no selection behind.
    if (!link.isEmpty() && linkAt(pos) == link && !hasSelection()) {
        options_.openLink(link);
        return true;
    }
    return true;
}

// Without an onDoubleTap the event is declined, and VomoMessageRow then applies its own reply
// action.
bool VomoMessageBody::mouseDoubleClick(const QPointF &, Qt::MouseButton button)
{
    if (button != Qt::LeftButton || !options_.onDoubleTap)
        return false;
    options_.onDoubleTap();
    return true;
}

// Both shortcuts ask for an existing selection. The row offers a key to its blocks in turn, so the
// block that holds the selection is the one to take it.
bool VomoMessageBody::keyPress(QKeyEvent *event)
{
    if (!options_.selectable)
        return false;
    if (event->matches(QKeySequence::Copy) && hasSelection()) {
        copySelection();
        return true;
    }
    if (event->matches(QKeySequence::SelectAll) && hasSelection()) {
        selectAll();
        return true;
    }
    return false;
}

// The actions capture this, so they must not be run after the body is gone.
std::vector<VomoBlockMenuItem> VomoMessageBody::contextMenuAt(const QPointF &)
{
    if (!options_.selectable || runs_.empty())
        return {};
    const AppLocalizations &texts = options_.texts ? *options_.texts : lookupAppLocalizations(QStringLiteral("en"));
    return {
        {vomoPick(texts, "Copy", "Копировать", "Копіювати"), hasSelection(), [this] { copySelection(); }},
        {vomoPick(texts, "Select all", "Выделить всё", "Виділити все"), true, [this] { selectAll(); }},
    };
}

void VomoMessageBody::clearSelection()
{
    if (!hasSelection() && !selecting_)
        return;
    anchor_ = cursor_ = 0;
    selecting_ = false;
    requestRepaint();
}

void VomoMessageBody::selectAll()
{
    if (!layout_)
        return;
    anchor_ = 0;
    cursor_ = int(layout_->text().size());
    requestRepaint();
}

// With pieces (0, 3), (3, 1) and (4, 6) for "hi ", a smiley and " there", the range 1 to 6 yields
// "i ", the smiley's full token and " t".
QString VomoMessageBody::selectedText() const
{
    const int from = std::min(anchor_, cursor_);
    const int to = std::max(anchor_, cursor_);
    QString out;
    for (const Piece &pc : pieces_) {
        const int s = std::max(from, pc.start);
        const int e = std::min(to, pc.start + pc.length);
        if (s >= e)
            continue;
        const BodyRun &r = runs_[pc.run];
        out += r.kind == BodyRun::Kind::smiley ? r.text : r.text.mid(s - pc.start, e - s);
    }
    return out;
}

bool VomoMessageBody::copySelection() const
{
    if (!hasSelection())
        return false;
    QGuiApplication::clipboard()->setText(selectedText());
    return true;
}

} // namespace ostrel
