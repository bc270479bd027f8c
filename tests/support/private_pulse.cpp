/*
 * Runs a PulseAudio server as a child process, plays test tones into it and records what comes
 * out, with two measures to judge the recorded samples. The server's socket, script, state and log
 * share one temporary directory, which is created on start and removed on stop, so the server has
 * to be started before anything asks for its address. Tones and recorders are GStreamer pipelines
 * inside this process that connect to that socket. Recorded audio arrives on a GStreamer thread
 * and is collected under a mutex, from which the reading methods take copies.
 */
#include "support/private_pulse.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cmath>

namespace ostrel::test {

// Runs a two-term recurrence tuned to the frequency and takes the power from its last two states.
// The result is not normalised: a matching sine's power grows with the square of both amplitude
// and sample count, so twice the samples give about four times the value. Compare only results
// from equal lengths.
double tonePower48k(const std::vector<short> &samples, double frequency)
{
    const double w = 2.0 * M_PI * frequency / 48000.0;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (const short x : samples) {
        const double s = double(x) + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// Dividing by 32768 maps 16-bit samples to the 0..1 scale: a constant 16384 gives 0.5. Empty input
// returns 0 and so avoids a division by zero.
double rms(const std::vector<short> &samples)
{
    if (samples.empty())
        return 0;
    double sum = 0;
    for (const short x : samples)
        sum += double(x) * double(x);
    return std::sqrt(sum / double(samples.size())) / 32768.0;
}

namespace {

// Called before each pipeline is built; the check lets a test program that has already initialised
// GStreamer use these helpers too.
void ensureGst()
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
}

// A full client round trip: pactl exits with 0 only once the server answers, which a mere look at
// the socket file would not show. If it hangs past 3 s, the QProcess destructor kills it.
bool pactlOk(const QProcessEnvironment &env)
{
    QProcess pactl;
    pactl.setProcessEnvironment(env);
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    return pactl.waitForFinished(3000) && pactl.exitStatus() == QProcess::NormalExit && pactl.exitCode() == 0;
}

} // namespace

PrivatePulse::~PrivatePulse()
{
    stop();
}

bool PrivatePulse::start(const QStringList &sinks, const std::vector<SineSource> &sineSources)
{
    // Starting again replaces the earlier server, its tones and its directory.
    stop();
    ensureGst();
    _dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/ostrel-pulse-XXXXXX"));
    if (!_dir->isValid()) {
        _error = QStringLiteral("no temporary directory");
        return false;
    }
    // The socket name must match the one server() builds, or no client finds the server.
    QString script = QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n")
                         .arg(_dir->filePath(QStringLiteral("native")));
    for (const QString &sink : sinks)
        script += QStringLiteral("load-module module-null-sink sink_name=%1 rate=48000 channels=1\n").arg(sink);
    for (const SineSource &source : sineSources)
        script += QStringLiteral("load-module module-sine-source source_name=%1 frequency=%2 rate=48000\n")
                      .arg(source.name)
                      .arg(source.hz);
    QFile file(_dir->filePath(QStringLiteral("default.pa")));
    if (!file.open(QIODevice::WriteOnly) || file.write(script.toUtf8()) < 0) {
        _error = QStringLiteral("cannot write the server script");
        return false;
    }
    file.close();

    // The server's home, runtime and state all live in the temporary directory; no D-Bus, no session.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), _dir->path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _dir->path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), _dir->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), _dir->filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), _dir->filePath(QStringLiteral("state")));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("DISPLAY"));
    _server.setProcessEnvironment(env);
    _server.setProcessChannelMode(QProcess::MergedChannels);
    _server.setStandardOutputFile(_dir->filePath(QStringLiteral("server.log")));
    // -n skips the default script, so only the modules listed above are loaded. --daemonize=no
    // keeps the server our direct child, which the state check and stop() rely on, and the idle
    // time of -1 keeps it alive while no client is connected.
    _server.start(QStringLiteral("pulseaudio"),
                  {QStringLiteral("-n"), QStringLiteral("-F"), file.fileName(), QStringLiteral("--daemonize=no"),
                   QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disable-shm=yes"),
                   QStringLiteral("--use-pid-file=no"), QStringLiteral("--log-target=stderr")});
    if (!_server.waitForStarted(5000)) {
        _error = QStringLiteral("pulseaudio did not start (is it installed?)");
        return false;
    }
    // A started process is not yet a listening one, so poll until it answers. The limit is checked
    // between attempts, so a slow last pactl call can run past the 10 s.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // A server that has already exited will not answer; go straight to its log.
        if (_server.state() == QProcess::NotRunning)
            break;
        if (pactlOk(environment()))
            return true;
        QThread::msleep(50);
    }
    // Read the log before stop(), which deletes the directory it lies in. The last 600 bytes are
    // kept, where the reason for an exit normally stands.
    QFile log(_dir->filePath(QStringLiteral("server.log")));
    _error = QStringLiteral("pulseaudio did not answer: ")
        + (log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll().right(600)) : QString());
    stop();
    return false;
}

// The order matters: tones are clients of the server, and the server uses the directory, so each
// goes before what it depends on. Calling it twice, or without a start, does nothing.
void PrivatePulse::stop()
{
    stopTones();
    if (_server.state() != QProcess::NotRunning) {
        _server.terminate();
        // Ask politely first and kill after 3 s, so that a hanging server cannot outlive the test.
        if (!_server.waitForFinished(3000)) {
            _server.kill();
            _server.waitForFinished(2000);
        }
    }
    _dir.reset();
}

