/*
 * Tests the voice recorder by itself and then inside the composer, where a start opens a recording
 * layer, a stop sends a message with the file's path, and Escape, a chat switch or the composer's
 * destruction ends the recording and deletes the file. A generated tone stands in for the
 * microphone where sound is needed; other cases refuse permission or find no device. Direct calls
 * to the recorder's coroutines go through runTask, while the composer's work completes in the
 * event loop and is polled. Results are read from the port's events, the toasts and the files left
 * in the temporary folder.
 */
#include "composer_fakes.h"

#include "data/network/call/audio_devices.h"

#include "presentation/composer/voice_recorder.h"
#include "presentation/composer/vomo_attach_controller.h"
#include "presentation/composer/vomo_composer.h"
#include "presentation/composer/vomo_composer_menus.h"
#include "presentation/composer/vomo_recording_bar.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QUrl>

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// What GStreamer's discoverer reads from a file.
struct Discovered {
    // Stays false on any failure, and the other fields then keep their defaults, so callers check
    // it first.
    bool ok = false;
    // This and the next field hold caps written out as text, which the tests match by prefix or by
    // a contained field.
    QString container;
    QString audio;
    int channels = 0;
    int sampleRate = 0;
    double seconds = 0;
};

// Blocks while GStreamer examines the file, with a limit of 10 seconds. Errors are not passed on;
// the caller sees them as ok being false.
Discovered discover(const QString &path)
{
    Discovered out;
    GError *err = nullptr;
    GstDiscoverer *d = gst_discoverer_new(10 * GST_SECOND, &err);
    if (!d) {
        g_clear_error(&err);
        return out;
    }
    // Encoding turns a space in the path into %20, as a URI needs. The byte array is a named
    // variable because the call below uses its buffer.
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
    GstDiscovererInfo *info = gst_discoverer_discover_uri(d, uri.constData(), &err);
    // Frees the error if there is one and does nothing on null. Success is judged by the result
    // stored in the info.
    g_clear_error(&err);
    if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
        out.ok = true;
        // Durations are in nanoseconds: 1500000000 becomes 1.5. The cast comes first, since an
        // integer division would give 1.
        out.seconds = double(gst_discoverer_info_get_duration(info)) / GST_SECOND;
        // The topmost stream of a file with a container is the container itself, so its caps name
        // the file format.
        if (GstDiscovererStreamInfo *top = gst_discoverer_info_get_stream_info(info)) {
            if (GstCaps *caps = gst_discoverer_stream_info_get_caps(top)) {
                gchar *s = gst_caps_to_string(caps);
                out.container = QString::fromUtf8(s);
                g_free(s);
                gst_caps_unref(caps);
            }
            gst_discoverer_stream_info_unref(top);
        }
        GList *audio = gst_discoverer_info_get_audio_streams(info);
        if (audio) {
            // Looks at the first audio stream and borrows it from the list, which is why the list
            // is freed after this block.
            auto *a = GST_DISCOVERER_AUDIO_INFO(audio->data);
            // The stream's own caps: the decoder may upmix mono, so the decoded channel count says little.
            if (GstCaps *caps = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(a))) {
                gchar *s = gst_caps_to_string(caps);
                out.audio = QString::fromUtf8(s);
                g_free(s);
                // The structure belongs to the caps, so both numbers are read before the caps are
                // released. A field that is absent leaves its target at 0.
                const GstStructure *st = gst_caps_get_structure(caps, 0);
                gst_structure_get_int(st, "channels", &out.channels);
                gst_structure_get_int(st, "rate", &out.sampleRate);
                gst_caps_unref(caps);
            }
        }
        gst_discoverer_stream_info_list_free(audio);
    }
    // An info object can be returned for a failed discovery too, so it is released outside the
    // success branch.
    if (info)
        gst_discoverer_info_unref(info);
    g_object_unref(d);
    return out;
}

// A recorder on GStreamer's test tone in place of a microphone (none exists here); the encoder, muxer and file
// are the real ones.
std::shared_ptr<VoiceRecorder> toneRecorder(const QString &folder)
{
    // A live source produces sound at the pace of the clock, so the length of a note follows the
    // time a test waits. The folder is captured by value because the recorder asks for it later,
    // after this function has returned.
    return std::make_shared<VoiceRecorder>(makeGstVoiceRecorderBackend(QStringLiteral("audiotestsrc is-live=true freq=440")),
                                           [folder]() -> QCoro::Task<QString> { co_return folder; });
}

