/*
 * Lays out, paints and runs an overlay widget that covers its window. The constructor fixes the
 * menu rows and their heights, then _relayout() turns sizes into one shared geometry, which
 * painting and hit testing both read together with the scroll offsets. Pointer input arrives as
 * the widget's own mouse events or through the handle's dragTo() and release(), and choosing an
 * item runs its callback and close(). One progress value, _t, drives the opening motion and runs
 * back to 0 on closing, after which _remove() hides the widget, schedules its deletion and reports
 * onClosed once.
 */
#include "presentation/message_rows/vomo_message_action_panel.h"

#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/message_rows/row_action_glyphs.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QApplication>
#include <QEasingCurve>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

constexpr qreal kEdge = 12;
constexpr qreal kStripPadX = 10;
constexpr qreal kStripTop = 8;
constexpr qreal kStripBottom = 9;
constexpr qreal kHintGap = 6;
constexpr qreal kCellGap = 2;
constexpr qreal kMenuInset = 6;
constexpr qreal kSeparatorH = 11;
constexpr qreal kFooterTop = 7;
constexpr qreal kFooterBottom = 5;
constexpr qreal kHitGrow = 4;

QFont hintFont() { return VomoType::sansStyle(11.5, 600).font(); }
QFont labelFont() { return VomoType::sansStyle(14, 600).font(); }
QFont footerNameFont() { return VomoType::sansStyle(11.5, 700).font(); }
QFont footerTimeFont() { return VomoType::sansStyle(11.5, 400).font(); }
const QString kDot = QStringLiteral(" · ");

// Rounded up to whole pixels. Layout, hit testing and painting all take the hint height from here,
// so the grid starts at the same place in each.
qreal hintHeight() { return std::ceil(QFontMetricsF(hintFont()).height()); }
qreal footerHeight() { return kFooterTop + std::ceil(QFontMetricsF(footerNameFont()).height()) + kFooterBottom; }

// A cubic Bézier easing through (0,0), the two control points and (1,1).
qreal cubic(qreal x1, qreal y1, qreal x2, qreal y2, qreal t)
{
    // The second control point may have a y above 1, which makes the result pass 1 before it
    // settles. Callers therefore clamp it wherever they use it as an opacity.
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return c.valueForProgress(t);
}

// The value of a stage running over [a, b] of the whole animation.
qreal stage(qreal t, qreal a, qreal b)
{
    // For example, stage(0.43, 0.12, 0.74) is 0.31 / 0.62 = 0.5. Before a it gives 0 and after b
    // it gives 1; a and b must differ.
    return std::clamp((t - a) / (b - a), 0.0, 1.0);
}

// Grows the target by kHitGrow on each side for easier touch. An empty rectangle also grows into a
// small target, so callers test for emptiness themselves.
bool hit(const QRectF &r, const QPointF &p)
{
    const QRectF g = r.adjusted(-kHitGrow, -kHitGrow, kHitGrow, kHitGrow);
    return p.x() >= g.left() && p.x() < g.right() && p.y() >= g.top() && p.y() < g.bottom();
}

} // namespace

VomoActionPanelGeometry vomoActionPanelGeometry(const QSizeF &window, const QRectF &bubble, const QSizeF &stripSize,
                                                qreal bubbleHeight, qreal menuWidth, qreal menuHeight)
{
    const qreal W = window.width(), H = window.height();
    const qreal rw = stripSize.width(), rh = stripSize.height(), bh = bubbleHeight;
    VomoActionPanelGeometry g;
    // 24 is the two window edges and 20 the two gaps of 10 around the bubble. The menu may have at
    // least 140 even when the window is too short, and scrolls when its content is taller than its
    // limit.
    g.menuLimit = std::max(140.0, H - 24 - rh - bh - 20);
    const qreal m = std::min(g.menuLimit, menuHeight);
    // f is the lowest strip top at which the whole stack still ends kEdge above the window's
    // bottom. With H = 800, rh = 80, bh = 60 and m = 300 it is 800 - 12 - 460 = 328. A bubble at
    // 600 asks for 510, so the strip goes to 328, the bubble to 418 and the menu to 488, ending at
    // 788.
    const qreal f = std::max(kEdge, H - kEdge - (rh + 10 + bh + 10 + m));
    // This start value leaves the bubble exactly where it was, with the strip 10 above it. The two
    // limits below move the whole stack up or down only when it would not fit.
    qreal top = bubble.top() - rh - 10;
    if (top > f)
        top = f;
    if (top < kEdge)
        top = kEdge;
    // Centred on the bubble, then kept inside the window. The left edge is applied last, so it
    // wins when the strip is wider than the window allows.
    const qreal stripLeft = std::max(kEdge, std::min(bubble.center().x() - rw / 2, W - rw - kEdge));
    g.strip = QRectF(stripLeft, top, rw, rh);
    g.bubble = QRectF(bubble.left(), top + rh + 10, bubble.width(), bh);
    const qreal menuLeft = std::max(kEdge, std::min(bubble.left(), W - menuWidth - kEdge));
    g.menu = QRectF(menuLeft, top + rh + 10 + bh + 10, menuWidth, m);
    // 26 is the dot's width of 14 plus the edge of 12. The dot overlaps the strip's bottom by 5
    // and reaches 9 into the gap of 10, stopping just short of the bubble.
    const qreal tailLeft = std::max(kEdge, std::min(bubble.center().x() - 7, W - 26));
    g.tailDot = QRectF(tailLeft, top + rh - 5, 14, 14);
    return g;
}

