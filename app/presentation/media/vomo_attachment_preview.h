// The media block of a message row that is not an image album: a video, an audio attachment played inline
// as a voice pill, or a file chip.
#pragma once

#include "presentation/media/lazy_media_player.h"
#include "presentation/media/vomo_file_attachment_chip.h"
#include "presentation/message_rows/vomo_row_block.h"
#include "presentation/theme/vomo_colors.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QRectF>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace ostrel {

class MpvMediaPlayer;

// Lets through at most one position update per 250 ms; a reset lets the next one through at once.
class ThrottledMediaClock {
public:
    static constexpr qint64 kIntervalMs = 250;
    // Milliseconds of a monotonic clock; a steady clock when empty.
    explicit ThrottledMediaClock(std::function<qint64()> now = {});
    bool tick();
    void reset() { _last.reset(); }

private:
    std::function<qint64()> _now;
    std::optional<qint64> _last;
};

// "mm:ss" below an hour, "h:mm:ss" from one hour on.
[[nodiscard]] QString formatMediaLength(double seconds);
// The 16 bars shown before a waveform is loaded.
[[nodiscard]] std::vector<double> placeholderVoiceBars();
// Audio by MIME type ("audio/…") or by the address's extension.
[[nodiscard]] bool isAudioAttachment(const QString &url, const std::optional<QString> &mime);

// Loads the waveform bars of a voice note (key, mime, nonce, url); the placeholders stay on failure.
using VoiceWaveformLoader = std::function<QCoro::Task<std::vector<double>>(
    std::optional<QString> key, std::optional<QString> mime, std::optional<QString> nonce, QString url)>;

class VomoVoicePill : public VomoRowBlock {
public:
    static constexpr qreal kMaxWidth = 280;
    static constexpr qreal kHeight = 48;
    static constexpr qreal kOrb = 36;

    struct Look {
        QColor played, background, border, unplayed, glyph, time;
    };
    struct Bar {
        QRectF rect;
        bool played = false;
    };

    explicit VomoVoicePill(VomoColorsPtr colors = VomoColors::light());
    ~VomoVoicePill() override;

    void setLoading(bool loading);
    void setProgress(double progress);
    void setTimeLabel(const QString &label);
    void setBars(std::vector<double> bars);
    void setPlaying(bool playing) { _playing = playing; }
    void setOnTap(std::function<void()> onTap) { _onTap = std::move(onTap); }
    void setColors(VomoColorsPtr colors) { _colors = std::move(colors); }
    [[nodiscard]] Look look() const;

    [[nodiscard]] bool loading() const { return _loading; }
    [[nodiscard]] double progress() const { return _progress; }
    [[nodiscard]] const QString &timeLabel() const { return _time; }
    [[nodiscard]] const std::vector<double> &bars() const { return _bars; }
    [[nodiscard]] bool showsPause() const { return _playing; }
    // Bars laid out in a strip of the given width and height (relative to its left and top).
    [[nodiscard]] static std::vector<Bar> layoutBars(const std::vector<double> &bars, double progress, qreal width,
                                                     qreal height);
    [[nodiscard]] QRectF barsRect() const { return _barsRect; }

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return _size; }
    void paint(QPainter &painter, const QPointF &origin) const override;
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &) const override { return Qt::PointingHandCursor; }
    bool mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers) override;
    bool mouseRelease(const QPointF &pos, Qt::MouseButton button) override;

private:
    VomoColorsPtr _colors;
    bool _loading = false;
    bool _playing = false;
    double _progress = 0;
    QString _time = QStringLiteral("--:--");
    std::vector<double> _bars;
    std::function<void()> _onTap;
    QSizeF _size;
    QRectF _barsRect;
    QRectF _timeRect;
    bool _pressed = false;
    std::unique_ptr<QTimer> _spin;
};

// An audio attachment played inline: a voice pill, or after any failure a file chip that opens the file.
class VomoMediaPreview : public VomoRowBlock {
public:
    struct Input {
        QString url;
        std::optional<QString> mime;
        std::optional<QString> key;
        std::optional<QString> nonce;
        std::optional<QString> fileName;
        // The user's own outgoing media: its local path may be played.
        bool ownMedia = false;
    };

    // Without a loader the bars come from loadVoiceWaveform.
    explicit VomoMediaPreview(Input input, VomoColorsPtr colors = VomoColors::light(),
                              VoiceWaveformLoader waveform = {});
    ~VomoMediaPreview() override;