// A platform that refuses the microphone.
class RefusingBackend final : public VoiceRecorderBackend {
public:
    // This answer is what leads to the "Microphone permission denied" toast in the flow test.
    QCoro::Task<bool> hasPermission() override { co_return false; }
    // Throws if it is reached, so a start that ignored the refused permission could not pass as a
    // recording.
    QCoro::Task<> start(QString, VoiceRecordingSettings) override { throw VoiceRecorderError("refused"); }
    QCoro::Task<std::optional<QString>> stop() override { co_return std::nullopt; }
    QCoro::Task<> cancel() override { co_return; }
    bool active() const override { return false; }
};

TEST(VoiceRecorderFile, IsAacLcMonoInAnMp4FileInAPrivateFolder)
{
    if (!gstCanRecordVoice())
        GTEST_SKIP() << "no AAC encoder";
    TempDir dir;
    // The test merely names this folder; the permission check below applies to it as the recorder
    // leaves it.
    const QString folder = dir.file("documents");
    auto rec = toneRecorder(folder);
    const std::optional<QString> started = runTask(rec->start());
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(rec->recording());
    EXPECT_TRUE(QRegularExpression("^voice_\\d{13}\\.m4a$").match(QFileInfo(*started).fileName()).hasMatch())
        << started->toStdString();
    spinFor(1500ms);
    const std::optional<QString> path = runTask(rec->stop());
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, *started);
    EXPECT_FALSE(rec->recording());
    // Qt's permission flags use one hex digit per class: 0x0070 is group and 0x0007 is other. The
    // mask is therefore hexadecimal, not an octal file mode.
    EXPECT_EQ(QFileInfo(folder).permissions() & 0x0077, QFileDevice::Permissions()) << "owner only";

    const Discovered d = discover(*path);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.container.startsWith("video/quicktime") || d.container.startsWith("audio/x-m4a"))
        << d.container.toStdString();
    EXPECT_TRUE(d.audio.startsWith("audio/mpeg")) << d.audio.toStdString();
    // MPEG version 4 marks AAC; MP3 shares the audio/mpeg name but carries version 1.
    EXPECT_TRUE(d.audio.contains("mpegversion=(int)4")) << d.audio.toStdString();
    // The profile is optional in the caps, so it is compared only when present.
    EXPECT_TRUE(!d.audio.contains("profile=") || d.audio.contains("profile=(string)lc")) << d.audio.toStdString();
    EXPECT_EQ(d.channels, 1);
    EXPECT_EQ(d.sampleRate, 44100);
    // The bounds are loose around the 1.5 s wait: startup may cost up to half a second, and
    // encoder padding or a slow machine may add some.
    EXPECT_GT(d.seconds, 1.0);
    EXPECT_LT(d.seconds, 3.0);
}

TEST(VoiceRecorderFile, StopWithoutRecordingFailsAndCancelDeletes)
{
    if (!gstCanRecordVoice())
        GTEST_SKIP() << "no AAC encoder";
    TempDir dir;
    auto rec = toneRecorder(dir.path());
    try {
        runTask(rec->stop());
        // Reached only if stop returned normally. It records a failure without leaving the test,
        // so the cancel part still runs.
        ADD_FAILURE() << "stop without a recording must fail";
    } catch (const VoiceRecorderError &e) {
        EXPECT_STREQ(e.what(), VoiceRecorder::kNoActiveRecording);
    }
    const std::optional<QString> path = runTask(rec->start());
    ASSERT_TRUE(path.has_value());
    // Lets the tone run for a moment, so cancel meets a recording in progress.
    spinFor(300ms);
    ASSERT_TRUE(runTask(rec->cancel()));
    EXPECT_FALSE(QFile::exists(*path));
    EXPECT_FALSE(rec->recording());
}

TEST(RecordingLabel, MinutesAndSeconds)
{
    // Minutes are not padded and seconds take two digits: 75 is 1 * 60 + 15, so "1:15", and 600
    // gives "10:00".
    const QList<std::pair<int, QString>> cases{{0, "0:00"}, {7, "0:07"}, {59, "0:59"}, {60, "1:00"},
                                               {75, "1:15"}, {600, "10:00"}};
    for (const auto &[s, label] : cases)
        EXPECT_EQ(formatRecordingElapsed(s), label) << s;
    VomoRecordingBar bar([] {}, [] {});
    // Each tick counts as one second, so calling it 75 times stands for 75 seconds without the
    // wait.
    for (int i = 0; i < 75; ++i)
        bar.tick();
    EXPECT_EQ(bar.elapsedLabel(), "1:15");
    EXPECT_GE(bar.dotOpacity(), 0.35);
    EXPECT_LE(bar.dotOpacity(), 1.0);
}

