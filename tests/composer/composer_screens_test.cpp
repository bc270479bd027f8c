/*
 * Puts the composer into its different states, in a light and a dark theme, and saves a screenshot
 * of them. The checks ask whether a bar or popup is there and whether the image was saved; no
 * pixels are compared. In the fixture, make() builds a themed window, place() fits the composer to
 * its foot and shot() saves it. The port and the attachment controller are shared by both theme
 * passes, so a pass has to undo what it staged.
 */
#include "composer_fakes.h"

#include "presentation/composer/voice_recorder.h"
#include "presentation/composer/vomo_attach_bar.h"
#include "presentation/composer/vomo_attach_controller.h"
#include "presentation/composer/vomo_composer.h"
#include "presentation/composer/vomo_composer_menus.h"
#include "presentation/composer/vomo_paste_overlay.h"
#include "presentation/composer/vomo_recording_bar.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_theme_link.h"
#include "support/screenshot.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The strip while replying with a typed line and the peer typing, and while editing, in both themes.
TEST(ComposerScreens, ReplyAndEditStrips)
{
    for (const bool dark : {false, true}) {
        VomoThemeController theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        theme.setSwitchDuration(0);
        for (const bool editing : {false, true}) {
            FakeComposerPort port;
            VomoAttachController attach;
            QWidget window;
            theme.attach(&window);
            auto m = std::make_shared<ChatMessage>();
            m->localId = "m1";
            m->body = editing ? "See you at noon" : "Are we still on for lunch tomorrow?";
            m->isOutgoing = editing;
            VomoComposerInputs in;
            in.attachController = &attach;
            in.chatJid = "alice@example.org";
            in.peerName = "Alice";
            (editing ? in.editingMessage : in.replyingTo) = m;
            in.typingLabel = QStringLiteral("Alice typing");
            in.showDemoChrome = true;
            port.state.activeChatJid = in.chatJid;
            auto *composer = new VomoComposer(port, in, &window);
            // In edit mode the composer fills the field with the message body itself, so text is
            // put in just for a reply.
            if (!editing)
                composer->field()->setPlainText("Yes, 12:30 at the usual place");
            window.resize(560, composer->sizeHint().height());
            composer->setGeometry(window.rect());
            window.show();
            // The condition never holds, so this waits out the 400 ms and gives layout and
            // painting time before the grab.
            waitUntil([] { return false; }, 400);
            const QString path = saveScreenshot(&window, QStringLiteral("composer_%1_%2")
                                                             .arg(editing ? "edit" : "reply", dark ? "dark" : "light"));
            EXPECT_FALSE(path.isEmpty());
        }
    }
}

// The chat surface behind the composer, so popups are seen over a list-like background.
class Surface : public QWidget {
public:
    explicit Surface(QWidget *parent = nullptr) : QWidget(parent), _theme(new VomoThemeLink(this)) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), _theme->colors().surface);
        p.setPen(_theme->colors().textMuted);
        // Rows stand 56 pixels apart and stop 140 short of the bottom, where the composer sits. At
        // a height of 560, y runs from 40 to 376, seven rows.
        for (int y = 40; y < height() - 140; y += 56)
            p.drawText(QRect(24, y, width() - 48, 20), Qt::AlignLeft, QStringLiteral("Earlier message in the chat"));
    }

private:
    VomoThemeLink *_theme;
};

// Returns the path it was given, so a call can stand directly inside an attachment entry. The
// circle scales with the size: 640 by 420 puts its centre at 426, 140 with a radius of 70.
QString photo(const QString &path, QColor a, QColor b, QSize size = {640, 420})
{
    QImage img(size, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    // A QImage made from a size has undefined pixels, so the gradient has to cover the full
    // rectangle.
    p.fillRect(img.rect(), g);
    p.setBrush(QColor(255, 255, 255, 120));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPoint(size.width() * 2 / 3, size.height() / 3), size.height() / 6, size.height() / 6);
    p.end();
    img.save(path, "PNG");
    return path;
}

// The composer at the foot of a chat-sized window, in both themes.
class ComposerScene : public ::testing::Test {
protected:
    TempDir dir;
    FakeComposerPort port;
    VomoAttachController attach;