    void setColors(VomoColorsPtr colors);
    // Opens the file outside when the pill has given way to the chip (the row's opener).
    std::function<void(const Input &)> onOpenExternal;

    [[nodiscard]] bool failed() const { return _failed; }
    [[nodiscard]] bool playing() const { return _playing; }
    [[nodiscard]] bool loading() const { return _loading; }
    [[nodiscard]] double positionSeconds() const { return _position; }
    [[nodiscard]] double durationSeconds() const { return _duration; }
    [[nodiscard]] const VomoVoicePill &pill() const { return _pill; }
    [[nodiscard]] LazyMediaPlayer &player() { return _player; }
    // Play or pause, as a tap does.
    void toggle();

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override;
    void paint(QPainter &painter, const QPointF &origin) const override;
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &pos) const override;
    bool mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods) override;
    bool mouseRelease(const QPointF &pos, Qt::MouseButton button) override;

private:
    [[nodiscard]] VomoRowBlock &current();
    [[nodiscard]] const VomoRowBlock &current() const;
    void rebuild();
    void attachListeners(MpvMediaPlayer *player);
    void detachListeners();
    void ensureWaveform();
    static QCoro::Task<> runToggle(std::weak_ptr<VomoMediaPreview *> weak);
    static QCoro::Task<> runWaveform(std::weak_ptr<VomoMediaPreview *> weak, VoiceWaveformLoader loader, Input in);

    Input _in;
    VomoColorsPtr _colors;
    VoiceWaveformLoader _waveform;
    LazyMediaPlayer _player{false};
    ThrottledMediaClock _clock;
    std::vector<QMetaObject::Connection> _subscriptions;
    double _position = 0;
    double _duration = 0;
    bool _playing = false;
    bool _failed = false;
    bool _loading = false;
    bool _waveformRequested = false;
    std::vector<double> _bars;
    VomoVoicePill _pill;
    VomoFileAttachmentChip _chip;
    qreal _maxWidth = 0;
    std::shared_ptr<VomoMediaPreview *> _self;
};

// Chooses the block for a non-image attachment: video, audio (voice pill) or file chip.
class VomoAttachmentPreview : public VomoRowBlock {
public:
    enum class Kind { video, audio, file };
    struct Input {
        QString url;
        std::optional<QString> mime;
        std::function<void()> onOpen;
        // Videos only: the full-window view of the playing video.
        std::function<void(MpvMediaPlayer *)> onOpenPopup;
        std::optional<QString> caption; // videos only
        bool outgoing = false;
        bool uploading = false;
        QString localId;
        std::optional<QString> key;
        std::optional<QString> nonce;
        std::optional<QString> fileName;
        std::optional<qint64> fileSize;
    };

    // Builds the video block; none gives a VomoVideoMessage.
    using VideoBlockFactory = std::function<std::unique_ptr<VomoRowBlock>(const Input &, VomoColorsPtr)>;

    explicit VomoAttachmentPreview(Input input, VomoColorsPtr colors = VomoColors::light(),
                                   VideoBlockFactory video = {}, VoiceWaveformLoader waveform = {});

    [[nodiscard]] static Kind kindOf(const QString &url, const std::optional<QString> &mime);
    [[nodiscard]] Kind kind() const { return _kind; }
    [[nodiscard]] VomoRowBlock &content() { return *_content; }

    QSizeF layout(qreal maxWidth) override { return _content->layout(maxWidth); }
    [[nodiscard]] QSizeF size() const override { return _content->size(); }
    void paint(QPainter &painter, const QPointF &origin) const override { _content->paint(painter, origin); }
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &pos) const override { return _content->cursorAt(pos); }
    [[nodiscard]] QString tooltipAt(const QPointF &pos) const override { return _content->tooltipAt(pos); }
    bool mousePress(const QPointF &p, Qt::MouseButton b, Qt::KeyboardModifiers m) override
    {
        return _content->mousePress(p, b, m);
    }
    bool mouseMove(const QPointF &p, Qt::MouseButtons b) override { return _content->mouseMove(p, b); }
    bool mouseRelease(const QPointF &p, Qt::MouseButton b) override { return _content->mouseRelease(p, b); }

private:
    Kind _kind;
    std::unique_ptr<VomoRowBlock> _content;
};

} // namespace ostrel
