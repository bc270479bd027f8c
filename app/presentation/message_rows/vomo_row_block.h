// A painted piece of a message row: it lays itself out for a width, paints at an origin, and answers pointer
// and key input in its own coordinates. Rows hold blocks, not widgets.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QKeyEvent;
class QPainter;
class QWidget;

namespace ostrel {

// One entry of a block's context menu.
struct VomoBlockMenuItem {
    QString label;
    bool enabled = true;
    std::function<void()> run;
    // The key that runs the item where it is offered by keyboard, shown beside the label; empty for none.
    QString shortcut = {};
    // What the key does when it differs from run (Delete by key asks for a second press).
    std::function<void()> keyRun = {};
};

class VomoRowBlock {
public:
    virtual ~VomoRowBlock() = default;

    // Lays the block out within maxWidth and returns its size; cheap when nothing changed.
    virtual QSizeF layout(qreal maxWidth) = 0;
    [[nodiscard]] virtual QSizeF size() const = 0;
    virtual void paint(QPainter &painter, const QPointF &origin) const = 0;

    [[nodiscard]] virtual Qt::CursorShape cursorAt(const QPointF &) const { return Qt::ArrowCursor; }
    [[nodiscard]] virtual QString tooltipAt(const QPointF &) const { return {}; }

    // Input, in block coordinates; true when the block used the event.
    virtual bool mousePress(const QPointF &, Qt::MouseButton, Qt::KeyboardModifiers) { return false; }
    virtual bool mouseMove(const QPointF &, Qt::MouseButtons) { return false; }
    virtual bool mouseRelease(const QPointF &, Qt::MouseButton) { return false; }
    virtual bool mouseDoubleClick(const QPointF &, Qt::MouseButton) { return false; }
    virtual bool keyPress(QKeyEvent *) { return false; }
    // The context menu at pos; empty for none.
    [[nodiscard]] virtual std::vector<VomoBlockMenuItem> contextMenuAt(const QPointF &) { return {}; }
    // A press elsewhere: drop any selection.
    virtual void clearSelection() {}
    // The pointer left the block.
    virtual void pointerLeft() {}
    // Where the block stands in the host widget while its row is on or near the screen; none once it left.
    // Blocks that need a real widget (video) create, move and hide it here.
    virtual void placeInViewport(QWidget *, const std::optional<QRectF> &) {}

    // Set by the holder; called when the block needs repainting (animation tick, selection change).
    std::function<void()> onRepaint;
    // Set by the holder; called when the block's size may have changed and it must be laid out again.
    std::function<void()> onRelayout;

protected:
    void requestRepaint() const
    {
        if (onRepaint)
            onRepaint();
    }
    void requestRelayout() const
    {
        if (onRelayout)
            onRelayout();
        else if (onRepaint)
            onRepaint();
    }
};

} // namespace ostrel
