// How long two call media objects on loopback take from set-up to a connected peer connection and to the
// first decoded audio of the far side: directly (host candidates) and relay-only through a throwaway coturn
// with REST credentials, as the server's credentials request hands them out. The bar is 10 s to connected.
#include "data/network/call/webrtc_call_media.h"
#include "support/coro_helpers.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QProcessEnvironment>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

const QString kScript = QStringLiteral(OSTREL_SOURCE_DIR "/tests/fixtures/coturn/coturn-fixture.sh");

// Ties one coturn process to the object's life: start() launches it through the script, and the
// destructor stops it. The script's printed lines are the only source of the port, the secret and
// the run directory, so server() is meaningful only after start() has returned true.
struct Coturn {
    QString runDir, secret;
    int port = 0;
    bool start()
    {
        QProcess proc;
        proc.start(QStringLiteral("bash"), {kScript, QStringLiteral("start")});
        // A script that fails or takes over 30 s leaves all fields unset, since its output is not
        // read; the destructor then has nothing to stop.
        if (!proc.waitForFinished(30000) || proc.exitCode() != 0)
            return false;
        for (const QString &line : QString::fromUtf8(proc.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            // The second section runs to the end of the line, so a value may itself hold an equals
            // sign: "TURN_SECRET=ab=c" gives "ab=c".
            const QString key = line.section(QLatin1Char('='), 0, 0), value = line.section(QLatin1Char('='), 1);
            if (key == QLatin1String("TURN_RUN_DIR"))
                runDir = value;
            else if (key == QLatin1String("TURN_PORT"))
                port = value.toInt();
            else if (key == QLatin1String("TURN_SECRET"))
                secret = value;
        }
        return port > 0 && !secret.isEmpty();
    }
    ~Coturn()
    {
        if (runDir.isEmpty())
            return;
        QProcess proc;
        auto env = QProcessEnvironment::systemEnvironment();
        // The stop call is a new process of the script; the run directory in its environment tells
        // it which instance is meant.
        env.insert(QStringLiteral("TURN_RUN_DIR"), runDir);
        proc.setProcessEnvironment(env);
        proc.start(QStringLiteral("bash"), {kScript, QStringLiteral("stop")});
        proc.waitForFinished(30000);
    }
    // Time-limited credentials: user "<expiry>:bench", password base64(HMAC-SHA1(secret, user)).
    IceServer server() const
    {
        // The expiry is one hour ahead in Unix seconds: at 1700000000 the user is
        // "1700003600:bench". It is part of the signed text, so changing it needs a new password.
        const QString user = QStringLiteral("%1:bench").arg(QDateTime::currentSecsSinceEpoch() + 3600);
        const QByteArray mac =
            QMessageAuthenticationCode::hash(user.toUtf8(), secret.toUtf8(), QCryptographicHash::Sha1);
        return IceServer{{QStringLiteral("turn:127.0.0.1:%1?transport=udp").arg(port)}, user,
                         QString::fromLatin1(mac.toBase64())};
    }
};

// One end of the call. Its callbacks capture `this`, so a Side must stay where it was built while
// its media lives.
struct Side {
    explicit Side(int hz)
    {
        WebrtcMediaOptions options;
        options.source = QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.4 freq=%1").arg(hz);
        // The name "far" is what heard() looks up. With drop=true a full queue of 50 buffers loses
        // its oldest, so unread audio does not hold up the pipeline.
        options.sink = QStringLiteral(
            "appsink name=far sync=false max-buffers=50 drop=true caps=audio/x-raw,format=S16LE,rate=48000,channels=1");
        options.localAddresses = {QStringLiteral("127.0.0.1")};
        media = std::make_unique<WebrtcCallMedia>(
            [this](const QString &line, const std::optional<QString> &mid, std::optional<int> mline) {
                // A candidate that arrives before `other` is set is lost, which is why setUpOnce
                // links the two sides before initializing either.
                if (other)
                    other->media->addIceCandidate(line, mid, mline);
            },
            [this](CallConnectionState s) { connected = connected || s == CallConnectionState::connected; },
            options);
    }
    // Polls without waiting (timeout 0) and takes the sample off the queue, so a later call can
    // return false after an earlier true; callers must remember a true result.
    bool heard() const
    {
        GstElement *sink = media->element("far");
        if (!sink)
            return false;
        GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0);
        // The pulled sample belongs to the caller and has to be released; afterwards only the
        // pointer's null test is used.
        if (sample)
            gst_sample_unref(sample);
        return sample != nullptr;
    }
    std::unique_ptr<WebrtcCallMedia> media;
    Side *other = nullptr;
    // Latches: once the connected state has been seen, a later state change does not clear it.
    bool connected = false;
};

