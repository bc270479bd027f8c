// Ring tones of the call window: one shared player without video, looping its playlist, created at first
// use and kept for the run.
#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace ostrel {

// The file behind an "asset:///" address (see vomoAssetFile); empty when it is missing.
[[nodiscard]] QString callAssetPath(const QString &assetUri);

// What the tones need of a media player. Failures throw std::runtime_error.
class CallTonePlayer {
public:
    virtual ~CallTonePlayer() = default;
    virtual void open(const QString &filePath) = 0;
    virtual void stop() = 0;
};

// libmpv without video output, playlist looping; `audioOutput` overrides mpv's "ao" (tests: "null", or "pcm"
// writing the sound to `pcmFile`).
[[nodiscard]] std::unique_ptr<CallTonePlayer> makeMpvTonePlayer(const QString &audioOutput = {},
                                                                const QString &pcmFile = {});

class CallTones {
public:
    static inline const QString kRingtone = QStringLiteral("asset:///assets/sounds/ringtone.wav");
    static inline const QString kRingback = QStringLiteral("asset:///assets/sounds/ringback.wav");

    // The player is made on the first tone request.
    explicit CallTones(std::function<std::unique_ptr<CallTonePlayer>()> makePlayer = {});
    ~CallTones();

    // The process-wide tones of the call window.
    [[nodiscard]] static CallTones &shared();

    void ringtone() { play(kRingtone); }
    void ringback() { play(kRingback); }
    void stop();
    // The asset now playing; empty when none.
    [[nodiscard]] const QString &current() const { return _current; }

private:
    void play(const QString &asset);

    std::function<std::unique_ptr<CallTonePlayer>()> _makePlayer;
    std::unique_ptr<CallTonePlayer> _player;
    QString _current;
};

} // namespace ostrel
