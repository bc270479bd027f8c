// The image viewer: zoom sequence, rotation and reset, stepping, keys, swipes, controls by caption,
// download toasts, reply and forward, tooltips; screenshots in both languages' layouts.
#include "l10n/app_localizations.h"
#include "presentation/media/vomo_media_lightbox.h"
#include "services/test_files.h"
#include "support/coro_helpers.h"
#include "support/screenshot.h"
#include "support/temp_dir.h"

#include <QHelpEvent>
#include <QImage>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

#include <cmath>

using namespace ostrel;
using namespace ostrel::test;

namespace {

const AppLocalizations &en() { return lookupAppLocalizations(QStringLiteral("en")); }
const AppLocalizations &ru() { return lookupAppLocalizations(QStringLiteral("ru")); }

// The names are sorted so that the tests can compare them without depending on the order in which
// the controls are laid out.
QStringList controlNames(const VomoMediaLightbox &box)
{
    QStringList out;
    for (const auto &c : box.controls())
        out << c.first;
    out.sort();
    return out;
}

// A control that is not shown gives an empty rectangle whose centre is (0, 0). A click aimed at it
// would land in the window's corner and raise no error of its own.
QRectF controlRect(const VomoMediaLightbox &box, const QString &name)
{
    for (const auto &c : box.controls())
        if (c.first == name)
            return c.second;
    return {};
}

// The window is the parent of the viewers the tests create. Those are locals of the test body, so
// they are destroyed first and detach themselves, and the window never deletes them.
class LightboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Three plain images in clearly different colours. Their local paths are given to the
        // viewer as its addresses.
        for (int i = 0; i < 3; ++i) {
            QImage img(400, 300, QImage::Format_RGB32);
            img.fill(i == 0 ? QColor(0xE5, 0x73, 0x73) : i == 1 ? QColor(0x81, 0xC7, 0x84) : QColor(0x64, 0xB5, 0xF6));
            files << dir.file(QStringLiteral("%1.png").arg(i));
            img.save(files.back());
        }
        // The size is fixed before any viewer exists, because zoom centre and backdrop positions
        // are worked out from it.
        window.resize(900, 640);
    }

    // Without a message the caption still carries text, sender and time, but the viewer has
    // nothing to reply to or forward.
    MediaLightboxCaption caption(bool withMessage)
    {
        MediaLightboxCaption c;
        c.text = QStringLiteral("Sunset over the harbour");
        c.senderName = QStringLiteral("alice");
        // Built in local time, so the formatted text reads 18:04 in whatever time zone the test
        // runs.
        c.timestampMs = QDateTime(QDate(2026, 3, 7), QTime(18, 4)).toMSecsSinceEpoch();
        if (withMessage) {
            ChatMessage m;
            m.localId = QStringLiteral("m1");
            m.attachmentMime = QStringLiteral("image/png");
            m.attachmentName = QStringLiteral("sunset.png");
            c.message = m;
        }
        c.outgoing = false;
        return c;
    }

    TempDir dir;
    QStringList files;
    QWidget window;
};

} // namespace

TEST_F(LightboxTest, ZoomSequenceStaysWithinOneToSix)
{
    VomoMediaLightbox box(files, 0, {}, {}, std::nullopt, en(), {}, VomoColors::dark(), &window);
    EXPECT_DOUBLE_EQ(box.scale(), 1);
    // Zooming out at the lower limit must leave an exact identity, not a matrix that is merely
    // close to it, since the untransformed state is what allows swipes and hides the reset
    // control.
    box.zoomBy(1 / VomoMediaLightbox::kZoomStep); // at 1 already
    EXPECT_TRUE(box.matrix().isIdentity());
    for (int i = 0; i < 5; ++i)
        box.zoomBy(VomoMediaLightbox::kZoomStep);
    EXPECT_NEAR(box.scale(), std::pow(1.35, 5), 1e-9); // 4.484...
    EXPECT_TRUE(box.transformed());
    // Five steps give about 4.484, and a sixth would give about 6.053, so the scale is cut to the
    // limit of 6.
    box.zoomBy(VomoMediaLightbox::kZoomStep);
    EXPECT_DOUBLE_EQ(box.scale(), 6);
    const QTransform at6 = box.matrix();
    box.zoomBy(VomoMediaLightbox::kZoomStep);
    // At the limit the whole matrix stays as it is. Comparing only the scale would miss an image
    // that shifts with each further step.
    EXPECT_EQ(box.matrix(), at6);
    // Zooming is about the window centre: it stays where it was.
    const QPointF centre(window.width() / 2.0, window.height() / 2.0);
    EXPECT_NEAR(box.matrix().map(centre).x(), centre.x(), 1e-6);
    EXPECT_NEAR(box.matrix().map(centre).y(), centre.y(), 1e-6);
    // Keys: "-" zooms out, "=" and "+" in.
    QTest::keyClick(&box, Qt::Key_Minus);
    // The step out starts from the cut value 6, not from 6.053, and so gives about 4.444; one step
    // in returns to 6.
    EXPECT_NEAR(box.scale(), 6 / 1.35, 1e-9);
    QTest::keyClick(&box, Qt::Key_Equal);
    EXPECT_NEAR(box.scale(), 6, 1e-9);
    // Six steps would already take 6 to about 0.991, so the limit of 1 is reached on the sixth,
    // and the other four change nothing.
    for (int i = 0; i < 10; ++i)
        QTest::keyClick(&box, Qt::Key_Minus);
    EXPECT_NEAR(box.scale(), 1, 1e-9);
    QTest::keyClick(&box, Qt::Key_Plus);
    EXPECT_NEAR(box.scale(), 1.35, 1e-9);
}

