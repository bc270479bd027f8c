/*
 * Places a card of emoji beside an anchor and runs it as a child widget laid over the whole
 * window, from opening to pick or dismissal. showVomoReactionPicker computes the card's place,
 * creates the overlay and returns a handle that only watches it, since the window owns it. Mouse,
 * wheel and keys all meet in _hovered and _scroll, which cellRect, _cellAt and paintEvent read.
 * Each way out goes through closePicker or the destructor, and _closed makes sure that the closed
 * callback runs once between them.
 */
#include "presentation/message_rows/reactions/vomo_reaction_picker.h"

#include "l10n/app_localizations.h"
#include "presentation/accessibility/painted_accessibility.h"
#include "presentation/common/vomo_localized.h"

#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/message_rows/reactions/vomo_reaction_picker_overlay.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {
constexpr qreal kInner = 8;
constexpr int kColumns = 6;
constexpr int kEnterMs = 140;
} // namespace

QRectF vomoReactionPickerRect(const QRectF &anchor, const QSizeF &screen)
{
    const qreal w = screen.width(), h0 = screen.height();
    // In a low window the card shrinks to keep both margins, and the grid scrolls instead: 200 px
    // of height leaves a card of 184.
    const qreal h = std::min(kPickerHeight, h0 - 2 * kPickerMargin);
    // An anchor centred at x = 50 gives 50 - 116 = -66, which is clamped to 8. The inner max keeps
    // the upper bound from falling below the lower one in a narrow window, as std::clamp requires.
    const qreal left = std::clamp(anchor.center().x() - kPickerWidth / 2, kPickerMargin,
                                  std::max(kPickerMargin, w - kPickerWidth - kPickerMargin));
    qreal top = anchor.top() - h - kPickerGap;
    // An anchor with its top at 300 puts the card at 300 - 232 - 8 = 60; with its top at 100 the
    // result is -140, so the card goes below.
    if (top < kPickerMargin)
        top = anchor.bottom() + kPickerGap;
    top = std::clamp(top, kPickerMargin, std::max(kPickerMargin, h0 - h - kPickerMargin));
    return {left, top, kPickerWidth, h};
}

VomoReactionPickerHandle::VomoReactionPickerHandle(VomoReactionPickerOverlay *overlay) : _overlay(overlay) {}

void VomoReactionPickerHandle::close()
{
    // The QPointer turns null once the overlay is deleted, so a handle may outlive the picker.
    if (_overlay)
        _overlay->closePicker();
}

bool VomoReactionPickerHandle::isOpen() const
{
    // The second test covers the time between closePicker and the deferred deletion, when the
    // pointer is still set.
    return _overlay && !_overlay->isClosed();
}

VomoReactionPickerOverlay *VomoReactionPickerHandle::overlay() const
{
    return _overlay;
}

VomoReactionPickerOverlay::VomoReactionPickerOverlay(QWidget *window, const QRectF &card, QStringList own,
                                                     std::function<void()> onClosed,
                                                     std::function<void(const QString &, const QPointF &)> onPick)
    : QWidget(window), _card(card), _own(std::move(own)), _onClosed(std::move(onClosed)), _onPick(std::move(onPick))
{
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    setGeometry(window->rect());
    _theme = new VomoThemeLink(this);
    const qreal sigma = VomoContext::vomo(this)->glassBlur;
    // The frosted card shows the window behind it blurred.
    QImage behind = window->grab(card.toAlignedRect()).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The window was grabbed while this widget was still hidden, so the picker is not part of its
    // own backdrop.
    if (!behind.isNull() && sigma > 0)
        vomoBlurImage(behind, sigma);
    _backdrop = behind;
    // One pair of tweens for each emoji, at the same index as in vomoReactionSet. They live on the
    // heap because a tween holds a QTimer and its timer callback keeps the tween's address, so it
    // must not move when the vector grows.
    for (int i = 0; i < vomoReactionSet().size(); ++i) {
        _fill.push_back(std::make_unique<VomoTween>(100, 0));
        _scale.push_back(std::make_unique<VomoTween>(80, 1));
        _fill.back()->onStep = [this] { update(); };
        _scale.back()->onStep = [this] { update(); };
    }
    _enter.setStartValue(0.0);
    _enter.setEndValue(1.0);
    _enter.setDuration(kEnterMs);
    _enter.setEasingCurve(QEasingCurve::OutCubic);
    connect(&_enter, &QVariantAnimation::valueChanged, this, [this] { update(); });
    if (VomoMotion::reduced()) {
        // Jumps to the end value without running, so the first paint already shows the card at
        // full size and opacity.
        _enter.setCurrentTime(kEnterMs);
    } else {
        _enter.start();
    }
    // The application filter sees keys before the focused widget does, so the picker needs no
    // focus. The filter on the window follows its resizes.
    qApp->installEventFilter(this);
    window->installEventFilter(this);
    // A list of emoji buttons for screen readers, told of when it opens.
    setAccessibleName(vomoPick(AppLocalizationScope::instance().texts(), "Reactions", "Реакции", "Реакції"));
    raise();
    show();
    // Runs from the event loop, after the constructor has returned. The picker may have been
    // closed by then but not yet deleted, hence the check; with nothing hovered, the first cell is
    // announced.
    QTimer::singleShot(0, this, [this] {
        if (!_closed)
            announcePaintedRow(this, std::max(_hovered, 0), false);
    });
}

