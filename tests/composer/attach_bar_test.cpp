/*
 * Drives the composer's attachment bar from staging files to sending them. Tests stage files on
 * the attach controller, send key and mouse events to the bar's widgets, and then read what the
 * fake chat port recorded. Controller, port and composer are wired together once per test by the
 * fixture, and the files are real ones in a temporary folder. Sending finishes asynchronously, so
 * a test has to wait for the expected number of sends, or for a toast, before it checks the
 * results.
 */
#include "composer_fakes.h"

#include "presentation/composer/paste_image.h"
#include "presentation/composer/vomo_attach_bar.h"
#include "presentation/composer/vomo_attach_controller.h"
#include "presentation/composer/vomo_composer.h"
#include "presentation/media/video_thumbnail_service.h"
#include "support/temp_dir.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QMouseEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QImage>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The composer with its attachment bar, in a window, against the recording chat port.
class AttachBarTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so `window` takes the composer down while `attach`
    // and `port`, which the composer uses, still exist. Keep those two declared before it.
    TempDir dir;
    FakeComposerPort port;
    VomoAttachController attach;
    QWidget window;
    // Owned by `window` as its child widget; it must not be deleted here.
    VomoComposer *composer = nullptr;
    QStringList toasts;

    void SetUp() override
    {
        // Has to be set before the inputs are filled, since chatJid below dereferences it.
        port.state.activeChatJid = QStringLiteral("alice@example.org");
        VomoComposerInputs in;
        in.attachController = &attach;
        in.chatJid = *port.state.activeChatJid;
        in.peerName = QStringLiteral("Alice");
        composer = new VomoComposer(port, in, &window);
        composer->setToastHandler([this](const QString &t) { toasts << t; });
        window.resize(560, 300);
        composer->setGeometry(0, 300 - composer->sizeHint().height(), 560, composer->sizeHint().height());
        // A child widget reports isVisible() only while its window is shown, so every visibility
        // check in these tests relies on this call.
        window.show();
    }
    VomoAttachBar *bar() const { return composer->attachBar(); }
    // The default content is plain text whatever the name says, so a file such as "clip.mov" is a
    // video by its extension alone. The file is closed when `f` goes out of scope, so the bytes
    // are on disk once the caller has the path.
    QString write(const QString &name, const QByteArray &bytes = "data")
    {
        QFile f(dir.file(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return dir.file(name);
    }
    // Writes PNG data regardless of the extension in `name`, giving a picture that can really be
    // decoded.
    QString image(const QString &name, QColor color = Qt::red)
    {
        QImage img(80, 40, QImage::Format_RGB32);
        img.fill(color);
        img.save(dir.file(name), "PNG");
        return dir.file(name);
    }
    AttachFileRef ref(const QString &path) const { return {path, std::nullopt, std::nullopt}; }
    // Keeps the order of sending and skips other kinds of event. The list is built anew on each
    // call, so it can be polled inside waitUntil.
    QList<SendMedia> sent() const
    {
        QList<SendMedia> out;
        for (const auto &e : port.events)
            if (std::holds_alternative<SendMedia>(e))
                out << std::get<SendMedia>(e);
        return out;
    }
};

TEST_F(AttachBarTest, ShowsWhileStagedAndNotDuringPastePreview)
{
    EXPECT_FALSE(bar()->isVisible());
    attach.stage({ref(image("a.png"))});
    EXPECT_TRUE(bar()->isVisible());
    EXPECT_FALSE(composer->field()->isVisible()) << "the bar stands in for the message field";
    // The paste preview only hides the bar; the staged files survive it, which is why the bar
    // returns when the preview closes.
    attach.setPastePreviewOpen(true);
    EXPECT_FALSE(bar()->isVisible());
    attach.setPastePreviewOpen(false);
    EXPECT_TRUE(bar()->isVisible());
    attach.cancel();
    EXPECT_FALSE(bar()->isVisible());
    EXPECT_TRUE(composer->field()->isVisible());
}

TEST_F(AttachBarTest, ThumbnailsByTypeAndOverflowTile)
{
    QFile broken(dir.file("broken.png"));
    broken.open(QIODevice::WriteOnly);
    broken.write("not a png");
    broken.close();
    // Six files fill four thumbnails, and the remaining two are counted in the fifth tile.
    // "broken.png" is named like an image but cannot be decoded, so it falls back to the file
    // tile.
    attach.stage({ref(image("a.png")), ref(dir.file("broken.png")), ref(write("clip.mov")), ref(write("notes.pdf")),
                  ref(write("e.txt")), ref(write("f.txt"))});
    const QList<QWidget *> tiles = bar()->tiles();
    ASSERT_EQ(tiles.size(), 5) << "four thumbnails and the overflow tile";
    using Kind = VomoAttachThumb::Kind;
    const QList<Kind> kinds{Kind::image, Kind::file, Kind::video, Kind::file};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(static_cast<VomoAttachThumb *>(tiles[i])->kind(), kinds[i]) << i;
    EXPECT_EQ(bar()->overflowText(), "+2");
    // The path is already staged, so its entry is replaced and the total stays at six.
    attach.replaceNamed(ref(write("f.txt")));
    EXPECT_EQ(bar()->overflowText(), "+2") << "a replaced file keeps the count";
}

TEST_F(AttachBarTest, VideoTileShowsAStillFrameOnceItIsReady)
{
    const QString ffmpeg = QStandardPaths::findExecutable("ffmpeg");
    // The test is skipped, not failed, on machines without the tool that makes its input.
    if (ffmpeg.isEmpty())
        GTEST_SKIP() << "ffmpeg makes the sample video";
    const QString clip = dir.file("clip.mp4");
    QProcess make;
    make.start(ffmpeg, {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "1", "-pix_fmt",
                        "yuv420p", "-y", clip});
    ASSERT_TRUE(make.waitForFinished(20000));
    ASSERT_TRUE(QFileInfo(clip).size() > 0);
    VideoThumbnailService::setCacheDirectory(dir.file("thumbs"));
    // The still frame itself is the thumbnail service's; here only the tile's use of it is checked.
    std::optional<QString> still;
    bool done = false;
    // The lambda captures nothing and takes all it needs as parameters. Its closure is gone at the
    // end of the statement while the coroutine may still be suspended, so captures would dangle,
    // whereas parameters live in the coroutine's own frame. The path is taken by value for the
    // same reason.
    [](std::optional<QString> &out, bool &finished, QString video) -> QCoro::Task<> {
        out = co_await VideoThumbnailService::get(video, std::nullopt, std::nullopt, true);
        finished = true;
    }(still, done, clip);
    waitUntil([&] { return done; }, 15000);
    if (!still)
        GTEST_SKIP() << "no still frame from the thumbnail service here";
    attach.stage({ref(clip)});
    auto *tile = static_cast<VomoAttachThumb *>(bar()->tiles().first());
    EXPECT_EQ(tile->kind(), VomoAttachThumb::Kind::video);
    EXPECT_FALSE(tile->hasPicture()) << "the film glyph stands in at first";
    // Waiting runs the event loop, in which the bar may replace its tiles. The guarded pointer
    // turns null if this one is deleted, so the condition does not touch a dead widget.
    QPointer<VomoAttachThumb> guard = tile;
    EXPECT_TRUE(waitUntil([&] { return guard && guard->hasPicture(); }, 15000));
    VideoThumbnailService::_reset();
}

TEST_F(AttachBarTest, ComposerTextBecomesCaptionAndEnterSendsThroughTheBar)
{
    // Staging moves the typed text into the caption, trimmed, and empties the field, so the text
    // cannot be sent a second time as a message.
    composer->field()->setPlainText("  hello ");
    attach.stage({ref(image("a.png")), ref(image("b.png", Qt::blue))});
    EXPECT_EQ(bar()->captionField()->toPlainText(), "hello");
    EXPECT_TRUE(composer->field()->toPlainText().isEmpty());

    // Shift+Enter breaks the caption's line; Enter sends the album with the caption on its last image.
    QPlainTextEdit *caption = bar()->captionField();
    caption->moveCursor(QTextCursor::End);
    sendKey(caption, Qt::Key_Return, Qt::ShiftModifier, "\r");
    caption->insertPlainText("world");
    EXPECT_EQ(attach.caption(), "hello\nworld");
    sendKey(caption, Qt::Key_Return, Qt::NoModifier, "\r");
    // Enter only starts the sending; the two events arrive while the event loop runs.
    ASSERT_TRUE(waitUntil([&] { return sent().size() == 2; }));
    EXPECT_EQ(sent()[0].mimeType, "image/png");
    EXPECT_FALSE(sent()[0].caption.has_value());
    EXPECT_EQ(sent()[1].caption, "hello\nworld");
    EXPECT_FALSE(attach.hasPending());
    EXPECT_TRUE(caption->toPlainText().isEmpty());
    EXPECT_FALSE(bar()->isVisible());
}

TEST_F(AttachBarTest, CaptionAndMimeTablesThroughTheBar)
{
    // A caption goes on the last item when the set is a single file or consists only of images,
    // and on none when a video is mixed in. MIME types come from the extension in either case,
    // since all these files hold the same bytes. A name without an extension gives
    // application/octet-stream.
    struct Case {
        const char *what;
        QStringList names;
        QStringList mimes;
        QList<bool> captioned;
    };
    const QList<Case> cases{
        {"one file", {"report.PDF"}, {"application/pdf"}, {true}},
        {"three images", {"a.png", "b.JPG", "c.heic"}, {"image/png", "image/jpeg", "image/heic"}, {false, false, true}},
        {"image and video", {"a.png", "clip.mov"}, {"image/png", "video/mp4"}, {false, false}},
        {"no extension", {"notes"}, {"application/octet-stream"}, {true}},
    };
    for (const Case &c : cases) {
        // Clears the sends of the previous row, so the count awaited below belongs to this row
        // alone.
        port.events.clear();
        QList<AttachFileRef> refs;
        for (const QString &n : c.names)
            refs << ref(write(n));
        attach.stage(refs);
        bar()->captionField()->setPlainText(QStringLiteral("  look  "));
        // Enter on the number pad arrives as a different key with its own modifier and has to send
        // just like Return.
        sendKey(bar()->captionField(), Qt::Key_Enter, Qt::KeypadModifier, "\r");
        ASSERT_TRUE(waitUntil([&] { return sent().size() == c.names.size(); })) << c.what;
        for (int i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(sent()[i].mimeType, c.mimes[i]) << c.what << " " << i;
            EXPECT_EQ(sent()[i].caption.has_value(), c.captioned[i]) << c.what << " " << i;
            if (c.captioned[i]) {
                EXPECT_EQ(*sent()[i].caption, "look") << c.what;
            }
        }
    }
}

TEST_F(AttachBarTest, UnreadableFileIsReportedAndTheRestStayInTheBar)
{
    const QString a = write("a.txt");
    // Files are sent in order and sending stops at the first failure. "a.txt" goes out, "gone.txt"
    // was never created, and "c.txt" is not tried although it is readable. The failed file and
    // those after it stay staged with the caption, ready for another attempt.
    attach.stage({ref(a), ref(dir.file("gone.txt")), ref(write("c.txt"))});
    bar()->captionField()->setPlainText("three files");
    sendKey(bar()->captionField(), Qt::Key_Return, Qt::NoModifier, "\r");
    // The toast marks the point where sending has stopped; checking earlier could see a
    // half-finished run.
    ASSERT_TRUE(waitUntil([&] { return !toasts.isEmpty(); }));
    EXPECT_TRUE(toasts.first().contains("gone.txt")) << toasts.first().toStdString();
    ASSERT_EQ(sent().size(), 1);
    EXPECT_EQ(sent()[0].fileName, "a.txt");
    EXPECT_TRUE(bar()->isVisible());
    ASSERT_EQ(attach.files().size(), 2);
    EXPECT_EQ(attach.files()[0].name(), "gone.txt");
    EXPECT_EQ(attach.files()[1].name(), "c.txt");
    EXPECT_EQ(bar()->tiles().size(), 2);
    EXPECT_EQ(bar()->captionField()->toPlainText(), "three files");
}

TEST_F(AttachBarTest, CancelButtonAndEscapeDropStagedFiles)
{
    attach.stage({ref(write("a.txt"))});
    auto *cancel = bar()->findChild<QWidget *>("attachCancel");
    ASSERT_NE(cancel, nullptr);
    // Both halves of a click are delivered straight to the widget, so the result does not depend
    // on the real mouse or on window focus.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 20), cancel->mapToGlobal(QPointF(5, 20)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 20), cancel->mapToGlobal(QPointF(5, 20)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(cancel, &press);
    QCoreApplication::sendEvent(cancel, &release);
    EXPECT_FALSE(attach.hasPending());

    attach.stage({ref(write("b.txt"))});
    // The composer reports true because it had staged files to drop. As the last check shows,
    // neither way of cancelling sends anything to the port.
    EXPECT_TRUE(composer->dismissOverlay());
    EXPECT_FALSE(attach.hasPending());
    EXPECT_TRUE(port.events.isEmpty());
}

TEST_F(AttachBarTest, DroppedPastedImageIsDeletedButASentOneIsKept)
{
    QImage img(4, 4, QImage::Format_RGB32);
    img.fill(Qt::green);
    QByteArray png;
    {
        // The inner scope closes the buffer before `png` is used.
        QBuffer b(&png);
        b.open(QIODevice::WriteOnly);
        img.save(&b, "PNG");
    }
    bool staged = false;
    [](bool &out, VomoAttachController *c, QByteArray bytes) -> QCoro::Task<> {
        out = co_await stageClipboardBytes(c, bytes);
    }(staged, &attach, png);
    // No event loop runs between the call and this check, so staging has to finish without
    // suspending.
    ASSERT_TRUE(staged);
    const QString pasted = attach.files().first().file.path;
    EXPECT_TRUE(QFile::exists(pasted));
    // A pasted image exists only as a file made for the paste, so cancelling removes it from disk.
    attach.cancel();
    EXPECT_FALSE(QFile::exists(pasted));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(pasted).absolutePath())) << "the paste folder goes with it";

    [](bool &out, VomoAttachController *c, QByteArray bytes) -> QCoro::Task<> {
        out = co_await stageClipboardBytes(c, bytes);
    }(staged, &attach, png);
    const QString second = attach.files().first().file.path;
    sendKey(bar()->captionField(), Qt::Key_Return, Qt::NoModifier, "\r");
    ASSERT_TRUE(waitUntil([&] { return sent().size() == 1; }));
    EXPECT_TRUE(QFile::exists(second)) << "a sent image stays for the upload";
    // The port gets the path of the pasted file itself, not of a copy, so deleting the file after
    // sending would leave the upload without its data.
    EXPECT_EQ(sent()[0].localPath, second);
}

} // namespace
