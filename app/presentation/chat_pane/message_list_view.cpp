/*
 * Paints a chat's messages as a bottom-anchored list and owns its scroll offset: row 0 is the
 * newest and the offset grows toward older rows. The controller supplies the rows, a Fenwick tree
 * turns their heights into offsets, and the delegate measures and paints them. Heights start as
 * estimates and are measured near the viewport, so code that changes a height below the reading
 * position also shifts the offset, unless the list is pinned to the bottom. User input, animations
 * and the scroll bar all end in _setPixels, which clamps, measures, syncs the bar, repaints and
 * then notifies. Rows are remembered by id across events, since a rebuild replaces the row list
 * and its indices.
 */
#include "presentation/chat_pane/message_list_view.h"

#include "l10n/app_localizations.h"
#include "presentation/accessibility/painted_accessibility.h"
#include "presentation/common/vomo_localized.h"

#include "data/local/roster_order.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/chat_pane/chat_pane_texts.h"
#include "presentation/chat_pane/chat_row_extent.h"
#include "presentation/chat_pane/send_handoff.h"
#include "presentation/chat_pane/vomo_chat_motion.h"
#include "presentation/chat_pane/vomo_scroll_to_bottom_button.h"
#include "presentation/common/vomo_chat_helpers.h"
#include "presentation/media/smiley_sheets.h"
#include "presentation/media/vomo_image_decode_gate.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_text_layout.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/widgets/vomo_scrollbar.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace ostrel {

// ---- RowExtentTree ----

void RowExtentTree::reset(const std::vector<qreal> &heights)
{
    // Builds a Fenwick tree in one pass. Node i, counted from 1, sums the i & -i rows that end at
    // row i, and ~i + 1 is -i in unsigned arithmetic. A node is complete when the loop reaches it,
    // so it can hand its sum to its parent: node 6 covers rows 5 and 6 and adds into node 8.
    _heights = heights;
    const size_t n = heights.size();
    _tree.assign(n + 1, 0);
    for (size_t i = 1; i <= n; ++i) {
        _tree[i] += heights[i - 1];
        const size_t parent = i + (i & (~i + 1));
        if (parent <= n)
            _tree[parent] += _tree[i];
    }
}

// Changes one height in O(log n) by adding the difference to the nodes that cover the row. The
// index must be below size(), as it is not checked here.
void RowExtentTree::set(qsizetype index, qreal height)
{
    const qreal delta = height - _heights[size_t(index)];
    if (delta == 0)
        return;
    _heights[size_t(index)] = height;
    for (size_t i = size_t(index) + 1; i < _tree.size(); i += i & (~i + 1))
        _tree[i] += delta;
}

// Sum of the heights of the rows before index, which is the distance from the bottom of row 0 to
// the bottom of that row. For index 6 it adds nodes 6 and 4. The index is clamped, so size() gives
// the height of the whole list.
qreal RowExtentTree::offsetOf(qsizetype index) const
{
    qreal sum = 0;
    for (size_t i = size_t(std::clamp<qsizetype>(index, 0, size())); i > 0; i -= i & (~i + 1))
        sum += _tree[i];
    return sum;
}

// Finds the row that holds the distance y by descending the tree from the largest power of two
// that fits. A y on a border belongs to the older row: with heights 40, 60 and 50, y = 40 gives
// row 1 and y = 120 gives row 2. A y past the last row, or an empty tree, gives size(), so callers
// must check the result before they index with it.
qsizetype RowExtentTree::indexAt(qreal y) const
{
    if (y < 0)
        return 0;
    size_t pos = 0;
    size_t step = 1;
    while (step * 2 <= _heights.size())
        step *= 2;
    qreal rest = y;
    for (; step > 0; step /= 2) {
        if (pos + step < _tree.size() && _tree[pos + step] <= rest) {
            pos += step;
            rest -= _tree[pos];
        }
    }
    // Skip empty rows so that the index found has a span that holds y.
    while (pos < _heights.size() && _heights[pos] <= 0 && rest >= 0)
        ++pos;
    return qsizetype(pos);
}

// Duration for a row that is already measured: 300 px takes 200 ms, and beyond about 633 px the
// time stays at 300 ms.
int MessageListView::scrollToRowMs(qreal distance)
{
    return int(std::lround(std::clamp(distance * 0.3 + 110, 110.0, 300.0)));
}

// Duration for a row whose height is still an estimate: 1000 px takes 340 ms, and the time stops
// growing at 460 ms, near 1857 px.
int MessageListView::glideMs(qreal distance)
{
    return int(std::lround(std::clamp(distance * 0.14 + 200, 200.0, 460.0)));
}

// ---- position ----

class MessageListView::Position : public ListScrollPosition {
public:
    // Adapts the view to the interface the scroll controller works with. The view is also the
    // QObject parent, so the raw pointer lives as long as this object needs it. The notify methods
    // let the view emit the signals, which belong to the base class.
    explicit Position(MessageListView *view) : ListScrollPosition(view), _view(view) {}
    // Before the first layout the viewport may have no size; offsets mean nothing then, and
    // scrollToLocalId gives up on this answer.
    bool hasPosition() const override { return _view->viewport()->width() > 0 && _view->viewport()->height() > 0; }
    qreal pixels() const override { return _view->_pixels; }
    qreal maxScrollExtent() const override { return _view->maxScrollExtent(); }
    qreal viewportDimension() const override { return _view->viewportHeight(); }
    bool isScrolling() const override { return _view->isScrolling(); }
    void jumpTo(qreal px) override { _view->jumpTo(px); }
    void animateTo(qreal px, int ms, const QEasingCurve &curve) override { _view->animateTo(px, ms, curve); }
    void notifyChanged() { Q_EMIT positionChanged(); }
    void notifyStart() { Q_EMIT scrollStarted(); }
    void notifyEnd() { Q_EMIT scrollEnded(); }

private:
    MessageListView *_view;
};

// ---- view ----

