// Video through libmpv's software renderer: a local clip plays, renders frames and seeks; thumbnails are
// captured once per address, shared by simultaneous requests, kept on disk and carried to a new address.
#include "presentation/media/lazy_media_player.h"
#include "presentation/media/mpv_media_player.h"
#include "presentation/media/video_thumbnail_service.h"
#include "presentation/media/vomo_attachment_preview.h"
#include "presentation/media/vomo_video_message.h"
#include "presentation/media/vomo_video_popup.h"
#include "presentation/message_rows/vomo_block_column.h"
#include "support/screenshot.h"

#include <QTest>
#include "services/test_files.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// A 3 s 160x120 test pattern with sound, made once per run.
QString clip()
{
    // Both are static, so the folder lives until the process ends and the path stays valid for
    // every test that asks for it.
    static TempDir dir;
    static QString path;
    if (!path.isEmpty())
        return path;
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        return {};
    const QString out = dir.file(QStringLiteral("clip.mp4"));
    QProcess p;
    // Picture and tone both come from ffmpeg's built-in lavfi sources, so the test needs no media
    // file of its own.
    p.start(ffmpeg, {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                     "sine=frequency=440:sample_rate=48000", "-t", "3", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                     "-c:a", "aac", "-shortest", "-y", out});
    // After a failure the path stays empty, so the next call tries again instead of handing out a
    // broken file.
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {};
    path = out;
    return path;
}

class VideoTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite creates a player. The null output lets the
    // clips with sound play on a machine without an audio device.
    static void SetUpTestSuite() { MpvMediaPlayer::setDefaultAudioOutput(QStringLiteral("null")); }
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so the tests may assume that
        // the clip exists.
        if (clip().isEmpty())
            GTEST_SKIP() << "ffmpeg is needed to make the test clip";
        // The service keeps static state. Clearing it and giving it an empty folder makes
        // captures() count from 0 and stops a thumbnail of the same clip from an earlier test
        // being found.
        VideoThumbnailService::_reset();
        VideoThumbnailService::setCacheDirectory(dir.file(QStringLiteral("video_thumbs")));
    }
    TempDir dir;
};

// QCoro tasks start running when they are called, so both requests are under way before the first
// is awaited. Awaiting the first call directly would finish it before the second began. The
// addresses are taken by value so that they stay alive while the coroutine is suspended.
QCoro::Task<QList<std::optional<QString>>> twoAtOnce(QString a, QString b)
{
    auto first = VideoThumbnailService::get(a, std::nullopt, std::nullopt, true);
    auto second = VideoThumbnailService::get(b, std::nullopt, std::nullopt, true);
    QList<std::optional<QString>> out;
    out << co_await std::move(first);
    out << co_await std::move(second);
    co_return out;
}

} // namespace

TEST(VideoThumbnailKey, Fnv1a)
{
    // This is 32-bit FNV-1a, written as eight hex digits: each byte is XORed in, then the hash is
    // multiplied by the prime. With no bytes at all the result is the starting value, 811c9dc5.
    EXPECT_EQ(VideoThumbnailService::_key(QStringLiteral("abc")), QStringLiteral("1a47e90b"));
    EXPECT_EQ(VideoThumbnailService::_key(QString()), QStringLiteral("811c9dc5"));
}

TEST_F(VideoTest, LocalClipPlaysRendersFramesAndSeeks)
{
    LazyMediaPlayer lazy(true, true);
    const auto player = runTask(lazy.open(clip()));
    ASSERT_TRUE(player.has_value());
    MpvMediaPlayer *p = *player;
    // Both conditions are needed, since the player may report that it is playing before the first
    // frame has been rendered.
    ASSERT_TRUE(waitUntil([&] { return p->playing() && !p->frame().isNull(); }));
    EXPECT_EQ(p->videoWidth(), 160);
    EXPECT_EQ(p->frame().size(), QSize(160, 120));
    // The duration is waited for on its own, as it may become known later than the first frame.
    ASSERT_TRUE(waitUntil([&] { return p->durationMs() > 0; }));
    EXPECT_NEAR(double(p->durationMs()), 3000, 100);
    // Paused before the seek so that the position stays where the seek puts it. While playing it
    // would run out of the 100 ms window around 2000.
    p->pause();
    ASSERT_TRUE(waitUntil([&] { return !p->playing(); }));
    p->seek(2000);
    ASSERT_TRUE(waitUntil([&] { return std::abs(p->positionMs() - 2000) < 100; }));
    // A second open only resumes the same player.
    const auto again = runTask(lazy.open(clip()));
    // The same pointer comes back, and the wait below shows that the paused player runs again.
    EXPECT_EQ(*again, p);
    ASSERT_TRUE(waitUntil([&] { return p->playing(); }));
    EXPECT_FALSE(p->screenshotJpeg().isEmpty());
    // After this player() gives nullptr, and the pointer taken earlier must not be used any more.
    lazy.dispose();
    EXPECT_EQ(lazy.player(), nullptr);
}

