// The painted, virtualised message list: offset 0 at the bottom, only the rows in the viewport are painted,
// row heights are measured lazily and kept in a prefix-sum tree so that the row at an offset is found in
// O(log n); unmeasured rows count with their estimated extent. Rows on screen keep their place when older
// pages arrive and when rows below the viewport are measured.
#pragma once

#include "presentation/chat_pane/message_list_controller.h"
#include "presentation/chat_pane/message_list_scroll.h"
#include "presentation/chat_pane/message_row_delegate.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QTimer>

#include <memory>
#include <tuple>
#include <vector>

class QVariantAnimation;

namespace ostrel {

class ChatPaneModel;
class VomoScrollToBottomButton;
class VomoThemeLink;

// Sums of row heights with point updates and "which row holds this offset" in O(log n).
class RowExtentTree {
public:
    void reset(const std::vector<qreal> &heights);
    void set(qsizetype index, qreal height);
    [[nodiscard]] qreal height(qsizetype index) const { return _heights[size_t(index)]; }
    // Sum of the heights of rows 0 .. index-1.
    [[nodiscard]] qreal offsetOf(qsizetype index) const;
    [[nodiscard]] qreal total() const { return offsetOf(size()); }
    // The row whose span [offset, offset + height) holds y; size() when y is past the end.
    [[nodiscard]] qsizetype indexAt(qreal y) const;
    [[nodiscard]] qsizetype size() const { return qsizetype(_heights.size()); }

private:
    std::vector<qreal> _heights;
    std::vector<qreal> _tree; // 1-based Fenwick tree
};

class MessageListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr qreal kScrollToAnchor = 0.38;
    static constexpr int kWheelIdleMs = 140;
    static constexpr qreal kCacheExtent = 900;
    // The first rows of a chat are drawn ahead in slices of about this many ms, one per event-loop turn, and
    // shown together once all on screen are ready.
    static constexpr int kStageSliceMs = 4;

    MessageListView(ChatPaneModel *model, MessageListScrollController *scroll, QWidget *parent = nullptr);
    ~MessageListView() override;

    [[nodiscard]] MessageListController *controller() const { return _controller; }
    [[nodiscard]] ListScrollPosition *position() const;
    [[nodiscard]] VomoScrollToBottomButton *jumpButton() const { return _jump; }
    // Replaces the row painter (the message rows by default).
    void setRowDelegate(std::unique_ptr<MessageRowDelegate> delegate);
    [[nodiscard]] MessageRowDelegate *rowDelegate() const { return _delegate.get(); }
    // The row under a viewport point and the point in that row's coordinates; -1 when none.
    [[nodiscard]] int rowAt(const QPointF &viewportPos, QPointF *local = nullptr) const;

    [[nodiscard]] qreal pixels() const { return _pixels; }
    [[nodiscard]] qreal maxScrollExtent() const;
    [[nodiscard]] qreal viewportHeight() const;
    [[nodiscard]] bool isScrolling() const;
    void jumpTo(qreal pixels);
    void animateTo(qreal pixels, int ms, const QEasingCurve &curve);

    // Geometry for checks and row lookups: the viewport rectangle of a row, or an empty one when it is not laid
    // out on screen; the index of a local id, -1 when absent.
    [[nodiscard]] QRectF rowRect(const QString &localId) const;
    [[nodiscard]] int indexOf(const QString &localId) const;
    [[nodiscard]] int measuredCount() const { return _measuredCount; }
    [[nodiscard]] int lastPaintedRows() const { return _lastPaintedRows; }
    // Whether the first rows of a chat are still being drawn ahead (the list shows none of them meanwhile).
    [[nodiscard]] bool staging() const { return _staging; }
    // The rows the animation tick walks: the entering and leaving ones.
    [[nodiscard]] const std::vector<qsizetype> &animatedRows() const { return _animRows; }
    [[nodiscard]] qreal listWidth() const;

    // Scrolls so that the message's bottom edge stands at 38 % of the viewport above the list's bottom edge.
    void scrollToLocalId(const QString &localId);
    // The offset that puts the row's bottom at the anchor; none when the id is not a row.
    [[nodiscard]] std::optional<qreal> targetOffsetFor(const QString &localId) const;
    // Whether at least 60 % of the row (or of the list's height) is visible.
    [[nodiscard]] bool revealOnScreen(const QString &localId) const;
    // Durations of the scroll to a laid-out row and of the glide towards one that is not, by distance in px.
    [[nodiscard]] static int scrollToRowMs(qreal distance);
    [[nodiscard]] static int glideMs(qreal distance);

