/*
 * Keeps postponed jobs in a first-in, first-out queue and runs them in small batches between
 * frames. schedule() and resume() go through _pump(), which moves jobs from queue to released and
 * arms a timer. frameDrawn(), reached from a drawn frame or from that timer, posts _runReleased(),
 * which runs the batch and pumps again. All of it shares one static GateState without a lock, so
 * calls belong on one thread.
 */
#include "presentation/media/vomo_image_decode_gate.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <vector>

namespace ostrel {

namespace {

constexpr int kFrameIntervalMs = 16;

struct GateState {
    std::deque<VomoImageDecodeGate::Job> queue;
    std::vector<VomoImageDecodeGate::Job> released; // waiting for the end of the frame
    int inFlight = 0;
    bool paused = false;
    bool runPosted = false;
    // Becomes null when the application object deletes its timer, so armFrameTimer() then makes a
    // new one.
    QPointer<QTimer> frameTimer;
};

GateState &gate()
{
    static GateState s;
    return s;
}

void armFrameTimer()
{
    auto &s = gate();
    auto *app = QCoreApplication::instance();
    if (!app)
        return;
    if (!s.frameTimer) {
        s.frameTimer = new QTimer(app);
        s.frameTimer->setSingleShot(true);
        s.frameTimer->setInterval(kFrameIntervalMs);
        QObject::connect(s.frameTimer, &QTimer::timeout, [] { VomoImageDecodeGate::frameDrawn(); });
    }
    // A running timer is not restarted, or steady scheduling would keep pushing the batch back.
    if (!s.frameTimer->isActive())
        s.frameTimer->start();
}

} // namespace

void VomoImageDecodeGate::schedule(Job job)
{
    gate().queue.push_back(std::move(job));
    _pump();
}

bool VomoImageDecodeGate::paused()
{
    return gate().paused;
}

void VomoImageDecodeGate::pause()
{
    gate().paused = true;
}

void VomoImageDecodeGate::resume()
{
    auto &s = gate();
    if (!s.paused)
        return;
    s.paused = false;
    _pump();
}

void VomoImageDecodeGate::_pump()
{
    auto &s = gate();
    if (s.paused)
        return;
    bool any = false;
    while (s.inFlight < kPerFrame && !s.queue.empty()) {
        s.released.push_back(std::move(s.queue.front()));
        s.queue.pop_front();
        ++s.inFlight;
        any = true;
    }
    if (any)
        armFrameTimer();
}

void VomoImageDecodeGate::frameDrawn()
{
    auto &s = gate();
    // Frames drawn while a run is already posted add no second one.
    if (s.released.empty() || s.runPosted)
        return;
    auto *app = QCoreApplication::instance();
    if (!app) {
        _runReleased();
        return;
    }
    // After the frame, not inside its painting.
    s.runPosted = true;
    QTimer::singleShot(0, app, [] { _runReleased(); });
}

void VomoImageDecodeGate::_runReleased()
{
    auto &s = gate();
    s.runPosted = false;
    if (s.frameTimer)
        s.frameTimer->stop();
    std::vector<Job> jobs;
    // A job may call schedule(), which can append to released, so the loop walks its own list.
    jobs.swap(s.released);
    for (Job &job : jobs) {
        if (job)
            job();
        // The slot is held until the job returns. Five queued jobs run as 2, 2 and 1.
        --s.inFlight;
    }
    if (!s.queue.empty())
        _pump();
}

int VomoImageDecodeGate::queued()
{
    return int(gate().queue.size());
}

int VomoImageDecodeGate::inFlight()
{
    return gate().inFlight;
}

void VomoImageDecodeGate::_reset()
{
    auto &s = gate();
    s.queue.clear();
    s.released.clear();
    s.inFlight = 0;
    s.paused = false;
    if (s.frameTimer)
        s.frameTimer->stop();
}

} // namespace ostrel