qreal vomoActionPanelMenuWidth(qreal widestLabel, qreal footerWidth, qreal windowWidth)
{
    // 30 is the icon of 18 and its gap of 12; the 36 added at the end is the menu inset of 6 and
    // the row padding of 12 on both sides. These must follow the row layout in paintEvent(). A
    // widest label of 190 with a shorter footer gives 190 + 30 + 36 = 256.
    qreal a = widestLabel + 30;
    if (footerWidth > a)
        a = footerWidth;
    qreal u = std::min(windowWidth - 32, 320.0);
    // Keeps the upper bound from falling below the lower one, since std::clamp needs them in
    // order. A window 250 wide gives 218 here, so the menu stays 238 wide.
    if (u < 238)
        u = 238;
    return std::clamp(a + 36, 238.0, u);
}

// The handle does not own the panel. Its QPointer turns null once the panel is deleted, so late
// calls from a gesture that is still running do nothing.
VomoMessageActionPanelHandle::VomoMessageActionPanelHandle(VomoMessageActionPanel *panel) : _panel(panel) {}

void VomoMessageActionPanelHandle::dragTo(const QPointF &globalPos)
{
    if (_panel)
        _panel->dragTo(globalPos);
}

void VomoMessageActionPanelHandle::release(const QPointF &globalPos, bool commit)
{
    if (_panel)
        _panel->release(globalPos, commit);
}

void VomoMessageActionPanelHandle::cancel()
{
    if (_panel)
        _panel->close();
}

void VomoMessageActionPanelHandle::close()
{
    if (_panel)
        _panel->close();
}

VomoMessageActionPanel *VomoMessageActionPanelHandle::panel() const
{
    return _panel;
}

std::shared_ptr<VomoMessageActionPanelHandle> VomoMessageActionPanel::show(QWidget *context, Options options)
{
    if (!context || !context->window())
        return nullptr;
    // The window is the panel's parent and owns it. The panel otherwise deletes itself after
    // closing, so the caller need not keep the handle for the panel to live.
    auto *panel = new VomoMessageActionPanel(context->window(), std::move(options));
    return std::make_shared<VomoMessageActionPanelHandle>(panel);
}