MessageListView::MessageListView(ChatPaneModel *model, MessageListScrollController *scroll, QWidget *parent)
    : QAbstractScrollArea(parent), _model(model), _scroll(scroll),
      _controller(new MessageListController(model, scroll, this)),
      _delegate(std::make_unique<VomoRowDelegate>(model)), _position(new Position(this)),
      _theme(new VomoThemeLink(this, [this] {
          // Cached heights were measured with the old theme's text and spacing, and the cache key
          // does not include the theme, so the whole cache goes before the rebuild.
          _heightCache.clear();
          _rebuildExtents(true);
          viewport()->update();
      })),
      _animation(new QVariantAnimation(this))
{
    setFrameShape(QFrame::NoFrame);
    viewport()->setMouseTracking(true);
    setAccessibleName(vomoPick(AppLocalizationScope::instance().texts(), "Messages", "Сообщения", "Повідомлення"));
    // Rows in the new language have other heights.
    connect(&AppLocalizationScope::instance(), &AppLocalizationScope::changed, this, [this] {
        setAccessibleName(vomoPick(AppLocalizationScope::instance().texts(), "Messages", "Сообщения", "Повідомлення"));
        _heightCache.clear();
        _rebuildExtents(true);
        viewport()->update();
    });
    setFocusPolicy(Qt::StrongFocus);
    _wireDelegate();
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBar(new VomoScrollBar(Qt::Vertical));
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("QAbstractScrollArea{background:transparent;}"));

    _scroll->bind(_position);
    _jump = new VomoScrollToBottomButton(_scroll, [this] { _controller->jumpToLatest(); }, this);

    // A wheel without phases has no end event. The scroll counts as over once kWheelIdleMs pass
    // without another step, since each step restarts this single-shot timer.
    _wheelIdle.setSingleShot(true);
    _wheelIdle.setInterval(kWheelIdleMs);
    connect(&_wheelIdle, &QTimer::timeout, this, [this] {
        _userScrolling = false;
        _scrollEnd();
    });
    _animTick.setInterval(16);
    connect(&_animTick, &QTimer::timeout, this, &MessageListView::_tick);
    _stageTimer.setSingleShot(true);
    // A zero interval runs each drawing-ahead slice in its own turn of the event loop, so input is
    // handled between slices.
    _stageTimer.setInterval(0);
    connect(&_stageTimer, &QTimer::timeout, this, &MessageListView::_stageStep);
    // The animation keeps its original start and end values. What measuring added to the offset
    // since it started is put on top of every frame.
    connect(_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { _setPixels(v.toReal() + _animationShift); });
    // If the user has taken over, the scroll belongs to the wheel or the slider, and their own end
    // closes it.
    connect(_animation, &QVariantAnimation::finished, this, [this] {
        if (!_userScrolling)
            _scrollEnd();
    });
    // The bar counts from the oldest message and the offset from the newest, hence the
    // subtraction. The _syncing flag drops the changes that _syncScrollbar itself causes, which
    // would otherwise feed a rounded value back into the offset.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!_syncing)
            _setPixels(maxScrollExtent() - value, true);
    });
    connect(verticalScrollBar(), &QScrollBar::sliderPressed, this, [this] {
        // The user takes over: a running scroll (to the bottom or to a message) ends here.
        ++_scrollGeneration;
        _animation->stop();
        _userScrolling = true;
        _scrollStart();
    });
    connect(verticalScrollBar(), &QScrollBar::sliderReleased, this, [this] {
        _userScrolling = false;
        _scrollEnd();
    });
    connect(_controller, &MessageListController::rowsChanged, this, &MessageListView::_onRows);
    // A message from someone else arriving in the open chat is spoken, as its row reads.
    connect(_controller, &MessageListController::messagesArrived, this, [this](const QList<MessageRef> &messages) {
        if (!isVisible() || !window()->isActiveWindow())
            return;
        for (const MessageRef &m : messages) {
            if (!m || m->isOutgoing || m->callOutcome)
                continue;
            DisplayRow row;
            row.message = m;
            announceToScreenReader(this, accessibleMessageName(*this, row));
        }
    });
    connect(_controller, &MessageListController::scrollToMessageRequested, this, &MessageListView::scrollToLocalId);
    // Every real move of the offset lets the controller check whether older history is needed.
    // _scrollEnd asks once more when the list comes to rest.
    connect(_position, &ListScrollPosition::positionChanged, _controller, &MessageListController::maybeLoadOlder);

    // The list acts on a state when the chat, its messages or one of its epochs changed.
    connect(_model, &ChatPaneModel::stateChanged, this, [this](const ChatStatePtr &s) {
        // The message list is compared by the address of its data, which is cheap: a list with
        // other storage counts as changed without comparing messages. A state that differs in
        // fields outside this tuple is ignored here.
        static const auto key = [](const ChatState &x) {
            return std::tuple(x.activeChatJid, x.messagesEpoch, x.contentEpoch, x.scrollToEpoch,
                              x.scrollToBottomEpoch, x.anchoredNewCount, x.activeMessages.constData(),
                              x.unreadBannerCount, x.ownJid);
        };
        if (key(*s) != _lastKey) {
            // Stored before the call, so a state change emitted while onMessages runs is compared
            // with the new key.
            _lastKey = key(*s);
            _controller->onMessages(s);
        }
    });
    _lastKey = {};
    // The first rows arrive one turn of the event loop later, after the constructor has returned.
    // With the view as context, the call is dropped if the view dies first.
    QTimer::singleShot(0, this, [this] { _controller->onMessages(_model->state()); });
}

// The decode gate and the smiley clock are not part of this view, so a list destroyed in the
// middle of a scroll must give back the pause it took, or pictures elsewhere would stay held. The
// call does nothing if no pause is held.
MessageListView::~MessageListView()
{
    _pauseMedia(false);
    if (_userScrolling)
        _model->setListScrolling(false);
}

ListScrollPosition *MessageListView::position() const { return _position; }

// Takes ownership and destroys the previous delegate. The new one must not be null, as its
// callbacks are set at once. The old heights were measured by the other delegate and are thrown
// away.
void MessageListView::setRowDelegate(std::unique_ptr<MessageRowDelegate> delegate)
{
    _delegate = std::move(delegate);
    _wireDelegate();
    _heightCache.clear();
    _rebuildExtents(true);
    viewport()->update();
}

// The callbacks hold a QPointer to the view, so one that runs after the view is gone does nothing.
// It must run again for every new delegate, or that delegate's repaints and resizes would go
// unnoticed.
void MessageListView::_wireDelegate()
{
    QPointer<MessageListView> self(this);
    _delegate->onRepaint = [self] {
        if (self)
            self->viewport()->update();
    };
    _delegate->onRowResized = [self](const QString &id) {
        if (self)
            self->_rowResized(id);
    };
}

// Collects the rows that changed height and handles them together in the next turn of the event
// loop. Ten blocks growing in one turn cause one pass of _applyResized. The cached height goes at
// once, so a rebuild that happens in between does not bring the old one back.
void MessageListView::_rowResized(const QString &localId)
{
    _heightCache.remove(localId);
    _resized.insert(localId);
    if (_resizeQueued)
        return;
    _resizeQueued = true;
    QTimer::singleShot(0, this, [this] { _applyResized(); });
}

void MessageListView::_applyResized()
{
    // The flag and the set are cleared before any measuring. A row that reports another resize
    // while it is measured then queues a new pass instead of being lost.
    _resizeQueued = false;
    const QSet<QString> ids = std::exchange(_resized, {});
    if (_rows.isEmpty())
        return;
    // Pinned means that the list follows the newest message and is within 80 px of the bottom. The
    // offset is left alone then, so a growing row pushes older rows up and the bottom stays in
    // view.
    const bool pinned = _scroll && _scroll->stickToBottom && _pixels <= MessageListScrollController::kStickThreshold;
    // Rows below the one at the viewport's bottom edge move the offset with them, so what is read stays put.
    const qsizetype anchor = _extents.indexAt(std::max(0.0, _pixels - _bottomPad()));
    for (const QString &id : ids) {
        const qsizetype i = _indexById.value(id, -1);
        if (i < 0)
            continue;
        // Without this reset _fullHeight would return the stored height and the row would not be
        // measured again.
        if (_measured[size_t(i)]) {
            _measured[size_t(i)] = 0;
            --_measuredCount;
        }
        const qreal before = _extents.height(i);
        const qreal after = _shownHeight(i, _fullHeight(i));
        if (after == before)
            continue;
        _setHeight(i, after);
        // When row 2 grows from 100 to 130 px while row 5 is at the bottom edge, the offset grows
        // by 30 and the visible rows stay where they are.
        if (i < anchor && !pinned)
            _shiftPixels(after - before);
    }
    // The offset is passed unchanged on purpose: the total height differs now, so it has to be
    // clamped again and the scroll bar needs the new range.
    _setPixels(_pixels);
    viewport()->update();
}

