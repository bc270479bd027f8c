#include "presentation/chat_pane/message_list_view.h"

#include "data/local/roster_order.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/chat_pane/chat_pane_texts.h"
#include "presentation/chat_pane/chat_row_extent.h"
#include "presentation/chat_pane/send_handoff.h"
#include "presentation/chat_pane/vomo_chat_motion.h"
#include "presentation/chat_pane/vomo_scroll_to_bottom_button.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_text_layout.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/widgets/vomo_scrollbar.h"

#include <QPainter>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace ostrel {

// ---- RowExtentTree ----

void RowExtentTree::reset(const std::vector<qreal> &heights)
{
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

void RowExtentTree::set(qsizetype index, qreal height)
{
    const qreal delta = height - _heights[size_t(index)];
    if (delta == 0)
        return;
    _heights[size_t(index)] = height;
    for (size_t i = size_t(index) + 1; i < _tree.size(); i += i & (~i + 1))
        _tree[i] += delta;
}

qreal RowExtentTree::offsetOf(qsizetype index) const
{
    qreal sum = 0;
    for (size_t i = size_t(std::clamp<qsizetype>(index, 0, size())); i > 0; i -= i & (~i + 1))
        sum += _tree[i];
    return sum;
}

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

int MessageListView::scrollToRowMs(qreal distance)
{
    return int(std::lround(std::clamp(distance * 0.3 + 110, 110.0, 300.0)));
}

int MessageListView::glideMs(qreal distance)
{
    return int(std::lround(std::clamp(distance * 0.14 + 200, 200.0, 460.0)));
}

// ---- position ----

class MessageListView::Position : public ListScrollPosition {
public:
    explicit Position(MessageListView *view) : ListScrollPosition(view), _view(view) {}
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
      _delegate(std::make_unique<SimpleBubbleRowDelegate>()), _position(new Position(this)),
      _theme(new VomoThemeLink(this, [this] {
          _heightCache.clear();
          _rebuildExtents(true);
          viewport()->update();
      })),
      _animation(new QVariantAnimation(this))
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBar(new VomoScrollBar(Qt::Vertical));
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("QAbstractScrollArea{background:transparent;}"));

    _scroll->bind(_position);
    _jump = new VomoScrollToBottomButton(_scroll, [this] { _controller->jumpToLatest(); }, this);

    _wheelIdle.setSingleShot(true);
    _wheelIdle.setInterval(kWheelIdleMs);
    connect(&_wheelIdle, &QTimer::timeout, this, [this] {
        _userScrolling = false;
        _scrollEnd();
    });
    _animTick.setInterval(16);
    connect(&_animTick, &QTimer::timeout, this, &MessageListView::_tick);
    connect(_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { _setPixels(v.toReal() + _animationShift); });
    connect(_animation, &QVariantAnimation::finished, this, [this] {
        if (!_userScrolling)
            _scrollEnd();
    });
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
    connect(_controller, &MessageListController::scrollToMessageRequested, this, &MessageListView::scrollToLocalId);
    connect(_position, &ListScrollPosition::positionChanged, _controller, &MessageListController::maybeLoadOlder);

    // The list acts on a state when the chat, its messages or one of its epochs changed.
    connect(_model, &ChatPaneModel::stateChanged, this, [this](const ChatStatePtr &s) {
        static const auto key = [](const ChatState &x) {
            return std::tuple(x.activeChatJid, x.messagesEpoch, x.contentEpoch, x.scrollToEpoch,
                              x.scrollToBottomEpoch, x.anchoredNewCount, x.activeMessages.constData(),
                              x.unreadBannerCount, x.ownJid);
        };
        if (key(*s) != _lastKey) {
            _lastKey = key(*s);
            _controller->onMessages(s);
        }
    });
    _lastKey = {};
    QTimer::singleShot(0, this, [this] { _controller->onMessages(_model->state()); });
}

MessageListView::~MessageListView()
{
    if (_userScrolling)
        _model->setListScrolling(false);
}

ListScrollPosition *MessageListView::position() const { return _position; }

void MessageListView::setRowDelegate(std::unique_ptr<MessageRowDelegate> delegate)
{
    _delegate = std::move(delegate);
    _heightCache.clear();
    _rebuildExtents(true);
    viewport()->update();
}

qreal MessageListView::_bottomPad() const { return VomoLayout::msgListPadding(VomoViewMetrics{}).bottom(); }
qreal MessageListView::_topPad() const { return VomoLayout::msgListPadding(VomoViewMetrics{}).top(); }

