#include "presentation/composer/voice_recorder.h"

#include "data/local/chat_database.h"
#include "data/network/call/audio_devices.h"

#include <QAudioDevice>
#include <QAudioInput>
#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QUrl>

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace ostrel {

using namespace std::chrono_literals;

namespace {

constexpr auto kPoll = 10ms;
constexpr int kStartWaitMs = 3000;
constexpr int kStopWaitMs = 8000;

bool gstReady()
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    return true;
}

bool hasGstElement(const char *name)
{
    gstReady();
    GstElementFactory *f = gst_element_factory_find(name);
    if (!f)
        return false;
    gst_object_unref(f);
    return true;
}

// A capture element on the system clock re-aligns its first block to that clock by default and skips what
// was captured up to then: a device that hands over 2 s blocks loses one at the start of the note. Timestamps
// counted in samples keep every sample; the note's span is still taken in real time from the first arrival.
void keepCapturedSamples(GstElement *element)
{
    if (GST_IS_BIN(element) || !g_object_class_find_property(G_OBJECT_GET_CLASS(element), "slave-method"))
        return;
    gst_util_set_object_arg(G_OBJECT(element), "slave-method", "none");
}

void keepEveryCapturedSample(GstElement *bin)
{
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(bin));
    gst_iterator_foreach(it, +[](const GValue *value, gpointer) {
        keepCapturedSamples(GST_ELEMENT(g_value_get_object(value)));
    }, nullptr);
    gst_iterator_free(it);
    g_signal_connect(bin, "deep-element-added", G_CALLBACK(+[](GstBin *, GstBin *, GstElement *element, gpointer) {
        keepCapturedSamples(element);
    }), nullptr);
}

QString gstMessageText(GstMessage *msg)
{
    GError *err = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(msg, &err, &debug);
    const QString text = err ? QString::fromUtf8(err->message) : QStringLiteral("pipeline error");
    if (err)
        g_error_free(err);
    g_free(debug);
    return text;
}

} // namespace

// --- Qt Multimedia

class QtVoiceRecorderBackend final : public VoiceRecorderBackend {
public:
    // Qt 6.4 on Linux asks no microphone permission; a missing device is reported by hasInputDevice.
    QCoro::Task<bool> hasPermission() override { co_return true; }
    bool hasInputDevice() const override { return !QMediaDevices::audioInputs().isEmpty(); }

    QCoro::Task<> start(QString path, VoiceRecordingSettings s) override
    {
        _reset();
        _session = std::make_unique<QMediaCaptureSession>();
        _input = std::make_unique<QAudioInput>(QMediaDevices::defaultAudioInput());
        _recorder = std::make_unique<QMediaRecorder>();
        _session->setAudioInput(_input.get());
        _session->setRecorder(_recorder.get());
        QMediaFormat format(QMediaFormat::Mpeg4Audio);
        format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
        _recorder->setMediaFormat(format);
        _recorder->setEncodingMode(QMediaRecorder::ConstantBitRateEncoding);
        _recorder->setAudioBitRate(s.bitRate);
        _recorder->setAudioSampleRate(s.sampleRate);
        _recorder->setAudioChannelCount(s.channels);
        _recorder->setOutputLocation(QUrl::fromLocalFile(path));
        _recorder->record();
        for (int waited = 0; waited < kStartWaitMs; waited += int(kPoll.count())) {
            if (!_recorder)
                throw VoiceRecorderError("recorder released");
            if (_recorder->error() != QMediaRecorder::NoError) {
                const QString why = _recorder->errorString();
                _reset();
                throw VoiceRecorderError(why.toStdString());
            }
            if (_recorder->recorderState() == QMediaRecorder::RecordingState)
                co_return;
            co_await QCoro::sleepFor(kPoll);
        }
        _reset();
        throw VoiceRecorderError("the recorder did not start");
    }

    QCoro::Task<std::optional<QString>> stop() override
    {
        if (!_recorder || _recorder->recorderState() == QMediaRecorder::StoppedState) {
            _reset();
            co_return std::nullopt;
        }
        co_await _finish();
        const QString path = _recorder ? _recorder->actualLocation().toLocalFile() : QString();
        _reset();
        if (path.isEmpty())
            co_return std::nullopt;
        co_return path;
    }