// One call set-up; the seconds to connected on both sides and to far-side audio on both, or -1.
std::pair<double, double> setUpOnce(const QList<IceServer> &servers, bool allowP2p)
{
    Side a(440), b(880);
    a.other = &b;
    b.other = &a;
    QElapsedTimer clock;
    clock.start();
    if (!runTask(a.media->initialize(allowP2p, true, servers, false))
        || !runTask(b.media->initialize(allowP2p, false, servers, false)))
        return {-1, -1};
    // A failed task and an empty description both end up as an empty string, so one check covers
    // them.
    const auto offer = runTask(a.media->createOffer()).value_or(QString());
    if (offer.isEmpty() || !runTask(b.media->setRemoteOffer(offer)))
        return {-1, -1};
    const auto answer = runTask(b.media->createAnswer()).value_or(QString());
    if (answer.isEmpty() || !runTask(a.media->setRemoteAnswer(answer)))
        return {-1, -1};
    if (!waitUntil([&] { return a.connected && b.connected; }, 30s))
        return {-1, -1};
    // Read before the wait for audio while the clock runs on, so the audio time includes the
    // connect time: connected at 0.4 s and heard 0.2 s later gives {0.4, 0.6}.
    const double connected = clock.nsecsElapsed() / 1e9;
    bool heardA = false, heardB = false;
    if (!waitUntil([&] {
            // The two sides may be heard in different polls, and heard() uses up samples, so each
            // result is kept until both are true.
            heardA = heardA || a.heard();
            heardB = heardB || b.heard();
            return heardA && heardB;
        }, 30s))
        return {connected, -1};
    const double audio = clock.nsecsElapsed() / 1e9;
    a.media->dispose();
    b.media->dispose();
    return {connected, audio};
}

void run(benchmark::State &state, const QList<IceServer> &servers, bool allowP2p)
{
    double audioTotal = 0, worst = 0;
    for (auto _ : state) {
        const auto [connected, audio] = setUpOnce(servers, allowP2p);
        if (connected < 0 || audio < 0) {
            state.SkipWithError("no connection or no audio within 30 s");
            return;
        }
        // Only the connect time becomes the benchmark's time; the wait for audio goes into a
        // counter of its own.
        state.SetIterationTime(connected);
        audioTotal += audio;
        worst = std::max(worst, connected);
    }
    state.counters["to_audio_s"] = audioTotal / double(state.iterations());
    state.counters["worst_connect_s"] = worst;
    // A slowest connect of 2.5 s gives 0.25.
    state.counters["bar_ratio"] = worst / 10.0; // below 1: within the 10 s bar
}

void BM_ConnectHost(benchmark::State &state)
{
    run(state, {}, true);
}

void BM_ConnectRelayOnly(benchmark::State &state)
{
    Coturn coturn;
    if (!coturn.start()) {
        state.SkipWithError("coturn did not start");
        return;
    }
    // One server and one credential serve all iterations; `coturn` outlives the run and is stopped
    // when this function returns.
    run(state, {coturn.server()}, false);
}

BENCHMARK(BM_ConnectHost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ConnectRelayOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

} // namespace