TEST_F(VideoTest, ThumbnailIsCapturedOnceAndShared)
{
    QElapsedTimer t;
    t.start();
    const auto both = runTask(twoAtOnce(clip(), clip()));
    ASSERT_TRUE(both.has_value());
    ASSERT_TRUE((*both)[0].has_value());
    EXPECT_LT(t.elapsed(), 10000);
    EXPECT_EQ((*both)[0], (*both)[1]);
    // Two requests at once led to one capture; the second waited for the result of the first.
    EXPECT_EQ(VideoThumbnailService::captures(), 1);
    const QString file = *(*both)[0];
    EXPECT_EQ(file, VideoThumbnailService::thumbnailFile(clip()));
    QImage thumb(file);
    EXPECT_EQ(thumb.size(), QSize(160, 120));
    // A JPEG file begins with the bytes FF D8. The length is given explicitly so that the
    // comparison covers exactly these two bytes.
    EXPECT_EQ(readFile(file).left(2), QByteArray("\xFF\xD8", 2)); // JPEG

    // A later run finds the file on disk and starts no player.
    VideoThumbnailService::_reset();
    // The reset clears what the service holds in memory, and pointing it at the same folder again
    // leaves only the disk, as after a new start of the application.
    VideoThumbnailService::setCacheDirectory(dir.file(QStringLiteral("video_thumbs")));
    EXPECT_EQ(runTask(VideoThumbnailService::get(clip(), std::nullopt, std::nullopt, true)).value(), file);
    EXPECT_EQ(VideoThumbnailService::captures(), 0);
    // An empty file counts as missing.
    VideoThumbnailService::_reset();
    VideoThumbnailService::setCacheDirectory(dir.file(QStringLiteral("video_thumbs")));
    // Cutting the file to nothing imitates a write that never completed. Taking it for a thumbnail
    // would leave the video without a picture for good.
    writeFile(file, QByteArray());
    EXPECT_EQ(runTask(VideoThumbnailService::get(clip(), std::nullopt, std::nullopt, true)).value(), file);
    // The reset set the count back to 0, so this one is the new capture that replaced the empty
    // file.
    EXPECT_EQ(VideoThumbnailService::captures(), 1);
    EXPECT_GT(QFileInfo(file).size(), 0);
}

TEST_F(VideoTest, AliasCarriesTheThumbnailToTheUploadedAddress)
{
    const QString uploaded = QStringLiteral("https://upload.example/v/clip.mp4");
    const QString other = QStringLiteral("https://upload.example/v/other.mp4");
    runTask(VideoThumbnailService::alias(QStringLiteral("https://nothing.example/x.mp4"), uploaded));
    // The source has no thumbnail, so there is nothing to copy, and the alias must not leave an
    // empty or partial file under the new address.
    EXPECT_FALSE(QFileInfo::exists(VideoThumbnailService::thumbnailFile(uploaded)));
    const auto local = runTask(VideoThumbnailService::get(clip(), std::nullopt, std::nullopt, true)).value();
    ASSERT_TRUE(local.has_value());
    runTask(VideoThumbnailService::alias(clip(), uploaded));
    // The contents are compared, not the paths, because each address has a thumbnail file of its
    // own.
    EXPECT_EQ(readFile(VideoThumbnailService::thumbnailFile(uploaded)), readFile(*local));
    // The uploaded address shares the source's finished capture.
    const auto shared = runTask(VideoThumbnailService::get(uploaded)).value();
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(readFile(*shared), readFile(*local));
    // A target that already has a file keeps it.
    writeFile(VideoThumbnailService::thumbnailFile(other), QByteArray("keep"));
    runTask(VideoThumbnailService::alias(clip(), other));
    EXPECT_EQ(readFile(VideoThumbnailService::thumbnailFile(other)), QByteArray("keep"));
    // The whole test needed one player, for the local clip. Neither the aliases nor the request
    // for the uploaded address started another.
    EXPECT_EQ(VideoThumbnailService::captures(), 1);
}

