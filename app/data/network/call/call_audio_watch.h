// Watches the audio of a connected call once a second and flags the call controller while one side gives no
// sound.
#pragma once

#include "data/network/call/call_media.h"
#include "data/network/connection/service_clock.h"

#include <QList>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

namespace ostrel {

class CallCubit;

class CallAudioWatch {
public:
    // A connected call shows a media problem while, over this span, its microphone gave less than half that
    // time of sound or the peer sent fewer packets than kMinPacketsPerSecond on average.
    static constexpr std::chrono::seconds kNoAudioLimit{4};
    static constexpr int kMinPacketsPerSecond = 10;

    // media is read at every check; null while the call has none.
    CallAudioWatch(ServiceClock &clock, CallCubit *cubit, std::function<CallMediaController *()> media);

    // Starts the checks unless they run already; the totals seen so far are forgotten.
    void start();
    void stop();

private:
    void check();

    ServiceClock &_clock;
    QPointer<CallCubit> _cubit;
    std::function<CallMediaController *()> _media;
    std::unique_ptr<ServiceTimer> _timer;
    // The totals at each of the last seconds, oldest first.
    QList<CallAudioFlow> _history;
};

} // namespace ostrel
