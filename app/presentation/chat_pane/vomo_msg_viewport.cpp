/*
 * Draws a rounded frame and nests the chat content inside it: the shake holds the drop zone, which
 * holds the stack, which holds the overlay with list and composer as well as the floating panels.
 * Sizes travel inwards: a resize of the viewport sets the shake, and when the stack in turn is
 * resized, the event filter sizes the overlay and the panels. The overlay then splits its height
 * between composer and list. Corner caps are siblings of the shake and must stay above it, so each
 * placing step ends by raising them.
 */
#include "presentation/chat_pane/vomo_msg_viewport.h"

#include "presentation/chat_pane/send_handoff.h"
#include "presentation/chat_pane/vomo_nudge_shake.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace ostrel {

namespace {

constexpr int kWatermarkSize = 140;

// The stack inside the shake: paints the watermark behind the list.
class ViewportStack : public QWidget {
public:
    explicit ViewportStack(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this)) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(0.06); // the whole figure, its cream eye included
        const QColor c = _theme->colors().accentLight;
        // The figure keeps 12 px from the right edge and 16 px from the bottom: in a stack of 400
        // × 600 its box starts at (248, 444).
        paintKolobokWatermark(p, QRectF(width() - 12 - kWatermarkSize, height() - 16 - kWatermarkSize, kWatermarkSize,
                                        kWatermarkSize),
                              c);
    }

private:
    VomoThemeLink *_theme;
};

// Covers one corner outside the rounded rectangle with the pane's background and redraws the border arc, so
// that the content is clipped to the rounded shape with a hard, anti-aliased edge.
class CornerCap : public QWidget {
public:
    CornerCap(Qt::Corner corner, QWidget *parent) : QWidget(parent), _corner(corner), _theme(new VomoThemeLink(this))
    {
        // The caps lie over the content, so without this they would swallow clicks in the corners.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // At radius 6 this is 7 × 7 px, enough for the arc and its border.
        setFixedSize(VomoMsgViewport::kRadius + 1, VomoMsgViewport::kRadius + 1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const auto &c = _theme->colors();
        const qreal r = VomoMsgViewport::kRadius;
        // A 14 px square stands in for the whole frame, moved so that its own matching corner
        // falls into the cap. For a right-hand cap it runs from x = -7 to 7, and only that one arc
        // is visible within the widget.
        QRectF box(0, 0, 2 * r + 2, 2 * r + 2);
        if (_corner == Qt::TopRightCorner || _corner == Qt::BottomRightCorner)
            box.moveRight(width());
        if (_corner == Qt::BottomLeftCorner || _corner == Qt::BottomRightCorner)
            box.moveBottom(height());
        QPainterPath outside;
        outside.addRect(rect());
        QPainterPath inside;
        // The half-pixel inset centres the 1 px pen on whole pixels, so that the border stays
        // crisp along the straight parts.
        inside.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), r, r);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Only the area beyond the arc is filled; the rest of the cap stays unpainted and lets the
        // content show through.
        p.fillPath(outside.subtracted(inside), c.headerBg);
        p.setPen(QPen(c.border, 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), r, r);
    }

private:
    Qt::Corner _corner;
    VomoThemeLink *_theme;
};

} // namespace

// All positions and sizes are fractions of the box, so the figure scales with it. In a 140 px box
// at (248, 444) the first oval is centred at (318, 519.6) and measures 95.2 × 84. The painter's
// pen and brush are put back at the end.
void paintKolobokWatermark(QPainter &p, const QRectF &box, const QColor &color)
{
    const qreal w = box.width(), h = box.height();
    auto oval = [&](qreal cx, qreal cy, qreal ow, qreal oh, const QColor &c) {
        p.setBrush(c);
        p.drawEllipse(QPointF(box.x() + cx * w, box.y() + cy * h), ow * w / 2, oh * h / 2);
    };
    QColor faint = color;
    // The three upper ovals take 85% of the given colour's own alpha, so a translucent colour
    // stays translucent.
    faint.setAlphaF(color.alphaF() * 0.85);
    p.save();
    p.setPen(Qt::NoPen);
    oval(0.5, 0.54, 0.68, 0.6, color);
    oval(0.34, 0.38, 0.28, 0.36, faint);
    oval(0.66, 0.38, 0.28, 0.36, faint);
    oval(0.5, 0.28, 0.24, 0.32, faint);
    p.setBrush(QColor(255, 253, 232));
    // Both radii come from the width, which keeps the eye round even in a box that is not square.
    p.drawEllipse(QPointF(box.x() + 0.5 * w, box.y() + 0.52 * h), 0.1 * w, 0.1 * w);
    p.restore();
}

VomoComposerOverlay::VomoComposerOverlay(QWidget *list, QWidget *composer, QWidget *parent)
    : QWidget(parent), _list(list), _composer(composer)
{
    _list->setParent(this);
    _composer->setParent(this);
    // The composer's own layout posts its LayoutRequest to the composer, not to this widget, so it
    // has to be watched there.
    _composer->installEventFilter(this);
}