// Returns the row at a viewport position, or -1 in the bottom padding and above the oldest row.
// The y axis is flipped first, as the tree counts upward from the newest row. local is measured
// from the row's top left corner and is written only when a row is found; the x position is not
// tested.
int MessageListView::rowAt(const QPointF &pos, QPointF *local) const
{
    if (_rows.isEmpty())
        return -1;
    const qreal H = viewportHeight();
    const qreal fromBottom = H - _bottomPad() - pos.y() + _pixels;
    if (fromBottom < 0)
        return -1;
    const qsizetype i = _extents.indexAt(fromBottom);
    if (i < 0 || i >= _rows.size())
        return -1;
    const qreal bottom = H - _bottomPad() - _extents.offsetOf(i) + _pixels;
    const qreal shown = _extents.height(i);
    if (local) {
        const QMarginsF pad = VomoLayout::msgListPadding(VomoViewMetrics{});
        *local = QPointF(pos.x() - pad.left(), pos.y() - (bottom - shown));
    }
    return int(i);
}

// Translates viewport events to row coordinates and passes them to the delegate. A false result
// lets viewportEvent hand the event to the base class.
bool MessageListView::_pointerEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove: {
        auto *e = static_cast<QMouseEvent *>(event);
        QPointF local;
        int i = rowAt(e->position(), &local);
        // Moves and the release go to the row that took the press.
        if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonDblClick
            && !_grabbedId.isEmpty()) {
            // The grab is kept as an id because new messages shift the indices during a drag. If
            // the row has gone, the row under the pointer is used instead. The local position may
            // lie outside the grabbed row, which lets a drag continue past its edge.
            const int g = indexOf(_grabbedId);
            if (g >= 0) {
                i = g;
                const qreal bottom = viewportHeight() - _bottomPad() - _extents.offsetOf(g) + _pixels;
                const QMarginsF pad = VomoLayout::msgListPadding(VomoViewMetrics{});
                local = QPointF(e->position().x() - pad.left(), e->position().y() - (bottom - _extents.height(g)));
            }
        }
        const DisplayRow *row = i >= 0 ? &_rows[i] : nullptr;
        // Hover does not change while a row holds the grab, so a text selection dragged across
        // other rows does not light them up.
        if (event->type() == QEvent::MouseMove && _grabbedId.isEmpty()) {
            const QString id = row ? row->message->localId : QString();
            if (id != _hoveredId) {
                _hoveredId = id;
                _delegate->hover(row);
            }
        }
        if (!row) {
            if (event->type() == QEvent::MouseButtonRelease)
                _grabbedId.clear();
            viewport()->unsetCursor();
            return false;
        }
        using P = MessageRowDelegate::Pointer;
        P kind = P::move;
        if (event->type() == QEvent::MouseButtonPress) {
            kind = P::press;
            _grabbedId = row->message->localId;
            setFocus(Qt::MouseFocusReason);
        } else if (event->type() == QEvent::MouseButtonRelease) {
            kind = P::release;
            _grabbedId.clear();
        } else if (event->type() == QEvent::MouseButtonDblClick) {
            kind = P::doubleClick;
        }
        // A copy, because handling the event may lead to new rows, and a pointer into _rows would
        // dangle after that.
        const DisplayRow copy = *row;
        const bool used = _delegate->pointer(copy, kind, local, e->button(), e->buttons(), e->modifiers());
        // While the left button is down, the cursor stays as it was when the drag began.
        if (kind == P::move && !(e->buttons() & Qt::LeftButton))
            viewport()->setCursor(_delegate->cursorAt(copy, local));
        return used;
    }
    case QEvent::Leave:
        if (_grabbedId.isEmpty() && !_hoveredId.isEmpty()) {
            _hoveredId.clear();
            _delegate->hover(nullptr);
        }
        return false;
    case QEvent::ToolTip: {
        auto *e = static_cast<QHelpEvent *>(event);
        QPointF local;
        const int i = rowAt(e->pos(), &local);
        const QString tip = i >= 0 ? _delegate->tooltipAt(_rows[i], local) : QString();
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(e->globalPos(), tip, viewport());
        // Handled even without a tip, since any tip still showing from another row has just been
        // hidden.
        return true;
    }
    case QEvent::ContextMenu: {
        auto *e = static_cast<QContextMenuEvent *>(event);
        QPointF local;
        const int i = rowAt(e->pos(), &local);
        if (i < 0)
            return false;
        _showMenu(_rows[i], local, e->globalPos());
        return true;
    }
    default:
        return false;
    }
}

// Asks rowActions for what can be done with a row and passes the row's rectangle in global
// coordinates as the anchor. A row without a rectangle gets a 1 by 1 px anchor in the middle of
// the viewport. The result is empty when no rowActions is set or the row has no message.
std::vector<VomoBlockMenuItem> MessageListView::actionsFor(const DisplayRow &row) const
{
    if (!rowActions || !row.message)
        return {};
    QRectF r = rowRect(row.message->localId);
    if (r.isEmpty())
        r = QRectF(viewport()->rect().center(), QSizeF(1, 1));
    const QRectF anchor(viewport()->mapToGlobal(r.topLeft().toPoint()), r.size());
    std::vector<VomoBlockMenuItem> items = rowActions(row, anchor);
    // A row that never came near the screen has no actions until it is built.
    if (items.empty() && !row.message->isRetracted && !row.leaving) {
        (void)_delegate->measure(row, listWidth(), _ctx());
        items = rowActions(row, anchor);
    }
    return items;
}

// Brings a row on screen with jumps instead of an animation, for callers that need its place at
// once. False means that the row is unknown; true does not promise that four steps were enough.
bool MessageListView::revealNow(const QString &localId)
{
    if (indexOf(localId) < 0)
        return false;
    if (_scroll)
        _scroll->stickToBottom = false;
    // Measuring around each new offset refines the target; a few steps settle it.
    for (int step = 0; step < 4 && !revealOnScreen(localId); ++step) {
        const auto target = targetOffsetFor(localId);
        if (!target)
            return false;
        // The jump measures the rows around the new offset, which may move the row, so the next
        // step asks for the target again.
        jumpTo(std::clamp(*target, 0.0, maxScrollExtent()));
    }
    return true;
}

// Runs an enabled action of a row by its label, ignoring case, and tells whether it ran. An
// unknown row or label returns before the list is moved.
bool MessageListView::runRowAction(const QString &localId, const QString &label)
{
    // Looks the index up by id on every call, because scrolling in between may load or rebuild
    // rows.
    const auto find = [&]() -> std::optional<VomoBlockMenuItem> {
        const int i = indexOf(localId);
        if (i < 0)
            return std::nullopt;
        for (VomoBlockMenuItem &a : actionsFor(_rows[i]))
            if (a.enabled && a.run && a.label.compare(label, Qt::CaseInsensitive) == 0)
                return std::move(a);
        return std::nullopt;
    };
    if (!find())
        return false;
    if (!revealOnScreen(localId))
        revealNow(localId);
    // Asked again: the actions anchor at the row's place on screen.
    const auto action = find();
    if (!action)
        return false;
    action->run();
    return true;
}