    QCoro::Task<> cancel() override
    {
        if (_recorder && _recorder->recorderState() != QMediaRecorder::StoppedState)
            co_await _finish();
        _reset();
    }

    bool active() const override { return _recorder && _recorder->recorderState() != QMediaRecorder::StoppedState; }

private:
    QCoro::Task<> _finish()
    {
        _recorder->stop();
        for (int waited = 0; waited < kStopWaitMs && _recorder; waited += int(kPoll.count())) {
            if (_recorder->recorderState() == QMediaRecorder::StoppedState)
                co_return;
            co_await QCoro::sleepFor(kPoll);
        }
    }

    void _reset()
    {
        _recorder.reset();
        _input.reset();
        _session.reset();
    }

    std::unique_ptr<QMediaCaptureSession> _session;
    std::unique_ptr<QAudioInput> _input;
    std::unique_ptr<QMediaRecorder> _recorder;
};

// --- GStreamer

class GstVoiceRecorderBackend final : public VoiceRecorderBackend {
public:
    explicit GstVoiceRecorderBackend(QString source) : _source(std::move(source)) { gstReady(); }
    ~GstVoiceRecorderBackend() override { _release(); }

    QCoro::Task<bool> hasPermission() override { co_return gstCanRecordVoice(); }
    // The automatic source falls back to a silent one; a named source (a test tone) is taken as given.
    bool hasInputDevice() const override
    {
        return !_source.trimmed().startsWith(QLatin1String("autoaudiosrc")) || probeAudioDevices().input;
    }