qreal MessageListView::listWidth() const
{
    const QMarginsF pad = VomoLayout::msgListPadding(VomoViewMetrics{});
    const int w = viewport()->width();
    return w > 0 ? std::max(1.0, w - pad.left() - pad.right()) : 360;
}

qreal MessageListView::viewportHeight() const { return viewport()->height(); }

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

RowPaintContext MessageListView::_ctx() const
{
    RowPaintContext ctx;
    ctx.colors = &_theme->colors();
    ctx.dark = _theme->dark();
    const auto &jid = _model->state()->activeChatJid;
    ctx.isRoom = jid && !(_model->state()->ownJid && *_model->state()->ownJid == *jid) && isGroupChatJid(*jid);
    return ctx;
}

qreal MessageListView::_estimate(qsizetype i) const
{
    const DisplayRow &r = _rows[i];
    return estimateChatRowExtent(std::nullopt, r.groupStart, r.continuesGroup, {}, *r.message, r.dayDivider,
                                 listWidth(), false);
}

qreal MessageListView::_shownHeight(qsizetype i, qreal full) const
{
    const DisplayRow &r = _rows[i];
    if (r.leaving)
        return wrapMsgTailExit(_controller->exitProgress(r.message->localId)).height(full);
    if (r.entering)
        return wrapMsgTailEnter(SendHandoffScope::maybeOf(this), _controller->enterProgress()).height(full);
    return full;
}

int MessageListView::indexOf(const QString &localId) const { return int(_indexById.value(localId, -1)); }

void MessageListView::_onRows()
{
    _rebuildExtents(true);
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
            anchorInto = _pixels - _bottomPad() - _extents.offsetOf(a);
        }
    }
    _rows = _controller->rows();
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
        if (it != _heightCache.cend() && it->first == w) {
            _full[size_t(i)] = it->second;
            _measured[size_t(i)] = 1;
            ++_measuredCount;
        } else {
            _full[size_t(i)] = _estimate(i);
        }
        shown[size_t(i)] = _shownHeight(i, _full[size_t(i)]);
    }
    _extents.reset(shown);
    if (anchorId) {
        if (const auto idx = _indexById.constFind(*anchorId); idx != _indexById.cend())
            _shiftPixels(_extents.offsetOf(*idx) + anchorInto + _bottomPad() - _pixels);
    }
    _measureAround();
    _setPixels(_pixels);
}

qreal MessageListView::_fullHeight(qsizetype i)
{
    if (!_measured[size_t(i)]) {
        const qreal h = _delegate->measure(_rows[i], listWidth(), _ctx());
        _full[size_t(i)] = h;
        _measured[size_t(i)] = 1;
        ++_measuredCount;
        _heightCache.insert(_rows[i].message->localId, {_width, h});
    }
    return _full[size_t(i)];
}

void MessageListView::_setHeight(qsizetype i, qreal h) { _extents.set(i, h); }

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

void MessageListView::_shiftPixels(qreal delta)
{
    _pixels += delta;
    // A running animation moves with the content, so it neither undoes the shift nor ends off target.
    if (_animation->state() == QAbstractAnimation::Running)
        _animationShift += delta;
}

void MessageListView::_setPixels(qreal px, bool fromScrollbar)
{
    px = std::clamp(px, 0.0, maxScrollExtent());
    const bool moved = std::abs(px - _pixels) > 1e-9;
    _pixels = px;
    if (moved)
        _measureAround();
    if (!fromScrollbar)
        _syncScrollbar();
    viewport()->update();
    if (moved)
        _position->notifyChanged();
}

void MessageListView::_syncScrollbar()
{
    _syncing = true;
    const qreal max = maxScrollExtent();
    verticalScrollBar()->setRange(0, qRound(max));
    verticalScrollBar()->setPageStep(qRound(viewportHeight()));
    verticalScrollBar()->setValue(qRound(max - _pixels));
    _syncing = false;
}

void MessageListView::jumpTo(qreal px)
{
    ++_scrollGeneration;
    _animation->stop();
    _setPixels(px);
}

void MessageListView::animateTo(qreal px, int ms, const QEasingCurve &curve)
{
    ++_scrollGeneration;
    _animation->stop();
    _animationShift = 0;
    if (ms <= 0) {
        _setPixels(px);
        return;
    }
    _scrollStart();
    _animation->setDuration(ms);
    _animation->setEasingCurve(curve);
    _animation->setStartValue(_pixels);
    _animation->setEndValue(std::clamp(px, 0.0, maxScrollExtent()));
    _animation->start();
}