TEST_F(VideoTest, PeersLocalPathsAndBrokenMediaGiveNoThumbnail)
{
    const QString junk = dir.file(QStringLiteral("junk.mp4"));
    // 3000 bytes of the letter j: the file exists and is not empty, but no player can decode it.
    writeFile(junk, QByteArray(3000, 'j'));
    // The clip itself is good and yields a thumbnail when the last argument is true, so the
    // refusal comes from that flag alone.
    EXPECT_FALSE(runTask(VideoThumbnailService::get(clip(), std::nullopt, std::nullopt, false)).value().has_value());
    EXPECT_EQ(VideoThumbnailService::captures(), 0); // never opened
    EXPECT_FALSE(runTask(VideoThumbnailService::get(junk, std::nullopt, std::nullopt, true)).value().has_value());
    // A failed capture leaves no file behind that a later request could take for a finished
    // thumbnail.
    EXPECT_FALSE(QFileInfo::exists(VideoThumbnailService::thumbnailFile(junk)));
}

TEST(VideoTime, Table)
{
    // 3725.4 s is 1 h, 2 min and 5.4 s; hours appear only when there are some, and the fraction is
    // dropped. The two values near a minute fit rounding to milliseconds first: 59.9996 becomes
    // 60.000 and shows 01:00, while 59.9994 becomes 59.999 and shows 00:59. Negative times show as
    // zero.
    const struct {
        double s;
        const char *text;
    } cases[] = {{3725.4, "1:02:05"}, {65, "01:05"}, {0, "00:00"}, {59.9996, "01:00"}, {59.9994, "00:59"}, {-1, "00:00"}};
    for (const auto &c : cases)
        EXPECT_EQ(formatVideoTime(c.s), QString::fromLatin1(c.text)) << c.s;
}

TEST_F(VideoTest, VideoMessagePlaysPausesSeeksAndShowsControls)
{
    VomoVideoMessage::Input in;
    in.url = clip();
    in.mime = QStringLiteral("video/mp4");
    // The address is a local path, which is opened only for one's own messages.
    in.outgoing = true;
    in.caption = QStringLiteral("  a walk by the river  ");
    VomoVideoMessage video(in);
    const QSizeF s = video.layout(600);
    // The video takes 400 of the 600 offered, so its width has an upper bound.
    EXPECT_EQ(s.width(), 400);
    EXPECT_GT(s.height(), 240); // frame plus caption
    // Layout alone opens no player, so a long list of messages does not start one for each video.
    EXPECT_EQ(video.player().player(), nullptr);
    EXPECT_EQ(video.timeText(), QStringLiteral("00:00"));
    EXPECT_FALSE(video.seekEnabled());
    EXPECT_FALSE(video.controlsShown());

    VomoBlockColumn column;
    column.addBlock({&video, std::nullopt, {}, false});
    column.resize(440, int(s.height()) + 20);
    column.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
    // The thumbnail arrives once the message is drawn.
    ASSERT_TRUE(waitUntil([&] { return video.thumbnail().has_value(); }));

    // The message works in its own coordinates, with its block's corner as the origin. Clicks sent
    // to the column need this offset added, while the direct mouse calls further down do not.
    const QPointF o = column.blockRect(&video).topLeft();
    QTest::mouseClick(&column, Qt::LeftButton, {}, (o + video.videoRect().center()).toPoint());
    // The opening state is set within the click itself; playing follows only once the player has
    // started.
    EXPECT_TRUE(video.opening());
    ASSERT_TRUE(waitUntil([&] { return video.playing(); }));
    EXPECT_TRUE(video.controlsShown());
    // The duration may come after playback has started, and the seek bar is of no use without it.
    ASSERT_TRUE(waitUntil([&] { return video.durationSeconds() > 0; }));
    EXPECT_TRUE(video.seekEnabled());
    // Only the end of the text is compared, because the elapsed time keeps moving while the clip
    // plays.
    EXPECT_TRUE(video.timeText().endsWith(QStringLiteral(" / 00:03")));

    video.toggle();
    ASSERT_TRUE(waitUntil([&] { return !video.playing(); }));
    // Paused with the output open: controls only while the pointer is over the video.
    video.mouseMove(QPointF(-50, -50), Qt::NoButton);
    EXPECT_FALSE(video.controlsShown());
    video.mouseMove(video.videoRect().center(), Qt::NoButton);
    EXPECT_TRUE(video.controlsShown());
    // Press and drag on the seek bar: a pending fraction; release: seek.
    const QRectF bar = video.seekRect();
    // The press is at 20 % of the bar and the release at 50 %. For a clip of 3000 ms that means
    // 600 and 1500, so the position expected below can only come from the release point.
    ASSERT_TRUE(video.mousePress(QPointF(bar.left() + bar.width() * 0.2, bar.center().y()), Qt::LeftButton, {}));
    video.mouseMove(QPointF(bar.left() + bar.width() * 0.5, bar.center().y()), Qt::LeftButton);
    video.mouseRelease(QPointF(bar.left() + bar.width() * 0.5, bar.center().y()), Qt::LeftButton);
    MpvMediaPlayer *p = video.player().player();
    ASSERT_TRUE(waitUntil([&] { return std::abs(p->positionMs() - 1500) < 150; }));
    column.repaint();
    EXPECT_FALSE(saveScreenshot(&column, QStringLiteral("media_video_paused")).isEmpty());
    EXPECT_FALSE(video.failed());
}