VomoMessageActionPanel::VomoMessageActionPanel(QWidget *window, Options options)
    : QWidget(window), _o(std::move(options))
{
    setAttribute(Qt::WA_NoSystemBackground);
    // Must come before the menu width and _relayout(), which read this widget's size and map
    // global positions into it.
    setGeometry(window->rect());
    _theme = new VomoThemeLink(this);
    // "select" goes last, after a separator.
    QList<VomoMessageAction> selects;
    for (const VomoMessageAction &a : _o.actions)
        (a.id == QLatin1String("select") ? selects : _menu).push_back(a);
    // Item tops are measured from the start of the menu content, before scrolling. With three
    // plain actions and one "select" the rows end at 6 + 3 * 44 + 11 + 44 = 193, and the second
    // separator, footer and inset make _menuH 210 + footerHeight().
    qreal y = kMenuInset;
    for (int i = 0; i < _menu.size(); ++i) {
        _items.push_back({MenuItem::Action, i, y, kRowH});
        y += kRowH;
    }
    if (!selects.isEmpty()) {
        _items.push_back({MenuItem::Separator, -1, y, kSeparatorH});
        y += kSeparatorH;
        for (const VomoMessageAction &a : selects) {
            _menu.push_back(a);
            _items.push_back({MenuItem::Action, int(_menu.size()) - 1, y, kRowH});
            y += kRowH;
        }
    }
    _items.push_back({MenuItem::Separator, -1, y, kSeparatorH});
    y += kSeparatorH;
    _items.push_back({MenuItem::Footer, -1, y, footerHeight()});
    y += footerHeight() + kMenuInset;
    _menuH = y;

    const QFontMetricsF lm(labelFont());
    qreal widest = 0;
    for (const VomoMessageAction &a : _menu)
        widest = std::max(widest, lm.horizontalAdvance(a.label));
    const qreal footerW = QFontMetricsF(footerNameFont()).horizontalAdvance(_o.footerName) +
                          QFontMetricsF(footerTimeFont()).horizontalAdvance(kDot + _o.footerTime);
    // Measured once: neither the labels nor the width changes while the panel is open, so a later
    // _relayout() reuses _menuW.
    _menuW = vomoActionPanelMenuWidth(widest, footerW, width());

    _chevron.onStep = [this] { update(); };
    _ctrl.setStartValue(0.0);
    _ctrl.setEndValue(1.0);
    _ctrl.setDuration(kEnterMs);
    connect(&_ctrl, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _t = v.toReal();
        update();
    });
    _relayout();
    const qreal sigma = VomoContext::vomo(window)->glassBlur;
    if (sigma > 0) {
        // The window is grabbed while the panel is still hidden, so the picture does not contain
        // the panel itself. Moving this after QWidget::show() would break that.
        _backdrop = window->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        vomoBlurImage(_backdrop, sigma);
    }
    // The application filter lets Escape work whichever widget has the focus. The window filter
    // follows resizes and outlives close(), so the panel still fits the window while it fades out.
    qApp->installEventFilter(this);
    window->installEventFilter(this);
    raise();
    // Qualified because the static show() of this class hides the one of QWidget.
    QWidget::show();
    if (VomoMotion::reduced()) {
        _t = 1;
    } else {
        _ctrl.start();
    }
}

VomoMessageActionPanel::~VomoMessageActionPanel()
{
    // Covers deletion without _remove(), such as when the window is destroyed with the panel open.
    // The _removed flag keeps onClosed from running a second time after a normal close.
    qApp->removeEventFilter(this);
    if (!_removed) {
        _removed = true;
        if (_o.onClosed)
            _o.onClosed();
    }
}

int VomoMessageActionPanel::_gridColumns() const
{
    // Collapsed, the row is six reactions and the more button in the seventh cell.
    if (!_expanded)
        return 7;
    // 44 is the window edges and the strip's padding on both sides. The added gap makes up for the
    // last column having none after it: at the full 324 this is 326 / 42, so 7 columns, and in a
    // window 300 wide it is 258 / 42, so 6.
    const qreal maxW = std::min<qreal>(width() - 44, 324);
    return std::max(1, int((maxW + kCellGap) / (kCell + kCellGap)));
}

qreal VomoMessageActionPanel::_gridContentHeight() const
{
    if (!_expanded)
        return kCell;
    // The extra item is the more button, which follows the last emoji when expanded. With 20
    // emojis in 7 columns that is 21 items on 3 lines, 3 * 40 + 2 * 2 = 124 high.
    const int items = int(_o.emojis.size()) + 1;
    const int lines = (items + _gridColumns() - 1) / _gridColumns();
    return lines * kCell + (lines - 1) * kCellGap;
}

qreal VomoMessageActionPanel::_gridViewportHeight() const
{
    if (!_expanded)
        return kCell;
    // The pixmap's height is in device pixels, so it is divided by its ratio to match the widget's
    // units. Without a pixmap the original bubble's height is used.
    const qreal bh = _o.liftedBubble.isNull() ? _o.bubbleGlobal.height()
                                              : _o.liftedBubble.height() / _o.liftedBubble.devicePixelRatio();
    // Leaves room for the edges, the gaps, the bubble and the menu's minimum of 140. The grid
    // scrolls when its content is taller than this.
    const qreal maxH = std::max(80.0, height() - 24 - 20 - bh - 140);
    return std::min(_gridContentHeight(), maxH);
}