TEST_F(LightboxTest, RotationCountsAsTransformedAndBlocksSwipes)
{
    VomoMediaLightbox box(files, 1, {}, {}, std::nullopt, en(), {}, VomoColors::dark(), &window);
    EXPECT_FALSE(controlNames(box).contains(QStringLiteral("reset")));
    // A quarter turn leaves the scale at 1, so a check of the scale alone would take the image for
    // untransformed.
    box.rotateBy(M_PI / 2);
    EXPECT_NEAR(box.angle(), M_PI / 2, 1e-9);
    EXPECT_TRUE(box.transformed());
    EXPECT_TRUE(controlNames(box).contains(QStringLiteral("reset")));
    // A negative speed means a swipe to the next image. It is ignored here because of the
    // rotation; the same call after the reset moves on to index 2.
    box.gestureEnded(-900);
    EXPECT_EQ(box.index(), 1);
    box.resetTransform();
    EXPECT_TRUE(box.matrix().isIdentity());
    EXPECT_FALSE(box.transformed());
    box.gestureEnded(-900);
    EXPECT_EQ(box.index(), 2);
    box.gestureEnded(399); // too slow
    EXPECT_EQ(box.index(), 2);
    // A positive speed goes back. Together with the 399 above, this places the limit between the
    // two values.
    box.gestureEnded(401);
    EXPECT_EQ(box.index(), 1);
}

TEST_F(LightboxTest, PanningDoesNotRedrawControlsButAScaleChangeDoes)
{
    VomoMediaLightbox box(files, 0, {}, {}, std::nullopt, en(), {}, VomoColors::dark(), &window);
    box.zoomBy(2);
    // The count is taken after the zoom, so only the matrix changes that follow are measured.
    const int redraws = box.redraws();
    // A translation leaves the scale alone, and the controls do not depend on where the image
    // lies, so dragging costs no redraw of them.
    box.setMatrix(box.matrix() * QTransform::fromTranslate(40, -25));
    EXPECT_EQ(box.redraws(), redraws);
    const double s = box.scale();
    box.setMatrix(box.matrix() * QTransform::fromScale(1.001, 1.001)); // below the 0.002 threshold
    EXPECT_EQ(box.redraws(), redraws);
    // A step of this size is past the threshold whether it is measured from the last matrix or
    // from the last redraw, and it must cause exactly one redraw.
    box.setMatrix(QTransform::fromScale(s + 0.01, s + 0.01));
    EXPECT_EQ(box.redraws(), redraws + 1);
}

