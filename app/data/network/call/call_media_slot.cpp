/*
 * Holds the media of one call and bridges the time before it exists. Remote candidates that come
 * early are queued, and the mute and speaker choices last applied are remembered so that only
 * changes are passed on. The owner makes the media, adopts it, flushes the queue and finally
 * releases everything for the next call.
 */
#include "data/network/call/call_media_slot.h"

namespace ostrel {

CallMediaSlot::CallMediaSlot(CallMediaFactory factory) : _factory(std::move(factory)) {}

std::shared_ptr<CallMediaController> CallMediaSlot::make(
    std::function<void(const QString &, const std::optional<QString> &, std::optional<int>)> onCandidate,
    std::function<void(CallConnectionState)> onState) const
{
    std::shared_ptr<CallMediaController> media =
        _factory ? _factory(std::move(onCandidate), std::move(onState)) : nullptr;
    // A missing factory and one that returns null end the same way, so callers get either usable
    // media or an exception. Nothing is stored until adopt.
    if (!media)
        throw CallMediaError("no media for the call");
    return media;
}

// Media must not be null for an active call, as the mute is applied at once. Queued candidates
// stay queued until flushPendingIce.
void CallMediaSlot::adopt(std::shared_ptr<CallMediaController> media, const CallState &call)
{
    _media = std::move(media);
    // A mute chosen while the media was being made holds for the call.
    if (call.active) {
        _appliedMuted = call.muted;
        _media->setMuted(*_appliedMuted);
        _appliedSpeaker = call.speaker;
    }
}

void CallMediaSlot::addRemoteCandidate(const QString &candidate, const std::optional<QString> &mid,
                                       std::optional<int> mline)
{
    if (!_media) {
        _pendingIce.append(PendingIce{candidate, mid, mline});
        return;
    }
    try {
        _media->addIceCandidate(candidate, mid, mline);
    } catch (const std::exception &e) {
        callLog(QStringLiteral("[call] candidate refused: %1").arg(QString::fromUtf8(e.what())));
    }
}

void CallMediaSlot::flushPendingIce()
{
    if (!_media)
        return;
    // The queue is emptied before the loop, so each candidate is tried once, and the inner try
    // lets the rest go on after a refusal.
    for (const PendingIce &ice : std::exchange(_pendingIce, {})) {
        try {
            _media->addIceCandidate(ice.candidate, ice.mid, ice.mline);
        } catch (const std::exception &e) {
            callLog(QStringLiteral("[call] pending candidate refused: %1").arg(QString::fromUtf8(e.what())));
        }
    }
}

void CallMediaSlot::apply(const CallState &call)
{
    if (!_appliedMuted || call.muted != *_appliedMuted) {
        _appliedMuted = call.muted;
        if (_media)
            _media->setMuted(call.muted);
    }
    // Output routing is the desktop's own audio setting; the value is only remembered.
    if (!_appliedSpeaker || call.speaker != *_appliedSpeaker)
        _appliedSpeaker = call.speaker;
}

void CallMediaSlot::release()
{
    // The slot is emptied before dispose runs, so anything that calls back into it finds no media.
    if (auto media = std::exchange(_media, nullptr))
        media->dispose();
    _pendingIce.clear();
    _appliedMuted.reset();
    _appliedSpeaker.reset();
}

} // namespace ostrel