QSizeF VomoMessageActionPanel::_stripSize() const
{
    const int cols = _gridColumns();
    // Collapsed cells touch, giving 7 * 40 = 280; expanded cells have a gap of 2 between them,
    // giving 7 * 42 - 2 = 292 for seven columns. emojiRect() and moreRect() must use the same
    // spacing.
    const qreal gridW = _expanded ? cols * (kCell + kCellGap) - kCellGap : 7 * kCell;
    return {gridW + 2 * kStripPadX, kStripTop + hintHeight() + kHintGap + _gridViewportHeight() + kStripBottom};
}

qreal VomoMessageActionPanel::_menuContentHeight() const
{
    return _menuH;
}

// Needed after any change of the window size or of _expanded. The bubble is mapped from its global
// place each time, and the scroll offsets are clamped again because the visible heights may have
// changed.
void VomoMessageActionPanel::_relayout()
{
    const QRectF bubble(mapFromGlobal(_o.bubbleGlobal.topLeft()), _o.bubbleGlobal.size());
    const qreal bh = _o.liftedBubble.isNull() ? bubble.height()
                                              : _o.liftedBubble.height() / _o.liftedBubble.devicePixelRatio();
    _geo = vomoActionPanelGeometry(size(), bubble, _stripSize(), bh, _menuW, _menuH);
    _menuScroll = std::clamp(_menuScroll, 0.0, std::max(0.0, _menuH - _geo.menu.height()));
    _gridScroll = std::clamp(_gridScroll, 0.0, std::max(0.0, _gridContentHeight() - _gridViewportHeight()));
    update();
}

QRectF VomoMessageActionPanel::emojiRect(int index) const
{
    if (index < 0 || index >= _o.emojis.size())
        return {};
    // The seventh cell belongs to the more button until the strip is expanded.
    if (!_expanded && index >= 6)
        return {};
    const int cols = _gridColumns();
    const QRectF grid(_geo.strip.left() + kStripPadX, _geo.strip.top() + kStripTop + hintHeight() + kHintGap,
                      _geo.strip.width() - 2 * kStripPadX, _gridViewportHeight());
    const int row = index / cols, col = index % cols;
    // In 7 expanded columns, index 9 is row 1, column 2, so it stands 84 right of and 42 below the
    // grid's corner, less the scroll. A cell that is partly visible keeps its full rectangle; one
    // scrolled out gives an empty one.
    const QRectF r(grid.left() + col * (kCell + (_expanded ? kCellGap : 0)),
                   grid.top() + row * (kCell + kCellGap) - _gridScroll, kCell, kCell);
    return r.intersects(grid) ? r : QRectF();
}

QRectF VomoMessageActionPanel::moreRect() const
{
    if (!_expanded)
        return {_geo.strip.left() + kStripPadX + 6 * kCell, _geo.strip.top() + kStripTop + hintHeight() + kHintGap,
                kCell, kCell};
    const int index = int(_o.emojis.size());
    const int cols = _gridColumns();
    const QRectF grid(_geo.strip.left() + kStripPadX, _geo.strip.top() + kStripTop + hintHeight() + kHintGap,
                      _geo.strip.width() - 2 * kStripPadX, _gridViewportHeight());
    const QRectF r(grid.left() + (index % cols) * (kCell + kCellGap),
                   grid.top() + (index / cols) * (kCell + kCellGap) - _gridScroll, kCell, kCell);
    return r.intersects(grid) ? r : QRectF();
}

QRectF VomoMessageActionPanel::actionRect(const QString &id) const
{
    for (const MenuItem &item : _items) {
        // The first row with this id wins. Ids have to be distinct, since _actionAt() also finds
        // its rows through here.
        if (item.kind != MenuItem::Action || _menu[item.action].id != id)
            continue;
        const QRectF r(_geo.menu.left() + kMenuInset, _geo.menu.top() + item.top - _menuScroll,
                       _geo.menu.width() - 2 * kMenuInset, item.height);
        return r.intersects(_geo.menu) ? r : QRectF();
    }
    return {};
}

// The grown targets of neighbouring cells overlap, and the lowest index wins there. Cells with an
// empty rectangle are skipped, because hit() would grow them into a target near the origin.
int VomoMessageActionPanel::_reactionAt(const QPointF &pos) const
{
    for (int i = 0; i < _o.emojis.size(); ++i) {
        const QRectF r = emojiRect(i);
        if (!r.isEmpty() && hit(r, pos))
            return i;
    }
    return -1;
}

int VomoMessageActionPanel::_actionAt(const QPointF &pos) const
{
    for (int i = 0; i < _menu.size(); ++i) {
        const QRectF r = actionRect(_menu[i].id);
        if (!r.isEmpty() && hit(r, pos))
            return i;
    }
    return -1;
}