TEST_F(LightboxTest, SteppingClampsAndResetsTheZoom)
{
    // A start index past the end is brought back to the last image, here 2 of the indices 0 to 2.
    VomoMediaLightbox box(files, 7, {}, {}, std::nullopt, en(), {}, VomoColors::dark(), &window);
    EXPECT_EQ(box.index(), 2);
    EXPECT_EQ(box.counterText(), QStringLiteral("3 / 3"));
    // There is no next control on the last image, no reset while nothing is transformed, and no
    // reply or forward without a caption.
    EXPECT_EQ(controlNames(box), (QStringList{"close", "download", "prev", "rotate", "zoomIn", "zoomOut"}));
    box.zoomBy(2);
    QTest::keyClick(&box, Qt::Key_Left);
    EXPECT_EQ(box.index(), 1);
    // The zoom belongs to the image being looked at, so the step to the left drops it.
    EXPECT_TRUE(box.matrix().isIdentity());
    EXPECT_EQ(box.image().spec().url, files[1]);
    EXPECT_FALSE(box.image().spec().lazy);
    // From index 1, the first press reaches 0 and the second has to stay there; stepping does not
    // wrap around to the last image.
    QTest::keyClick(&box, Qt::Key_Left);
    QTest::keyClick(&box, Qt::Key_Left);
    EXPECT_EQ(box.index(), 0);
    QTest::keyClick(&box, Qt::Key_Right);
    EXPECT_EQ(box.index(), 1);

    // One image: no counter, no arrows; the arrow keys do nothing.
    VomoMediaLightbox one({files[0]}, -4, {}, {}, std::nullopt, en(), {}, VomoColors::dark(), &window);
    // A negative start index is raised to 0 in the same way.
    EXPECT_EQ(one.index(), 0);
    EXPECT_TRUE(one.counterText().isEmpty());
    QTest::keyClick(&one, Qt::Key_Right);
    EXPECT_EQ(one.index(), 0);
    EXPECT_FALSE(controlNames(one).contains(QStringLiteral("next")));
}

TEST_F(LightboxTest, CaptionDecidesSenderAndMessageButtons)
{
    VomoMediaLightbox bare(files, 0, {}, {}, std::nullopt, en(), {}, VomoColors::dark(), &window);
    EXPECT_TRUE(bare.timeText().isEmpty());
    EXPECT_TRUE(bare.avatarLetter().isEmpty());
    EXPECT_FALSE(controlNames(bare).contains(QStringLiteral("reply")));

    MediaLightboxCaption c = caption(true);
    // A name made only of spaces counts as no name, so the avatar shows a question mark instead of
    // a blank.
    c.senderName = QStringLiteral("  ");
    VomoMediaLightbox full(files, 0, {}, {}, c, en(), {}, VomoColors::dark(), &window);
    EXPECT_EQ(full.avatarLetter(), QStringLiteral("?"));
    EXPECT_EQ(full.timeText(), QStringLiteral("7 Mar 2026 18:04"));
    EXPECT_TRUE(controlNames(full).contains(QStringLiteral("reply")));
    EXPECT_TRUE(controlNames(full).contains(QStringLiteral("forward")));
    VomoMediaLightbox russian(files, 0, {}, {}, caption(false), ru(), {}, VomoColors::dark(), &window);
    EXPECT_EQ(russian.avatarLetter(), QStringLiteral("A"));
    // Only the day is compared, which leaves the wording of the month to the locale.
    EXPECT_TRUE(russian.timeText().startsWith(QStringLiteral("7 ")));
    EXPECT_EQ(russian.labelOf(QStringLiteral("zoomIn")), QStringLiteral("Увеличить"));
    // The next arrow is present on the first of three images, yet it has no label, and so no text
    // for a tooltip.
    EXPECT_TRUE(russian.labelOf(QStringLiteral("next")).isEmpty());
}

