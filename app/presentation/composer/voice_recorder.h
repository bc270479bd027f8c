// Voice notes: the recorder with the fixed recording settings (AAC-LC in an .m4a file, 64 kbit/s, 44.1 kHz,
// mono), over a GStreamer pipeline or, where that cannot encode, Qt Multimedia giving the same file type.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace ostrel {

struct VoiceRecordingSettings {
    int bitRate = 64000;
    int sampleRate = 44100;
    int channels = 1;
};

class VoiceRecorderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One platform recorder. start throws VoiceRecorderError; stop returns the finished file's path, or none.
class VoiceRecorderBackend {
public:
    virtual ~VoiceRecorderBackend() = default;
    [[nodiscard]] virtual QCoro::Task<bool> hasPermission() = 0;
    // Whether there is an audio input to record from.
    [[nodiscard]] virtual bool hasInputDevice() const { return true; }
    virtual QCoro::Task<> start(QString path, VoiceRecordingSettings settings) = 0;
    [[nodiscard]] virtual QCoro::Task<std::optional<QString>> stop() = 0;
    // Stops without finishing the file.
    virtual QCoro::Task<> cancel() = 0;
    [[nodiscard]] virtual bool active() const = 0;
};

// Qt Multimedia: QMediaRecorder on the default audio input.
class QtVoiceRecorderBackend;
// GStreamer: `source` (a launch description, "autoaudiosrc" by default) ! AAC-LC encoder ! MP4 muxer ! file.
class GstVoiceRecorderBackend;

[[nodiscard]] bool qtCanRecordVoice();
[[nodiscard]] bool gstCanRecordVoice();
[[nodiscard]] std::unique_ptr<VoiceRecorderBackend> makeQtVoiceRecorderBackend();
[[nodiscard]] std::unique_ptr<VoiceRecorderBackend> makeGstVoiceRecorderBackend(
    QString source = QStringLiteral("autoaudiosrc"));
// GStreamer when it can encode AAC into MPEG-4 audio, else Qt Multimedia.
[[nodiscard]] std::unique_ptr<VoiceRecorderBackend> makeVoiceRecorderBackend();

class VoiceRecorder {
public:
    static constexpr const char *kNoActiveRecording = "No active recording to stop.";

    // `directory` gives the folder of new recordings (default: the application data folder); it is created
    // for the owner only (0700).
    explicit VoiceRecorder(std::unique_ptr<VoiceRecorderBackend> backend = makeVoiceRecorderBackend(),
                           std::function<QCoro::Task<QString>()> directory = {});
    ~VoiceRecorder();

    [[nodiscard]] QCoro::Task<bool> hasPermission();
    // Whether the machine has a microphone; false once disposed.
    [[nodiscard]] bool hasMicrophone() const;
    // Starts recording to "voice_<milliseconds>.m4a"; returns its path. Throws VoiceRecorderError.
    QCoro::Task<QString> start();
    // Finishes the file and returns its path; throws VoiceRecorderError(kNoActiveRecording) when there is none.
    QCoro::Task<QString> stop();
    // Stops and deletes the file.
    QCoro::Task<> cancel();
    // Ends a running recording without keeping it; the recorder takes no new one.
    void dispose();

    [[nodiscard]] bool recording() const;
    [[nodiscard]] static VoiceRecordingSettings settings() { return {}; }
    // The folder of recordings: made if missing and limited to the owner.
    [[nodiscard]] static bool preparePrivateFolder(const QString &path);

private:
    std::shared_ptr<VoiceRecorderBackend> _backend;
    std::function<QCoro::Task<QString>()> _directory;
    QString _path;
    bool _disposed = false;
};

} // namespace ostrel