void MessageListView::_scrollStart()
{
    VomoWhenVisible::setScrolling(true);
    _model->setListScrolling(true);
    _position->notifyStart();
}

void MessageListView::_scrollEnd()
{
    VomoWhenVisible::setScrolling(false);
    _model->setListScrolling(false);
    VomoWhenVisible::scheduleRecheck();
    _position->notifyEnd();
    _controller->maybeLoadOlder();
}

void MessageListView::_tick()
{
    if (!_controller->animating()) {
        _animTick.stop();
    }
    auto *handoff = SendHandoffScope::maybeOf(this);
    const bool pinned = _scroll && _scroll->stickToBottom && _pixels <= MessageListScrollController::kStickThreshold;
    const qsizetype anchor = _rows.isEmpty() ? 0 : _extents.indexAt(std::max(0.0, _pixels - _bottomPad()));
    for (qsizetype i = 0; i < _rows.size(); ++i) {
        const DisplayRow &r = _rows[i];
        if (!r.entering && !r.leaving)
            continue;
        const qreal before = _extents.height(i);
        const qreal after = _shownHeight(i, _fullHeight(i));
        if (after != before) {
            _setHeight(i, after);
            if (i < anchor && !pinned)
                _shiftPixels(after - before);
        }
        if (r.entering && handoff) {
            const qreal p = _controller->enterProgress();
            if (p > 0 && handoff->holding()) {
                handoff->releaseHold();
                handoff->armFallback();
            }
            if (p >= 1 && !handoff->holding())
                handoff->end();
        }
    }
    _setPixels(_pixels);
    if (!_animTick.isActive())
        _onRows();
}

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
    return _extents.offsetOf(i) + _bottomPad() - kScrollToAnchor * viewportHeight();
}

bool MessageListView::revealOnScreen(const QString &localId) const
{
    const QRectF r = rowRect(localId);
    if (r.isNull() || r.height() <= 0 || viewportHeight() <= 0)
        return false;
    const qreal top = std::max(0.0, r.top());
    const qreal bottom = std::min(viewportHeight(), r.bottom());
    return bottom - top >= 0.6 * std::min(viewportHeight(), r.height());
}

void MessageListView::scrollToLocalId(const QString &localId)
{
    if (_scroll)
        _scroll->stickToBottom = false;
    if (!_position->hasPosition())
        return;
    _tryScrollTo(localId, 0);
}

void MessageListView::_tryScrollTo(QString id, int tries)
{
    if (tries >= 4)
        return;
    const auto target = targetOffsetFor(id);
    if (!target)
        return;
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
    const int inset = 16 - (s.width() - VomoScrollToBottomButton::kSize) / 2;
    _jump->setGeometry(width() - s.width() - inset, height() - s.height() - inset, s.width(), s.height());
    _jump->raise();
}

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
        if (!_userScrolling) {
            _userScrolling = true;
            _scrollStart();
        }
        _wheelIdle.start();
    }
    ++_scrollGeneration;
    _animation->stop();
    if (dy != 0)
        _setPixels(_pixels + dy);
    if (event->phase() == Qt::ScrollEnd) {
        _userScrolling = false;
        _scrollEnd();
    }
    event->accept();
}

bool MessageListView::viewportEvent(QEvent *event) { return QAbstractScrollArea::viewportEvent(event); }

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
    const RowPaintContext ctx = _ctx();
    const qreal H = viewportHeight();
    const QMarginsF pad = VomoLayout::msgListPadding(VomoViewMetrics{});
    const qreal width = listWidth();
    auto *handoff = SendHandoffScope::maybeOf(this);
    for (qsizetype i = _extents.indexAt(std::max(0.0, _pixels - _bottomPad())); i < _rows.size(); ++i) {
        const qreal bottom = H - _bottomPad() - _extents.offsetOf(i) + _pixels;
        if (bottom <= 0)
            break;
        const qreal shown = _extents.height(i);
        if (bottom - shown >= H)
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
        reveal.paint(p, width, full, [&](QPainter &q) { _delegate->paint(q, row, QRectF(0, 0, width, full), ctx); });
        p.restore();
        ++_lastPaintedRows;
    }
}

} // namespace ostrel