// An empty sink or source leaves whatever this process inherited in PULSE_SINK or PULSE_SOURCE; it
// does not clear it. Needs a started server, since server() reads the directory.
QProcessEnvironment PrivatePulse::environment(const QString &sink, const QString &source) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), server());
    if (!sink.isEmpty())
        env.insert(QStringLiteral("PULSE_SINK"), sink);
    if (!source.isEmpty())
        env.insert(QStringLiteral("PULSE_SOURCE"), source);
    return env;
}

// Set this before the code under test connects to PulseAudio. The variables stay set after stop().
void PrivatePulse::useInThisProcess(const QString &sink, const QString &source) const
{
    qputenv("PULSE_SERVER", server().toUtf8());
    if (!sink.isEmpty())
        qputenv("PULSE_SINK", sink.toUtf8());
    if (!source.isEmpty())
        qputenv("PULSE_SOURCE", source.toUtf8());
}

bool PrivatePulse::playTone(const QString &sink, int hz, double volume)
{
    ensureGst();
    const QString description =
        QStringLiteral("audiotestsrc is-live=true wave=sine freq=%1 volume=%2 ! audioconvert ! audioresample ! "
                       "audio/x-raw,rate=48000,channels=1 ! pulsesink server=\"%3\" device=%4 sync=true")
            .arg(hz)
            .arg(volume)
            .arg(server(), sink);
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (error) {
        _error = QString::fromUtf8(error->message);
        g_error_free(error);
    }
    // The parser can report an error and still return a pipeline, so only a missing pipeline
    // counts as failure here; the message is kept either way.
    if (!pipeline)
        return false;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_object_unref(pipeline);
        return false;
    }
    // The list now owns the pipeline's reference, which stopTones() gives back.
    _tones.push_back(pipeline);
    return true;
}

void PrivatePulse::stopTones()
{
    for (GstElement *tone : _tones) {
        // An element must be in the NULL state before its last reference goes; this also closes
        // its connection to the server.
        gst_element_set_state(tone, GST_STATE_NULL);
        gst_object_unref(tone);
    }
    _tones.clear();
}

// Befriended by the recorder, so the callback can reach its private samples while the header stays
// free of GStreamer's callback types.
struct PulseRecorderAccess {
    static GstFlowReturn onSample(GstAppSink *sink, gpointer data)
    {
        auto *self = static_cast<PulseRecorder *>(data);
        GstSample *sample = gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_OK;
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto *p = reinterpret_cast<const short *>(map.data);
            // This runs on GStreamer's streaming thread while the test reads from its own. Two
            // bytes make one mono sample, so a 960-byte buffer adds 480 samples, or 10 ms.
            std::lock_guard lock(self->_mutex);
            self->_samples.insert(self->_samples.end(), p, p + map.size / 2);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
};

PulseRecorder::PulseRecorder(const PrivatePulse &pulse, const QString &source)
{
    ensureGst();
    // The caps fix the format onSample relies on when it reads the bytes as shorts. emit-signals
    // is off by default and without it new-sample would not fire; sync=false hands samples over as
    // they arrive instead of holding them to the clock.
    const QString description =
        QStringLiteral("pulsesrc server=\"%1\" device=%2 ! audioconvert ! audioresample ! "
                       "audio/x-raw,format=S16LE,rate=48000,channels=1 ! appsink name=out sync=false emit-signals=true")
            .arg(pulse.server(), source);
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (error)
        g_error_free(error);
    if (!pipeline)
        return;
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    // The callback gets a bare pointer to this recorder, which is why it can be neither copied nor
    // moved.
    g_signal_connect(out, "new-sample", G_CALLBACK(&PulseRecorderAccess::onSample), this);
    gst_object_unref(out);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_object_unref(pipeline);
        return;
    }
    // Set only after the pipeline has accepted the start, so each early return above leaves
    // started() false.
    _pipeline = pipeline;
}

PulseRecorder::~PulseRecorder()
{
    if (_pipeline) {
        // Going to NULL stops the streaming thread, so no callback touches the samples or the
        // mutex once the members are destroyed.
        gst_element_set_state(_pipeline, GST_STATE_NULL);
        gst_object_unref(_pipeline);
    }
}

std::vector<short> PulseRecorder::samples() const
{
    std::lock_guard lock(_mutex);
    return _samples;
}

std::size_t PulseRecorder::size() const
{
    std::lock_guard lock(_mutex);
    return _samples.size();
}

std::vector<short> PulseRecorder::last(std::chrono::milliseconds span) const
{
    std::lock_guard lock(_mutex);
    // 48 samples per millisecond: 100 ms asks for 4800. With only 3000 recorded, all 3000 come
    // back.
    const auto n = std::min<std::size_t>(_samples.size(), std::size_t(span.count()) * 48);
    return std::vector<short>(_samples.end() - std::ptrdiff_t(n), _samples.end());
}

// Recording goes on; use it to drop earlier sound before measuring what follows.
void PulseRecorder::clear()
{
    std::lock_guard lock(_mutex);
    _samples.clear();
}

} // namespace ostrel::test
