// The link-preview card under a message text, its grey skeleton while no preview is known, and where
// previews come from.
#pragma once

#include "data/local/link_preview_cache.h"
#include "presentation/message_rows/vomo_row_block.h"
#include "presentation/theme/vomo_colors.h"

#include <QImage>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

// Where a body takes its previews from. The default is the process's LinkPreviewService.
struct LinkPreviewSource {
    // The preview already known for a URL, synchronously.
    std::function<std::optional<LinkPreviewData>(const QString &url)> cached;
    // Fetches a URL; done runs once on the UI thread with the preview or none.
    std::function<void(const QString &url, std::function<void(std::optional<LinkPreviewData>)> done)> fetch;
    // Whether the list is being scrolled; a preview that arrives meanwhile is applied when it stops.
    std::function<bool()> scrolling;
    // The decoded picture of an image URL, or a null image when none is at hand.
    std::function<QImage(const QString &url)> image;

    [[nodiscard]] static LinkPreviewSource service();
};

// The lines of a text within width, at most maxLines; the last one kept ends in an ellipsis when cut.
[[nodiscard]] QStringList elidedLines(const QString &text, const QFont &font, qreal width, int maxLines);

// The card: picture (when the preview has one), site upper-cased, title (two lines), description (two lines).
// A click opens the address when it is http or https.
class VomoLinkPreview : public VomoRowBlock {
public:
    static constexpr qreal kMaxWidth = 320;
    static constexpr qreal kImageHeight = 168;

    VomoLinkPreview(LinkPreviewData data, bool outgoing, VomoColorsPtr colors, bool dark,
                    std::function<void(const QString &)> openLink, std::function<QImage(const QString &)> image = {});

    [[nodiscard]] const LinkPreviewData &data() const { return data_; }
    void setColors(VomoColorsPtr colors, bool dark);

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return size_; }
    void paint(QPainter &painter, const QPointF &origin) const override;
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &) const override { return Qt::PointingHandCursor; }
    [[nodiscard]] QString tooltipAt(const QPointF &) const override { return data_.url; }
    bool mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods) override;
    bool mouseRelease(const QPointF &pos, Qt::MouseButton button) override;

private:
    LinkPreviewData data_;
    bool outgoing_;
    VomoColorsPtr colors_;
    bool dark_;
    std::function<void(const QString &)> openLink_;
    std::function<QImage(const QString &)> image_;
    QSizeF size_;
    qreal laidOutFor_ = -1;
    QString site_;
    QStringList title_;
    QStringList description_;
    bool pressed_ = false;
};

// The grey stand-in of the card while its preview is awaited. It does not animate.
class VomoLinkPreviewSkeleton : public VomoRowBlock {
public:
    VomoLinkPreviewSkeleton(bool outgoing, VomoColorsPtr colors, bool dark);
    void setColors(VomoColorsPtr colors, bool dark);
    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return size_; }
    void paint(QPainter &painter, const QPointF &origin) const override;

private:
    bool outgoing_;
    VomoColorsPtr colors_;
    bool dark_;
    QSizeF size_;
};

// The preview state of one message text: primed from the cache, fetched once when first visible, re-armed
// when the text's address changes (an edit), and applied only once scrolling stops.
class VomoLinkPreviewSlot {
public:
    VomoLinkPreviewSlot(LinkPreviewSource source, bool outgoing, VomoColorsPtr colors, bool dark,
                        std::function<void(const QString &)> openLink);
    ~VomoLinkPreviewSlot();

    // Primes for a text; a text whose address differs from the held one clears the fetch mark and re-arms the
    // visibility trigger. Returns true when what is shown changed.
    bool setText(const QString &text, bool enabled);
    // The body came within reach of the screen: fetch once (or commit a cache hit).
    void becameVisible();
    // Scrolling stopped: apply a preview that arrived meanwhile. True when something changed.
    bool scrollEnded();
    void setColors(VomoColorsPtr colors, bool dark);

    [[nodiscard]] bool awaiting() const { return awaiting_; }
    [[nodiscard]] bool fetchStarted() const { return fetchStarted_; }
    [[nodiscard]] const std::optional<LinkPreviewData> &preview() const { return preview_; }
    [[nodiscard]] const std::optional<QString> &previewUrl() const { return previewUrl_; }
    // The card or the skeleton, or null when nothing is shown.
    [[nodiscard]] VomoRowBlock *block() const;

    // Called when what is shown changed on its own (a fetch completed).
    std::function<void()> onChanged;

private:
    void commit(const QString &url, std::optional<LinkPreviewData> result);
    void apply(std::optional<LinkPreviewData> result);
    void rebuildBlock();

    LinkPreviewSource source_;
    bool outgoing_;
    VomoColorsPtr colors_;
    bool dark_;
    std::function<void(const QString &)> openLink_;
    QString text_;
    bool primed_ = false;
    bool enabled_ = false;
    std::optional<LinkPreviewData> preview_;
    std::optional<QString> previewUrl_;
    bool fetchStarted_ = false;
    bool awaiting_ = false;
    bool visibleFired_ = false;
    std::optional<std::optional<LinkPreviewData>> pending_;
    std::unique_ptr<VomoLinkPreview> card_;
    std::unique_ptr<VomoLinkPreviewSkeleton> skeleton_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace ostrel
