// A widget that stacks painted row blocks, each optionally inside a bubble, and hands them the pointer, keys,
// cursor and tooltips. Used where blocks stand outside the message list.
#pragma once

#include "presentation/message_rows/vomo_row_block.h"
#include "presentation/theme/vomo_colors.h"

#include <QColor>
#include <QRectF>
#include <QWidget>

#include <optional>
#include <vector>

namespace ostrel {

class VomoBlockColumn : public QWidget {
    Q_OBJECT
public:
    struct Entry {
        VomoRowBlock *block = nullptr; // not owned
        std::optional<QColor> bubble;  // fill of the bubble around it, none for no bubble
        QColor bubbleBorder;
        bool alignRight = false;
    };

    explicit VomoBlockColumn(QWidget *parent = nullptr);

    void setBackground(const QColor &color);
    void addBlock(const Entry &entry);
    // The block's rectangle in widget coordinates (after the last layout).
    [[nodiscard]] QRectF blockRect(const VomoRowBlock *block) const;
    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool event(QEvent *event) override;

private:
    // Lays the blocks out for the current width when it changed (a hidden widget gets no resize events).
    void relayout() const;
    void relayoutIfNeeded() const;
    int indexAt(const QPointF &pos) const;

    std::vector<Entry> entries_;
    mutable std::vector<QRectF> rects_; // block rectangles
    mutable std::vector<QRectF> bubbles_;
    mutable qreal contentHeight_ = 0;
    mutable int laidOutWidth_ = -1;
    QColor background_;
    int grabbed_ = -1; // block that took the last press
};

} // namespace ostrel