// The composer gets its wanted height, but not less than its minimum nor more than the space there
// is; the list takes what remains. With a height of 600, a wanted 40 and a minimum of 56, the
// composer gets 56 and the list 544. With a height of 50 the composer takes all 50 and the list
// none.
void VomoComposerOverlay::relayout()
{
    const int W = width(), H = height();
    int ch = _composer->hasHeightForWidth() ? _composer->heightForWidth(W) : _composer->sizeHint().height();
    ch = std::clamp(ch, 0, std::max(0, H));
    ch = std::max(ch, std::min(_composer->minimumHeight(), H));
    // Written before the geometry is applied, so that code reacting to the resize already finds
    // the new height; without a scope the step is skipped.
    if (auto *handoff = SendHandoffScope::maybeOf(this))
        handoff->composerHeight = ch;
    _composer->setGeometry(0, H - ch, W, ch);
    _list->setGeometry(0, 0, W, std::clamp(H - ch, 0, H));
}

bool VomoComposerOverlay::event(QEvent *event)
{
    // No QLayout manages the two children, so a changed size hint of either arrives here as a
    // LayoutRequest and must be handled by hand.
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)
        relayout();
    return QWidget::event(event);
}

bool VomoComposerOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _composer && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::ShowToParent))
        relayout();
    return QWidget::eventFilter(watched, event);
}

VomoMsgViewport::VomoMsgViewport(QWidget *list, QWidget *composer, qint64 nudgeEpoch, bool dropEnabled,
                                 std::function<void(const QList<DroppedFile> &)> onDrop, QWidget *parent)
    : QWidget(parent), _theme(new VomoThemeLink(this))
{
    _stack = new ViewportStack(nullptr);
    // From the outside in: the nudge shake, the drop zone, the stack. Put together before the list and the
    // composer go in: a widget moved under another passes the style on through all it holds, so the large
    // parts move once.
    _drop = new VomoChatDropZone(_stack, dropEnabled, std::move(onDrop), nullptr);
    _shake = new VomoNudgeShake(nudgeEpoch, _drop, this);
    _overlay = new VomoComposerOverlay(list, composer, _stack);
    // _placeCorners() addresses the caps by index, so this order must stay as it is.
    for (const Qt::Corner c : {Qt::TopLeftCorner, Qt::TopRightCorner, Qt::BottomLeftCorner, Qt::BottomRightCorner})
        _corners << new CornerCap(c, this);
    // The stack is sized from within the drop zone, so its resize is caught by a filter and not in
    // resizeEvent().
    _stack->installEventFilter(this);
}

void VomoMsgViewport::setNudgeEpoch(qint64 epoch) { _shake->setEpoch(epoch); }

void VomoMsgViewport::setDropEnabled(bool enabled) { _drop->setEnabledZone(enabled); }

void VomoMsgViewport::setSafetyPanel(QWidget *panel)
{
    // Setting the present panel again must not delete it.
    if (_safety == panel)
        return;
    // A panel may be going from inside its own handler (its close button): it leaves once that returns.
    if (_safety) {
        _safety->hide();
        _safety->deleteLater();
    }
    // The member is a QPointer: a panel destroyed elsewhere turns it to null and is then skipped
    // in _placePanels().
    _safety = panel;
    if (panel) {
        // setParent() leaves a widget hidden, hence the show() after it.
        panel->setParent(_stack);
        panel->show();
    }
    _placePanels();
}

void VomoMsgViewport::setTopPanel(QWidget *panel)
{
    if (_top == panel)
        return;
    // A panel may be going from inside its own handler (its close button): it leaves once that returns.
    if (_top) {
        _top->hide();
        _top->deleteLater();
    }
    _top = panel;
    if (panel) {
        panel->setParent(_stack);
        panel->show();
    }
    _placePanels();
}

// In a stack 400 px wide the safety panel spans 16 to 384 and the top panel 8 to 392. Each is as
// high as its contents need at that width, and the raise order decides which one covers the other.
void VomoMsgViewport::_placePanels()
{
    const int W = _stack->width();
    if (_safety) {
        const int h = _safety->hasHeightForWidth() ? _safety->heightForWidth(W - 32) : _safety->sizeHint().height();
        _safety->setGeometry(16, 12, std::max(0, W - 32), h);
        _safety->raise();
    }
    if (_top) {
        const int h = _top->hasHeightForWidth() ? _top->heightForWidth(W - 16) : _top->sizeHint().height();
        _top->setGeometry(8, 8, std::max(0, W - 16), h);
        _top->raise(); // over the safety panel
    }
    for (QWidget *c : _corners)
        c->raise();
}

void VomoMsgViewport::_placeCorners()
{
    // One more than the radius, the same size as the caps: at a width of 400 the right-hand ones
    // start at 393.
    const int s = kRadius + 1;
    _corners[0]->move(0, 0);
    _corners[1]->move(width() - s, 0);
    _corners[2]->move(0, height() - s);
    _corners[3]->move(width() - s, height() - s);
    for (QWidget *c : _corners)
        c->raise();
}

void VomoMsgViewport::resizeEvent(QResizeEvent *)
{
    // 1 px border inside the frame.
    _shake->setGeometry(rect().adjusted(1, 1, -1, -1));
    _placeCorners();
}

bool VomoMsgViewport::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _stack) {
        if (event->type() == QEvent::Resize) {
            // The overlay first, then the panels, which are raised above it.
            _overlay->setGeometry(_stack->rect());
            _placePanels();
        } else if (event->type() == QEvent::LayoutRequest) {
            // The stack has no layout set here, so a panel whose size hint changes, such as a text
            // that begins to wrap, makes itself known by this event.
            _placePanels();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void VomoMsgViewport::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The shake is inset by 1 px, which leaves the border drawn here visible around the content.
    paintVomoBox(p, QRectF(rect()), VomoBoxDecoration(c.surface, c.border, 1, kRadius));
}

} // namespace ostrel
