// The picker's layer over the window: a transparent press catcher with the painted card.
#pragma once

#include "presentation/message_rows/reactions/vomo_tween.h"

#include <QImage>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace ostrel {

class VomoThemeLink;

class VomoReactionPickerOverlay : public QWidget {
    Q_OBJECT
public:
    VomoReactionPickerOverlay(QWidget *window, const QRectF &card, QStringList own, std::function<void()> onClosed,
                              std::function<void(const QString &, const QPointF &)> onPick);
    ~VomoReactionPickerOverlay() override;

    void closePicker();
    [[nodiscard]] bool isClosed() const { return _closed; }
    [[nodiscard]] QRectF cardRect() const { return _card; }
    // A cell's rectangle in overlay coordinates (scrolled), empty for an unknown index.
    [[nodiscard]] QRectF cellRect(int index) const;
    [[nodiscard]] bool gridScrolls() const;
    [[nodiscard]] qreal scrollOffset() const { return _scroll; }
    [[nodiscard]] int hoveredCell() const { return _hovered; }
    [[nodiscard]] const QStringList &ownReactions() const { return _own; }
    // Chooses the cell's emoji and closes the picker, as a press on it does.
    void pick(int index);
    [[nodiscard]] qreal entrance() const { return _enter.currentValue().toReal(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void leaveEvent(QEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    [[nodiscard]] int _cellAt(const QPointF &pos) const;
    void _setHovered(int index);
    [[nodiscard]] qreal _gridHeight() const;
    [[nodiscard]] static int _keyStep(int key);
    void _onKey(int key);

    QRectF _card;
    QStringList _own;
    std::function<void()> _onClosed;
    std::function<void(const QString &, const QPointF &)> _onPick;
    bool _closed = false;
    int _hovered = -1;
    bool _keyboardCell = false; // a cell was chosen with the keyboard
    int _pressed = -1;
    QPointF _pressGlobal;
    qreal _scroll = 0;
    std::vector<std::unique_ptr<VomoTween>> _fill;  // per cell: hover fill, 100 ms
    std::vector<std::unique_ptr<VomoTween>> _scale; // per cell: hover scale, 80 ms
    QVariantAnimation _enter;
    QImage _backdrop; // the window behind the card, blurred
    VomoThemeLink *_theme;
};

} // namespace ostrel
