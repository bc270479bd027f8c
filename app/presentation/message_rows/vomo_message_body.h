// The text of one message inside its bubble, on a QTextLayout: web addresses as underlined links, inline
// smileys, pointer selection with copy, and a double-click action.
#pragma once

#include "presentation/message_rows/message_body_tokens.h"
#include "presentation/message_rows/vomo_link_preview.h"
#include "presentation/message_rows/vomo_row_block.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_type.h"

#include <QRectF>
#include <QTextLayout>

#include <memory>
#include <vector>

namespace ostrel {

class AppLocalizations;

// Paints one inline smiley into its square.
using SmileyPainter = std::function<void(QPainter &, const BodySmiley &, const QRectF &)>;
// Opens a link address; the default hands http(s) addresses to the desktop.
using LinkOpener = std::function<void(const QString &address)>;

// The painter used when no smiley art is given: a round face whose look follows the smiley's name.
void paintDrawnSmiley(QPainter &painter, const BodySmiley &smiley, const QRectF &square);

class VomoMessageBody : public VomoRowBlock {
public:
    struct Options {
        QString text;
        qreal smileySize = 48;
        VomoTextStyle style = VomoType::sansStyle(13, 400, std::nullopt, 1.45);
        VomoColorsPtr colors = VomoColors::light();
        bool outgoing = false;
        bool selectable = true;
        std::function<void()> onDoubleTap;
        LinkOpener openLink;          // default: openMessageLink with the system desktop
        SmileyPainter paintSmiley;    // default: paintSmileyArt
        PixelSmileyLookup pixelSmiley;
        const AppLocalizations *texts = nullptr; // menu labels; English when none
        // The preview card of the first address, under the text.
        bool linkPreview = false;
        LinkPreviewSource previews;
        bool dark = false;
        // The card changed the body's height by this much.
        std::function<void(qreal)> onBlockResize;
    };

    explicit VomoMessageBody(Options options);

    // Replacing the text drops the selection.
    void setText(const QString &text);
    void setColors(VomoColorsPtr colors, bool dark = false);
    [[nodiscard]] const Options &options() const { return options_; }

    // The body came within reach of the screen: the preview is fetched once per address.
    void becameVisible();
    // Scrolling stopped: a preview that arrived meanwhile is shown now.
    void scrollEnded();
    // The preview state; null when previews are off for this body.
    [[nodiscard]] const VomoLinkPreviewSlot *previewSlot() const { return preview_.get(); }
    // The card's or skeleton's rectangle in block coordinates; empty when none.
    [[nodiscard]] QRectF previewRect() const;

    // What is drawn: the runs of the text part (empty for a link-only text).
    [[nodiscard]] const std::vector<BodyRun> &runs() const { return runs_; }
    [[nodiscard]] bool isEmpty() const { return runs_.empty(); }

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return size_; }
    void paint(QPainter &painter, const QPointF &origin) const override;
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &pos) const override;
    [[nodiscard]] QString tooltipAt(const QPointF &pos) const override;

    bool mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods) override;
    bool mouseMove(const QPointF &pos, Qt::MouseButtons buttons) override;
    bool mouseRelease(const QPointF &pos, Qt::MouseButton button) override;
    bool mouseDoubleClick(const QPointF &pos, Qt::MouseButton button) override;
    bool keyPress(QKeyEvent *event) override;
    void clearSelection() override;
    // Copy (when something is selected) and Select all, for a selectable body.
    [[nodiscard]] std::vector<VomoBlockMenuItem> contextMenuAt(const QPointF &pos) override;

    // The address of the link under pos, or empty.
    [[nodiscard]] QString linkAt(const QPointF &pos) const;
    // Squares of the drawn smileys, in block coordinates, in text order.
    [[nodiscard]] std::vector<QRectF> smileyRects() const;
    [[nodiscard]] int lineCount() const { return int(lines_.size()); }

    // Selection over the text as typed (smileys copy as their tokens).
    [[nodiscard]] bool hasSelection() const { return anchor_ != cursor_; }
    [[nodiscard]] QString selectedText() const;
    void selectAll();
    // Puts the selected text on the clipboard; false when nothing is selected.
    bool copySelection() const;

private:
    struct Piece {
        int start = 0;  // in the laid-out string
        int length = 0;
        int run = 0;
    };
    struct Line {
        qreal top = 0;
        qreal height = 0;
    };

    void rebuild();
    void previewChanged();
    [[nodiscard]] QSizeF layoutText(qreal maxWidth);
    [[nodiscard]] int positionAt(const QPointF &pos) const;
    [[nodiscard]] int pieceAt(int position) const;
    [[nodiscard]] int pieceAtPoint(const QPointF &pos) const;

    Options options_;
    std::vector<BodyRun> runs_;
    std::vector<Piece> pieces_;
    std::unique_ptr<QTextLayout> layout_;
    std::vector<Line> lines_;
    QSizeF size_;
    QSizeF textSize_;
    qreal laidOutFor_ = -1;
    std::unique_ptr<VomoLinkPreviewSlot> preview_;
    qreal previewTop_ = 0;
    bool previewGrabbed_ = false;
    int anchor_ = 0;
    int cursor_ = 0;
    bool selecting_ = false;
    QPointF pressPos_;
    QString pressedLink_;
};

} // namespace ostrel