// Name to show for the author of a message. In a room it is what follows the first slash of the
// sender's JID, the nickname, or the whole JID if there is no slash. In a direct chat it is the
// chat's title, or the JID when there is no title.
QString MessageListView::rowSender(const DisplayRow &row) const
{
    if (!row.message)
        return {};
    const ChatMessage &m = *row.message;
    if (m.isOutgoing)
        return vomoPick(AppLocalizationScope::instance().texts(), "You", "Вы", "Ви");
    const RowPaintContext ctx = _ctx();
    if (ctx.isRoom) {
        const qsizetype slash = m.fromJid.indexOf(QLatin1Char('/'));
        return slash >= 0 ? m.fromJid.mid(slash + 1) : m.fromJid;
    }
    return ctx.chatTitle.isEmpty() ? m.chatJid : ctx.chatTitle;
}

// Compares only the part before the slash with the own JID, so a reaction sent from another of the
// user's devices also reads as "You". In a room everything after the first slash is kept, so a
// nickname "b/c" stays whole.
QString MessageListView::reactorName(const QString &who) const
{
    const ChatState &state = *_model->state();
    const QString bare = who.section(QLatin1Char('/'), 0, 0);
    if (who == ChatMessage::kMe || (state.ownJid && bare.compare(*state.ownJid, Qt::CaseInsensitive) == 0))
        return vomoPick(AppLocalizationScope::instance().texts(), "You", "Вы", "Ви");
    const RowPaintContext ctx = _ctx();
    if (ctx.isRoom)
        return who.contains(QLatin1Char('/')) ? who.section(QLatin1Char('/'), 1) : who;
    return ctx.chatTitle.isEmpty() ? who : ctx.chatTitle;
}

void MessageListView::_showMenu(const DisplayRow &row, const QPointF &local, const QPoint &globalPos)
{
    // The row's actions first, then what the block under the pointer adds (text selection).
    std::vector<VomoBlockMenuItem> items = actionsFor(row);
    QStringList labels;
    for (const VomoBlockMenuItem &item : items)
        labels << item.label;
    // A block's item whose label the row already offers is left out, so the row's version wins.
    // The labels are collected before this loop, so block items are not compared with each other.
    for (VomoBlockMenuItem &item : _delegate->contextMenuAt(row, local))
        if (!labels.contains(item.label))
            items.push_back(std::move(item));
    if (items.empty())
        return;
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("messageRowMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const VomoBlockMenuItem &item : items) {
        QAction *a = menu->addAction(item.label);
        a->setEnabled(item.enabled);
        if (!item.shortcut.isEmpty())
            a->setShortcut(QKeySequence(item.shortcut));
        // The menu is the context of the connection, so the action's callback goes away with the
        // menu, which deletes itself on closing.
        QObject::connect(a, &QAction::triggered, menu, item.run);
    }
    // A menu opened from the keyboard hands the focus back to the list.
    if (hasFocus())
        connect(menu, &QMenu::aboutToHide, this, [self = QPointer<MessageListView>(this)] {
            if (self)
                self->setFocus(Qt::PopupFocusReason);
        });
    menu->popup(globalPos);
}

// Makes a row the keyboard's row, scrolls to it if too little of it is visible, and announces it.
// The index is clamped, so an arrow key at either end stays on the last row there.
void MessageListView::focusRow(int index)
{
    if (_rows.isEmpty())
        return;
    index = std::clamp(index, 0, int(_rows.size()) - 1);
    const DisplayRow &row = _rows[index];
    if (!row.message)
        return;
    // Kept as an id: a new message at index 0 moves every index by one, but the focus must stay on
    // the same message.
    _focusId = row.message->localId;
    // The focused row shows its bar, as a hovered one does.
    _hoveredId = _focusId;
    _delegate->hover(&row);
    if (!revealOnScreen(_focusId))
        scrollToLocalId(_focusId);
    viewport()->update();
    announcePaintedRow(this, messageListChildIndex(this, index), true);
}

// Opens the same menu as a right click, with the middle of the focused row as the pointer. Nothing
// happens if no row has the keyboard or its row has gone.
void MessageListView::openRowActions()
{
    const int i = indexOf(_focusId);
    if (i < 0)
        return;
    const QRectF r = rowRect(_focusId);
    const QPointF at = r.isEmpty() ? QPointF(viewport()->rect().center()) : r.center();
    _showMenu(_rows[i], at - r.topLeft(), viewport()->mapToGlobal(at.toPoint()));
}

void MessageListView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    // The ring shows for a focus the keyboard gave, not for a click or the window's first focus.
    if (event->reason() == Qt::MouseFocusReason)
        _focusRing = false;
    else if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason)
        _focusRing = true;
    viewport()->update();
    if (_rows.isEmpty())
        return;
    if (event->reason() == Qt::PopupFocusReason) {
        // Back from the row's menu: the reader is told of the row again once Qt told it of the list.
        QTimer::singleShot(0, this, [self = QPointer<MessageListView>(this)] {
            if (self && self->hasFocus())
                if (const int i = self->indexOf(self->_focusId); i >= 0)
                    announcePaintedRow(self, messageListChildIndex(self, i), true);
        });
        return;
    }
    // A click keeps the pointer's row; the keys then start from it.
    if (event->reason() == Qt::MouseFocusReason) {
        if (!_hoveredId.isEmpty())
            _focusId = _hoveredId;
        return;
    }
    // Focus from Tab returns to the row that had it before, or starts at the newest one.
    const int i = indexOf(_focusId);
    focusRow(i >= 0 ? i : 0);
    // Qt tells the reader of the list itself after this handler: the row follows it.
    QTimer::singleShot(0, this, [self = QPointer<MessageListView>(this)] {
        if (self && self->hasFocus())
            if (const int at = self->indexOf(self->_focusId); at >= 0)
                announcePaintedRow(self, messageListChildIndex(self, at), true);
    });
}

void MessageListView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
    // A menu takes the focus with the popup reason. The row keeps its highlight then, so it stays
    // clear which message the menu belongs to.
    if (event->reason() != Qt::PopupFocusReason && !_focusId.isEmpty() && _hoveredId == _focusId) {
        _hoveredId.clear();
        _delegate->hover(nullptr);
    }
}

bool MessageListView::focusNextPrevChild(bool next)
{
    // Tab leaves the list for the composer, Shift+Tab for what comes before it (the header, the roster); the
    // rows are reached with the arrow keys.
    if (next && onLeaveList) {
        onLeaveList();
        return true;
    }
    return QAbstractScrollArea::focusNextPrevChild(next);
}