VomoReactionPickerOverlay::~VomoReactionPickerOverlay()
{
    qApp->removeEventFilter(this);
    // Reached with _closed unset when the overlay is destroyed without closePicker, for example
    // together with its window. The owner still gets its callback.
    if (!_closed) {
        _closed = true;
        if (_onClosed)
            _onClosed();
    }
}

void VomoReactionPickerOverlay::closePicker()
{
    if (_closed)
        return;
    // Set before the callback runs, so a callback that closes the picker again returns at the
    // check above.
    _closed = true;
    qApp->removeEventFilter(this);
    hide();
    // Deletion is deferred because this is called from the overlay's own event handlers, which
    // still have to return.
    deleteLater();
    if (auto closed = std::move(_onClosed))
        closed();
}

qreal VomoReactionPickerOverlay::_gridHeight() const
{
    // kColumns counts the rows as well, since 36 emoji in 6 columns fill 6 rows: 6 * 34 + 5 * 2 =
    // 214.
    return kColumns * kPickerCell + (kColumns - 1) * kPickerCellGap;
}

bool VomoReactionPickerOverlay::gridScrolls() const
{
    // A full card has 232 - 16 = 216 px inside, enough for the 214 px grid; scrolling starts only
    // when a low window has shrunk the card.
    return _gridHeight() > _card.height() - 2 * kInner;
}

QRectF VomoReactionPickerOverlay::cellRect(int index) const
{
    if (index < 0 || index >= vomoReactionSet().size())
        return {};
    // Index 8 is row 1, column 2, so its cell starts 8 + 2 * 36 = 80 px from the card's left and 8
    // + 36 = 44 px from its top, less the scroll.
    const int row = index / kColumns, col = index % kColumns;
    return {_card.left() + kInner + col * (kPickerCell + kPickerCellGap),
            _card.top() + kInner + row * (kPickerCell + kPickerCellGap) - _scroll, kPickerCell, kPickerCell};
}

int VomoReactionPickerOverlay::_cellAt(const QPointF &pos) const
{
    // Cells scrolled out of view still have rectangles, so a point in the padding is refused
    // before they are tested. The gaps between cells also give -1.
    const QRectF visible = _card.adjusted(kInner, kInner, -kInner, -kInner);
    if (!visible.contains(pos))
        return -1;
    for (int i = 0; i < vomoReactionSet().size(); ++i)
        if (cellRect(i).contains(pos))
            return i;
    return -1;
}

