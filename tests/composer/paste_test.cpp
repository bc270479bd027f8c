/*
 * Drives the composer's clipboard image path from end to end: Ctrl+V in a field stages the image
 * as a PNG in a temporary folder and opens a preview sheet, which ends in a send, a dismissal or a
 * chat switch. The fixture joins a fake port, an attach controller and a composer in one window,
 * and the tests read results from the controller's files, the overlay pointer and the port's
 * events. The clipboard belongs to the whole process, so the fixture clears it on both sides of a
 * test. Staging finishes in the event loop, so tests wait for a visible result before they check
 * state.
 */
#include "composer_fakes.h"

#include "presentation/composer/paste_image.h"
#include "presentation/composer/vomo_attach_bar.h"
#include "presentation/composer/vomo_attach_controller.h"
#include "presentation/composer/vomo_composer.h"
#include "presentation/composer/vomo_paste_overlay.h"
#include "support/temp_dir.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// A new QImage holds uninitialised pixels, so fill has to run before the image is used.
QImage sample(QColor color = QColor(40, 160, 90))
{
    QImage img(120, 80, QImage::Format_RGB32);
    img.fill(color);
    return img;
}

// Member order matters: members are destroyed in reverse, so the window and the composer parented
// to it go before the controller and the port that the composer was given.
class PasteTest : public ::testing::Test {
protected:
    TempDir dir;
    FakeComposerPort port;
    VomoAttachController attach;
    QWidget window;
    VomoComposer *composer = nullptr;

    void SetUp() override
    {
        QGuiApplication::clipboard()->clear();
        port.state.activeChatJid = QStringLiteral("alice@example.org");
        VomoComposerInputs in;
        in.attachController = &attach;
        in.chatJid = *port.state.activeChatJid;
        in.peerName = QStringLiteral("Alice");
        composer = new VomoComposer(port, in, &window);
        composer->setToastHandler([](const QString &) {});
        window.resize(640, 720);
        // Puts the composer at the bottom edge: with a height hint of 100 it spans y 620 to 720.
        composer->setGeometry(0, 720 - composer->sizeHint().height(), 640, composer->sizeHint().height());
        // A child widget counts as visible only when its window is shown; without this the check
        // that the attach bar is hidden would pass for the wrong reason.
        window.show();
    }
    void TearDown() override
    {
        // Members are destroyed after TearDown returns, so the composer still exists while the
        // controller cancels.
        attach.cancel();
        QGuiApplication::clipboard()->clear();
    }
    QList<SendMedia> sent() const
    {
        QList<SendMedia> out;
        for (const auto &e : port.events)
            if (std::holds_alternative<SendMedia>(e))
                out << std::get<SendMedia>(e);
        return out;
    }
    // 0x16 is the control character that belongs to Ctrl+V, passed as the text of the key event.
    void pasteInto(QWidget *field) { sendKey(field, Qt::Key_V, Qt::ControlModifier, "\x16"); }
};

TEST(PasteFolder, PrivateAndNewForEveryPaste)
{
    TempDir parent;
    const QString a = makePasteFolder(parent.path());
    const QString b = makePasteFolder(parent.path());
    ASSERT_FALSE(a.isEmpty());
    ASSERT_FALSE(b.isEmpty());
    EXPECT_NE(a, b);
    EXPECT_TRUE(QFileInfo(a).fileName().startsWith("ostrel_paste_"));
    // Keeps just the group and other bits and expects none. A folder with mode 0700 passes; 0750
    // would leave ReadGroup and ExeGroup set.
    EXPECT_EQ(QFileInfo(a).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                            QFile::WriteOther | QFile::ExeOther),
              QFileDevice::Permissions());
    EXPECT_EQ(QFileInfo(a).permissions() & QFile::ReadOwner, QFile::ReadOwner);
}

TEST(PasteFolder, PastedImagesGoWithTheirController)
{
    // On the heap, so that the test can choose the moment of destruction.
    auto *controller = new VomoAttachController;
    QImage img(8, 8, QImage::Format_RGB32);
    img.fill(Qt::blue);
    QGuiApplication::clipboard()->setImage(img);
    bool staged = false;
    // The lambda captures nothing on purpose. Its closure is a temporary that is gone after this
    // statement, while the coroutine may still be suspended; parameters are kept in the
    // coroutine's own frame.
    [](bool &out, VomoAttachController *c) -> QCoro::Task<> { out = co_await stageClipboardImage(c); }(staged,
                                                                                                       controller);
    ASSERT_TRUE(waitUntil([&] { return controller->hasPending(); }));
    // Copied now, because the controller's file list dies with it.
    const QString pasted = controller->files().first().file.path;
    EXPECT_TRUE(QFile::exists(pasted));
    delete controller;
    EXPECT_FALSE(QFile::exists(pasted)) << "an unsent paste does not outlive its chat pane";
    QGuiApplication::clipboard()->clear();
}