TEST_F(VideoTest, FullScreenShowsThePlayingVideoAndClosingLeavesThePlayerAsItIs)
{
    VomoVideoMessage::Input in;
    in.url = clip();
    in.mime = QStringLiteral("video/mp4");
    in.outgoing = true; // a local file plays only as one's own
    VomoVideoMessage video(in);
    const QSizeF s = video.layout(600);
    VomoBlockColumn column;
    column.addBlock({&video, std::nullopt, {}, false});
    column.resize(640, int(s.height()) + 120);
    column.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
    // The pointer clears itself if the view is deleted, so the waits below accept either a view
    // that is gone or one that is only hidden.
    QPointer<VomoVideoPopup> popup;
    video.onOpenPopup = [&](MpvMediaPlayer *player) { popup = VomoVideoPopup::open(&column, player, VomoColors::dark()); };
    ASSERT_TRUE(waitUntil([&] { return video.thumbnail().has_value(); }));

    const QPointF o = column.blockRect(&video).topLeft();
    QTest::mouseClick(&column, Qt::LeftButton, {}, (o + video.videoRect().center()).toPoint());
    ASSERT_TRUE(waitUntil([&] { return video.playing(); }));
    MpvMediaPlayer *player = video.player().player();
    ASSERT_NE(player, nullptr);

    // The bar's full-screen control opens the view on the same player.
    video.mouseMove(video.videoRect().center(), Qt::NoButton);
    // The rectangle is in the message's coordinates, as the direct mouse calls expect. It is kept
    // because the same spot is pressed again later.
    const QPointF full = video.controlRect(1).center();
    ASSERT_TRUE(video.mousePress(full, Qt::LeftButton, {}));
    video.mouseRelease(full, Qt::LeftButton);
    ASSERT_TRUE(popup);
    // The view covers the whole widget it was opened over.
    EXPECT_EQ(popup->geometry(), column.rect());
    EXPECT_TRUE(popup->playing());
    // The picture's rectangle may still be empty right after opening, and the ratio below would
    // then divide by zero.
    ASSERT_TRUE(waitUntil([&] { return popup && !popup->videoRect().isEmpty(); }));
    // Contain-fitted 160x120 frames, centred.
    const QRectF shown = popup->videoRect();
    EXPECT_NEAR(shown.width() / shown.height(), 160.0 / 120.0, 0.01);
    EXPECT_NEAR(shown.center().x(), column.width() / 2.0, 1);
    EXPECT_NEAR(shown.center().y(), column.height() / 2.0, 1);
    // A contain fit scales the frame until it meets the first pair of edges, so it fills either
    // the width or the height exactly. A smaller picture would pass the ratio and centre checks
    // but fail here.
    EXPECT_TRUE(shown.height() == column.height() || shown.width() == column.width());

    // A click pauses; the view shows it.
    QTest::mouseClick(popup, Qt::LeftButton, {}, shown.center().toPoint());
    // The player's state and the view's copy of it are both awaited, since the view may follow a
    // moment later.
    ASSERT_TRUE(waitUntil([&] { return !player->playing() && popup && !popup->playing(); }));
    EXPECT_FALSE(saveScreenshot(&column, QStringLiteral("media_video_popup_paused")).isEmpty());
    // × closes it; the player stays open and paused, and the row plays on from it.
    QTest::mouseClick(popup, Qt::LeftButton, {}, popup->closeRect().center().toPoint());
    ASSERT_TRUE(waitUntil([&] { return !popup || !popup->isVisible(); }));
    // The view only borrows the player. The message still holds the same one, open and at its
    // position, and can resume without loading the clip again.
    EXPECT_EQ(video.player().player(), player);
    EXPECT_TRUE(player->isOpen());
    EXPECT_FALSE(player->playing());
    video.toggle();
    EXPECT_TRUE(waitUntil([&] { return video.playing(); }));

    // Escape closes too, and so does the player going away.
    video.mouseMove(video.videoRect().center(), Qt::NoButton);
    ASSERT_TRUE(video.mousePress(full, Qt::LeftButton, {}));
    video.mouseRelease(full, Qt::LeftButton);
    ASSERT_TRUE(popup);
    QTest::keyClick(popup, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !popup || !popup->isVisible(); }));
    // Closing does not pause: the player was running when the view opened and runs on in the row.
    EXPECT_TRUE(player->playing());
    popup = VomoVideoPopup::open(&column, player, VomoColors::dark());
    ASSERT_TRUE(popup && popup->isVisible());
    // The message disposes of the player while the view is still showing it. The view has to close
    // in response, or it would go on using a player that no longer exists.
    video.player().dispose();
    EXPECT_TRUE(waitUntil([&] { return !popup || !popup->isVisible(); }));
}