void VomoReactionPickerOverlay::_setHovered(int index)
{
    if (index == _hovered)
        return;
    // The old cell fades back while the new one grows; each has its own tweens, so both can run at
    // once.
    if (_hovered >= 0) {
        _fill[size_t(_hovered)]->setTarget(0);
        _scale[size_t(_hovered)]->setTarget(1);
    }
    _hovered = index;
    if (_hovered >= 0) {
        _fill[size_t(_hovered)]->setTarget(1);
        _scale[size_t(_hovered)]->setTarget(1.12);
    }
    setCursor(index >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void VomoReactionPickerOverlay::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal t = _enter.currentValue().toReal();
    p.setOpacity(t);
    const QPointF centre = _card.center();
    // The card rises 4 px into place while it grows about its centre: halfway, at t = 0.5, it sits
    // 2 px low at scale 0.98.
    p.translate(0, 4 * (1 - t));
    p.translate(centre);
    const qreal s = 0.96 + 0.04 * t;
    p.scale(s, s);
    p.translate(-centre);

    paintVomoShadows(p, _card, 12, c.popupShadowList);
    QPainterPath clip;
    clip.addRoundedRect(_card, 12, 12);
    p.save();
    p.setClipPath(clip);
    if (!_backdrop.isNull())
        p.drawImage(_card.topLeft(), _backdrop);
    p.fillRect(_card, withAlpha(c.panelBg, 0.82));
    // Narrows the rounded clip to the padded area, so that scrolled cells don't paint over the
    // card's edge.
    p.setClipRect(_card.adjusted(kInner, kInner, -kInner, -kInner), Qt::IntersectClip);
    const QStringList &set = vomoReactionSet();
    for (int i = 0; i < set.size(); ++i) {
        const QRectF r = cellRect(i);
        QColor fill;
        // An own reaction keeps its accent fill whether hovered or not; the hover fill applies to
        // the others.
        if (_own.contains(set[i]))
            fill = withAlpha(c.accent, 0.2);
        else
            fill = withAlpha(c.tintBg, c.tintBg.alphaF() * _fill[size_t(i)]->value());
        if (fill.alpha() > 0) {
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRoundedRect(r, 9, 9);
        }
        p.save();
        const qreal k = _scale[size_t(i)]->value();
        p.translate(r.center());
        p.scale(k, k);
        p.translate(-r.center());
        ReactionGlyph{set[i], 20}.paint(p, r);
        p.restore();
    }
    // Drops the clip, which would otherwise cut off the border drawn next.
    p.restore();
    p.setPen(QPen(c.border, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(_card.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

void VomoReactionPickerOverlay::mousePressEvent(QMouseEvent *event)
{
    if (_closed)
        return;
    const QPointF pos = event->position();
    if (!_card.contains(pos)) {
        closePicker();
        return;
    }
    // Another button inside the card clears the pressed cell, so a later left release chooses
    // nothing.
    _pressed = event->button() == Qt::LeftButton ? _cellAt(pos) : -1;
    _pressGlobal = event->globalPosition();
}

void VomoReactionPickerOverlay::mouseMoveEvent(QMouseEvent *event)
{
    _setHovered(_cellAt(event->position()));
}

void VomoReactionPickerOverlay::mouseReleaseEvent(QMouseEvent *event)
{
    if (_closed || event->button() != Qt::LeftButton)
        return;
    const int hit = _cellAt(event->position());
    // The pressed cell is cleared on every left release. A pick needs press and release on the
    // same cell, so dragging off it cancels.
    const int pressed = std::exchange(_pressed, -1);
    if (hit < 0 || hit != pressed)
        return;
    const QString emoji = vomoReactionSet()[hit];
    const QPointF at = _pressGlobal;
    // Copied before closing, as the closed callback runs inside closePicker and might destroy the
    // overlay. After that call only locals are used; onPick thus runs after onClosed.
    auto pick = _onPick;
    closePicker();
    if (pick)
        pick(emoji, at);
}

void VomoReactionPickerOverlay::wheelEvent(QWheelEvent *event)
{
    if (!gridScrolls())
        return;
    const qreal range = _gridHeight() - (_card.height() - 2 * kInner);
    // A usual wheel notch of 120 moves the grid 30 px. With a 184 px card the range is 214 - 168 =
    // 46.
    _scroll = std::clamp(_scroll - event->angleDelta().y() / 4.0, 0.0, range);
    // The cells moved under a still pointer, so the hovered one is looked up again.
    _setHovered(_cellAt(event->position()));
    update();
}

void VomoReactionPickerOverlay::leaveEvent(QEvent *)
{
    _setHovered(-1);
}

bool VomoReactionPickerOverlay::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const int hit = _cellAt(help->pos());
        if (hit >= 0)
            QToolTip::showText(help->globalPos(), vomoReactionSet()[hit], this, cellRect(hit).toRect(), 0);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

bool VomoReactionPickerOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        // Keeps the layer over the whole window, so presses beside the card still reach it.
        setGeometry(parentWidget()->rect());
        return false;
    }
    // The picker's keys reach it before any focused control: Escape closes it, the arrows move through the grid,
    // Enter or Space chooses; other keys pass.
    if (!_closed && (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Enter and Space choose only once the keyboard moved through the grid; before that they still reach
        // the focused control (a row's menu, the composer).
        const bool choose = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space;
        const bool mine = key->key() == Qt::Key_Escape || _keyStep(key->key()) != 0 || key->key() == Qt::Key_Home
            || key->key() == Qt::Key_End || (choose && _keyboardCell);
        if (mine && key->modifiers() == Qt::NoModifier) {
            // Accepting a ShortcutOverride makes Qt deliver the key as a KeyPress instead of
            // firing a shortcut. Acting on the KeyPress alone keeps one stroke from moving twice.
            if (event->type() == QEvent::KeyPress)
                _onKey(key->key());
            event->accept();
            return true;
        }
    }
    return false;
}

void VomoReactionPickerOverlay::pick(int index)
{
    // Also turns away the -1 that _onKey passes when no cell is hovered.
    if (_closed || index < 0 || index >= int(vomoReactionSet().size()))
        return;
    const QString emoji = vomoReactionSet()[index];
    // There is no press position here, so the cell's centre stands in for it, taken before the
    // overlay closes.
    const QPointF at = mapToGlobal(cellRect(index).center());
    auto chosen = _onPick;
    closePicker();
    if (chosen)
        chosen(emoji, at);
}

int VomoReactionPickerOverlay::_keyStep(int key)
{
    switch (key) {
    case Qt::Key_Left: return -1;
    case Qt::Key_Right: return 1;
    case Qt::Key_Up: return -kColumns;
    case Qt::Key_Down: return kColumns;
    // Zero means "not an arrow", which eventFilter relies on to let other keys pass.
    default: return 0;
    }
}

void VomoReactionPickerOverlay::_onKey(int key)
{
    const int count = int(vomoReactionSet().size());
    if (key == Qt::Key_Escape) {
        closePicker();
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
        pick(_hovered);
        return;
    }
    int next = _hovered;
    if (key == Qt::Key_Home)
        next = 0;
    else if (key == Qt::Key_End)
        next = count - 1;
    else if (_hovered < 0)
        next = 0;
    else
        next = std::clamp(_hovered + _keyStep(key), 0, count - 1);
    // The chosen cell is scrolled into the card.
    const QRectF cell = cellRect(next);
    // In a 184 px card, cell 35 ends 222 px below the card's top while the visible area ends at
    // 176, so End scrolls by 46, exactly the range.
    const qreal top = _card.top() + kInner, bottom = _card.bottom() - kInner;
    if (cell.top() < top)
        _scroll -= top - cell.top();
    else if (cell.bottom() > bottom)
        _scroll += cell.bottom() - bottom;
    _scroll = std::clamp(_scroll, 0.0, std::max(0.0, _gridHeight() - (_card.height() - 2 * kInner)));
    // From now on eventFilter takes Enter and Space as well.
    _keyboardCell = true;
    _setHovered(next);
    update();
    announcePaintedRow(this, next, true);
}

std::shared_ptr<VomoReactionPickerHandle>
showVomoReactionPicker(QWidget *context, const QStringList &ownReactions, std::function<void()> onClosed,
                       std::function<void(const QString &emoji, const QPointF &globalPos)> onPick,
                       const QRectF &anchorGlobal)
{
    if (!context || !context->isVisible() || anchorGlobal.isEmpty())
        return nullptr;
    QWidget *window = context->window();
    const QRectF anchor(window->mapFromGlobal(anchorGlobal.topLeft()), anchorGlobal.size());
    const QRectF card = vomoReactionPickerRect(anchor, window->size());
    // The window is the parent and owns the overlay; dropping the returned handle leaves the
    // picker open.
    auto *overlay = new VomoReactionPickerOverlay(window, card, ownReactions, std::move(onClosed), std::move(onPick));
    return std::make_shared<VomoReactionPickerHandle>(overlay);
}

void closeVomoReactionPickers(QWidget *context)
{
    if (!context)
        return;
    // The search may also find overlays waiting for deletion; closePicker does nothing on those.
    for (VomoReactionPickerOverlay *overlay : context->window()->findChildren<VomoReactionPickerOverlay *>())
        overlay->closePicker();
}

} // namespace ostrel