TEST_F(PasteTest, ShortcutPastesTextWhenTheClipboardHoldsNoImage)
{
    QGuiApplication::clipboard()->setText("plain words");
    composer->field()->setFocus();
    pasteInto(composer->field());
    // Once the text has arrived the paste has been decided, so the two absence checks below are
    // not merely early.
    ASSERT_TRUE(waitUntil([&] { return !composer->field()->toPlainText().isEmpty(); }));
    EXPECT_EQ(composer->field()->toPlainText(), "plain words");
    EXPECT_FALSE(attach.hasPending());
    EXPECT_EQ(composer->pasteOverlay(), nullptr);
}

TEST_F(PasteTest, ImageWinsOverTextAndOpensThePreview)
{
    auto *data = new QMimeData;
    data->setText("also text");
    data->setImageData(sample());
    // The clipboard takes ownership of the mime data, so the test does not delete it.
    QGuiApplication::clipboard()->setMimeData(data);
    pasteInto(composer->field());
    ASSERT_TRUE(waitUntil([&] { return composer->pasteOverlay() != nullptr; }));
    EXPECT_TRUE(composer->field()->toPlainText().isEmpty());
    ASSERT_EQ(attach.files().size(), 1);
    const StagedAttachFile f = attach.files().first();
    EXPECT_EQ(f.mime, "image/png");
    EXPECT_EQ(f.name(), "pasted.png");
    EXPECT_TRUE(QFileInfo(f.file.path).absolutePath().contains("ostrel_paste_"));
    EXPECT_TRUE(attach.pastePreviewOpen());
    EXPECT_FALSE(composer->attachBar()->isVisible()) << "the bar hides behind the preview";
    EXPECT_FALSE(composer->pasteOverlay()->previewBroken());
    EXPECT_TRUE(composer->pasteOverlay()->badgeText().isEmpty());
}

TEST_F(PasteTest, PasteInTheCaptionAddsToStagedFilesAndDismissDropsAll)
{
    const QString earlier = dir.file("earlier.txt");
    QFile f(earlier);
    f.open(QIODevice::WriteOnly);
    f.write("x");
    f.close();
    // Staged before the paste, so this file comes first and the pasted image is appended after it.
    attach.stage({{earlier, std::nullopt, std::nullopt}});
    QGuiApplication::clipboard()->setImage(sample());
    pasteInto(composer->attachBar()->captionField());
    ASSERT_TRUE(waitUntil([&] { return composer->pasteOverlay() != nullptr; }));
    VomoPasteOverlay *sheet = composer->pasteOverlay();
    // The badge counts the files beyond the first: two are staged, so 2 - 1 gives "+1". With a
    // single file it is empty.
    EXPECT_EQ(sheet->badgeText(), "+1");
    EXPECT_TRUE(sheet->previewBroken()) << "the first staged file is a text file";
    const QString pasted = attach.files().last().file.path;
    EXPECT_TRUE(QFile::exists(pasted));

    // Escape through the composer's handler dismisses the sheet: everything staged goes, the pasted file too.
    EXPECT_TRUE(composer->dismissOverlay());
    ASSERT_TRUE(waitUntil([&] { return composer->pasteOverlay() == nullptr; }));
    EXPECT_FALSE(attach.hasPending());
    EXPECT_FALSE(attach.pastePreviewOpen());
    EXPECT_FALSE(QFile::exists(pasted));
    EXPECT_TRUE(QFile::exists(earlier)) << "a file of the user's is never deleted";
    EXPECT_TRUE(port.events.isEmpty());
}

TEST_F(PasteTest, BarrierTapAndCloseButtonDismiss)
{
    // Both rounds use the same composer, so the second also shows that a new paste opens a sheet
    // after a dismissal.
    for (const bool barrier : {true, false}) {
        QGuiApplication::clipboard()->setImage(sample());
        pasteInto(composer->field());
        ASSERT_TRUE(waitUntil([&] { return composer->pasteOverlay() != nullptr; }));
        VomoPasteOverlay *sheet = composer->pasteOverlay();
        if (barrier) {
            // A point in the overlay's top left corner, sent straight to the overlay, so no hit
            // testing chooses another widget.
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 3), sheet->mapToGlobal(QPointF(3, 3)),
                              Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(sheet, &press);
        } else {
            sheet->close();
        }
        ASSERT_TRUE(waitUntil([&] { return composer->pasteOverlay() == nullptr; }));
        EXPECT_FALSE(attach.hasPending()) << barrier;
        EXPECT_FALSE(attach.pastePreviewOpen()) << barrier;
    }
}

