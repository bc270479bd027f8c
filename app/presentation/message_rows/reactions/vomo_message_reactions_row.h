// The reactions under a message bubble: one pill per emoji with its count, the own reactions highlighted,
// and an add-reaction button shown while the row is hovered. A painted block of the message row.
#pragma once

#include "data/local/chat_message.h"
#include "presentation/message_rows/reactions/vomo_tween.h"
#include "presentation/message_rows/vomo_row_block.h"
#include "presentation/theme/vomo_colors.h"

#include <QRectF>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

namespace ostrel {

class AppLocalizations;

// One reaction pill: the emoji, how many reacted, whether the own account is among them.
class VomoReactionPill {
public:
    static constexpr qreal kHeight = 24;

    VomoReactionPill(QString emoji, int count, bool mine, QString tooltip);

    [[nodiscard]] const QString &emoji() const { return _emoji; }
    [[nodiscard]] int count() const { return _count; }
    [[nodiscard]] bool mine() const { return _mine; }
    [[nodiscard]] const QString &tooltip() const { return _tooltip; }
    // The accessibility label: the emoji, a space and the count.
    [[nodiscard]] QString accessibleLabel() const;
    [[nodiscard]] QSizeF size() const;

    [[nodiscard]] bool hovered() const { return _hovered; }
    [[nodiscard]] bool pressed() const { return _pressed; }
    void setHovered(bool hovered);
    void setPressed(bool pressed);
    // The global position of the last press (the origin at start).
    QPointF lastDownGlobal;

    // Fill and border now (they follow hover over 120 ms), and the press scale.
    [[nodiscard]] QColor fill(const VomoColors &c, bool dark) const;
    [[nodiscard]] QColor border(const VomoColors &c) const;
    [[nodiscard]] QColor countColor(const VomoColors &c, bool dark) const;
    [[nodiscard]] qreal scale() const { return _press.value(); }
    void paint(QPainter &painter, const QPointF &origin, const VomoColors &c, bool dark) const;

    std::function<void()> onRepaint;

private:
    QString _emoji;
    int _count;
    bool _mine;
    QString _tooltip;
    bool _hovered = false;
    bool _pressed = false;
    VomoTween _hover{120, 0};
    VomoTween _press{80, 1};
};

class VomoMessageReactionsRow : public VomoRowBlock {
public:
    static constexpr qreal kTopGap = 5;
    static constexpr qreal kSpacing = 4;
    static constexpr qreal kAddSize = 24;
    static constexpr int kLongPressMs = 500;

    struct Actions {
        std::function<void(const QString &emoji, const QPointF &globalPos)> toggle;
        // The add button's rectangle in global coordinates, for the picker to anchor to.
        std::function<void(const QRectF &anchorGlobal)> openPicker;
        std::function<void(const QString &emoji)> details;
    };

    VomoMessageReactionsRow(const ChatMessage &message, bool room, QString chatTitle, const AppLocalizations &texts,
                            Actions actions, VomoColorsPtr colors = VomoColors::light(), bool dark = false);

    // The reaction entries with at least one reactor, most reactors first; equal counts keep stored order.
    [[nodiscard]] static ReactionMap sortedReactions(const ChatMessage &message);

    void setColors(VomoColorsPtr colors, bool dark);
    // The row's hover state: the add button fades in and out over 120 ms.
    void setAddButtonVisible(bool visible);
    [[nodiscard]] qreal addButtonOpacity() const { return _addShown.value(); }
    // The pointer left the block.
    void pointerLeft();

    [[nodiscard]] bool isEmpty() const { return _pills.empty(); }
    [[nodiscard]] const std::vector<std::unique_ptr<VomoReactionPill>> &pills() const { return _pills; }
    // Rectangles in block coordinates after layout.
    [[nodiscard]] QRectF pillRect(int index) const;
    [[nodiscard]] QRectF addButtonRect() const { return _addRect; }
    [[nodiscard]] QString addButtonTooltip() const;

    // Block coordinates to global screen coordinates; set by the holder (identity by default).
    std::function<QPointF(const QPointF &)> toGlobal;

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return _size; }
    void paint(QPainter &painter, const QPointF &origin) const override;
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &pos) const override;
    [[nodiscard]] QString tooltipAt(const QPointF &pos) const override;
    bool mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods) override;
    bool mouseMove(const QPointF &pos, Qt::MouseButtons buttons) override;
    bool mouseRelease(const QPointF &pos, Qt::MouseButton button) override;

private:
    [[nodiscard]] int _pillAt(const QPointF &pos) const;
    [[nodiscard]] bool _onAdd(const QPointF &pos) const;
    [[nodiscard]] QPointF _global(const QPointF &pos) const { return toGlobal ? toGlobal(pos) : pos; }
    void _hover(const QPointF &pos);

    const AppLocalizations &_texts;
    Actions _actions;
    VomoColorsPtr _colors;
    bool _dark;
    std::vector<std::unique_ptr<VomoReactionPill>> _pills;
    std::vector<QRectF> _rects;
    QRectF _addRect;
    QSizeF _size;
    qreal _laidWidth = -1;
    VomoTween _addShown{120, 0};
    VomoTween _addHover{120, 0};
    bool _addHovered = false;
    int _pressedPill = -1;
    bool _pressedAdd = false;
    QTimer _longPress;
};

} // namespace ostrel
