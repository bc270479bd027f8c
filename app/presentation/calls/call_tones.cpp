/*
 * Plays the looping call tones through libmpv behind a small player interface. A tone request
 * resolves the asset to a file, creates the player if there is none yet and opens the file; the
 * name of the current asset decides whether a request or a stop has anything to do. Player
 * failures travel as exceptions up to the tones object, which catches them, so a call goes on
 * without sound.
 */
#include "presentation/calls/call_tones.h"

#include "data/network/call/call_state.h"
#include "presentation/common/vomo_assets.h"

#include <QFileInfo>

#include <mpv/client.h>

#include <clocale>
#include <stdexcept>

namespace ostrel {

namespace {

class MpvTonePlayer : public CallTonePlayer {
public:
    MpvTonePlayer(const QString &audioOutput, const QString &pcmFile)
    {
        // libmpv refuses to start under a locale with another decimal separator.
        std::setlocale(LC_NUMERIC, "C");
        _mpv = mpv_create();
        if (!_mpv)
            throw std::runtime_error("mpv_create failed");
        // These options are set between creating and initializing the handle, because mpv reads
        // such settings at start-up.
        mpv_set_option_string(_mpv, "vid", "no");
        mpv_set_option_string(_mpv, "video", "no");
        mpv_set_option_string(_mpv, "terminal", "no");
        mpv_set_option_string(_mpv, "loop-playlist", "inf");
        // Keeps the core running with no file loaded; otherwise it would quit after a stop and
        // later tones could not be opened.
        mpv_set_option_string(_mpv, "idle", "yes");
        if (!audioOutput.isEmpty())
            mpv_set_option_string(_mpv, "ao", audioOutput.toUtf8().constData());
        if (!pcmFile.isEmpty())
            mpv_set_option_string(_mpv, "ao-pcm-file", pcmFile.toUtf8().constData());
        if (const int rc = mpv_initialize(_mpv); rc < 0) {
            // The destructor does not run when a constructor throws, so the handle has to be
            // released here.
            mpv_terminate_destroy(_mpv);
            _mpv = nullptr;
            throw std::runtime_error(std::string("mpv_initialize: ") + mpv_error_string(rc));
        }
    }
    ~MpvTonePlayer() override
    {
        if (_mpv)
            mpv_terminate_destroy(_mpv);
    }
    void open(const QString &filePath) override
    {
        // Loading happens asynchronously, so mpv would not report a missing file through the
        // command result. This check also rejects the empty path of an unresolved asset.
        if (!QFileInfo(filePath).isFile())
            throw std::runtime_error("no such file");
        const QByteArray path = filePath.toUtf8();
        const char *cmd[] = {"loadfile", path.constData(), "replace", nullptr};
        if (const int rc = mpv_command(_mpv, cmd); rc < 0)
            throw std::runtime_error(mpv_error_string(rc));
        // Pause is a player property that outlasts a file change, so it is cleared for each tone.
        const char *unpause[] = {"set", "pause", "no", nullptr};
        mpv_command(_mpv, unpause);
    }
    void stop() override
    {
        const char *cmd[] = {"stop", nullptr};
        mpv_command(_mpv, cmd);
    }

private:
    mpv_handle *_mpv = nullptr;
};

} // namespace

QString callAssetPath(const QString &assetUri) { return vomoAssetFile(assetUri); }

std::unique_ptr<CallTonePlayer> makeMpvTonePlayer(const QString &audioOutput, const QString &pcmFile)
{
    return std::make_unique<MpvTonePlayer>(audioOutput, pcmFile);
}

CallTones::CallTones(std::function<std::unique_ptr<CallTonePlayer>()> makePlayer)
    : _makePlayer(makePlayer ? std::move(makePlayer) : [] { return makeMpvTonePlayer(); })
{
}

CallTones::~CallTones() = default;

CallTones &CallTones::shared()
{
    // Never released: the player lives for the whole run.
    static auto *tones = new CallTones;
    return *tones;
}

void CallTones::play(const QString &asset)
{
    // Repeated requests for the same tone return here, so it is not restarted from its beginning.
    if (_current == asset)
        return;
    _current = asset;
    try {
        if (!_player)
            _player = _makePlayer();
        _player->open(callAssetPath(asset));
        callLog(QStringLiteral("[call] tone play ") + asset);
    } catch (const std::exception &e) {
        callLog(QStringLiteral("[call] tone FAIL %1: %2").arg(asset, QString::fromUtf8(e.what())));
        // Clearing the name lets the next request for this asset try again; otherwise the check at
        // the top would take it as already playing.
        _current.clear();
    }
}

void CallTones::stop()
{
    if (_current.isEmpty())
        return;
    // Cleared before the player is called, so the state reads as silent even if stopping throws.
    _current.clear();
    try {
        if (_player)
            _player->stop();
    } catch (...) {
    }
}

} // namespace ostrel