    // Members are destroyed in reverse order, so the window and its child composer go before the
    // theme controller attached to the window. The composer pointer does not own anything, and it
    // stays valid when the scene is moved.
    struct Scene {
        std::unique_ptr<VomoThemeController> theme;
        std::unique_ptr<Surface> window;
        VomoComposer *composer = nullptr;
    };
    Scene make(bool dark, QSize size = {640, 560})
    {
        Scene s;
        s.theme = std::make_unique<VomoThemeController>(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        s.theme->setSwitchDuration(0);
        s.window = std::make_unique<Surface>();
        s.theme->attach(s.window.get());
        port.state.activeChatJid = QStringLiteral("alice@example.org");
        VomoComposerInputs in;
        in.attachController = &attach;
        in.chatJid = *port.state.activeChatJid;
        in.peerName = QStringLiteral("Alice");
        in.showDemoChrome = true;
        s.composer = new VomoComposer(port, in, s.window.get());
        s.window->resize(size);
        s.window->show();
        place(s);
        return s;
    }
    // Anchors the composer to the bottom edge: a hint of 100 in a window 560 high gives y = 460.
    // It runs twice because the hint can change once the composer has its real width. Call it
    // again when the content changes height.
    void place(Scene &s)
    {
        const int h = s.composer->sizeHint().height();
        s.composer->setGeometry(0, s.window->height() - h, s.window->width(), h);
        waitUntil([] { return false; }, 150);
        const int h2 = s.composer->sizeHint().height();
        s.composer->setGeometry(0, s.window->height() - h2, s.window->width(), h2);
        waitUntil([] { return false; }, 150);
    }
    void shot(Scene &s, const QString &name, bool dark)
    {
        waitUntil([] { return false; }, 200);
        EXPECT_FALSE(saveScreenshot(s.window.get(), name + (dark ? "_dark" : "_light")).isEmpty());
    }
};

TEST_F(ComposerScene, AttachmentBar)
{
    for (const bool dark : {false, true}) {
        Scene s = make(dark);
        auto write = [&](const QString &n) {
            QFile f(dir.file(n));
            f.open(QIODevice::WriteOnly);
            f.write("x");
            return AttachFileRef{dir.file(n), std::nullopt, std::nullopt};
        };
        attach.stage({{photo(dir.file("beach.png"), QColor(40, 120, 200), QColor(240, 200, 120)), std::nullopt, std::nullopt},
                      write("holiday.mov"), write("Quarterly report 2026.pdf"),
                      {photo(dir.file("forest.png"), QColor(20, 90, 50), QColor(160, 220, 120)), std::nullopt, std::nullopt},
                      write("notes.txt"), write("more.txt")});
        attach.setCaption(QStringLiteral("Photos from the trip"));
        place(s);
        ASSERT_TRUE(s.composer->attachBar()->isVisible());
        shot(s, QStringLiteral("composer_attach_bar"), dark);
        // The controller is shared with the next theme pass, which would otherwise start with
        // these files still staged.
        attach.cancel();
    }
}

TEST_F(ComposerScene, PlusMenuAndSmileyPicker)
{
    for (const bool dark : {false, true}) {
        Scene s = make(dark);
        s.composer->togglePlusMenu();
        ASSERT_TRUE(waitUntil([&] { return s.composer->plusLayer() != nullptr; }));
        shot(s, QStringLiteral("composer_plus_menu"), dark);
        // Opening the picker also closes the plus menu, so no separate close is needed.
        s.composer->toggleSmileyPicker();
        ASSERT_TRUE(waitUntil([&] { return s.composer->smileyLayer() != nullptr; }));
        shot(s, QStringLiteral("composer_smiley_picker"), dark);
        s.composer->closeSmileyPicker();
    }
}

TEST_F(ComposerScene, PastePreview)
{
    for (const bool dark : {false, true}) {
        Scene s = make(dark, {720, 720});
        attach.stage({{photo(dir.file("pasted.png"), QColor(200, 80, 120), QColor(90, 60, 200), {900, 600}),
                       QStringLiteral("image/png"), std::nullopt},
                      {photo(dir.file("second.png"), Qt::darkCyan, Qt::yellow), std::nullopt, std::nullopt}});
        s.composer->presentPasteOverlay();
        // The overlay has to exist as soon as the call returns, since its pointer is used without
        // waiting.
        ASSERT_NE(s.composer->pasteOverlay(), nullptr);
        s.composer->pasteOverlay()->captionField()->setPlainText(QStringLiteral("Look at this"));
        shot(s, QStringLiteral("composer_paste_preview"), dark);
        s.composer->pasteOverlay()->togglePicker();
        shot(s, QStringLiteral("composer_paste_preview_smileys"), dark);
        s.composer->pasteOverlay()->dismiss();
    }
}

TEST_F(ComposerScene, RecordingStrip)
{
    if (!gstCanRecordVoice())
        GTEST_SKIP() << "no AAC encoder";
    for (const bool dark : {false, true}) {
        Scene s = make(dark);
        const QString folder = dir.path();
        // GStreamer's audiotestsrc produces a test signal in place of a microphone, so the strip
        // can be recorded without sound hardware.
        s.composer->setVoiceRecorder(std::make_shared<VoiceRecorder>(
            makeGstVoiceRecorderBackend(QStringLiteral("audiotestsrc is-live=true")),
            [folder]() -> QCoro::Task<QString> { co_return folder; }));
        s.composer->startRecording();
        ASSERT_TRUE(waitUntil([&] { return s.composer->recordingLayer() != nullptr; }, 5000));
        auto *bar = static_cast<VomoRecordingBar *>(s.composer->recordingLayer()->popup());
        // Calls tick() 75 times in a row, so a recording under way can be pictured without waiting
        // for that many real ticks.
        for (int i = 0; i < 75; ++i)
            bar->tick();
        shot(s, QStringLiteral("composer_recording"), dark);
        s.composer->cancelRecording();
        // Cancelling may finish later, so the pass waits for recording to end before the scene is
        // destroyed with the loop body.
        ASSERT_TRUE(waitUntil([&] { return !s.composer->recording(); }, 5000));
    }
}

} // namespace
