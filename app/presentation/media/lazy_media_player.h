// A media player made and opened only on first play. Encrypted media is decrypted to a local copy first; a
// remote stream that does not open is played from the remote media cache's local copy instead. A local path
// is played only when it is the user's own media or lies inside the application's folders.
#pragma once

#include "presentation/media/mpv_media_player.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace ostrel {

class LazyMediaPlayer {
public:
    explicit LazyMediaPlayer(bool withVideo, bool ownMedia = false);
    ~LazyMediaPlayer();
    LazyMediaPlayer(const LazyMediaPlayer &) = delete;
    LazyMediaPlayer &operator=(const LazyMediaPlayer &) = delete;

    // Resumes an existing player (even while its first open runs) and returns it; else creates the player,
    // opens the media and returns the player once it plays. A failed open keeps its player: only dispose
    // gives a fresh attempt.
    [[nodiscard]] QCoro::Task<MpvMediaPlayer *> open(QString url, std::optional<QString> key = std::nullopt,
                                                     std::optional<QString> nonce = std::nullopt);
    void dispose();

    [[nodiscard]] MpvMediaPlayer *player() const;
    [[nodiscard]] bool withVideo() const { return _withVideo; }

    // An http(s) address unchanged, else the "file://" URI of the path.
    [[nodiscard]] static QString playerSource(const QString &urlOrPath);

private:
    struct State;
    static QCoro::Task<> doOpen(std::shared_ptr<State> state, QString url, std::optional<QString> key,
                                std::optional<QString> nonce);

    bool _withVideo;
    bool _ownMedia;
    std::shared_ptr<State> _state;
};

} // namespace ostrel
