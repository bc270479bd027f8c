// A media player on libmpv for chat media: it plays only http(s) addresses and local files (no scripts, no
// stream extractors, no configuration files, a fixed network protocol list) and reports position, duration,
// playing state, video width and errors as signals on the UI thread. With video, frames are rendered by
// libmpv's software render API into images.
#pragma once

#include <QCoro/QCoroTask>
#include <QImage>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

struct mpv_handle;
struct mpv_render_context;
struct mpv_event;

namespace ostrel {

class MediaPlayerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MpvMediaPlayer : public QObject {
    Q_OBJECT
public:
    struct Options {
        bool withVideo = false;
        bool muted = false;
        // libmpv's audio output; empty: its own choice. "null" plays silently in real time.
        QString audioOutput;
    };

    explicit MpvMediaPlayer(Options options, QObject *parent = nullptr);
    ~MpvMediaPlayer() override;

    // "http://…", "https://…" or "file://…" only; anything else fails. Playback starts once it is open.
    [[nodiscard]] QCoro::Task<> open(QString uri);
    void play();
    void pause();
    void seek(qint64 positionMs);
    void dispose();

    [[nodiscard]] bool isOpen() const { return _loaded; }
    [[nodiscard]] bool playing() const { return _playing; }
    [[nodiscard]] qint64 positionMs() const { return _positionMs; }
    [[nodiscard]] qint64 durationMs() const { return _durationMs; }
    [[nodiscard]] int videoWidth() const { return _videoWidth; }
    // The newest video frame; null before the first.
    [[nodiscard]] const QImage &frame() const { return _frame; }
    // JPEG bytes of the current frame; empty without one.
    [[nodiscard]] QByteArray screenshotJpeg(int quality = 80) const;

    // Whether an address may be handed to the player.
    [[nodiscard]] static bool allowedUri(const QString &uri);
    // The audio output of players made without one (tests pick "null").
    static void setDefaultAudioOutput(const QString &output);
    [[nodiscard]] static QString defaultAudioOutput();

signals:
    void positionChanged(qint64 ms);
    void durationChanged(qint64 ms);
    void playingChanged(bool playing);
    void videoWidthChanged(int width);
    void errorOccurred(const QString &message);
    void frameReady();
    // Internal: the load finished (ok) or failed.
    void loadFinished(bool ok, const QString &message);

public:
    // Called on the UI thread when libmpv has events or a new frame.
    void drain();
    void renderFrame();
    struct Wake;

private:
    void handleEvent(const ::mpv_event &event);
    void updatePlaying();

    Options _options;
    mpv_handle *_mpv = nullptr;
    mpv_render_context *_render = nullptr;
    std::shared_ptr<Wake> *_wakeHolder = nullptr;
    bool _loaded = false;
    bool _loading = false;
    bool _paused = false;
    bool _eof = false;
    bool _playing = false;
    qint64 _positionMs = 0;
    qint64 _durationMs = 0;
    int _videoWidth = 0;
    int _videoHeight = 0;
    QImage _frame;
};

} // namespace ostrel