TEST_F(VideoTest, VideoMessageFailuresBecomeAFileChip)
{
    const QString junk = dir.file(QStringLiteral("junk.mp4"));
    writeFile(junk, QByteArray(3000, 'j'));
    // The two rounds fail for different reasons: one's own file is opened but cannot be decoded,
    // and a peer's is a good clip that may not be opened. Both must end in the same state.
    for (const bool own : {true, false}) {
        VomoVideoMessage::Input in;
        in.url = own ? junk : clip(); // a peer's local path is never opened
        in.outgoing = own;
        int external = 0;
        VomoVideoMessage video(in);
        video.onOpenExternal = [&](const VomoVideoMessage::Input &) { ++external; };
        video.layout(400);
        video.toggle();
        ASSERT_TRUE(waitUntil([&] { return video.failed(); })) << own;
        EXPECT_FALSE(video.opening());
        // The layout has to be computed again after the failure, since the height shrinks from
        // that of a video to that of a file chip.
        EXPECT_EQ(video.layout(400).height(), VomoFileAttachmentChip::kHeight);
        ASSERT_TRUE(video.mousePress(QPointF(20, 20), Qt::LeftButton, {}));
        video.mouseRelease(QPointF(20, 20), Qt::LeftButton);
        // A click on the chip hands the file to the outside handler exactly once and does not try
        // to play it again.
        EXPECT_EQ(external, 1);
    }
    // The attachment preview builds the video message for videos.
    VomoAttachmentPreview::Input a;
    a.url = clip();
    a.mime = QStringLiteral("video/mp4");
    VomoAttachmentPreview preview(a);
    // The cast gives a null pointer when the preview has chosen any other kind of content.
    EXPECT_NE(dynamic_cast<VomoVideoMessage *>(&preview.content()), nullptr);
}