TEST_F(PasteTest, EnterInTheSheetSendsOnceWithTheCaption)
{
    QGuiApplication::clipboard()->setImage(sample());
    pasteInto(composer->field());
    ASSERT_TRUE(waitUntil([&] { return composer->pasteOverlay() != nullptr; }));
    VomoPasteOverlay *sheet = composer->pasteOverlay();
    QPlainTextEdit *caption = sheet->captionField();
    caption->insertPlainText("look ");
    sheet->togglePicker();
    EXPECT_TRUE(sheet->pickerOpen());
    sheet->insertSmiley("smile");
    EXPECT_FALSE(sheet->pickerOpen());
    EXPECT_EQ(caption->toPlainText(), "look :smile:");
    // Shift+Enter adds a line break instead of sending, and the controller's caption follows the
    // field.
    sendKey(caption, Qt::Key_Return, Qt::ShiftModifier, "\r");
    EXPECT_EQ(attach.caption(), "look :smile:\n");
    sendKey(caption, Qt::Key_Return, Qt::NoModifier, "\r");
    // A second Enter with no wait after the first, while the sheet may still be closing. It must
    // not produce another send.
    sendKey(caption, Qt::Key_Return, Qt::NoModifier, "\r");
    ASSERT_TRUE(waitUntil([&] { return composer->pasteOverlay() == nullptr; }));
    ASSERT_EQ(sent().size(), 1);
    // The line break typed above is trimmed: "look :smile:\n" goes out as "look :smile:".
    EXPECT_EQ(sent()[0].caption, "look :smile:");
    EXPECT_EQ(sent()[0].mimeType, "image/png");
    EXPECT_FALSE(attach.pastePreviewOpen());
}

TEST_F(PasteTest, ContextMenuOffersPasteForAnImageOnly)
{
    QGuiApplication::clipboard()->clear();
    QMenu *menu = pasteImageContextMenu(composer->field(), &attach, [] {}, QPoint(1, 1));
    QAction *paste = nullptr;
    for (QAction *a : menu->actions())
        if (a->objectName() == "edit-paste")
            paste = a;
    ASSERT_NE(paste, nullptr);
    // The condition is never true, so this just runs out its short timeout. A late enabling of the
    // action would show up before the check below.
    waitUntil([] { return false; }, 20);
    EXPECT_FALSE(paste->isEnabled()) << "nothing to paste";
    delete menu;

    QGuiApplication::clipboard()->setImage(sample());
    bool presented = false;
    menu = pasteImageContextMenu(composer->field(), &attach, [&] { presented = true; }, QPoint(1, 1));
    for (QAction *a : menu->actions())
        if (a->objectName() == "edit-paste")
            paste = a;
    // The action becomes enabled some time after the menu is built, so the test waits before
    // triggering it.
    ASSERT_TRUE(waitUntil([&] { return paste->isEnabled(); }));
    paste->trigger();
    ASSERT_TRUE(waitUntil([&] { return presented; }));
    EXPECT_EQ(attach.files().size(), 1);
    delete menu;
}

TEST_F(PasteTest, ChatSwitchClosesThePreviewAndDropsTheImage)
{
    QGuiApplication::clipboard()->setImage(sample());
    pasteInto(composer->field());
    ASSERT_TRUE(waitUntil([&] { return composer->pasteOverlay() != nullptr; }));
    const QString pasted = attach.files().first().file.path;
    // Starts from the current inputs and changes the chat alone, so the switch is the sole cause
    // of what follows.
    VomoComposerInputs in = composer->inputs();
    in.chatJid = QStringLiteral("bob@example.org");
    composer->setInputs(in);
    ASSERT_TRUE(waitUntil([&] { return composer->pasteOverlay() == nullptr; }));
    EXPECT_FALSE(attach.hasPending());
    EXPECT_FALSE(QFile::exists(pasted));
    // The image must reach neither the old chat nor the new one.
    EXPECT_TRUE(port.events.isEmpty());
}

} // namespace