void VomoMessageActionPanel::_autoScroll(const QPointF &pos)
{
    auto step = [&](const QRectF &area, qreal &scroll, qreal range) {
        // A range of 0 or less means the content fits. The pointer may stray up to 24 outside the
        // area and still count as over it.
        if (range <= 0 || !area.adjusted(-24, -24, 24, 24).contains(pos))
            return;
        if (pos.y() - area.top() < 28)
            scroll = std::max(0.0, scroll - 12);
        else if (area.bottom() - pos.y() > 28)
            scroll = std::min(range, scroll + 12);
    };
    if (_expanded) {
        const QRectF grid(_geo.strip.left() + kStripPadX, _geo.strip.top() + kStripTop + hintHeight() + kHintGap,
                          _geo.strip.width() - 2 * kStripPadX, _gridViewportHeight());
        step(grid, _gridScroll, _gridContentHeight() - _gridViewportHeight());
    }
    step(_geo.menu, _menuScroll, _menuH - _geo.menu.height());
}

void VomoMessageActionPanel::dragTo(const QPointF &globalPos)
{
    if (_dismissing)
        return;
    const QPointF pos = mapFromGlobal(globalPos);
    const int r = _reactionAt(pos);
    // A reaction takes precedence over an action, so at most one of the two is hot.
    const int a = r < 0 ? _actionAt(pos) : -1;
    const std::optional<QString> hotR = r >= 0 ? std::optional<QString>(_o.emojis[r]) : std::nullopt;
    const std::optional<QString> hotA = a >= 0 ? std::optional<QString>(_menu[a].id) : std::nullopt;
    if (hotR == _hotReaction && hotA == _hotAction)
        return;
    _hotReaction = hotR;
    _hotAction = hotA;
    _moreHot = false;
    _autoScroll(pos);
    update();
}

void VomoMessageActionPanel::release(const QPointF &globalPos, bool commit)
{
    // A release without commit only drops the highlight. The panel stays open and can still be
    // used by tapping, as it also does after a committed release over no item.
    if (!commit) {
        _clearHot();
        return;
    }
    if (_dismissing)
        return;
    const QPointF pos = mapFromGlobal(globalPos);
    const int r = _reactionAt(pos);
    if (r >= 0) {
        const QString emoji = _o.emojis[r];
        if (const auto react = _o.onReaction)
            react(emoji, globalPos);
        close();
        return;
    }
    const int a = _actionAt(pos);
    if (a >= 0) {
        // Both are copied before close(), which may already remove the panel when there is no exit
        // animation. The callback then runs without touching any member.
        const VomoMessageAction action = _menu[a];
        const auto run = _o.onAction;
        close();
        if (run)
            run(action);
        return;
    }
    _clearHot();
}

void VomoMessageActionPanel::_clearHot()
{
    _hotReaction.reset();
    _hotAction.reset();
    _moreHot = false;
    update();
}

void VomoMessageActionPanel::_tapReaction(int index)
{
    if (_dismissing)
        return;
    const QString emoji = _o.emojis[index];
    const QRectF r = emojiRect(index);
    // A tap reports the cell's centre, while release() reports where the finger was lifted.
    const QPointF at = r.isEmpty() ? QPointF() : mapToGlobal(r.center());
    if (const auto react = _o.onReaction)
        react(emoji, at);
    close();
}

void VomoMessageActionPanel::_tapAction(int index)
{
    if (_dismissing)
        return;
    const VomoMessageAction action = _menu[index];
    const auto run = _o.onAction;
    close();
    if (run)
        run(action);
}

void VomoMessageActionPanel::toggleExpanded()
{
    if (_dismissing)
        return;
    _expanded = !_expanded;
    // The old offset means nothing in the new layout, so the grid starts from its top. The chevron
    // turns through its own tween, apart from _t.
    _gridScroll = 0;
    _chevron.setTarget(_expanded ? 1 : 0);
    _relayout();
}