namespace {

// 3 s at 25 frames a second: a second each of pure red, green and blue, with sound.
QString colourClip()
{
    // Kept for the whole process, like the test pattern above, so the clip is encoded only once.
    static TempDir dir;
    static QString path;
    if (!path.isEmpty())
        return path;
    const QString out = dir.file(QStringLiteral("colours.mp4"));
    QProcess p;
    // The three pictures are inputs 0 to 2 and the tone is input 3, hence the map of 3:a. The
    // concat filter joins pictures only, with a=0. The green part uses lime because that is the
    // full 00FF00 in ffmpeg, while its green is a darker shade.
    p.start(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
            {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=160x120:r=25:d=1", "-f", "lavfi", "-i",
             "color=c=lime:s=160x120:r=25:d=1", "-f", "lavfi", "-i", "color=c=blue:s=160x120:r=25:d=1", "-f", "lavfi",
             "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]",
             "-map", "[v]", "-map", "3:a", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", "-y", out});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {};
    path = out;
    return path;
}

// The colour name of a drawn pixel when it is one of the clip's, clearly; empty otherwise.
QString colourName(QColor c)
{
    // The limits leave room for the small shifts of YUV encoding, yet keep out blends of two
    // colours and strongly dimmed pictures: 255 dimmed to 150, for example, gets no name.
    const int r = c.red(), g = c.green(), b = c.blue();
    if (r > 200 && g < 60 && b < 60)
        return QStringLiteral("red");
    if (g > 200 && r < 60 && b < 60)
        return QStringLiteral("green");
    if (b > 200 && r < 60 && g < 60)
        return QStringLiteral("blue");
    return {};
}

} // namespace

// What the message row draws while the clip plays holds its frames in their own colours, in order, and
// what it shows at the end is the clip's real last frame.
TEST_F(VideoTest, TheDrawnVideoShowsEveryPartOfTheClipInItsColours)
{
    if (colourClip().isEmpty())
        GTEST_SKIP() << "ffmpeg could not make the clip";
    VomoVideoMessage::Input in;
    in.url = colourClip();
    in.mime = QStringLiteral("video/mp4");
    in.outgoing = true; // a local file is played only from one's own messages
    VomoVideoMessage video(in);
    const QSizeF s = video.layout(600);
    VomoBlockColumn column;
    column.addBlock({&video, std::nullopt, {}, false});
    column.resize(440, int(s.height()) + 20);
    column.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
    const QPointF o = column.blockRect(&video).topLeft();
    // Away from the play orb in the middle and the controls at the bottom.
    const QRectF v = video.videoRect().translated(o);
    // The point is in the column's coordinates, because the colour is read from a grab of the
    // column and not from the video's own frame.
    const QPoint probe = QPointF(v.left() + v.width() * 0.25, v.top() + v.height() * 0.3).toPoint();
    ASSERT_TRUE(waitUntil([&] { return video.thumbnail().has_value(); }));
    QTest::mouseClick(&column, Qt::LeftButton, {}, v.center().toPoint());
    ASSERT_TRUE(waitUntil([&] { return video.playing(); }));

    QStringList seen;
    QStringList unclear;
    QElapsedTimer clock;
    clock.start();
    // The loop ends with the clip, after about 3 s. The limit of 8 s only keeps a player that
    // never stops from hanging the test.
    while (video.playing() && clock.elapsed() < 8000) {
        const QImage drawn = column.grab().toImage();
        const QColor c = drawn.pixelColor(probe);
        const QString name = colourName(c);
        // Until the first frame the thumbnail stands in, dimmed.
        if (name.isEmpty()) {
            // Unnamed colours count only after the first clear one; before that they belong to the
            // dimmed thumbnail.
            if (!seen.isEmpty())
                unclear << c.name();
        } else if (seen.isEmpty() || seen.last() != name) {
            // A name is added only when it differs from the last, so many samples of one colour
            // make one entry. A part that is missing, out of order or shown again changes the
            // list.
            seen << name;
        }
        // About one frame's length at 25 frames a second. The event loop has to run here, or no
        // new frame would reach the widget.
        spinFor(std::chrono::milliseconds(40));
    }
    EXPECT_EQ(seen, (QStringList{"red", "green", "blue"})) << "unclear: " << unclear.join(' ').toStdString();
    // A few samples may fall on a change of colour or on the dimming at the end. A larger number
    // would mean that wrong colours stay on screen.
    EXPECT_LE(unclear.size(), 6) << unclear.join(' ').toStdString();
    // Tells a clip that has ended from a loop that ran into its time limit; the checks of the last
    // frame make sense only for the former.
    ASSERT_FALSE(video.playing());
    // The end shows the last frame, dimmed under the play button, not another one.
    spinFor(std::chrono::milliseconds(300));
    const QColor end = column.grab().toImage().pixelColor(probe);
    // The last frame is blue but dimmed, so the limit is lower than the 200 asked for during
    // playback. The low limits for red and green rule out the first and second parts of the clip.
    EXPECT_GT(end.blue(), 140) << end.name().toStdString();
    EXPECT_LT(end.red(), 40) << end.name().toStdString();
    EXPECT_LT(end.green(), 40) << end.name().toStdString();
    EXPECT_FALSE(saveScreenshot(&column, QStringLiteral("media_video_ended")).isEmpty());
}
