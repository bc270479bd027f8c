/*
 * Samples the running audio totals of a call once a second and compares the newest sample with the
 * oldest in a sliding window. The verdict goes to the call state, which also serves as the memory
 * of the last verdict, so a change is logged and reported once.
 */
#include "data/network/call/call_audio_watch.h"

#include "data/network/call/call_cubit.h"

namespace ostrel {

CallAudioWatch::CallAudioWatch(ServiceClock &clock, CallCubit *cubit, std::function<CallMediaController *()> media)
    : _clock(clock), _cubit(cubit), _media(std::move(media))
{
}

void CallAudioWatch::start()
{
    if (!_timer)
        _timer = _clock.createTimer();
    if (_timer->isActive())
        return;
    _history.clear();
    _timer->start(std::chrono::seconds(1), true, [this] { check(); });
}

void CallAudioWatch::stop()
{
    if (_timer)
        _timer->stop();
    _history.clear();
}

void CallAudioWatch::check()
{
    CallMediaController *media = _media ? _media() : nullptr;
    if (!media || !_cubit)
        return;
    const CallState &call = _cubit->state();
    const auto flow = media->audioFlow();
    // Samples must come from one unbroken connected stretch, so any gap starts the window anew and
    // delays the next verdict by a full span.
    if (!flow || !call.active || call.status != CallStatus::active || call.reconnecting) {
        _history.clear();
        return;
    }
    const int span = int(kNoAudioLimit.count());
    _history.append(*flow);
    // Four one-second intervals need five samples, so no verdict falls before the fifth check.
    if (_history.size() > span + 1)
        _history.removeFirst();
    if (_history.size() <= span)
        return;
    const CallAudioFlow &first = _history.front();
    // With a span of 4 s, the microphone counts as silent below 2000 ms of new sound and the peer
    // below 40 new packets.
    const bool microphone = flow->capturedMs - first.capturedMs < quint64(span) * 1000 / 2;
    const bool peer = flow->receivedPackets - first.receivedPackets < quint64(span * kMinPacketsPerSecond);
    const bool noAudio = microphone || peer;
    if (noAudio == call.noAudio)
        return;
    if (noAudio)
        callLog(QStringLiteral("[call] no audio for %1 s:%2%3")
                    .arg(span)
                    .arg(microphone ? QStringLiteral(" microphone") : QString(),
                         peer ? QStringLiteral(" peer") : QString()));
    else
        callLog(QStringLiteral("[call] audio flows again"));
    _cubit->setNoAudio(noAudio);
}

} // namespace ostrel
