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

#include <chrono>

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
        const QString desc = QStringLiteral("%1 ! audioconvert ! audioresample ! audio/x-raw,rate=%2,channels=%3 ! "
                                            "voaacenc bitrate=%4 ! aacparse ! mp4mux ! filesink name=sink")
                                 .arg(_source)
                                 .arg(s.sampleRate)
                                 .arg(s.channels)
                                 .arg(s.bitRate);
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
        GstElement *sink = gst_bin_get_by_name(GST_BIN(_pipeline), "sink");
        g_object_set(sink, "location", QFile::encodeName(path).constData(), nullptr);
        gst_object_unref(sink);
        if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            _release();
            throw VoiceRecorderError("the audio source could not be opened");
        }
        for (int waited = 0; waited < kStartWaitMs; waited += int(kPoll.count())) {
            if (!_pipeline)
                throw VoiceRecorderError("recorder released");
            if (const QString error = _takeError(); !error.isEmpty()) {
                _release();
                throw VoiceRecorderError(error.toStdString());
            }
            GstState state = GST_STATE_NULL;
            gst_element_get_state(_pipeline, &state, nullptr, 0);
            if (state == GST_STATE_PLAYING) {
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