void VomoMessageActionPanel::close()
{
    if (_closed)
        return;
    _closed = true;
    _dismissing = true;
    // While fading out, the panel lets clicks through to the widgets below it. The _dismissing
    // flag also stops choices coming in through the handle.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    qApp->removeEventFilter(this);
    // With reduced motion, or before the opening has moved at all, there is nothing to fade, so
    // the panel goes at once.
    if (VomoMotion::reduced() || _t <= 0) {
        _remove();
        return;
    }
    _ctrl.stop();
    // The exit takes time in proportion to how far the panel has opened: closing at _t = 0.5 takes
    // 75 ms. Starting from the current _t avoids a jump when the opening is interrupted.
    const int ms = std::clamp(int(std::lround(_t * kExitMaxMs)), 1, kExitMaxMs);
    _ctrl.setStartValue(_t);
    _ctrl.setEndValue(0.0);
    _ctrl.setDuration(ms);
    _ctrl.setEasingCurve(QEasingCurve::InCubic);
    // Connected only here, so that the end of the opening animation does not remove the panel.
    connect(&_ctrl, &QVariantAnimation::finished, this, [this] { _remove(); });
    _ctrl.start();
}

void VomoMessageActionPanel::_remove()
{
    if (_removed)
        return;
    // Set before the callback, so neither a repeated call nor the destructor reports the close
    // again. Deletion is deferred because this can run inside a signal of _ctrl, which is a member
    // of the panel.
    _removed = true;
    hide();
    deleteLater();
    if (auto closed = std::move(_o.onClosed))
        closed();
}