// Tries the keys in a fixed order: moving between rows, the menu, leaving the list, the delegate,
// the focused row's shortcuts, and last the base class. An earlier step hides a key from the later
// ones, so a row shortcut cannot use a key that the delegate accepts.
void MessageListView::keyPressEvent(QKeyEvent *event)
{
    _focusRing = true;
    const int i = indexOf(_focusId);
    // Shift and the keypad flag do not count as modifiers for moving. Ctrl+Up is not plain and
    // goes on to the delegate and the shortcuts.
    const bool plain = !(event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier));
    if (plain && !_rows.isEmpty()) {
        switch (event->key()) {
        // Older messages have higher indices and lie further up, so Up adds one. Without a focused
        // row, both arrows begin at the newest message.
        case Qt::Key_Up: focusRow(i < 0 ? 0 : i + 1); event->accept(); return;   // older
        case Qt::Key_Down: focusRow(i < 0 ? 0 : i - 1); event->accept(); return; // newer
        case Qt::Key_Home: focusRow(int(_rows.size()) - 1); event->accept(); return;
        case Qt::Key_End: focusRow(0); event->accept(); return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Menu:
            openRowActions();
            event->accept();
            return;
        default: break;
        }
    }
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        openRowActions();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape && onLeaveList) {
        onLeaveList();
        event->accept();
        return;
    }
    if (_delegate->keyPress(event)) {
        event->accept();
        return;
    }
    // The keys of the focused row's actions.
    if (i >= 0) {
        // Shift is part of a symbol such as "+" on most layouts.
        const bool letter = event->key() >= Qt::Key_A && event->key() <= Qt::Key_Z;
        // Shift with "=" arrives as Key_Plus with the Shift modifier; dropping Shift lets it match
        // a shortcut written as "+". For letters Shift is kept, so Shift+A and A remain different
        // shortcuts.
        const Qt::KeyboardModifiers ignored = Qt::KeypadModifier | (letter ? Qt::NoModifier : Qt::ShiftModifier);
        const QKeySequence pressed(QKeyCombination(event->modifiers() & ~ignored, Qt::Key(event->key())));
        for (const VomoBlockMenuItem &item : actionsFor(_rows[i]))
            if (item.enabled && !item.shortcut.isEmpty() && QKeySequence(item.shortcut) == pressed && item.run) {
                (item.keyRun ? item.keyRun : item.run)();
                event->accept();
                return;
            }
    }
    QAbstractScrollArea::keyPressEvent(event);
}

qreal MessageListView::_bottomPad() const { return VomoLayout::msgListPadding(VomoViewMetrics{}).bottom(); }
qreal MessageListView::_topPad() const { return VomoLayout::msgListPadding(VomoViewMetrics{}).top(); }

// Width of a row between the side paddings, at least 1. A viewport that has no width yet gives
// 360, so that heights can be estimated before the first layout; resizeEvent rebuilds them when
// the real width differs.
qreal MessageListView::listWidth() const
{
    const QMarginsF pad = VomoLayout::msgListPadding(VomoViewMetrics{});
    const int w = viewport()->width();
    return w > 0 ? std::max(1.0, w - pad.left() - pad.right()) : 360;
}

qreal MessageListView::viewportHeight() const { return viewport()->height(); }

// Largest offset, at which the top padding above the oldest row touches the top of the viewport.
// It is 0 when everything fits. The total includes estimates, so the value moves as rows are
// measured, and stored targets must be clamped again.
qreal MessageListView::maxScrollExtent() const
{
    if (_rows.isEmpty())
        return 0;
    return std::max(0.0, _bottomPad() + _extents.total() + _topPad() - viewportHeight());
}

bool MessageListView::isScrolling() const
{
    return _userScrolling || _animation->state() == QAbstractAnimation::Running;
}

// Gathers what the delegate needs to measure and paint. It holds plain pointers to the theme's
// colors and the model's state, so it is built anew for each use and must not be kept across a
// change of either.
RowPaintContext MessageListView::_ctx() const
{
    RowPaintContext ctx;
    ctx.colors = &_theme->colors();
    ctx.colorSet = _theme->controller() ? _theme->controller()->vomo() : VomoColorsPtr();
    ctx.dark = _theme->dark();
    const ChatState &state = *_model->state();
    const auto &jid = state.activeChatJid;
    // A chat with the user's own JID is not treated as a room, whatever isGroupChatJid says about
    // it.
    ctx.isRoom = jid && !(state.ownJid && *state.ownJid == *jid) && isGroupChatJid(*jid);
    ctx.chatTitle = displayNameFor(state, jid);
    ctx.state = &state;
    ctx.animationsDisabled = VomoMotion::reduced();
    return ctx;
}

// Height used until the row is measured. It needs no delegate, so a long history can be placed
// without measuring every row.
qreal MessageListView::_estimate(qsizetype i) const
{
    const DisplayRow &r = _rows[i];
    return estimateChatRowExtent(r.albumCaption, r.groupStart, r.continuesGroup, r.albumUrls, *r.message,
                                 r.dayDivider, listWidth(), false);
}

// Turns a row's full height into the height it takes in the list right now. The two differ only
// while the row animates in or out. The extent tree holds shown heights and _full holds full ones;
// mixing them up would leave gaps or overlaps during an animation.
qreal MessageListView::_shownHeight(qsizetype i, qreal full) const
{
    const DisplayRow &r = _rows[i];
    if (r.leaving)
        return wrapMsgTailExit(_controller->exitProgress(r.message->localId)).height(full);
    if (r.entering)
        return wrapMsgTailEnter(SendHandoffScope::maybeOf(this), _controller->enterProgress()).height(full);
    return full;
}

int MessageListView::indexOf(const QString &localId) const
{
    // A picture merged into an album is found at the album's row.
    return int(_indexById.value(_controller ? _controller->rowIdOf(localId) : localId, -1));
}

void MessageListView::_onRows()
{
    // Read before the rebuild replaces _rows. Only the step from an empty list to a filled one is
    // drawn ahead; later changes paint at once.
    const bool wasEmpty = _rows.isEmpty();
    _rebuildExtents(true);
    // A chat's first rows on screen would take one long frame to draw: they are drawn over a few turns first.
    // Rows that come while the list is hidden (a pane still being made) are drawn ahead once it shows.
    if (_rows.isEmpty()) {
        _staging = false;
        _stageOnShow = false;
        _stageTimer.stop();
    } else if (wasEmpty && isVisible()) {
        _staging = true;
        _stageTimer.start();
    } else if (wasEmpty) {
        _stageOnShow = true;
    }
    if (_controller->animating() && !_animTick.isActive())
        _animTick.start();
    // The entering row hands the composer's held clearing over on its first frame.
    if (auto *handoff = SendHandoffScope::maybeOf(this); handoff && _controller->enteringId()) {
        if (VomoMotion::reduced())
            handoff->releaseHold();
        else
            handoff->armFallback();
    }
    _jump->setVisible(!_rows.isEmpty());
    viewport()->update();
}

void MessageListView::showEvent(QShowEvent *event)
{
    QAbstractScrollArea::showEvent(event);
    // The flag is cleared even if the rows have gone in the meantime, so a later show does not
    // start drawing ahead for nothing.
    if (!std::exchange(_stageOnShow, false) || _rows.isEmpty())
        return;
    _staging = true;
    _stageTimer.start();
}

// Prepares the rows on screen within a time budget, while paintEvent draws none of them. Each turn
// starts again from the bottom row, so progress depends on prepare returning false for rows it has
// already done.
void MessageListView::_stageStep()
{
    if (!_staging)
        return;
    QElapsedTimer slice;
    slice.start();
    const RowPaintContext ctx = _ctx();
    const qreal H = viewportHeight();
    const qreal width = listWidth();
    const qreal dpr = viewport()->devicePixelRatioF();
    for (qsizetype i = _extents.indexAt(std::max(0.0, _pixels - _bottomPad())); i < _rows.size(); ++i) {
        const qreal bottom = H - _bottomPad() - _extents.offsetOf(i) + _pixels;
        if (bottom <= 0)
            break;
        if (bottom - _extents.height(i) >= H)
            continue;
        // The clock is checked after a row for which prepare returned true, so a turn handles at
        // least one such row even if that row alone exceeds the budget.
        if (_delegate->prepare(_rows[i], width, dpr, ctx) && slice.elapsed() >= kStageSliceMs) {
            _stageTimer.start();
            return;
        }
    }
    _staging = false;
    viewport()->update();
}