// The window, which parents the composer, is declared after the port and the controller and so is
// destroyed before them. A test may delete the composer itself and then clears the pointer.
class RecordingFlowTest : public ::testing::Test {
protected:
    TempDir dir;
    FakeComposerPort port;
    VomoAttachController attach;
    QWidget window;
    VomoComposer *composer = nullptr;
    QStringList toasts;

    void SetUp() override
    {
        // A skip in SetUp also skips the test body, so no test runs with the composer still null.
        if (!gstCanRecordVoice())
            GTEST_SKIP() << "no AAC encoder";
        port.state.activeChatJid = QStringLiteral("alice@example.org");
        VomoComposerInputs in;
        in.attachController = &attach;
        in.chatJid = *port.state.activeChatJid;
        composer = new VomoComposer(port, in, &window);
        // Records into the same folder that recordings() lists, which lets tests see whether a
        // file was kept or deleted.
        composer->setVoiceRecorder(toneRecorder(dir.path()));
        composer->setToastHandler([this](const QString &t) { toasts << t; });
        window.resize(560, 300);
        composer->setGeometry(0, 300 - composer->sizeHint().height(), 560, composer->sizeHint().height());
        window.show();
    }
    QStringList voiceSends() const
    {
        QStringList out;
        for (const auto &e : port.events)
            if (std::holds_alternative<SendVoiceMessage>(e))
                out << std::get<SendVoiceMessage>(e).path;
        return out;
    }
    // Reads the folder anew on each call, so it can be polled while a file is being deleted.
    QStringList recordings() const { return QDir(dir.path()).entryList({"voice_*.m4a"}, QDir::Files); }
};

TEST_F(RecordingFlowTest, StartShowsTheBarAndStopSendsTheFile)
{
    composer->togglePlusMenu();
    ASSERT_TRUE(ostrel::test::waitUntil([&] { return composer->plusLayer() != nullptr; }, 2000));
    // The first entry of the menu starts the recording. The cast is unchecked and relies on the
    // plus layer holding this menu type.
    static_cast<VomoPlusMenu *>(composer->plusLayer()->popup())->activate(0);
    ASSERT_TRUE(ostrel::test::waitUntil([&] { return composer->recordingLayer() != nullptr; }, 5000));
    EXPECT_TRUE(composer->recording());
    EXPECT_FALSE(composer->plusOpen());
    EXPECT_FALSE(composer->field()->isEnabled());
    EXPECT_FALSE(composer->sendEnabled());
    // A second start while recording does nothing; Enter does nothing to it.
    composer->startRecording();
    sendKey(composer->field(), Qt::Key_Return, Qt::NoModifier, "\r");
    EXPECT_TRUE(composer->recording());
    spinFor(400ms);
    composer->stopRecording();
    // The layer closes within the call itself; the send comes later, so it is waited for below.
    EXPECT_EQ(composer->recordingLayer(), nullptr);
    EXPECT_FALSE(composer->recording());
    ASSERT_TRUE(ostrel::test::waitUntil([&] { return !voiceSends().isEmpty(); }, 5000));
    ASSERT_EQ(voiceSends().size(), 1);
    EXPECT_TRUE(QFileInfo(voiceSends()[0]).size() > 0);
    // The discoverer can read the file, so it was complete when its path was sent.
    EXPECT_TRUE(discover(voiceSends()[0]).ok);
    EXPECT_TRUE(toasts.isEmpty());
}

TEST_F(RecordingFlowTest, EscapeCancelsAndDeletesTheFile)
{
    composer->startRecording();
    ASSERT_TRUE(ostrel::test::waitUntil([&] { return composer->recording(); }, 5000));
    // The file exists from the start of the recording, so the empty list at the end proves a
    // deletion.
    ASSERT_EQ(recordings().size(), 1);
    EXPECT_TRUE(composer->dismissOverlay());
    ASSERT_TRUE(ostrel::test::waitUntil([&] { return !composer->recording(); }, 5000));
    EXPECT_EQ(composer->recordingLayer(), nullptr);
    EXPECT_TRUE(recordings().isEmpty());
    EXPECT_TRUE(voiceSends().isEmpty());
}

