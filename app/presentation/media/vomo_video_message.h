// A video attachment shown inline: a dark frame with the thumbnail, a play orb, and once playing the video
// itself with a seek bar, the playing time, full-screen and open-outside controls, and the caption under it.
// Nothing is opened until the user plays; any failure turns it into a file chip.
#pragma once

#include "presentation/media/lazy_media_player.h"
#include "presentation/media/vomo_attachment_preview.h"
#include "presentation/media/vomo_file_attachment_chip.h"
#include "presentation/media/vomo_media_upload_overlay.h"
#include "presentation/message_rows/vomo_row_block.h"
#include "presentation/theme/vomo_colors.h"

#include <QImage>
#include <QMetaObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

// "MM:SS" below an hour, "H:MM:SS" from one hour on (milliseconds rounded, then cut to seconds).
[[nodiscard]] QString formatVideoTime(double seconds);

class VomoVideoMessage : public VomoRowBlock {
public:
    struct Input {
        QString url;
        std::optional<QString> mime;
        std::optional<QString> caption;
        bool outgoing = false;
        bool uploading = false;
        QString uploadId;
        std::optional<QString> key;
        std::optional<QString> nonce;
        std::optional<QString> fileName;
    };

    explicit VomoVideoMessage(Input input, VomoColorsPtr colors = VomoColors::light());
    ~VomoVideoMessage() override;

    // A new address (the uploaded one replacing the local path) starts over.
    void update(Input input);
    // Opens the file outside the player (the row's opener); openChatAttachmentUrl when empty.
    std::function<void(const Input &)> onOpenExternal;
    // Shows the full-screen view of the player.
    std::function<void(MpvMediaPlayer *)> onOpenPopup;

    [[nodiscard]] bool playing() const { return _playing; }
    [[nodiscard]] bool opening() const { return _opening; }
    [[nodiscard]] bool failed() const { return _failed; }
    [[nodiscard]] double positionSeconds() const { return _position; }
    [[nodiscard]] double durationSeconds() const { return _duration; }
    [[nodiscard]] bool seekEnabled() const;
    [[nodiscard]] QString timeText() const;
    [[nodiscard]] bool controlsShown() const;
    [[nodiscard]] const std::optional<QString> &thumbnail() const { return _thumbFile; }
    [[nodiscard]] LazyMediaPlayer &player() { return *_player; }
    [[nodiscard]] QRectF videoRect() const { return _video; }
    [[nodiscard]] QRectF seekRect() const { return _seek; }
    // The bar's controls: 0 play, 1 full screen, 2 outside.
    [[nodiscard]] QRectF controlRect(int which) const;
    void toggle();
    // A final seek to a fraction of the duration.
    void seekTo(double fraction);

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override;
    void paint(QPainter &painter, const QPointF &origin) const override;
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &pos) const override;
    bool mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods) override;
    bool mouseMove(const QPointF &pos, Qt::MouseButtons buttons) override;
    bool mouseRelease(const QPointF &pos, Qt::MouseButton button) override;

private:
    void reset();
    void attachListeners(MpvMediaPlayer *player);
    void detachListeners();
    void loadThumbnail() const;
    void openExternal();
    [[nodiscard]] double fractionAt(const QPointF &pos) const;
    static QCoro::Task<> runToggle(std::weak_ptr<VomoVideoMessage *> weak);
    static QCoro::Task<> runThumb(std::weak_ptr<VomoVideoMessage *> weak, Input in);

    Input _in;
    VomoColorsPtr _colors;
    std::unique_ptr<LazyMediaPlayer> _player;
    ThrottledMediaClock _clock;
    std::vector<QMetaObject::Connection> _subscriptions;
    double _position = 0;
    double _duration = 0;
    bool _playing = false;
    bool _failed = false;
    bool _opening = false;
    bool _hovered = false;
    std::optional<double> _pendingSeek;
    mutable bool _thumbRequested = false;
    std::optional<QString> _thumbFile;
    QImage _thumbImage;
    VomoFileAttachmentChip _chip;
    VomoMediaUploadOverlay _overlay;
    QSizeF _size;
    QRectF _video;
    QRectF _seek;
    QRectF _captionRect;
    int _pressed = -1; // control index, 3 for the seek bar, 4 for the video area
    std::shared_ptr<VomoVideoMessage *> _self;
};

} // namespace ostrel
