// How the message list measures and paints one row. The list holds no widget and no QObject per row: a
// delegate is asked for a row's height once per width and paints it into a rectangle.
#pragma once

#include "presentation/chat_pane/message_list_controller.h"

#include <QHash>
#include <QRectF>

#include <memory>

class QPainter;
class QTextLayout;

namespace ostrel {

struct VomoColors;

struct RowPaintContext {
    const VomoColors *colors = nullptr;
    bool dark = false;
    bool isRoom = false;
    QString chatTitle;
};

class MessageRowDelegate {
public:
    virtual ~MessageRowDelegate() = default;
    // The row's full height at this list width (dividers included).
    [[nodiscard]] virtual qreal measure(const DisplayRow &row, qreal width, const RowPaintContext &ctx) const = 0;
    // Paints the row into rect (its full height; the list applies entry and exit reveals around it).
    virtual void paint(QPainter &painter, const DisplayRow &row, const QRectF &rect, const RowPaintContext &ctx) const = 0;
};

// A plain text bubble with the day and new-messages dividers.
class SimpleBubbleRowDelegate : public MessageRowDelegate {
public:
    [[nodiscard]] qreal measure(const DisplayRow &row, qreal width, const RowPaintContext &ctx) const override;
    void paint(QPainter &painter, const DisplayRow &row, const QRectF &rect, const RowPaintContext &ctx) const override;

private:
    struct Geometry {
        qreal dividerH = 0;
        qreal topGap = 0;
        QRectF bubble;
        QRectF text;
        qreal height = 0;
    };
    [[nodiscard]] Geometry _layout(const DisplayRow &row, qreal width, const RowPaintContext &ctx) const;
    // The geometry and the laid-out body of the rows painted lately, so a scroll frame shapes only the rows
    // that came into view.
    struct Laid {
        QString text;
        qreal width = 0;
        quint8 flags = 0;
        Geometry geometry;
        std::shared_ptr<QTextLayout> body;
    };
    [[nodiscard]] const Laid &_laid(const DisplayRow &row, qreal width, const RowPaintContext &ctx) const;
    mutable QHash<QString, Laid> _cache;
};

} // namespace ostrel