    QCoro::Task<> start(QString path, VoiceRecordingSettings s) override
    {
        _release();
        // The captured sound goes on to the encoder in 10 ms pieces at the pace of its timestamps, whatever
        // blocks the microphone hands over: stop then finds the sound of the note's end still held here. The
        // file sink does not wait for data to start, which such a microphone would hold back by a block.
        const QString desc = QStringLiteral("%1 ! audioconvert ! audioresample ! "
                                            "audio/x-raw,format=S16LE,rate=%2,channels=%3 ! "
                                            "audiobuffersplit name=split output-buffer-duration=1/100 ! "
                                            "queue max-size-buffers=0 max-size-bytes=0 max-size-time=%5 ! "
                                            "clocksync name=pace ! voaacenc name=enc "
                                            "bitrate=%4 ! aacparse ! mp4mux ! filesink name=sink async=false")
                                 .arg(_source)
                                 .arg(s.sampleRate)
                                 .arg(s.channels)
                                 .arg(s.bitRate)
                                 .arg(kCaptureBufferUs * 1000);
        GError *err = nullptr;
        GstElement *pipeline = gst_parse_launch(desc.toUtf8().constData(), &err);
        if (err) {
            const std::string why = err->message;
            g_error_free(err);
            if (pipeline)
                gst_object_unref(pipeline);
            throw VoiceRecorderError(why);
        }
        _pipeline = pipeline;
        prepareAudioCapture(_pipeline);
        keepEveryCapturedSample(_pipeline);
        // The note's span is measured in real time: a sound server's stream clock stands still until its
        // stream runs and moves in the device's blocks.
        GstClock *system = gst_system_clock_obtain();
        gst_pipeline_use_clock(GST_PIPELINE(_pipeline), system);
        gst_object_unref(system);
        GstElement *sink = gst_bin_get_by_name(GST_BIN(_pipeline), "sink");
        g_object_set(sink, "location", QFile::encodeName(path).constData(), nullptr);
        gst_object_unref(sink);
        _cut = std::make_shared<Cut>();
        _cut->rate = s.sampleRate;
        _cut->frameBytes = 2 * s.channels;
        const auto probe = [this](const char *name, GstPadProbeCallback callback) {
            GstElement *element = gst_bin_get_by_name(GST_BIN(_pipeline), name);
            GstPad *pad = gst_element_get_static_pad(element, "sink");
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, new std::shared_ptr<Cut>(_cut),
                              [](gpointer d) { delete static_cast<std::shared_ptr<Cut> *>(d); });
            gst_object_unref(pad);
            gst_object_unref(element);
        };
        probe("split", &GstVoiceRecorderBackend::firstSound);
        probe("enc", &GstVoiceRecorderBackend::cutAtStop);
        if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            _release();
            throw VoiceRecorderError("the audio source could not be opened");
        }
        // Recording starts with the first sound the microphone gives; one that delivers in blocks may take
        // a block's time for it.
        const int startWait = kStartWaitMs + int(kCaptureBufferUs / 1000);
        for (int waited = 0; waited < startWait; waited += int(kPoll.count())) {
            if (!_pipeline)
                throw VoiceRecorderError("recorder released");
            if (const QString error = _takeError(); !error.isEmpty()) {
                _release();
                throw VoiceRecorderError(error.toStdString());
            }
            GstState state = GST_STATE_NULL;
            gst_element_get_state(_pipeline, &state, nullptr, 0);
            bool heard = false;
            {
                std::lock_guard lock(_cut->mutex);
                heard = _cut->started;
            }
            if (state == GST_STATE_PLAYING && heard) {
                _path = path;
                co_return;
            }
            co_await QCoro::sleepFor(kPoll);
        }
        _release();
        throw VoiceRecorderError("the recorder did not start");
    }

    QCoro::Task<std::optional<QString>> stop() override
    {
        if (!_pipeline)
            co_return std::nullopt;
        // The note ends where the recording does: sound captured later is cut off, and sound of the span
        // that a microphone still holds back is waited for before the end of stream.
        if (const GstClockTime now = runningTime(_pipeline); GST_CLOCK_TIME_IS_VALID(now)) {
            {
                std::lock_guard lock(_cut->mutex);
                _cut->stopAt = std::max<gint64>(0, gint64(now) + _cut->offset);
            }
            // What is held back for pacing goes on at once: the part before the end is kept, the rest dropped.
            GstElement *pace = gst_bin_get_by_name(GST_BIN(_pipeline), "pace");
            g_object_set(pace, "sync", FALSE, nullptr);
            gst_object_unref(pace);
            const int wait = int(kCaptureBufferUs / 1000) + 1000;
            for (int waited = 0; waited < wait && _pipeline; waited += int(kPoll.count())) {
                {
                    std::lock_guard lock(_cut->mutex);
                    if (_cut->reached)
                        break;
                }
                if (const QString error = _takeError(); !error.isEmpty()) {
                    qWarning().noquote() << "[voice] recording failed:" << error;
                    _release();
                    co_return std::nullopt;
                }
                co_await QCoro::sleepFor(kPoll);
            }
            if (!_pipeline)
                co_return std::nullopt;
        }
        // End of stream lets the muxer write the file's index.
        gst_element_send_event(_pipeline, gst_event_new_eos());
        bool finished = false;
        for (int waited = 0; waited < kStopWaitMs && _pipeline; waited += int(kPoll.count())) {
            GstBus *bus = gst_element_get_bus(_pipeline);
            GstMessage *msg = gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
            gst_object_unref(bus);
            if (msg) {
                finished = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
                if (!finished)
                    qWarning().noquote() << "[voice] recording failed:" << gstMessageText(msg);
                gst_message_unref(msg);
                break;
            }
            co_await QCoro::sleepFor(kPoll);
        }
        const QString path = _path;
        _release();
        if (!finished || path.isEmpty() || QFileInfo(path).size() <= 0)
            co_return std::nullopt;
        co_return path;
    }

    QCoro::Task<> cancel() override
    {
        _release();
        co_return;
    }

    bool active() const override { return _pipeline != nullptr; }

