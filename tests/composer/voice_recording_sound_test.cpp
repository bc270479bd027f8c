// Voice notes from a real microphone on a private sound server: a tone recorded for 5 s must be in the
// note from the first to the last moment, and the note must be as long as the recording was. The microphone
// is a tone played into a null sink, or the server's sine source, which hands its sound over in 2 s blocks.
#include "data/network/call/audio_devices.h"
#include "presentation/composer/voice_recorder.h"
#include "support/coro_helpers.h"
#include "support/private_pulse.h"
#include "support/temp_dir.h"

#include <QElapsedTimer>
#include <QUrl>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// The whole file decoded to 48 kHz mono; empty when it cannot be read.
std::vector<short> decodeFile(const QString &path)
{
    const QString description =
        QStringLiteral("uridecodebin uri=\"%1\" ! audioconvert ! audioresample ! "
                       "audio/x-raw,format=S16LE,rate=48000,channels=1 ! appsink name=out sync=false")
            .arg(QString::fromUtf8(QUrl::fromLocalFile(path).toEncoded()));
    GstElement *pipeline = gst_parse_launch(description.toUtf8().constData(), nullptr);
    if (!pipeline)
        return {};
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<short> samples;
    while (GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 10 * GST_SECOND)) {
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto *p = reinterpret_cast<const short *>(map.data);
            samples.insert(samples.end(), p, p + map.size / 2);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(pipeline);
    return samples;
}

class VoiceRecordingSound : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pulse = new PrivatePulse;
        ASSERT_TRUE(pulse->start({"mic", "speaker"}, {{"sine", 440}})) << pulse->error().toStdString();
        // Before anything opens the sound server: the recorder's default input is the tone's monitor.
        pulse->useInThisProcess("speaker", "mic.monitor");
        ASSERT_TRUE(pulse->playTone("mic", 440));
    }
    void TearDown() override { qputenv("PULSE_SOURCE", "mic.monitor"); }
    static void TearDownTestSuite()
    {
        delete pulse;
        pulse = nullptr;
    }

    // Records for `span` through the backend and checks the stored note.
    void recordAndCheck(std::unique_ptr<VoiceRecorderBackend> backend, std::chrono::milliseconds span)
    {
        TempDir dir;
        VoiceRecorder recorder(std::move(backend), [folder = dir.path()]() -> QCoro::Task<QString> { co_return folder; });
        const auto started = runTask(recorder.start());
        ASSERT_TRUE(started.has_value());
        QElapsedTimer clock;
        clock.start();
        spinFor(span);
        const qint64 recorded = clock.elapsed();
        const auto path = runTask(recorder.stop());
        ASSERT_TRUE(path.has_value());

        const std::vector<short> note = decodeFile(*path);
        const double seconds = double(note.size()) / 48000.0;
        EXPECT_NEAR(seconds * 1000.0, double(recorded), 100.0) << "the note is not as long as the recording";
        // Every quarter second carries the tone.
        constexpr std::size_t kWindow = 48000 / 4;
        QStringList silent;
        for (std::size_t at = 0; at + kWindow <= note.size(); at += kWindow) {
            const std::vector<short> window(note.begin() + std::ptrdiff_t(at), note.begin() + std::ptrdiff_t(at + kWindow));
            if (rms(window) < 0.05)
                silent << QStringLiteral("%1 s").arg(double(at) / 48000.0, 0, 'f', 2);
        }
        EXPECT_TRUE(silent.isEmpty()) << "silent windows at " << silent.join(", ").toStdString() << " of "
                                      << seconds << " s";
    }

    static inline PrivatePulse *pulse = nullptr;
};

} // namespace

TEST_F(VoiceRecordingSound, TheProgramsRecorderKeepsEverySample)
{
    recordAndCheck(makeVoiceRecorderBackend(), 5000ms);
}

TEST_F(VoiceRecordingSound, TheProgramsRecorderKeepsEverySampleOfAMicrophoneThatDeliversInBlocks)
{
    // Each capture stream reads the default source when it opens.
    qputenv("PULSE_SOURCE", "sine");
    recordAndCheck(makeVoiceRecorderBackend(), 5000ms);
}

TEST_F(VoiceRecordingSound, TheCaptureOfAMicrophoneThatDeliversInBlocksHasRoomForSeveralOfThem)
{
    // With room for two blocks only, the two that the first delivery completes together look like an
    // overrun to a reader that wakes a moment late, and the note starts with a block of silence.
    GstElement *pipeline = gst_parse_launch("pulsesrc name=mic device=sine ! fakesink sync=false", nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement *mic = gst_bin_get_by_name(GST_BIN(pipeline), "mic");
    prepareAudioCapture(pipeline);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstClockTime block = 0;
    GstClockTime room = 0;
    QElapsedTimer clock;
    clock.start();
    // The device's block is known once the capture stream is open.
    while (block < GST_SECOND && clock.elapsed() < 10000) {
        spinFor(50ms);
        GstQuery *query = gst_query_new_latency();
        if (gst_element_query(mic, query))
            gst_query_parse_latency(query, nullptr, &block, &room);
        gst_query_unref(query);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(mic);
    gst_object_unref(pipeline);
    ASSERT_GE(block, GST_SECOND) << "the sine source did not report its block";
    EXPECT_GE(room, 4 * block) << "room for " << double(room) / double(GST_SECOND) << " s, blocks of "
                               << double(block) / double(GST_SECOND) << " s";
}

TEST_F(VoiceRecordingSound, AMicrophoneThatDeliversLateInLargeBlocksStillGivesTheWholeNote)
{
    if (!gstCanRecordVoice())
        GTEST_SKIP() << "no AAC encoder";
    // 2 s a buffer, each handed over only once its last sample is taken.
    const QString source =
        QStringLiteral("audiotestsrc is-live=true samplesperbuffer=96000 freq=440 ! audio/x-raw,rate=48000");
    recordAndCheck(makeGstVoiceRecorderBackend(source), 5000ms);
}

TEST_F(VoiceRecordingSound, TheGStreamerRecorderKeepsEverySample)
{
    if (!gstCanRecordVoice())
        GTEST_SKIP() << "no AAC encoder";
    recordAndCheck(makeGstVoiceRecorderBackend(), 5000ms);
}
