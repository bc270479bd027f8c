// The message list's scroll position and the controller that keeps the list where the user expects it: the
// stick-to-bottom rule, the jump button's notifiers, and the corrections after a page of older history and
// after a block inside a row grew. Offsets count from the bottom: 0 is the newest message.
#pragma once

#include <QEasingCurve>
#include <QObject>
#include <QPointer>

namespace ostrel {

// What the controller reads and moves of a scrolling list.
class ListScrollPosition : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    [[nodiscard]] virtual bool hasPosition() const = 0;
    [[nodiscard]] virtual qreal pixels() const = 0;
    [[nodiscard]] virtual qreal maxScrollExtent() const = 0;
    [[nodiscard]] virtual qreal viewportDimension() const = 0;
    // A user drag, fling, wheel run or a running animation of the list.
    [[nodiscard]] virtual bool isScrolling() const = 0;
    virtual void jumpTo(qreal pixels) = 0;
    virtual void animateTo(qreal pixels, int ms, const QEasingCurve &curve) = 0;

Q_SIGNALS:
    // Every change of pixels.
    void positionChanged();
    void scrollStarted();
    void scrollEnded();
};

// A boolean or integer that notifies only when its value changes.
template<typename T>
class ValueNotifierT {
public:
    explicit ValueNotifierT(T v) : _value(v) {}
    [[nodiscard]] T value() const { return _value; }
    bool set(T v)
    {
        if (_value == v)
            return false;
        _value = v;
        return true;
    }

private:
    T _value;
};

class MessageListScrollController : public QObject {
    Q_OBJECT
public:
    static constexpr qreal kStickThreshold = 80;
    static constexpr int kBottomAnimationMs = 280;

    explicit MessageListScrollController(QObject *parent = nullptr);

    qreal stickThreshold = kStickThreshold;
    bool stickToBottom = true;
    bool historyAnchored = false;

    // Follows the list's position; the previous position is forgotten.
    void bind(ListScrollPosition *position);
    [[nodiscard]] ListScrollPosition *position() const { return _position; }

    [[nodiscard]] bool showJump() const { return _showJump.value(); }
    [[nodiscard]] qint64 newCount() const { return _newCount.value(); }
    void setShowJump(bool v);
    void setNewCount(qint64 v);

    void scrollToBottom(bool animate = false);
    void onMessagesChanged(qint64 count, bool newestChanged);
    void setHistoryAnchored(bool flag);
    void compensatePaginationInsert(std::optional<qreal> oldMax, std::optional<qreal> oldPixels);
    void onBlockResize(qreal delta, bool belowViewport = false);

Q_SIGNALS:
    void showJumpChanged(bool show);
    void newCountChanged(qint64 count);

private:
    void _onScroll();
    [[nodiscard]] bool _has() const { return _position && _position->hasPosition(); }

    QPointer<ListScrollPosition> _position;
    QMetaObject::Connection _connection;
    ValueNotifierT<bool> _showJump{false};
    ValueNotifierT<qint64> _newCount{0};
};

} // namespace ostrel
