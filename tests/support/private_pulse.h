// A private PulseAudio server for tests where sound matters: null sinks, on a socket in a temporary
// directory, anonymous access. A "microphone" is a null sink that a tone is played into; its monitor is the
// capture device. What a program plays into a sink is recorded from that sink's monitor. A microphone can also
// be PulseAudio's own sine source, which keeps a fixed latency of 2 s and hands its audio over in 2 s blocks,
// as a device with its own timing and large fragments does.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

typedef struct _GstElement GstElement;

namespace ostrel::test {

// Power of one frequency in 48 kHz mono samples (Goertzel).
[[nodiscard]] double tonePower48k(const std::vector<short> &samples, double frequency);
// Root mean square of the samples on a 0..1 scale.
[[nodiscard]] double rms(const std::vector<short> &samples);

class PrivatePulse {
public:
    PrivatePulse() = default;
    ~PrivatePulse();
    PrivatePulse(const PrivatePulse &) = delete;
    PrivatePulse &operator=(const PrivatePulse &) = delete;

    struct SineSource {
        QString name;
        int hz = 440;
    };
    // Starts the server with one null sink per name and the given sine sources; false (with error()) when it
    // does not come up.
    [[nodiscard]] bool start(const QStringList &sinks, const std::vector<SineSource> &sineSources = {});
    void stop();

    [[nodiscard]] QString server() const { return QStringLiteral("unix:") + _dir->filePath(QStringLiteral("native")); }
    [[nodiscard]] const QString &error() const { return _error; }
    // The environment of a process that should use this server, with the given default sink and source.
    [[nodiscard]] QProcessEnvironment environment(const QString &sink = {}, const QString &source = {}) const;
    // Points this process at the server (libpulse reads PULSE_SERVER, PULSE_SINK and PULSE_SOURCE).
    void useInThisProcess(const QString &sink = {}, const QString &source = {}) const;

    // Plays a continuous sine into the sink from this process until stopTone or stop.
    [[nodiscard]] bool playTone(const QString &sink, int hz, double volume = 0.4);
    void stopTones();

private:
    std::unique_ptr<QTemporaryDir> _dir;
    QProcess _server;
    QString _error;
    std::vector<GstElement *> _tones;
};

// Keeps what arrives at one source (say, "sink.monitor") as 48 kHz mono samples while it runs.
class PulseRecorder {
public:
    PulseRecorder(const PrivatePulse &pulse, const QString &source);
    ~PulseRecorder();
    PulseRecorder(const PulseRecorder &) = delete;
    PulseRecorder &operator=(const PulseRecorder &) = delete;

    [[nodiscard]] bool started() const { return _pipeline != nullptr; }
    // Everything recorded so far.
    [[nodiscard]] std::vector<short> samples() const;
    [[nodiscard]] std::size_t size() const;
    // The last span recorded (all of it when shorter).
    [[nodiscard]] std::vector<short> last(std::chrono::milliseconds span) const;
    void clear();

private:
    friend struct PulseRecorderAccess;
    GstElement *_pipeline = nullptr;
    mutable std::mutex _mutex;
    std::vector<short> _samples;
};

} // namespace ostrel::test
