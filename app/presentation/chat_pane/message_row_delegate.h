// How the message list measures and paints one row. The list holds no widget and no QObject per row: a
// delegate is asked for a row's height once per width and paints it into a rectangle.
#pragma once

#include "presentation/chat_pane/message_list_controller.h"
#include "presentation/message_rows/vomo_message_row.h"
#include "presentation/theme/vomo_colors.h"

#include <QHash>
#include <QRectF>
#include <QSet>

#include <memory>

class QKeyEvent;
class QPainter;
class QTextLayout;
class QWidget;

namespace ostrel {

class ChatPaneModel;

struct RowPaintContext {
    const VomoColors *colors = nullptr;
    VomoColorsPtr colorSet;
    bool dark = false;
    bool isRoom = false;
    QString chatTitle;
    const ChatState *state = nullptr;
    bool animationsDisabled = false;
};

class MessageRowDelegate {
public:
    virtual ~MessageRowDelegate() = default;
    // The row's full height at this list width (dividers included).
    [[nodiscard]] virtual qreal measure(const DisplayRow &row, qreal width, const RowPaintContext &ctx) const = 0;
    // Paints the row into rect (its full height; the list applies entry and exit reveals around it).
    virtual void paint(QPainter &painter, const DisplayRow &row, const QRectF &rect, const RowPaintContext &ctx) const = 0;
    // Does ahead of a frame what painting the row at this width would (the picture of the row at this pixel
    // ratio); false when nothing was left to do.
    virtual bool prepare(const DisplayRow &, qreal, qreal, const RowPaintContext &) const { return false; }

    // Pointer input at pos (row coordinates) of a laid-out row; true when the row used it.
    enum class Pointer { press, move, release, doubleClick };
    virtual bool pointer(const DisplayRow &, Pointer, const QPointF &, Qt::MouseButton, Qt::MouseButtons,
                         Qt::KeyboardModifiers)
    {
        return false;
    }
    // The row under the pointer changed (null: none).
    virtual void hover(const DisplayRow *) {}
    virtual bool keyPress(QKeyEvent *) { return false; }
    [[nodiscard]] virtual Qt::CursorShape cursorAt(const DisplayRow &, const QPointF &) const { return Qt::ArrowCursor; }
    [[nodiscard]] virtual QString tooltipAt(const DisplayRow &, const QPointF &) const { return {}; }
    [[nodiscard]] virtual std::vector<VomoBlockMenuItem> contextMenuAt(const DisplayRow &, const QPointF &)
    {
        return {};
    }
    // After a frame: the rows within reach of the screen with their viewport rectangles, and whether the list
    // is scrolling.
    virtual void shown(QWidget *, const QList<std::pair<const DisplayRow *, QRectF>> &, bool) {}
    virtual void scrollEnded() {}

    // Set by the list: repaint; a row's height may have changed.
    std::function<void()> onRepaint;
    std::function<void(const QString &localId)> onRowResized;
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

// Blocks that other parts of the program put into rows: attachment previews or the call chip, the reactions
// row, the hover bar. Each is asked when a row is built and when its message changed; null for none.
struct RowBlockFactories {
    std::function<std::unique_ptr<VomoRowBlock>(const VomoMessageRowInputs &)> makeMedia;
    std::function<std::unique_ptr<VomoRowBlock>(const VomoMessageRowInputs &)> makeReactions;
    std::function<std::unique_ptr<VomoRowBlock>(const VomoMessageRowInputs &)> makeHoverBar;
};

// The message rows: one painted VomoMessageRow per message near the screen, kept across frames and rebuilt
// only when its inputs change.
class VomoRowDelegate : public MessageRowDelegate {
public:
    static constexpr int kKeptRows = 400;
    static constexpr int kVisibleMargin = 160;

    explicit VomoRowDelegate(ChatPaneModel *model = nullptr);
    ~VomoRowDelegate() override;

    void setBlockFactories(RowBlockFactories factories);
    // The row under the pointer changed (left: false for the old row, then true for the new one).
    std::function<void(const QString &localId, bool hovered)> onHoverChanged;
    // Where link previews come from (default: the process's preview service).
    void setPreviewSource(LinkPreviewSource source);
    void setLinkOpener(LinkOpener opener);
    void setNow(qint64 nowMs) { nowMs_ = nowMs; }

    [[nodiscard]] qreal measure(const DisplayRow &row, qreal width, const RowPaintContext &ctx) const override;
    void paint(QPainter &painter, const DisplayRow &row, const QRectF &rect, const RowPaintContext &ctx) const override;
    bool prepare(const DisplayRow &row, qreal width, qreal dpr, const RowPaintContext &ctx) const override;
    bool pointer(const DisplayRow &row, Pointer kind, const QPointF &pos, Qt::MouseButton button,
                 Qt::MouseButtons buttons, Qt::KeyboardModifiers mods) override;
    void hover(const DisplayRow *row) override;
    bool keyPress(QKeyEvent *event) override;
    [[nodiscard]] Qt::CursorShape cursorAt(const DisplayRow &row, const QPointF &pos) const override;
    [[nodiscard]] QString tooltipAt(const DisplayRow &row, const QPointF &pos) const override;
    [[nodiscard]] std::vector<VomoBlockMenuItem> contextMenuAt(const DisplayRow &row, const QPointF &pos) override;
    void shown(QWidget *host, const QList<std::pair<const DisplayRow *, QRectF>> &rows, bool scrolling) override;
    void scrollEnded() override;

    // The row built for a message, or null.
    [[nodiscard]] VomoMessageRow *rowFor(const QString &localId) const;

private:
    VomoMessageRow &row(const DisplayRow &row, const RowPaintContext &ctx) const;
    [[nodiscard]] VomoMessageRowInputs inputsFor(const DisplayRow &row, const RowPaintContext &ctx) const;

    ChatPaneModel *model_;
    RowBlockFactories factories_;
    LinkPreviewSource previews_;
    LinkOpener openLink_;
    qint64 nowMs_ = 0;
    bool scrolling_ = false;
    mutable QHash<QString, std::shared_ptr<VomoMessageRow>> rows_;
    mutable QHash<QString, quint64> used_;
    mutable quint64 frame_ = 0;
    QString hovered_;
    QString focused_; // the row that took the last press (keys go there)
    QSet<QString> onScreen_;
    QWidget *host_ = nullptr;
};

} // namespace ostrel