TEST_F(LightboxTest, DownloadReplyForwardAndClose)
{
    std::vector<ChatAttachment> asked;
    // The download action captures this by reference, so assigning a new value before each call
    // chooses the result the viewer gets.
    ChatDownloadResult answer = ChatDownloadResult::savedFile;
    std::vector<QString> replies, forwards;
    MediaLightboxActions actions;
    // The attachment is taken by value and so lives in the coroutine's frame until it finishes.
    actions.download = [&](ChatAttachment a) -> QCoro::Task<ChatDownloadResult> {
        asked.push_back(a);
        co_return answer;
    };
    actions.reply = [&](const ChatMessage &m) { replies.push_back(m.localId); };
    actions.forward = [&](QWidget *, const ChatMessage &m) { forwards.push_back(m.localId); };
    // Both lists may be shorter than the files or have gaps. Image 0 has a key but no name, and
    // image 1 has a name but no key, so the two downloads below cover each fallback.
    const QList<MediaKeyNonce> keys = {{QStringLiteral("k0"), QStringLiteral("n0")}};
    const QList<std::optional<QString>> names = {std::nullopt, QStringLiteral("second.png")};
    VomoMediaLightbox box(files, 1, keys, names, caption(true), en(), actions, VomoColors::dark(), &window);
    int closed = 0;
    QObject::connect(&box, &VomoMediaLightbox::closed, [&] { ++closed; });

    runTask(box.download());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].url, files[1]);
    EXPECT_TRUE(asked[0].key.isEmpty()); // no key past the end of the list
    EXPECT_EQ(asked[0].fileName, std::optional<QString>(QStringLiteral("second.png")));
    EXPECT_EQ(asked[0].mimeType, std::optional<QString>(QStringLiteral("image/png")));
    EXPECT_EQ(box.toast(), std::optional<QString>(QStringLiteral("Image saved.")));
    box.prev();
    answer = ChatDownloadResult::failed;
    runTask(box.download());
    EXPECT_EQ(asked[1].key, QStringLiteral("k0"));
    EXPECT_EQ(asked[1].fileName, std::optional<QString>(QStringLiteral("sunset.png"))); // the message's name
    EXPECT_EQ(box.toast(), std::optional<QString>(QStringLiteral("Could not save image.")));
    // Cancelling is the user's own choice and earns no toast, so the text of the failure before it
    // stays until it runs out.
    answer = ChatDownloadResult::cancelled;
    runTask(box.download());
    EXPECT_EQ(box.toast(), std::optional<QString>(QStringLiteral("Could not save image."))); // unchanged
    EXPECT_TRUE(waitUntil([&] { return !box.toast(); }, std::chrono::milliseconds(3000)));

    // Forwarding leaves the viewer open, while replying closes it, as the two counts of closed
    // show.
    box.forward();
    EXPECT_EQ(forwards, std::vector<QString>{QStringLiteral("m1")});
    EXPECT_EQ(closed, 0);
    box.reply();
    EXPECT_EQ(replies, std::vector<QString>{QStringLiteral("m1")});
    EXPECT_EQ(closed, 1);

    VomoMediaLightbox noMessage(files, 0, {}, {}, caption(false), en(), actions, VomoColors::dark(), &window);
    int closed2 = 0;
    QObject::connect(&noMessage, &VomoMediaLightbox::closed, [&] { ++closed2; });
    // The actions are set but the caption has no message, so both calls do nothing, and reply does
    // not close the viewer either.
    noMessage.reply();
    noMessage.forward();
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(closed2, 0);
    QTest::keyClick(&noMessage, Qt::Key_Escape);
    EXPECT_EQ(closed2, 1);
}

TEST_F(LightboxTest, ClicksOnControlsAndBackdropAndTooltips)
{
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    VomoMediaLightbox box(files, 0, {}, {}, caption(true), ru(), {}, VomoColors::dark(), &window);
    box.show();
    int closed = 0;
    QObject::connect(&box, &VomoMediaLightbox::closed, [&] { ++closed; });
    // Each rectangle is looked up just before its click because the set of controls changes along
    // the way: reset, for one, exists only after the zoom.
    QTest::mouseClick(&box, Qt::LeftButton, {}, controlRect(box, QStringLiteral("next")).center().toPoint());
    EXPECT_EQ(box.index(), 1);
    QTest::mouseClick(&box, Qt::LeftButton, {}, controlRect(box, QStringLiteral("zoomIn")).center().toPoint());
    EXPECT_NEAR(box.scale(), 1.35, 1e-9);
    QTest::mouseClick(&box, Qt::LeftButton, {}, controlRect(box, QStringLiteral("reset")).center().toPoint());
    EXPECT_TRUE(box.matrix().isIdentity());
    // None of the clicks on controls was also taken for a click on the backdrop.
    EXPECT_EQ(closed, 0);

    // Qt's help event carries the same point twice, first in the widget's coordinates and then on
    // the screen, where the tooltip is placed.
    QHelpEvent help(QEvent::ToolTip, controlRect(box, QStringLiteral("download")).center().toPoint(),
                    box.mapToGlobal(controlRect(box, QStringLiteral("download")).center().toPoint()));
    QCoreApplication::sendEvent(&box, &help);
    EXPECT_EQ(QToolTip::text(), QStringLiteral("Скачать"));
    // The tooltip is shared by the whole application and would otherwise stay up for later tests.
    QToolTip::hideText();

    // A click on the backdrop closes.
    QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(30, window.height() / 2 + 80));
    EXPECT_EQ(closed, 1);
}

TEST_F(LightboxTest, Screens)
{
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    VomoMediaLightbox box(files, 1, {}, {}, caption(true), en(), {}, VomoColors::dark(), &window);
    box.show();
    // The image loads in the background. Without this wait the screenshot might show the viewer
    // before its picture is there.
    ASSERT_TRUE(waitUntil([&] {
        box.repaint();
        return box.image().phase() == VomoCachedImage::Phase::loaded;
    }));
    box.rotateBy(M_PI / 2);
    box.repaint();
    EXPECT_FALSE(saveScreenshot(&window, QStringLiteral("media_lightbox")).isEmpty());
}
