/*
 * Puts off creating an mpv player until open is called, then picks what it may play: a decrypted
 * copy, a permitted local file, or a remote stream with a downloaded copy as second try. The work
 * hangs on a shared State, which open and doOpen hold for as long as they run. dispose empties
 * that State and puts a new one in its place, so code that resumes from an await checks whether
 * the player still exists.
 */
#include "presentation/media/lazy_media_player.h"

#include "data/services/attachment_opener.h"
#include "data/services/encrypted_media_files.h"
#include "data/services/media_address.h"
#include "data/services/remote_media_cache.h"

#include <QFileInfo>
#include <QUrl>

namespace ostrel {

struct LazyMediaPlayer::State {
    std::unique_ptr<MpvMediaPlayer> player;
    bool withVideo = false;
    bool ownMedia = false;
};

LazyMediaPlayer::LazyMediaPlayer(bool withVideo, bool ownMedia)
    : _withVideo(withVideo), _ownMedia(ownMedia), _state(std::make_shared<State>())
{
    _state->withVideo = withVideo;
    _state->ownMedia = ownMedia;
}

LazyMediaPlayer::~LazyMediaPlayer()
{
    dispose();
}

MpvMediaPlayer *LazyMediaPlayer::player() const
{
    return _state ? _state->player.get() : nullptr;
}

void LazyMediaPlayer::dispose()
{
    if (!_state)
        return;
    // A running open keeps its own reference to the old state and finds the player gone.
    _state->player.reset();
    auto fresh = std::make_shared<State>();
    fresh->withVideo = _withVideo;
    fresh->ownMedia = _ownMedia;
    _state = fresh;
}

QString LazyMediaPlayer::playerSource(const QString &urlOrPath)
{
    if (urlOrPath.startsWith(QLatin1String("http://")) || urlOrPath.startsWith(QLatin1String("https://")))
        return urlOrPath;
    if (urlOrPath.startsWith(QLatin1String("file://")))
        return urlOrPath;
    return QUrl::fromLocalFile(QFileInfo(urlOrPath).absoluteFilePath()).toString(QUrl::FullyEncoded);
}

QCoro::Task<MpvMediaPlayer *> LazyMediaPlayer::open(QString url, std::optional<QString> key,
                                                    std::optional<QString> nonce)
{
    std::shared_ptr<State> state = _state;
    if (state->player) {
        state->player->play();
        co_return state->player.get();
    }
    co_await doOpen(state, std::move(url), std::move(key), std::move(nonce));
    if (!state->player)
        throw MediaPlayerError("media player closed");
    co_return state->player.get();
}

QCoro::Task<> LazyMediaPlayer::doOpen(std::shared_ptr<State> state, QString url, std::optional<QString> key,
                                      std::optional<QString> nonce)
{
    // Locals at function scope, awaits outside blocks that own objects (a g++ 12 coroutine fault).
    MpvMediaPlayer::Options options;
    options.withVideo = state->withVideo;
    // Set before the first await, so that a second open finds this player instead of starting
    // another.
    state->player = std::make_unique<MpvMediaPlayer>(options);
    // Taken while url is still the original address; further down it may become a local path.
    const std::optional<QString> ext = mediaExtensionFromUrl(url);
    QString local;
    if (key && !key->isEmpty()) {
        url = co_await encryptedMediaLocalPath(url, *key, nonce, ext);
        if (!state->player)
            throw MediaPlayerError("media player closed");
    } else if (!isRemoteMediaAddress(url)) {
        // Local paths from other people's messages never reach the player.
        const QString path = localMediaFilePath(url);
        if (!attachmentLocalPathAllowed(path, state->ownMedia))
            throw MediaPlayerError("local media path not allowed");
        url = path;
    }
    bool retry = false;
    try {
        co_await state->player->open(playerSource(url));
    } catch (const MediaPlayerError &) {
        // Only a remote stream gets a second try; for a local file, or once the player is closed,
        // the error goes on to the caller.
        if (!isRemoteMediaAddress(url) || !state->player)
            throw;
        // The retry waits until after the handler, because C++ forbids co_await inside a catch
        // block.
        retry = true;
    }
    if (!retry)
        co_return;
    local = co_await RemoteMediaCache::ensureLocal(url);
    if (!state->player)
        throw MediaPlayerError("media player closed");
    // The same player is used again; a second failure goes to the caller.
    co_await state->player->open(playerSource(local));
}

} // namespace ostrel