void VomoMessageActionPanel::_paintFrosted(QPainter &p, const QRectF &box) const
{
    const VomoColors &c = _theme->colors();
    paintVomoShadows(p, box, 16, c.menuShadows);
    if (!_backdrop.isNull()) {
        // What lies behind, blurred, under the scrim as it stands now.
        QPainterPath shape;
        shape.addRoundedRect(box, 16, 16);
        // The box shape is mapped through the current shift and scale first, and then the
        // transform is reset. The clip thus follows the moving box while the backdrop stays
        // aligned with the window behind it.
        const QPainterPath clip = p.transform().map(shape);
        const qreal opacity = p.opacity();
        p.save();
        p.resetTransform();
        p.setClipPath(clip);
        p.drawImage(QPointF(0, 0), _backdrop);
        // The backdrop covers the scrim already painted, so the scrim is laid over it again with
        // the same curve as in paintEvent(). It is multiplied by the part's own opacity so both
        // fade in together.
        p.setOpacity(opacity * QEasingCurve(QEasingCurve::OutCubic).valueForProgress(stage(_t, 0, 0.42)));
        p.fillRect(rect(), c.scrim);
        p.restore();
    }
    p.setPen(QPen(c.borderStrong, 1));
    p.setBrush(withAlpha(c.panelBg, 0.82));
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

void VomoMessageActionPanel::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal t = _t;

    // Scrim.
    const qreal vs = QEasingCurve(QEasingCurve::OutCubic).valueForProgress(stage(t, 0, 0.42));
    p.save();
    p.setOpacity(vs);
    p.fillRect(rect(), c.scrim);
    p.restore();

    // Lifted bubble.
    {
        // The parts overlap in time. At kEnterMs = 320 the bubble moves from 0 to about 186 ms,
        // the strip from 38 to 237 ms and the menu from 77 to 307 ms.
        const qreal v = cubic(0.16, 0.84, 0.26, 1.04, stage(t, 0, 0.58));
        p.save();
        p.setOpacity(std::clamp(0.55 + 0.45 * v, 0.0, 1.0));
        const QRectF b = _geo.bubble;
        p.translate(0, (1 - v) * 8);
        p.translate(b.center());
        const qreal s = 0.94 + 0.06 * v;
        p.scale(s, s);
        p.translate(-b.center());
        if (!_o.liftedBubble.isNull())
            p.drawPixmap(b.topLeft(), _o.liftedBubble);
        p.restore();
    }

    // Reaction strip and tail dot.
    {
        const qreal v = cubic(0.2, 0.9, 0.28, 1.2, stage(t, 0.12, 0.74));
        const qreal op = std::clamp(v, 0.0, 1.0);
        p.save();
        p.setOpacity(op);
        // Drawn before the strip's shift and scale, so the dot only fades in, and the strip is
        // then painted over its upper edge.
        const QRectF d = _geo.tailDot;
        paintVomoShadows(p, d, 7, {VomoShadow{vomoArgb(0x38123A2A), QPointF(0, 5), 12, 0}});
        p.setPen(QPen(c.borderStrong, 1));
        p.setBrush(c.cardBg);
        p.drawEllipse(d.adjusted(0.5, 0.5, -0.5, -0.5));
        const QRectF s = _geo.strip;
        p.translate(0, (1 - v) * 10);
        // The strip grows from its bottom centre and the menu from its top centre, so both seem to
        // open out from the bubble between them.
        const QPointF pivot(s.center().x(), s.bottom());
        const qreal k = std::clamp(0.78 + 0.22 * v, 0.0, 2.0);
        p.translate(pivot);
        p.scale(k, k);
        p.translate(-pivot);
        _paintFrosted(p, s);
        p.setFont(hintFont());
        p.setPen(c.textSecondary);
        const QRectF hintBox(s.left() + kStripPadX, s.top() + kStripTop, s.width() - 2 * kStripPadX, hintHeight());
        p.drawText(hintBox, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(hintFont()).elidedText(_o.hint, Qt::ElideRight, hintBox.width()));
        const QRectF grid(hintBox.left(), hintBox.bottom() + kHintGap, hintBox.width(), _gridViewportHeight());
        p.save();
        p.setClipRect(grid.adjusted(-2, -2, 2, 2));
        for (int i = 0; i < _o.emojis.size(); ++i) {
            const QRectF r = emojiRect(i);
            if (r.isEmpty())
                continue;
            const QString &e = _o.emojis[i];
            const bool hot = _hotReaction == e;
            QColor fill;
            // The tint of an own reaction wins over the highlight. When such a cell is hot, only
            // its larger glyph shows it.
            if (_o.ownReactions.contains(e))
                fill = withAlpha(c.accent, 0.22);
            else if (hot)
                fill = c.menuHighlight;
            if (fill.isValid()) {
                p.setPen(Qt::NoPen);
                p.setBrush(fill);
                p.drawRoundedRect(r, 12, 12);
            }
            p.save();
            const qreal g = hot ? 1.12 : 1.0;
            p.translate(r.center());
            p.scale(g, g);
            p.translate(-r.center());
            ReactionGlyph{e, 24}.paint(p, r);
            p.restore();
        }
        const QRectF more = moreRect();
        if (!more.isEmpty()) {
            if (_moreHot) {
                p.setPen(Qt::NoPen);
                p.setBrush(c.menuHighlight);
                p.drawRoundedRect(more, 12, 12);
            }
            p.save();
            p.translate(more.center());
            p.rotate(180 * _chevron.value());
            p.translate(-more.center());
            RowActionGlyphs::paint(p, QStringLiteral("chevron-down"), QRectF(more.center() - QPointF(10, 10), QSizeF(20, 20)),
                                   _moreHot ? c.accent : c.textSecondary, 2);
            p.restore();
        }
        p.restore();
        p.restore();
    }

    // Menu.
    {
        const qreal v = cubic(0.2, 0.8, 0.28, 1.04, stage(t, 0.24, 0.96));
        p.save();
        p.setOpacity(std::clamp(v, 0.0, 1.0));
        const QRectF m = _geo.menu;
        p.translate(0, -(1 - v) * 8);
        const QPointF pivot(m.center().x(), m.top());
        const qreal k = std::clamp(0.92 + 0.08 * v, 0.0, 2.0);
        p.translate(pivot);
        p.scale(k, k);
        p.translate(-pivot);
        _paintFrosted(p, m);
        QPainterPath clip;
        // One pixel inside the box with a radius smaller by one, so scrolled rows never cover the
        // border.
        clip.addRoundedRect(m.adjusted(1, 1, -1, -1), 15, 15);
        p.setClipPath(clip);
        for (const MenuItem &item : _items) {
            const QRectF r(m.left() + kMenuInset, m.top() + item.top - _menuScroll, m.width() - 2 * kMenuInset, item.height);
            if (!r.intersects(m))
                continue;
            if (item.kind == MenuItem::Separator) {
                p.fillRect(QRectF(r.left() + 10, r.top() + 5, r.width() - 20, 1), c.border);
                continue;
            }
            if (item.kind == MenuItem::Footer) {
                const QRectF f = r.adjusted(12, kFooterTop, -12, -kFooterBottom);
                const QFontMetricsF nm(footerNameFont());
                // The name takes its space first and the time gets what is left. In a footer 200
                // wide, a name of 150 leaves 50 for the dot and time, which are then shortened to
                // fit.
                const QString name = nm.elidedText(_o.footerName, Qt::ElideRight, f.width());
                p.setFont(footerNameFont());
                p.setPen(c.textSecondary);
                p.drawText(f, Qt::AlignLeft | Qt::AlignVCenter, name);
                const qreal used = nm.horizontalAdvance(name);
                p.setFont(footerTimeFont());
                p.setPen(c.textMuted);
                const QRectF rest(f.left() + used, f.top(), std::max(0.0, f.width() - used), f.height());
                p.drawText(rest, Qt::AlignLeft | Qt::AlignVCenter,
                           QFontMetricsF(footerTimeFont()).elidedText(kDot + _o.footerTime, Qt::ElideRight, rest.width()));
                continue;
            }
            const VomoMessageAction &a = _menu[item.action];
            if (_hotAction == a.id) {
                p.setPen(Qt::NoPen);
                p.setBrush(c.menuHighlight);
                p.drawRoundedRect(r, 11, 11);
            }
            const QColor iconColor = a.destructive ? c.danger : c.textSecondary;
            const QColor textColor = a.destructive ? c.danger : c.text;
            const QRectF icon(r.left() + 12, r.center().y() - 9, 18, 18);
            RowActionGlyphs::paint(p, a.icon, icon, iconColor, 2);
            p.setFont(labelFont());
            p.setPen(textColor);
            const QRectF label(icon.right() + 12, r.top(), r.right() - 12 - icon.right() - 12, r.height());
            p.drawText(label, Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(labelFont()).elidedText(a.label, Qt::ElideRight, label.width()));
        }
        p.restore();
    }
}