private:
    // The note's span. Its buffers carry the microphone's timestamps, which may stand apart from the moment
    // they arrive (a device handing over blocks of sound ahead of time or late): the end is the running time
    // of stop moved by that distance, as seen at the first buffer.
    struct Cut {
        std::mutex mutex;
        bool started = false;
        gint64 offset = 0;
        GstClockTime stopAt = GST_CLOCK_TIME_NONE;
        bool reached = false;
        int rate = 44100;
        int frameBytes = 2;
    };

    static GstClockTime runningTime(GstElement *element)
    {
        GstClock *clock = gst_element_get_clock(element);
        if (!clock)
            return GST_CLOCK_TIME_NONE;
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        const GstClockTime base = gst_element_get_base_time(element);
        return now > base ? now - base : 0;
    }

    // The buffer's start in running time; none without a timestamp.
    static GstClockTime bufferStart(GstPad *pad, GstBuffer *buffer)
    {
        if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer))
            return GST_CLOCK_TIME_NONE;
        GstClockTime start = GST_BUFFER_PTS(buffer);
        if (GstEvent *event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
            const GstSegment *segment = nullptr;
            gst_event_parse_segment(event, &segment);
            const GstClockTime running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, start);
            if (GST_CLOCK_TIME_IS_VALID(running))
                start = running;
            gst_event_unref(event);
        }
        return start;
    }

    // In the streaming thread, as the microphone's sound arrives: the recording has begun.
    static GstPadProbeReturn firstSound(GstPad *pad, GstPadProbeInfo *info, gpointer data)
    {
        Cut &cut = **static_cast<std::shared_ptr<Cut> *>(data);
        const GstClockTime start = bufferStart(pad, GST_PAD_PROBE_INFO_BUFFER(info));
        if (!GST_CLOCK_TIME_IS_VALID(start))
            return GST_PAD_PROBE_OK;
        GstElement *element = GST_ELEMENT(gst_pad_get_parent(pad));
        const GstClockTime arrived = element ? runningTime(element) : GST_CLOCK_TIME_NONE;
        if (element)
            gst_object_unref(element);
        std::lock_guard lock(cut.mutex);
        cut.offset = GST_CLOCK_TIME_IS_VALID(arrived) ? gint64(start) - gint64(arrived) : 0;
        cut.started = true;
        return GST_PAD_PROBE_REMOVE;
    }

    // In the streaming thread, before the encoder: buffers past the end are dropped, the one across it is
    // shortened.
    static GstPadProbeReturn cutAtStop(GstPad *pad, GstPadProbeInfo *info, gpointer data)
    {
        Cut &cut = **static_cast<std::shared_ptr<Cut> *>(data);
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        const GstClockTime start = bufferStart(pad, buffer);
        if (!GST_CLOCK_TIME_IS_VALID(start))
            return GST_PAD_PROBE_OK;
        std::lock_guard lock(cut.mutex);
        if (!GST_CLOCK_TIME_IS_VALID(cut.stopAt))
            return GST_PAD_PROBE_OK;
        if (cut.reached || start >= cut.stopAt) {
            cut.reached = true;
            return GST_PAD_PROBE_DROP;
        }
        const gsize frames = gst_buffer_get_size(buffer) / gsize(cut.frameBytes);
        const auto keep = gsize(gst_util_uint64_scale(cut.stopAt - start, guint64(cut.rate), GST_SECOND));
        if (keep >= frames)
            return GST_PAD_PROBE_OK;
        cut.reached = true;
        buffer = gst_buffer_make_writable(buffer);
        gst_buffer_resize(buffer, 0, gssize(keep * gsize(cut.frameBytes)));
        GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(keep, GST_SECOND, guint64(cut.rate));
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        return GST_PAD_PROBE_OK;
    }

    QString _takeError()
    {
        GstBus *bus = gst_element_get_bus(_pipeline);
        GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        gst_object_unref(bus);
        if (!msg)
            return {};
        const QString text = gstMessageText(msg);
        gst_message_unref(msg);
        return text;
    }

    void _release()
    {
        if (!_pipeline)
            return;
        gst_element_set_state(_pipeline, GST_STATE_NULL);
        gst_object_unref(_pipeline);
        _pipeline = nullptr;
        _path.clear();
    }

    QString _source;
    GstElement *_pipeline = nullptr;
    std::shared_ptr<Cut> _cut;
    QString _path;
};

bool qtCanRecordVoice()
{
    QMediaFormat format(QMediaFormat::Mpeg4Audio);
    return format.supportedAudioCodecs(QMediaFormat::Encode).contains(QMediaFormat::AudioCodec::AAC);
}

