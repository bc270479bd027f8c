#include "presentation/chat_pane/message_list_scroll.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace ostrel {

MessageListScrollController::MessageListScrollController(QObject *parent) : QObject(parent) {}

void MessageListScrollController::bind(ListScrollPosition *position)
{
    disconnect(_connection);
    _position = position;
    if (position)
        _connection = connect(position, &ListScrollPosition::positionChanged, this, &MessageListScrollController::_onScroll);
}

void MessageListScrollController::setShowJump(bool v)
{
    if (_showJump.set(v))
        Q_EMIT showJumpChanged(v);
}

void MessageListScrollController::setNewCount(qint64 v)
{
    if (_newCount.set(v))
        Q_EMIT newCountChanged(v);
}

void MessageListScrollController::_onScroll()
{
    if (!_has())
        return;
    if (historyAnchored) {
        stickToBottom = false;
        setShowJump(true);
        return;
    }
    const qreal px = _position->pixels();
    const bool atBottom = !std::isnan(px) && px <= stickThreshold;
    stickToBottom = atBottom;
    setShowJump(!atBottom);
    if (atBottom)
        setNewCount(0);
}

void MessageListScrollController::scrollToBottom(bool animate)
{
    if (!_has())
        return;
    stickToBottom = true;
    setShowJump(false);
    setNewCount(0);
    if (animate)
        _position->animateTo(0, kBottomAnimationMs, QEasingCurve::OutCubic);
    else
        _position->jumpTo(0);
}

void MessageListScrollController::onMessagesChanged(qint64 count, bool newestChanged)
{
    if (!newestChanged || count <= 0)
        return;
    if (stickToBottom) {
        QTimer::singleShot(0, this, [this] {
            if (_has() && !_position->isScrolling() && stickToBottom)
                _position->jumpTo(0);
        });
        return;
    }
    setNewCount(newCount() + count);
}

void MessageListScrollController::setHistoryAnchored(bool flag)
{
    historyAnchored = flag;
    if (flag) {
        stickToBottom = false;
        setShowJump(true);
    }
}

void MessageListScrollController::compensatePaginationInsert(std::optional<qreal> oldMax, std::optional<qreal> oldPixels)
{
    if (!oldMax || !oldPixels)
        return;
    const qreal max0 = *oldMax, px0 = *oldPixels;
    QTimer::singleShot(0, this, [this, max0, px0] {
        if (!_has() || stickToBottom || px0 <= kStickThreshold || _position->isScrolling())
            return;
        const qreal newMax = _position->maxScrollExtent();
        const qreal growth = newMax - max0;
        if (growth <= 0)
            return;
        const qreal shift = std::abs(_position->pixels() - px0);
        if (shift < 1)
            return;
        _position->jumpTo(std::clamp(px0 + growth, 0.0, newMax));
    });
}

void MessageListScrollController::onBlockResize(qreal delta, bool belowViewport)
{
    if (delta <= 0)
        return;
    QTimer::singleShot(0, this, [this, delta, belowViewport] {
        if (!_has() || _position->isScrolling())
            return;
        if (stickToBottom)
            scrollToBottom(false);
        else if (belowViewport)
            _position->jumpTo(_position->pixels() + delta);
    });
}

} // namespace ostrel
