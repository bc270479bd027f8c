// The one image view of a conversation: a remote http(s) image through the image cache, a local file, or an
// end-to-end encrypted image decrypted on the fly. Decoding runs off the UI thread at the width the image is
// shown; a lazy remote image waits until it is first drawn while the list stands still.
#pragma once

#include "presentation/message_rows/vomo_row_block.h"
#include "presentation/theme/vomo_colors.h"

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace ostrel {

enum class VomoImageFit { cover, contain };

struct VomoCachedImageSpec {
    QString url; // http(s) URL or local file path
    VomoImageFit fit = VomoImageFit::cover;
    // The box, in logical pixels; a value counts only when finite.
    std::optional<qreal> width;
    std::optional<qreal> height;
    // Drawn on failure over the box; nothing when empty.
    std::function<void(QPainter &, const QRectF &, const QString &error)> errorPainter;
    std::optional<QString> mediaKey;
    std::optional<QString> mediaNonce;
    // Under the picture; the theme's chip background when none.
    std::optional<QColor> background;
    bool lazy = false;
    std::optional<qreal> decodeWidth;
    int maxDecodePx = 1280;
};

class VomoCachedImage : public VomoRowBlock {
public:
    enum class Phase { idle, loading, loaded, failed };

    explicit VomoCachedImage(VomoCachedImageSpec spec, VomoColorsPtr colors = VomoColors::light());
    ~VomoCachedImage() override;

    // A new description: drops the decryption on a new URL or key, holds a just-sent local picture while its
    // uploaded version loads, and re-arms when the new URL was shown before.
    void update(VomoCachedImageSpec spec);
    [[nodiscard]] const VomoCachedImageSpec &spec() const { return _spec; }
    void setColors(VomoColorsPtr colors);
    // The box the parent gives when the description has no finite width and height.
    void setBoxSize(const QSizeF &size);
    // The device pixel ratio used for the decode size; none: the primary screen's, 2 without a screen.
    void setDevicePixelRatio(std::optional<qreal> ratio);

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return _size; }
    void paint(QPainter &painter, const QPointF &origin) const override;
    // Paints into a rectangle of any size (widgets, cells).
    void paintIn(QPainter &painter, const QRectF &box) const;

    // Loads a failed picture again (the user's retry); nothing in any other phase.
    void retry();

    [[nodiscard]] bool armed() const { return _armed; }
    [[nodiscard]] Phase phase() const { return _phase; }
    [[nodiscard]] const QString &error() const { return _error; }
    [[nodiscard]] const QImage &image() const { return _image; }
    [[nodiscard]] const QString &holdPath() const { return _holdPath; }
    // Called whenever a load finished (loaded or failed).
    std::function<void()> onSettled;

    // The decode width in physical pixels; none for full size.
    [[nodiscard]] static std::optional<int> _cachePx(std::optional<qreal> width, std::optional<qreal> decodeWidth,
                                                     std::optional<qreal> devicePixelRatio, int maxDecodePx);
    // Images decoded since start (the scroll benchmark reads it).
    [[nodiscard]] static int decodeCount();
    // Empties the in-memory cache of decoded pictures.
    static void clearDecodedCache();

private:
    struct Load;

    [[nodiscard]] bool shouldLazy() const;
    [[nodiscard]] bool isLocal() const;
    void noteShown() const;
    void arm();
    void startLoad();
    void settle();
    [[nodiscard]] std::optional<int> decodePx() const;
    void paintPicture(QPainter &painter, const QImage &image, const QRectF &box) const;

    VomoCachedImageSpec _spec;
    VomoColorsPtr _colors;
    QSizeF _size;
    std::optional<QSizeF> _box;
    std::optional<qreal> _dpr;
    bool _armed = false;
    Phase _phase = Phase::idle;
    QImage _image;
    QString _error;
    QString _holdPath;
    QImage _holdImage;
    int _generation = 0; // bumps with every new load, so a late answer of an old one is dropped
    mutable bool _armQueued = false;
    mutable bool _waitingForResume = false;
    std::shared_ptr<VomoCachedImage *> _self; // cleared on destruction; async steps hold it weakly
};


} // namespace ostrel