// Takes the rows from the controller, gives each a cached or estimated height, and restores the
// reading position. The anchor must be read first, while _rows and _extents still describe the old
// list.
void MessageListView::_rebuildExtents(bool keepAnchor)
{
    // The bottom-most row on screen and how far into it the viewport's bottom edge lies.
    std::optional<QString> anchorId;
    qreal anchorInto = 0;
    const bool pinned = _scroll && _scroll->stickToBottom && _pixels <= MessageListScrollController::kStickThreshold;
    if (keepAnchor && !pinned && !_rows.isEmpty()) {
        const qreal y = std::max(0.0, _pixels - _bottomPad());
        const qsizetype a = std::min(_extents.indexAt(y), _extents.size() - 1);
        if (a >= 0 && a < _rows.size()) {
            anchorId = _rows[a].message->localId;
            // Kept relative to the row and not as an absolute offset. It is negative while the
            // viewport's edge is inside the bottom padding, and the same formula restores that
            // case too.
            anchorInto = _pixels - _bottomPad() - _extents.offsetOf(a);
        }
    }
    _rows = _controller->rows();
    _animRows.clear();
    for (qsizetype i = 0; i < _rows.size(); ++i)
        if (_rows[i].entering || _rows[i].leaving)
            _animRows.push_back(i);
    // The width is part of the cache key, so it has to be current before the loop below asks
    // _cacheHolds.
    const int w = qRound(listWidth());
    if (w != _width)
        _width = w;
    const qsizetype n = _rows.size();
    _full.assign(size_t(n), 0);
    _measured.assign(size_t(n), 0);
    _indexById.clear();
    _indexById.reserve(n);
    _measuredCount = 0;
    std::vector<qreal> shown(static_cast<size_t>(n));
    for (qsizetype i = 0; i < n; ++i) {
        const QString &id = _rows[i].message->localId;
        _indexById.insert(id, i);
        const auto it = _heightCache.constFind(id);
        if (it != _heightCache.cend() && _cacheHolds(*it, i)) {
            _full[size_t(i)] = it->height;
            _measured[size_t(i)] = 1;
            ++_measuredCount;
        } else {
            _full[size_t(i)] = _estimate(i);
        }
        shown[size_t(i)] = _shownHeight(i, _full[size_t(i)]);
    }
    _extents.reset(shown);
    if (anchorId) {
        // If two new rows of 60 px each appear below the anchor, its offset rises by 120 and so
        // does the list's. If the anchor row itself has gone, the offset keeps its number.
        if (const auto idx = _indexById.constFind(*anchorId); idx != _indexById.cend())
            _shiftPixels(_extents.offsetOf(*idx) + anchorInto + _bottomPad() - _pixels);
    }
    _measureAround();
    _setPixels(_pixels);
}

// Measures a row at its first use and remembers the height in _full and in the cache. It does not
// touch the extent tree: a caller that wants the list to follow passes the result through
// _shownHeight to _setHeight.
qreal MessageListView::_fullHeight(qsizetype i)
{
    if (!_measured[size_t(i)]) {
        const qreal h = _delegate->measure(_rows[i], listWidth(), _ctx());
        _full[size_t(i)] = h;
        _measured[size_t(i)] = 1;
        ++_measuredCount;
        _heightCache.insert(_rows[i].message->localId, _measuredKey(i, h));
    }
    return _full[size_t(i)];
}

MessageListView::MeasuredHeight MessageListView::_measuredKey(qsizetype i, qreal height) const
{
    // The dividers and grouping change a row's height without changing its message, so they are
    // part of the key. Each has its own bit: a row with a day divider that also starts a group has
    // flags 1 + 4 = 5.
    const DisplayRow &r = _rows[i];
    const int flags = (r.dayDivider ? 1 : 0) | (r.newMessagesDivider ? 2 : 0) | (r.groupStart ? 4 : 0) |
                      (r.continuesGroup ? 8 : 0);
    return {_width, r.message, flags, r.albumUrls, r.albumCaption, height};
}

bool MessageListView::_cacheHolds(const MeasuredHeight &cached, qsizetype i) const
{
    // A changed message (a reaction, a decryption, an edit) measures again; an equal copy does not.
    const MeasuredHeight now = _measuredKey(i, 0);
    const bool sameMessage =
        cached.message == now.message || (cached.message && now.message && *cached.message == *now.message);
    return cached.width == now.width && sameMessage && cached.flags == now.flags &&
           cached.albumUrls == now.albumUrls && cached.albumCaption == now.albumCaption;
}

void MessageListView::_setHeight(qsizetype i, qreal h) { _extents.set(i, h); }

// Replaces estimates by measured heights for rows from 200 px below the viewport to kCacheExtent
// above it. Every correction may bring other rows into that range, so it repeats until a pass
// changes nothing, at most four times.
void MessageListView::_measureAround()
{
    if (_rows.isEmpty() || viewport()->height() <= 0)
        return;
    const bool pinned = _scroll && _scroll->stickToBottom && _pixels <= MessageListScrollController::kStickThreshold;
    for (int pass = 0; pass < 4; ++pass) {
        bool changed = false;
        const qreal low = std::max(0.0, _pixels - _bottomPad() - 200);
        const qreal high = _pixels - _bottomPad() + viewportHeight() + kCacheExtent;
        // The row at the top edge holds still: every row measured below it shifts the offset by its change,
        // so the rows on screen keep their place while rows entering from below are measured.
        const qsizetype anchor =
            std::min(_extents.indexAt(std::max(0.0, _pixels - _bottomPad() + viewportHeight() - 1)), _extents.size() - 1);
        for (qsizetype i = _extents.indexAt(low); i < _extents.size() && _extents.offsetOf(i) < high; ++i) {
            if (_measured[size_t(i)])
                continue;
            const qreal before = _extents.height(i);
            const qreal after = _shownHeight(i, _fullHeight(i));
            // The row counts as measured even when the estimate was exact, so the next pass skips
            // it.
            if (after == before)
                continue;
            _setHeight(i, after);
            changed = true;
            if (i < anchor && !pinned)
                _shiftPixels(after - before);
        }
        if (!changed)
            break;
    }
}

// Moves the offset by a change in the content, not by a scroll. It neither clamps nor notifies;
// that is left to _setPixels. With an animation toward 1000, a shift of 30 makes it end at 1030.
// An animation toward 0 takes no shift, so it still ends at the newest message.
void MessageListView::_shiftPixels(qreal delta)
{
    _pixels += delta;
    // A running animation moves with the content, so it neither undoes the shift nor ends off target; one
    // that heads for the bottom ends there whatever rows are measured on the way.
    if (_animation->state() == QAbstractAnimation::Running && _animation->endValue().toReal() > 0)
        _animationShift += delta;
}

// Sets the offset. Given the current offset, it clamps, syncs the bar and repaints, but emits
// positionChanged only if the clamp moved it. The notification comes last, so listeners see
// measured rows and an updated bar.
void MessageListView::_setPixels(qreal px, bool fromScrollbar)
{
    px = std::clamp(px, 0.0, maxScrollExtent());
    const bool moved = std::abs(px - _pixels) > 1e-9;
    _pixels = px;
    if (moved)
        _measureAround();
    // While the user drags the slider, its value is not written back, or the rounded position
    // would work against the hand.
    if (!fromScrollbar)
        _syncScrollbar();
    viewport()->update();
    if (moved)
        _position->notifyChanged();
}