void VomoMessageActionPanel::mousePressEvent(QMouseEvent *event)
{
    if (_dismissing || event->button() != Qt::LeftButton)
        return;
    const QPointF pos = event->position();
    // At most one press target is set, tried in the order reaction, action, more button, scrim.
    // The bubble counts as neither an item nor scrim, so pressing it does not close the panel.
    _pressReaction = _reactionAt(pos);
    _pressAction = _pressReaction < 0 ? _actionAt(pos) : -1;
    _pressMore = _pressReaction < 0 && _pressAction < 0 && hit(moreRect(), pos) && !moreRect().isEmpty();
    _pressScrim = _pressReaction < 0 && _pressAction < 0 && !_pressMore && !_geo.strip.contains(pos) &&
                  !_geo.menu.contains(pos) && !_geo.bubble.contains(pos);
    if (_pressReaction >= 0)
        _hotReaction = _o.emojis[_pressReaction];
    if (_pressAction >= 0)
        _hotAction = _menu[_pressAction].id;
    _moreHot = _pressMore;
    update();
}

void VomoMessageActionPanel::mouseReleaseEvent(QMouseEvent *event)
{
    if (_dismissing || event->button() != Qt::LeftButton)
        return;
    const QPointF pos = event->position();
    // The press state is taken and reset before any handler runs. A tap counts only when the
    // release lands on the same target as the press, so sliding off an item cancels it.
    const int r = std::exchange(_pressReaction, -1);
    const int a = std::exchange(_pressAction, -1);
    const bool more = std::exchange(_pressMore, false);
    const bool scrim = std::exchange(_pressScrim, false);
    _clearHot();
    if (r >= 0 && _reactionAt(pos) == r)
        _tapReaction(r);
    else if (a >= 0 && _actionAt(pos) == a)
        _tapAction(a);
    else if (more && hit(moreRect(), pos))
        toggleExpanded();
    else if (scrim && !_geo.strip.contains(pos) && !_geo.menu.contains(pos) && !_geo.bubble.contains(pos))
        close();
}

void VomoMessageActionPanel::wheelEvent(QWheelEvent *event)
{
    const QPointF pos = event->position();
    // A usual wheel notch of 120 moves the content by 30. The sign is turned because a positive
    // delta means scrolling towards the top.
    const qreal dy = -event->angleDelta().y() / 4.0;
    if (_geo.menu.contains(pos))
        _menuScroll = std::clamp(_menuScroll + dy, 0.0, std::max(0.0, _menuH - _geo.menu.height()));
    else if (_geo.strip.contains(pos))
        _gridScroll = std::clamp(_gridScroll + dy, 0.0, std::max(0.0, _gridContentHeight() - _gridViewportHeight()));
    update();
}

bool VomoMessageActionPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        _relayout();
        // Returns false so the window still handles its own resize.
        return false;
    }
    if (!_closed && (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape) {
            // Escape comes first as a ShortcutOverride; accepting it keeps a shortcut on the same
            // key from firing and lets the KeyPress follow, which closes the panel. Once closed,
            // Escape passes through untouched.
            if (event->type() == QEvent::KeyPress)
                close();
            event->accept();
            return true;
        }
    }
    return false;
}

} // namespace ostrel
