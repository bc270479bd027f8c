// The block for a file that is not shown inline: icon tile, name, size and kind, a download mark; a click
// anywhere opens it.
#pragma once

#include "presentation/message_rows/vomo_row_block.h"
#include "presentation/theme/vomo_colors.h"

#include <QRectF>
#include <QString>

#include <functional>
#include <optional>

namespace ostrel {

// "0 B" .. "1023 B", "1.0 KB" .. "1024.0 KB", then "x.y MB"; none counts as 0.
[[nodiscard]] QString humanFileSize(std::optional<qint64> bytes);

class VomoFileAttachmentChip : public VomoRowBlock {
public:
    static constexpr qreal kMinWidth = 200;
    static constexpr qreal kMaxWidth = 320;
    static constexpr qreal kHeight = 56;

    VomoFileAttachmentChip(QString url, std::optional<QString> mime, std::optional<QString> name,
                           std::optional<qint64> size, std::function<void()> onTap, bool outgoing,
                           VomoColorsPtr colors = VomoColors::light());

    // The stored name, else the URL's last segment without its query.
    [[nodiscard]] QString displayName() const;
    // The MIME subtype, else the name's extension, lower-cased.
    [[nodiscard]] QString kind() const;
    // Size and kind joined by " · ".
    [[nodiscard]] QString subtitle() const;
    void setColors(VomoColorsPtr colors) { _colors = std::move(colors); }

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return _size; }
    void paint(QPainter &painter, const QPointF &origin) const override;
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &) const override { return Qt::PointingHandCursor; }
    [[nodiscard]] QString tooltipAt(const QPointF &) const override { return displayName(); }
    bool mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers) override;
    bool mouseRelease(const QPointF &pos, Qt::MouseButton button) override;

private:
    QString _url;
    std::optional<QString> _mime;
    std::optional<QString> _name;
    std::optional<qint64> _bytes;
    std::function<void()> _onTap;
    bool _outgoing;
    VomoColorsPtr _colors;
    QSizeF _size;
    bool _pressed = false;
};

} // namespace ostrel