void MessageListView::_syncScrollbar()
{
    // Changing the range can make the bar adjust its own value and report it, so the flag covers
    // all the calls. With a maximum of 1400 and offset 0 the bar stands at 1400, its lower end.
    _syncing = true;
    const qreal max = maxScrollExtent();
    verticalScrollBar()->setRange(0, qRound(max));
    verticalScrollBar()->setPageStep(qRound(viewportHeight()));
    verticalScrollBar()->setValue(qRound(max - _pixels));
    _syncing = false;
}

void MessageListView::jumpTo(qreal px)
{
    // The generation counts everything that moves the list on request. A retry waiting in
    // _tryScrollTo compares it and gives up when something newer has moved the list.
    ++_scrollGeneration;
    _cutAnimation();
    _setPixels(px);
}

void MessageListView::_cutAnimation()
{
    // A stopped animation sends no `finished`: the scroll it began ends here.
    const bool running = _animation->state() == QAbstractAnimation::Running;
    _animation->stop();
    if (running && !_userScrolling)
        _scrollEnd();
}

// Glides to an offset; a duration of 0 or less jumps there. The target is clamped to the extent
// known now, and later corrections arrive through _animationShift, which must start at zero for
// each animation.
void MessageListView::animateTo(qreal px, int ms, const QEasingCurve &curve)
{
    ++_scrollGeneration;
    _animationShift = 0;
    if (ms <= 0) {
        _cutAnimation();
        _setPixels(px);
        return;
    }
    // Stopped without _scrollEnd, unlike in _cutAnimation: the list goes straight on into the next
    // movement, so media stays paused.
    _animation->stop();
    _scrollStart();
    _animation->setDuration(ms);
    _animation->setEasingCurve(curve);
    _animation->setStartValue(_pixels);
    _animation->setEndValue(std::clamp(px, 0.0, maxScrollExtent()));
    _animation->start();
}

void MessageListView::_pauseMedia(bool pause)
{
    // Picture decoding and smiley animation wait while the list moves.
    if (pause == _mediaPaused)
        return;
    _mediaPaused = pause;
    if (pause) {
        VomoImageDecodeGate::pause();
        SmileyClock::instance().pause();
    } else {
        VomoImageDecodeGate::resume();
        SmileyClock::instance().resume();
    }
}

void MessageListView::_scrollStart()
{
    _pauseMedia(true);
    VomoWhenVisible::setScrolling(true);
    _model->setListScrolling(true);
    _position->notifyStart();
}

// Undoes _scrollStart. Callers clear _userScrolling first, so isScrolling() no longer reports the
// user's scroll to those notified here. The flag in VomoWhenVisible is cleared before the recheck
// is scheduled, and history is requested last.
void MessageListView::_scrollEnd()
{
    _pauseMedia(false);
    _delegate->scrollEnded();
    viewport()->update();
    VomoWhenVisible::setScrolling(false);
    _model->setListScrolling(false);
    VomoWhenVisible::scheduleRecheck();
    _position->notifyEnd();
    _controller->maybeLoadOlder();
}

// One frame of the entry and exit animations. When the controller has stopped animating, the timer
// stops but the frame still runs, so the final heights are applied before _onRows fetches the
// settled rows.
void MessageListView::_tick()
{
    if (!_controller->animating()) {
        _animTick.stop();
    }
    auto *handoff = SendHandoffScope::maybeOf(this);
    const bool pinned = _scroll && _scroll->stickToBottom && _pixels <= MessageListScrollController::kStickThreshold;
    const qsizetype anchor = _rows.isEmpty() ? 0 : _extents.indexAt(std::max(0.0, _pixels - _bottomPad()));
    // Advances the entry before any height is read, so all rows of this frame use the same
    // progress.
    _controller->enterTick();
    for (const qsizetype i : _animRows) {
        const DisplayRow &r = _rows[i];
        const qreal before = _extents.height(i);
        const qreal after = _shownHeight(i, _fullHeight(i));
        if (after != before) {
            _setHeight(i, after);
            // The same rule as in _applyResized: a row that shrinks away below the reading
            // position takes the offset with it.
            if (i < anchor && !pinned)
                _shiftPixels(after - before);
        }
        if (r.entering && handoff) {
            const qreal p = _controller->enterProgress();
            if (p > 0 && handoff->holding()) {
                handoff->releaseHold();
                handoff->armFallback();
            }
            // The handoff ends only when the entry is complete and the hold has been released.
            if (p >= 1 && !handoff->holding())
                handoff->end();
        }
    }
    _setPixels(_pixels);
    if (!_animTick.isActive())
        _onRows();
}

// The row's rectangle in viewport coordinates, using its shown height. It may lie partly or wholly
// outside the viewport, and it is null for an unknown id.
QRectF MessageListView::rowRect(const QString &localId) const
{
    const int i = indexOf(localId);
    if (i < 0)
        return {};
    const qreal bottom = viewportHeight() - _bottomPad() - _extents.offsetOf(i) + _pixels;
    const qreal h = _extents.height(i);
    const QMarginsF pad = VomoLayout::msgListPadding(VomoViewMetrics{});
    return QRectF(pad.left(), bottom - h, listWidth(), h);
}

std::optional<qreal> MessageListView::targetOffsetFor(const QString &localId) const
{
    const int i = indexOf(localId);
    if (i < 0)
        return std::nullopt;
    // Puts the row's bottom edge at the fraction kScrollToAnchor of the viewport's height above
    // its lower edge. The result is not clamped: it can be negative for the newest rows, so
    // callers clamp it.
    return _extents.offsetOf(i) + _bottomPad() - kScrollToAnchor * viewportHeight();
}

bool MessageListView::revealOnScreen(const QString &localId) const
{
    const QRectF r = rowRect(localId);
    if (r.isNull() || r.height() <= 0 || viewportHeight() <= 0)
        return false;
    const qreal top = std::max(0.0, r.top());
    const qreal bottom = std::min(viewportHeight(), r.bottom());
    // Enough is visible when 60 percent of the row shows, or of the viewport if the row is taller.
    // In a 600 px viewport a 100 px row needs 60 px and a 1000 px row needs 360 px.
    return bottom - top >= 0.6 * std::min(viewportHeight(), r.height());
}

// Gives up following the newest message before anything else; otherwise the list would count as
// pinned near the bottom and height changes would move the target row.
void MessageListView::scrollToLocalId(const QString &localId)
{
    if (_scroll)
        _scroll->stickToBottom = false;
    if (!_position->hasPosition())
        return;
    _tryScrollTo(localId, 0);
}

// Glides toward a row and repeats after each glide, up to four times, because the target rests on
// estimates for rows not yet measured. It ends early when the row has gone or the offset is less
// than 1 px from its target.
void MessageListView::_tryScrollTo(QString id, int tries)
{
    if (tries >= 4)
        return;
    const auto target = targetOffsetFor(id);
    if (!target)
        return;
    // Whether the row has been measured. If not, its own height is an estimate, so being on screen
    // does not count and the slower glide is used.
    const bool built = _measured[size_t(indexOf(id))];
    // A row the user can already read does not move the list; after a glide the row is put in its place.
    if (tries == 0 && built && revealOnScreen(id))
        return;
    const qreal to = std::clamp(*target, 0.0, maxScrollExtent());
    const qreal distance = std::abs(to - _pixels);
    if (distance < 1)
        return;
    const int ms = built ? scrollToRowMs(distance) : glideMs(distance);
    animateTo(to, ms, QEasingCurve::InOutCubic);
    // Read after animateTo, which raises the generation itself. If a wheel step stops this glide,
    // its connection stays until some later animation finishes; the comparison then makes it do
    // nothing.
    const quint64 gen = _scrollGeneration;
    // Measuring during the glide refines the target: try again once it ends, unless something else moved the list.
    connect(
        _animation, &QVariantAnimation::finished, this,
        [this, id, tries, gen] {
            if (gen == _scrollGeneration)
                _tryScrollTo(id, tries + 1);
        },
        Qt::SingleShotConnection);
}

