#include "data/network/connection/liveness_watch.h"

namespace ostrel {

LivenessWatch::LivenessWatch(LivenessLink link) : _link(std::move(link))
{
    if (!_link.clock)
        _link.clock = &ServiceClock::system();
    _timer = _link.clock->createTimer();
}

LivenessWatch::~LivenessWatch() = default;

void LivenessWatch::start()
{
    if (!_timer->isActive())
        _timer->start(kLivenessPeriod, true, [this] { check(); });
}

void LivenessWatch::stop()
{
    _timer->stop();
}

void LivenessWatch::check()
{
    if (_link.watching && !_link.watching())
        return;
    const qint64 silence = _link.inboundSilenceMs ? _link.inboundSilenceMs() : -1;
    if (silence < 0 || silence < kInboundSilenceLimit.count())
        return;
    if (_link.onSilent)
        _link.onSilent();
}

} // namespace ostrel
