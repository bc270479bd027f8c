/*
 * Plays the nudge sound through a libmpv player that is made at the first real play. play()
 * prefers an installed hook; otherwise it finds the asset's file and hands it to the player.
 * Failures are logged and end in silence, never in an error for the caller.
 */
#include "presentation/chat_pane/vomo_nudge_sound.h"

#include "presentation/common/vomo_assets.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include <mpv/client.h>

#include <clocale>

namespace ostrel {

namespace {

// A function-local static is built on first use, so the hook can be set or read at any point of
// start-up.
std::function<void()> &playHook()
{
    static std::function<void()> hook;
    return hook;
}

// The process-wide player; created on first use and kept for the whole run.
class NudgePlayer {
public:
    static NudgePlayer &instance()
    {
        static NudgePlayer player;
        return player;
    }

    void play(const QString &path)
    {
        // The handle stays null when the player could not be created or started, so each later
        // play does nothing.
        if (!_handle)
            return;
        const QByteArray file = QFile::encodeName(path);
        // "replace" drops a sound still playing and starts the new one; the list must end with a
        // null pointer.
        const char *cmd[] = {"loadfile", file.constData(), "replace", nullptr};
        mpv_command_async(_handle, 0, cmd);
    }

private:
    NudgePlayer()
    {
        // libmpv refuses a non-C numeric locale.
        std::setlocale(LC_NUMERIC, "C");
        _handle = mpv_create();
        if (!_handle) {
            qWarning().noquote() << "[nudge] media player unavailable";
            return;
        }
        mpv_set_option_string(_handle, "vo", "null");
        mpv_set_option_string(_handle, "video", "no");
        mpv_set_option_string(_handle, "audio-display", "no");
        mpv_set_option_string(_handle, "terminal", "no");
        // Without idle mode the player would quit when it has no file to play.
        mpv_set_option_string(_handle, "idle", "yes");
        if (mpv_initialize(_handle) < 0) {
            qWarning().noquote() << "[nudge] media player failed to start";
            mpv_terminate_destroy(_handle);
            _handle = nullptr;
            return;
        }
        // Events are drained on the UI thread so that the player's queue never fills.
        mpv_set_wakeup_callback(
            _handle,
            [](void *ctx) {
                // libmpv calls this from arbitrary threads and forbids calls to its API in here,
                // so the work is queued to the application's thread.
                auto *self = static_cast<NudgePlayer *>(ctx);
                if (auto *app = QCoreApplication::instance())
                    QMetaObject::invokeMethod(app, [self] { self->drain(); }, Qt::QueuedConnection);
            },
            this);
    }

    void drain()
    {
        // One wakeup can stand for several events, so the queue is read until it is empty; the
        // timeout of 0 keeps the read from blocking.
        while (_handle) {
            const mpv_event *e = mpv_wait_event(_handle, 0);
            if (!e || e->event_id == MPV_EVENT_NONE)
                return;
            if (e->event_id == MPV_EVENT_END_FILE) {
                const auto *end = static_cast<const mpv_event_end_file *>(e->data);
                // Only a real error is logged; a sound cut short by the next one ends with another
                // reason.
                if (end && end->reason == MPV_END_FILE_REASON_ERROR)
                    qWarning().noquote() << "[nudge] sound failed:" << mpv_error_string(end->error);
            }
        }
    }

    mpv_handle *_handle = nullptr;
};

} // namespace

QString VomoNudgeSound::resolveAsset(const QString &assetUrl) { return vomoAssetFile(assetUrl); }

void VomoNudgeSound::setPlayHook(std::function<void()> hook) { playHook() = std::move(hook); }

void VomoNudgeSound::play()
{
    // The hook comes before the asset lookup, so with one set neither the file nor libmpv is
    // touched.
    if (playHook()) {
        playHook()();
        return;
    }
    const QString path = resolveAsset(kAsset);
    if (path.isEmpty()) {
        qWarning().noquote() << "[nudge] sound asset missing";
        return;
    }
    NudgePlayer::instance().play(path);
}

} // namespace ostrel