TEST_F(RecordingFlowTest, ChatSwitchCancelsSoNothingReachesTheNextChat)
{
    composer->startRecording();
    ASSERT_TRUE(ostrel::test::waitUntil([&] { return composer->recording(); }, 5000));
    VomoComposerInputs in = composer->inputs();
    in.chatJid = QStringLiteral("bob@example.org");
    // The port's active chat moves together with the inputs, so both name the new chat.
    port.state.activeChatJid = in.chatJid;
    composer->setInputs(in);
    // Checked with no wait in between: the switch ends the recording state at once, and only the
    // deletion takes longer.
    EXPECT_FALSE(composer->recording());
    EXPECT_EQ(composer->recordingLayer(), nullptr);
    // A stop that arrives after the switch must not turn the cancelled recording into a message.
    composer->stopRecording();
    ASSERT_TRUE(ostrel::test::waitUntil([&] { return recordings().isEmpty(); }, 5000));
    // Gives a late send time to appear before the check that there is none.
    spinFor(200ms);
    EXPECT_TRUE(voiceSends().isEmpty());
}

TEST_F(RecordingFlowTest, SwitchWhileStartingKeepsNothing)
{
    composer->startRecording();
    VomoComposerInputs in = composer->inputs();
    in.chatJid = QStringLiteral("bob@example.org");
    // Called straight after the start without waiting for the recording state, so the switch can
    // meet a start that is still under way.
    composer->setInputs(in);
    // There is no event to wait for here, so a fixed delay lets the interrupted start finish and
    // clean up.
    spinFor(800ms);
    EXPECT_FALSE(composer->recording());
    EXPECT_TRUE(recordings().isEmpty());
}

TEST_F(RecordingFlowTest, RefusedMicrophoneIsReported)
{
    // Replaces the tone recorder from SetUp before anything is started.
    composer->setVoiceRecorder(std::make_shared<VoiceRecorder>(std::make_unique<RefusingBackend>(),
                                                               [d = dir.path()]() -> QCoro::Task<QString> { co_return d; }));
    composer->startRecording();
    ASSERT_TRUE(ostrel::test::waitUntil([&] { return !toasts.isEmpty(); }, 2000));
    // Compares the whole list, so a second toast would fail the test as well.
    EXPECT_EQ(toasts, QStringList{"Microphone permission denied"});
    EXPECT_FALSE(composer->recording());
}

TEST_F(RecordingFlowTest, ClosingTheComposerEndsTheRecordingUnsent)
{
    composer->startRecording();
    ASSERT_TRUE(ostrel::test::waitUntil([&] { return composer->recording(); }, 5000));
    // A deleted child leaves its parent window, so the window does not delete it again later.
    delete composer;
    composer = nullptr;
    // The deletion of the file may finish after the composer is gone, so it is polled.
    ASSERT_TRUE(ostrel::test::waitUntil([&] { return recordings().isEmpty(); }, 5000));
    EXPECT_TRUE(voiceSends().isEmpty());
}

} // namespace

// On a machine without a microphone (as CI is) the real recorders say so, and the composer reports the missing
// device rather than a refused permission. With a device the flow above records and sends.
TEST_F(RecordingFlowTest, WithoutAMicrophoneTheComposerSaysSo)
{
    // Asks two sources, because a device that either one sees would let a recorder start.
    if (probeAudioDevices().input || !QMediaDevices::audioInputs().isEmpty())
        GTEST_SKIP() << "this machine has a microphone";
    struct Case {
        const char *name;
        // A factory instead of a finished backend: each is built in its own round, and the
        // recorder takes ownership of it.
        std::function<std::unique_ptr<VoiceRecorderBackend>()> make;
    };
    const Case cases[] = {
        {"default", [] { return makeVoiceRecorderBackend(); }},
        {"qt", [] { return makeQtVoiceRecorderBackend(); }},
        {"gstreamer", [] { return makeGstVoiceRecorderBackend(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the wait below would end at once on the toast of the previous round.
        toasts.clear();
        auto rec = std::make_shared<VoiceRecorder>(c.make(), [d = dir.path()]() -> QCoro::Task<QString> { co_return d; });
        EXPECT_FALSE(rec->hasMicrophone());
        composer->setVoiceRecorder(rec);
        composer->startRecording();
        ASSERT_TRUE(ostrel::test::waitUntil([&] { return !toasts.isEmpty(); }, 5000));
        EXPECT_EQ(toasts, QStringList{"No microphone found"});
        EXPECT_FALSE(composer->recording());
        EXPECT_TRUE(recordings().isEmpty());
    }
    // A named source stands for a device: the test tone records.
    EXPECT_TRUE(toneRecorder(dir.path())->hasMicrophone());
}