    // The actions a row offers (those of its hover bar), given the global rectangle a picker opens at; the
    // context menu, the keyboard and assistive technology use them.
    std::function<std::vector<VomoBlockMenuItem>(const DisplayRow &, const QRectF &anchorGlobal)> rowActions;
    [[nodiscard]] std::vector<VomoBlockMenuItem> actionsFor(const DisplayRow &row) const;
    // Runs the row's action of that label (case aside) after bringing an off-screen row into view; false when
    // the row has no such action.
    bool runRowAction(const QString &localId, const QString &label);
    // Puts the row on screen at once (no glide); false when it is not a row.
    bool revealNow(const QString &localId);
    [[nodiscard]] const QList<DisplayRow> &rows() const { return _rows; }
    // Who wrote the row's message, as the row shows it.
    [[nodiscard]] QString rowSender(const DisplayRow &row) const;
    // Who a reaction names (an address or a nickname), as the row's sender would read.
    [[nodiscard]] QString reactorName(const QString &who) const;

    // Keyboard use: the focused row (Up and Down move it, Enter or the menu key opens its actions, the keys of
    // the actions run them, Escape and Tab leave the list).
    [[nodiscard]] QString focusedRowId() const { return _focusId; }
    void focusRow(int index);
    void openRowActions();
    std::function<void()> onLeaveList;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    class Position;
    void _onRows();
    void _stageStep();
    void _wireDelegate();
    void _rowResized(const QString &localId);
    void _applyResized();
    bool _pointerEvent(QEvent *event);
    void _rebuildExtents(bool keepAnchor);
    void _measureAround();
    void _setHeight(qsizetype index, qreal h);
    [[nodiscard]] qreal _fullHeight(qsizetype index);
    [[nodiscard]] qreal _shownHeight(qsizetype index, qreal full) const;
    [[nodiscard]] qreal _estimate(qsizetype index) const;
    void _setPixels(qreal px, bool fromScrollbar = false);
    void _shiftPixels(qreal delta);
    void _syncScrollbar();
    void _scrollStart();
    void _cutAnimation();
    void _scrollEnd();
    void _pauseMedia(bool pause);
    void _tick();
    void _layoutJump();
    void _tryScrollTo(QString id, int tries);
    [[nodiscard]] RowPaintContext _ctx() const;
    [[nodiscard]] qreal _bottomPad() const;
    [[nodiscard]] qreal _topPad() const;

    ChatPaneModel *_model;
    QPointer<MessageListScrollController> _scroll;
    MessageListController *_controller;
    std::unique_ptr<MessageRowDelegate> _delegate;
    Position *_position;
    VomoThemeLink *_theme;
    VomoScrollToBottomButton *_jump;

    QList<DisplayRow> _rows;
    bool _focusRing = false; // the focus came from the keyboard
    RowExtentTree _extents;
    std::vector<qreal> _full;     // full (unrevealed) height per row, measured or estimated
    std::vector<char> _measured;
    QHash<QString, qsizetype> _indexById;
    // A measured height holds only for the width and the row inputs it was measured with.
    struct MeasuredHeight {
        int width = 0;
        MessageRef message;
        int flags = 0;
        QStringList albumUrls;
        std::optional<QString> albumCaption;
        qreal height = 0;
    };
    [[nodiscard]] MeasuredHeight _measuredKey(qsizetype i, qreal height) const;
    [[nodiscard]] bool _cacheHolds(const MeasuredHeight &cached, qsizetype i) const;
    QHash<QString, MeasuredHeight> _heightCache; // id -> measured height
    int _measuredCount = 0;
    int _lastPaintedRows = 0;
    qreal _pixels = 0;
    int _width = 0;

    bool _userScrolling = false;
    bool _mediaPaused = false;
    QTimer _wheelIdle;
    QTimer _animTick;
    QTimer _stageTimer;
    bool _staging = false;
    bool _stageOnShow = false;
    std::vector<qsizetype> _animRows; // the entering and leaving rows, walked by the tick
    QVariantAnimation *_animation;
    bool _syncing = false;
    quint64 _scrollGeneration = 0;
    QSet<QString> _resized;
    bool _resizeQueued = false;
    QString _grabbedId; // the row that took the pressed button
    QString _hoveredId;
    QString _focusId;
    void _showMenu(const DisplayRow &row, const QPointF &local, const QPoint &globalPos);
    qreal _animationShift = 0;
    std::tuple<std::optional<QString>, qint64, qint64, qint64, qint64, qint64, const MessageRef *, qint64,
               std::optional<QString>>
        _lastKey;
};

} // namespace ostrel
