/*
 * Stacks painted blocks in one column and sends pointer, key, menu and tooltip input to the block
 * concerned. Layout fills two cached lists, one rectangle per entry for the block and one for its
 * bubble, and painting and hit testing read them by entry index. The caches belong to one width,
 * so queries first check that width and lay out again if it changed. Blocks get positions relative
 * to their own top left corner. A block that accepts a press keeps the drag until a button is
 * released.
 */
#include "presentation/message_rows/vomo_block_column.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QMenu>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {
constexpr qreal kMargin = 12;
constexpr qreal kPadX = 12;
constexpr qreal kPadY = 7;
constexpr qreal kGap = 8;
} // namespace

VomoBlockColumn::VomoBlockColumn(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
}

void VomoBlockColumn::setBackground(const QColor &color)
{
    background_ = color;
    update();
}

// The block must be non-null and outlive the column's use of it, because only the pointer is
// stored. Layout is forced here: the width is unchanged, so the width check alone would leave the
// new entry without a rectangle.
void VomoBlockColumn::addBlock(const Entry &entry)
{
    entries_.push_back(entry);
    entry.block->onRepaint = [this] { update(); };
    relayout();
    updateGeometry();
}

QRectF VomoBlockColumn::blockRect(const VomoRowBlock *block) const
{
    relayoutIfNeeded();
    for (size_t i = 0; i < entries_.size() && i < rects_.size(); ++i)
        if (entries_[i].block == block)
            return rects_[i];
    return {};
}

// The height is rounded up so a fraction of a pixel is not cut off: 57.3 becomes 58.
QSize VomoBlockColumn::sizeHint() const
{
    relayoutIfNeeded();
    return QSize(360, int(std::ceil(contentHeight_)));
}

void VomoBlockColumn::relayoutIfNeeded() const
{
    if (laidOutWidth_ != width())
        relayout();
}

void VomoBlockColumn::relayout() const
{
    laidOutWidth_ = width();
    rects_.clear();
    bubbles_.clear();
    // At width 360 a plain block is offered 336 and a bubbled one 336 - 24 = 312. The floor of 40
    // keeps the offer positive in a very narrow widget, where content may then run past the edge.
    const qreal avail = std::max<qreal>(40, width() - 2 * kMargin);
    qreal y = kMargin;
    for (const Entry &e : entries_) {
        const qreal pad = e.bubble ? kPadX : 0;
        const QSizeF s = e.block->layout(avail - 2 * pad);
        const qreal bw = s.width() + 2 * pad;
        const qreal bh = s.height() + (e.bubble ? 2 * kPadY : 0);
        const qreal x = e.alignRight ? width() - kMargin - bw : kMargin;
        bubbles_.emplace_back(x, y, bw, bh);
        rects_.emplace_back(x + pad, y + (e.bubble ? kPadY : 0), s.width(), s.height());
        y += bh + kGap;
    }
    // Swaps the gap after the last block for the bottom margin. One bubbled block 20 high gives 34
    // with padding, y ends at 12 + 34 + 8 = 54, and the height is 54 - 8 + 12 = 58.
    contentHeight_ = y - kGap + kMargin;
}

int VomoBlockColumn::indexAt(const QPointF &pos) const
{
    relayoutIfNeeded();
    for (size_t i = 0; i < rects_.size(); ++i)
        if (rects_[i].contains(pos))
            return int(i);
    return -1;
}

void VomoBlockColumn::paintEvent(QPaintEvent *)
{
    relayoutIfNeeded();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    if (background_.isValid())
        p.fillRect(rect(), background_);
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry &e = entries_[i];
        if (e.bubble) {
            p.setPen(e.bubbleBorder.isValid() ? QPen(e.bubbleBorder, 1) : QPen(Qt::NoPen));
            p.setBrush(*e.bubble);
            p.drawRoundedRect(bubbles_[i].adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        }
        e.block->paint(p, rects_[i].topLeft());
    }
}

void VomoBlockColumn::resizeEvent(QResizeEvent *)
{
    relayout();
}

void VomoBlockColumn::mousePressEvent(QMouseEvent *event)
{
    const QPointF pos = event->position();
    const int hit = indexAt(pos);
    // A press anywhere else drops the selection of the others.
    for (size_t i = 0; i < entries_.size(); ++i)
        if (int(i) != hit)
            entries_[i].block->clearSelection();
    grabbed_ = -1;
    // The grab is taken only if the block accepts the press; otherwise later moves just update the
    // cursor.
    if (hit >= 0 && entries_[hit].block->mousePress(pos - rects_[hit].topLeft(), event->button(), event->modifiers()))
        grabbed_ = hit;
    update();
}

void VomoBlockColumn::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF pos = event->position();
    // A drag stays with the grabbed block even outside its rectangle, so the position it gets can
    // be negative or beyond its size.
    if (grabbed_ >= 0 && (event->buttons() & Qt::LeftButton)) {
        entries_[grabbed_].block->mouseMove(pos - rects_[grabbed_].topLeft(), event->buttons());
        return;
    }
    const int hit = indexAt(pos);
    setCursor(hit >= 0 ? entries_[hit].block->cursorAt(pos - rects_[hit].topLeft()) : Qt::ArrowCursor);
}

void VomoBlockColumn::mouseReleaseEvent(QMouseEvent *event)
{
    if (grabbed_ >= 0)
        entries_[grabbed_].block->mouseRelease(event->position() - rects_[grabbed_].topLeft(), event->button());
    grabbed_ = -1;
}

void VomoBlockColumn::mouseDoubleClickEvent(QMouseEvent *event)
{
    const QPointF pos = event->position();
    const int hit = indexAt(pos);
    if (hit >= 0)
        entries_[hit].block->mouseDoubleClick(pos - rects_[hit].topLeft(), event->button());
}

void VomoBlockColumn::keyPressEvent(QKeyEvent *event)
{
    // Blocks are asked in the order they were added and the first to take the key ends the search.
    for (const Entry &e : entries_)
        if (e.block->keyPress(event))
            return;
    QWidget::keyPressEvent(event);
}

void VomoBlockColumn::contextMenuEvent(QContextMenuEvent *event)
{
    const QPointF pos = event->pos();
    const int hit = indexAt(pos);
    if (hit < 0)
        return;
    const std::vector<VomoBlockMenuItem> items = entries_[hit].block->contextMenuAt(pos - rects_[hit].topLeft());
    if (items.empty())
        return;
    // The menu opens without blocking, so it lives on the heap and deletes itself on close. Each
    // action copies its handler, since the item list is gone by the time one is chosen.
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const VomoBlockMenuItem &item : items) {
        QAction *a = menu->addAction(item.label);
        a->setEnabled(item.enabled);
        QObject::connect(a, &QAction::triggered, this, [run = item.run, this] {
            if (run)
                run();
            update();
        });
    }
    menu->popup(event->globalPos());
    event->accept();
}

bool VomoBlockColumn::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const int hit = indexAt(help->pos());
        const QString tip = hit >= 0 ? entries_[hit].block->tooltipAt(help->pos() - rects_[hit].topLeft()) : QString();
        if (tip.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), tip, this);
        }
        return true;
    }
    return QWidget::event(event);
}

} // namespace ostrel