void MessageListView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    const int w = qRound(listWidth());
    // Only a new width changes how rows wrap. With the same width the heights remain valid, and a
    // new viewport height just needs the exposed rows measured and the offset clamped.
    if (w != _width) {
        _width = w;
        _rebuildExtents(true);
    } else {
        _measureAround();
        _setPixels(_pixels);
    }
    _layoutJump();
}

void MessageListView::_layoutJump()
{
    const QSize s = _jump->sizeHint();
    // The widget is wider than the button it draws, and half the difference is taken off the
    // margin. With a size hint 12 px wider than kSize the inset is 10, and 10 + 6 keeps a centered
    // button 16 px from the edge.
    const int inset = 16 - (s.width() - VomoScrollToBottomButton::kSize) / 2;
    _jump->setGeometry(width() - s.width() - inset, height() - s.height() - inset, s.width(), s.height());
    _jump->raise();
}

// Left empty because the bar's valueChanged handler already sets the offset and repaints.
void MessageListView::scrollContentsBy(int, int) {}

void MessageListView::wheelEvent(QWheelEvent *event)
{
    qreal dy = 0;
    if (!event->pixelDelta().isNull())
        dy = event->pixelDelta().y();
    else
        dy = event->angleDelta().y() / 120.0 * 64;
    if (event->inverted())
        dy = -dy;
    switch (event->phase()) {
    case Qt::ScrollBegin:
        _userScrolling = true;
        _scrollStart();
        break;
    case Qt::ScrollEnd:
    case Qt::ScrollMomentum:
        break;
    default:
        // Covers wheels without phases and the updates of a touchpad gesture. The first step
        // starts the scroll, and each step puts off its end.
        if (!_userScrolling) {
            _userScrolling = true;
            _scrollStart();
        }
        _wheelIdle.start();
    }
    // Any wheel event cancels a glide and its pending retry. The plain stop is enough, as the
    // scroll goes on as the user's and is closed by the idle timer or by ScrollEnd.
    ++_scrollGeneration;
    _animation->stop();
    // Turning the wheel up gives a positive dy, which raises the offset and moves toward older
    // messages.
    if (dy != 0)
        _setPixels(_pixels + dy);
    // Handled after the move, so the last delta of the gesture still counts as part of the scroll.
    if (event->phase() == Qt::ScrollEnd) {
        _userScrolling = false;
        _scrollEnd();
    }
    event->accept();
}

bool MessageListView::viewportEvent(QEvent *event)
{
    if (_pointerEvent(event))
        return true;
    return QAbstractScrollArea::viewportEvent(event);
}

// Draws the rows from the newest visible one upward, then the focus ring, and reports the nearby
// rows to the delegate. An empty list shows two centered lines with 6 px between them and 24 px on
// either side.
void MessageListView::paintEvent(QPaintEvent *)
{
    QPainter p(viewport());
    const auto &c = _theme->colors();
    _lastPaintedRows = 0;
    if (_rows.isEmpty()) {
        const qreal w = viewport()->width() - 48;
        const VomoTextStyle head = VomoType::sansStyle(13);
        const VomoTextStyle sub = VomoType::sansStyle(12);
        const qreal h1 = measureVomoText(ChatPaneTexts::noMessagesYet(), head, w);
        const qreal h2 = measureVomoText(ChatPaneTexts::newDeviceHistory(), sub, w);
        qreal y = (viewport()->height() - h1 - 6 - h2) / 2;
        paintVomoText(p, QRectF(24, y, w, h1), ChatPaneTexts::noMessagesYet(), head, c.textMuted, Qt::AlignHCenter);
        y += h1 + 6;
        paintVomoText(p, QRectF(24, y, w, h2), ChatPaneTexts::newDeviceHistory(), sub, c.textMuted, Qt::AlignHCenter);
        return;
    }
    if (_staging)
        return;
    const RowPaintContext ctx = _ctx();
    const qreal H = viewportHeight();
    const QMarginsF pad = VomoLayout::msgListPadding(VomoViewMetrics{});
    const qreal width = listWidth();
    auto *handoff = SendHandoffScope::maybeOf(this);
    QList<std::pair<const DisplayRow *, QRectF>> near;
    const qreal margin = VomoRowDelegate::kVisibleMargin;
    for (qsizetype i = _extents.indexAt(std::max(0.0, _pixels - _bottomPad() - margin)); i < _rows.size(); ++i) {
        const qreal bottom = H - _bottomPad() - _extents.offsetOf(i) + _pixels;
        if (bottom <= -margin)
            break;
        const qreal shown = _extents.height(i);
        if (bottom - shown >= H + margin)
            continue;
        // Rows within the margin are reported although they are not painted. The pointers refer to
        // _rows and hold only until the next rebuild, so shown must not keep them.
        near.append({&_rows[i], QRectF(pad.left(), bottom - shown, width, shown)});
        if (bottom <= 0 || bottom - shown >= H)
            continue;
        const DisplayRow &row = _rows[i];
        const qreal full = _fullHeight(i);
        MsgTailReveal reveal;
        if (row.leaving)
            reveal = wrapMsgTailExit(_controller->exitProgress(row.message->localId));
        else if (row.entering)
            reveal = wrapMsgTailEnter(handoff, _controller->enterProgress());
        p.save();
        p.translate(pad.left(), bottom - shown);
        // The row is painted at its full height, and the reveal fits that into the shown height,
        // so the layout does not change from frame to frame while a row animates.
        reveal.paint(p, width, full, [&](QPainter &q) { _delegate->paint(q, row, QRectF(0, 0, width, full), ctx); });
        p.restore();
        ++_lastPaintedRows;
    }
    // The keyboard's row shows a focus ring while the list has the focus.
    if (hasFocus() && _focusRing && !_focusId.isEmpty()) {
        const QRectF r = rowRect(_focusId);
        if (!r.isEmpty()) {
            QColor ring = c.focusRing;
            // The theme's ring opacity is raised to at least 0.6: 0.3 becomes 0.6, while 0.8
            // stays.
            ring.setAlphaF(float(c.focusRingOpacity > 0 ? qMax(c.focusRingOpacity, 0.6) : 0.6));
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(ring, 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(r.adjusted(2, 1, -2, -1), 10, 10);
        }
    }
    // The painter is closed before shown receives the viewport, so the delegate does not work on
    // the widget while it is still being painted here.
    p.end();
    _delegate->shown(viewport(), near, isScrolling());
    // The entry's clock starts once a frame has shown the new row.
    if (_controller->enteringId() && !_controller->enterStarted()) {
        _controller->enterShown();
        if (!_animTick.isActive())
            _animTick.start();
    }
}

} // namespace ostrel