bool gstCanRecordVoice()
{
    return hasGstElement("voaacenc") && hasGstElement("mp4mux") && hasGstElement("aacparse");
}

std::unique_ptr<VoiceRecorderBackend> makeQtVoiceRecorderBackend()
{
    return std::make_unique<QtVoiceRecorderBackend>();
}

std::unique_ptr<VoiceRecorderBackend> makeGstVoiceRecorderBackend(QString source)
{
    return std::make_unique<GstVoiceRecorderBackend>(std::move(source));
}

std::unique_ptr<VoiceRecorderBackend> makeVoiceRecorderBackend()
{
    // Qt 6.4's recorder loses stretches of a live input (a 5 s note comes out near 3 s with gaps); the
    // pipeline of our own keeps every sample, so Qt only serves where that pipeline cannot encode.
    if (gstCanRecordVoice() || !qtCanRecordVoice())
        return makeGstVoiceRecorderBackend();
    return makeQtVoiceRecorderBackend();
}

// --- recorder

VoiceRecorder::VoiceRecorder(std::unique_ptr<VoiceRecorderBackend> backend, std::function<QCoro::Task<QString>()> directory)
    : _backend(std::move(backend)), _directory(std::move(directory))
{
    if (!_directory)
        _directory = [] { return ChatDatabase::resolveAppDataDirectory(); };
}

VoiceRecorder::~VoiceRecorder() { dispose(); }

bool VoiceRecorder::preparePrivateFolder(const QString &path)
{
    if (path.isEmpty() || !QDir().mkpath(path))
        return false;
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QCoro::Task<bool> VoiceRecorder::hasPermission()
{
    if (_disposed || !_backend)
        co_return false;
    std::shared_ptr<VoiceRecorderBackend> backend = _backend;
    co_return co_await backend->hasPermission();
}

bool VoiceRecorder::hasMicrophone() const { return !_disposed && _backend && _backend->hasInputDevice(); }

QCoro::Task<QString> VoiceRecorder::start()
{
    if (_disposed || !_backend)
        throw VoiceRecorderError("recorder disposed");
    std::shared_ptr<VoiceRecorderBackend> backend = _backend;
    const QString dir = co_await _directory();
    if (!preparePrivateFolder(dir))
        throw VoiceRecorderError("the recordings folder cannot be used");
    const QString path =
        QDir(dir).filePath(QStringLiteral("voice_%1.m4a").arg(QDateTime::currentMSecsSinceEpoch()));
    co_await backend->start(path, settings());
    if (_disposed) {
        // Disposed while starting: end it and keep nothing.
        co_await backend->cancel();
        QFile::remove(path);
        throw VoiceRecorderError("recorder disposed");
    }
    _path = path;
    co_return path;
}

QCoro::Task<QString> VoiceRecorder::stop()
{
    std::shared_ptr<VoiceRecorderBackend> backend = _backend;
    std::optional<QString> path;
    if (backend)
        path = co_await backend->stop();
    _path.clear();
    if (!path || path->isEmpty())
        throw VoiceRecorderError(kNoActiveRecording);
    const QString done = *path;
    QFile::setPermissions(done, QFile::ReadOwner | QFile::WriteOwner);
    co_return done;
}

QCoro::Task<> VoiceRecorder::cancel()
{
    std::shared_ptr<VoiceRecorderBackend> backend = _backend;
    const QString path = _path;
    _path.clear();
    if (backend)
        co_await backend->cancel();
    if (!path.isEmpty())
        QFile::remove(path);
}

void VoiceRecorder::dispose()
{
    _disposed = true;
    if (!_backend)
        return;
    std::shared_ptr<VoiceRecorderBackend> backend = std::move(_backend);
    const QString path = _path;
    _path.clear();
    if (!backend->active() && path.isEmpty())
        return;
    // The backend outlives this recorder until its cancel has run.
    [](std::shared_ptr<VoiceRecorderBackend> b, QString file) -> QCoro::Task<> {
        co_await b->cancel();
        if (!file.isEmpty())
            QFile::remove(file);
    }(backend, path);
}

bool VoiceRecorder::recording() const { return _backend && _backend->active(); }

} // namespace ostrel
