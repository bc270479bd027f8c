// Several images shown as one block: one, two, three or four cells (with "+N" for more), an optional
// caption under a rule, and the upload ring over the grid while the message uploads.
#pragma once

#include "presentation/media/chat_row_items.h"
#include "presentation/media/inline_smileys.h"
#include "presentation/media/vomo_cached_image.h"
#include "presentation/media/vomo_media_upload_overlay.h"
#include "presentation/message_rows/vomo_row_block.h"
#include "presentation/theme/vomo_colors.h"


#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

// Shows a message's images as a single block that owns its cached images, upload overlay and
// caption text. It is built from an Input and given a width through layout(); painting and mouse
// handling then use the rects kept from that call. Colours and the upload state can be changed
// afterwards through the setters.
class VomoMediaAlbum : public VomoRowBlock {
public:
    struct Input {
        QStringList urls;
        // Matched to urls by index.
        QList<MediaKeyNonce> keys;
        QList<std::optional<QString>> names;
        std::optional<QString> caption;
        bool outgoing = false;
        // Gets an index into urls, from 0 to 3, since only drawn cells take clicks.
        std::function<void(int index)> onOpen;
        // Width and height are read only for the single layout, to work out its height.
        std::optional<qint64> attachmentWidth;
        std::optional<qint64> attachmentHeight;
        bool uploading = false;
        QString uploadId;
    };

    explicit VomoMediaAlbum(Input input, VomoColorsPtr colors = VomoColors::light());
    ~VomoMediaAlbum() override;

    [[nodiscard]] VomoMediaLayout mediaLayout() const { return mediaLayoutFor(int(_in.urls.size())); }
    // Five images give 1 and seven give 3; four or fewer give 0.
    [[nodiscard]] int overflow() const { return _in.urls.size() >= 5 ? int(_in.urls.size()) - 4 : 0; }
    [[nodiscard]] int cellCount() const { return int(_cells.size()); }
    [[nodiscard]] QRectF cellRect(int index) const;
    // There is no range check: index must be at least 0 and below cellCount().
    [[nodiscard]] VomoCachedImage &cell(int index) { return *_cells[size_t(index)]; }
    [[nodiscard]] QRectF gridRect() const { return _grid; }
    [[nodiscard]] const VomoMediaUploadOverlay &uploadOverlay() const { return _overlay; }
    void setUploading(bool uploading) { _overlay.setActive(uploading); }
    void setColors(VomoColorsPtr colors);

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return _size; }
    void paint(QPainter &painter, const QPointF &origin) const override;
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &pos) const override;
    bool mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers) override;
    bool mouseRelease(const QPointF &pos, Qt::MouseButton button) override;

private:
    [[nodiscard]] int cellAt(const QPointF &pos) const;
    [[nodiscard]] QString captionText() const;

    // Has to stay declared before _overlay, whose constructor arguments are read from it.
    Input _in;
    VomoColorsPtr _colors;
    std::vector<std::unique_ptr<VomoCachedImage>> _cells;
    // In the block's own coordinates, refilled by each layout().
    std::vector<QRectF> _rects;
    VomoMediaUploadOverlay _overlay;
    QSizeF _size;
    QRectF _grid;
    QRectF _captionRect;
    // Null while there is no caption to show.
    std::unique_ptr<InlineSmileys> _captionText;
    // Cell under the last left press, or -1 when there is none.
    int _pressed = -1;
};

} // namespace ostrel
