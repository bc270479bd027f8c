/*
 * Drives a real VomoComposer in a shown window through its popups: the plus menu, the smiley
 * picker and the file panel opened from the menu. Clicks are sent as synthetic mouse events, and
 * the results are read from the composer's layers and text field, the attach controller and the
 * fake port. Popups are put in and taken away over the event loop, so the tests call settle()
 * after opening one and before looking at its layer. The fixture replaces the file panel with a
 * recording callback; the last test removes it and answers the real dialog from a timer.
 */
#include "composer_fakes.h"

#include "presentation/common/smiley_sets.h"
#include "presentation/composer/vomo_attach_controller.h"
#include "presentation/composer/vomo_composer.h"
#include "presentation/composer/vomo_composer_icon_button.h"
#include "presentation/composer/vomo_composer_menus.h"
#include "presentation/composer/vomo_smiley_picker.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>
#include <QHash>
#include <QImage>
#include <QMouseEvent>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Sends both events straight to the widget, whatever lies on top of it, and returns after they are
// handled. The release names no button as held, since that field describes the state after the
// event.
void click(QWidget *w, QPoint at)
{
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &release);
}

class MenusTest : public ::testing::Test {
protected:
    // Members are destroyed from the last to the first, so the window takes its child composer
    // down while the port, timers and controller it uses still exist.
    FakeComposerPort port;
    FakeTimers timers;
    VomoAttachController attach;
    QWidget window;
    QWidget *elsewhere = nullptr;
    VomoComposer *composer = nullptr;
    QStringList picks;

    void SetUp() override
    {
        port.state.activeChatJid = QStringLiteral("alice@example.org");
        VomoComposerInputs in;
        in.attachController = &attach;
        in.chatJid = *port.state.activeChatJid;
        in.peerName = QStringLiteral("Alice");
        in.showDemoChrome = true;
        elsewhere = new QWidget(&window);
        elsewhere->setGeometry(0, 0, 560, 200);
        composer = new VomoComposer(port, in, &window, timers);
        // Stands in for the file panel: an empty filter yields a PDF, any other a PNG. The paths
        // need not exist, since staging takes the type from the name.
        composer->setAttachPicker([this](const QString &accept) {
            picks << accept;
            return QList<AttachFileRef>{{QStringLiteral("/tmp/x/%1").arg(accept.isEmpty() ? "doc.pdf" : "shot.png"),
                                         std::nullopt, std::nullopt}};
        });
        window.resize(560, 600);
        // Places the composer along the bottom edge of the 600 px window, which leaves room above
        // it for the popups.
        composer->setGeometry(0, 600 - composer->sizeHint().height(), 560, composer->sizeHint().height());
        window.show();
        // The predicate never holds, so this just runs events for 30 ms while the window comes up.
        waitUntil([] { return false; }, 30);
    }
    // Lets the popup layer go in after its frame.
    void settle() { waitUntil([] { return false; }, 20); }
};

TEST_F(MenusTest, PlusMenuAndPickerAreExclusiveAndSitAboveTheComposer)
{
    composer->togglePlusMenu();
    settle();
    ASSERT_NE(composer->plusLayer(), nullptr);
    const QRect menu = composer->plusLayer()->geometry();
    // The cast is unchecked: plusLayer() has to hold the plus menu here, which the assertion above
    // makes sure of for null only.
    const auto *plus = static_cast<VomoPlusMenu *>(composer->plusLayer()->popup());
    const QPoint panelBottomLeft = composer->plusLayer()->mapTo(&window, plus->panelRect().bottomLeft());
    QWidget *attachButton = nullptr;
    // The button is picked out among the composer's icon buttons by its tooltip, so changing that
    // text breaks this lookup.
    for (auto *b : composer->findChildren<VomoComposerIconButton *>())
        if (b->toolTip() == "Attach")
            attachButton = b;
    ASSERT_NE(attachButton, nullptr);
    const QPoint attachTopLeft = attachButton->mapTo(&window, QPoint(0, 0));
    EXPECT_EQ(panelBottomLeft.x(), attachTopLeft.x());
    // QRect's bottom is its last row, hence the + 1. A panel with top 100 and height 50 has bottom
    // 149; adding 1 gives 150, which fits a button whose top is at 160.
    EXPECT_EQ(panelBottomLeft.y() + 1, attachTopLeft.y() - 10) << "10 px above the attach button";
    EXPECT_GT(menu.height(), 0);

    composer->toggleSmileyPicker();
    settle();
    // Opening one popup closes the other, so there is no separate call to close the menu.
    EXPECT_FALSE(composer->plusOpen());
    EXPECT_TRUE(composer->smileyOpen());
    ASSERT_NE(composer->smileyLayer(), nullptr);
    auto *picker = static_cast<VomoSmileyPicker *>(composer->smileyLayer()->popup());
    EXPECT_EQ(picker->panelRect().width(), composer->frame()->width()) << "as wide as the frame";
    const QPoint pickerBottom = composer->smileyLayer()->mapTo(&window, picker->panelRect().bottomLeft());
    EXPECT_EQ(pickerBottom.x(), composer->frame()->mapTo(&window, QPoint(0, 0)).x());
    EXPECT_EQ(pickerBottom.y() + 1, composer->frame()->mapTo(&window, QPoint(0, 0)).y() - 4);

    composer->togglePlusMenu();
    settle();
    EXPECT_TRUE(composer->plusOpen());
    EXPECT_FALSE(composer->smileyOpen());
    // The layer is gone after the event loop has run, not merely hidden.
    EXPECT_EQ(composer->smileyLayer(), nullptr);
}

TEST_F(MenusTest, PressOutsideClosesThePopupAndStillReachesTheTarget)
{
    // Counts presses, so the check can tell a swallowed press (0) from one delivered twice (2).
    struct Target : QWidget {
        int presses = 0;
        using QWidget::QWidget;
        void mousePressEvent(QMouseEvent *) override { ++presses; }
    };
    auto *target = new Target(elsewhere);
    target->setGeometry(0, 0, 100, 100);
    target->show();
    composer->toggleSmileyPicker();
    settle();
    ASSERT_NE(composer->smileyLayer(), nullptr);
    click(target, QPoint(10, 10));
    settle();
    EXPECT_EQ(target->presses, 1);
    EXPECT_FALSE(composer->smileyOpen());
    EXPECT_EQ(composer->smileyLayer(), nullptr);

    composer->togglePlusMenu();
    settle();
    ASSERT_NE(composer->plusLayer(), nullptr);
    // A press inside the menu keeps it open until an item acts.
    auto *menu = static_cast<VomoPlusMenu *>(composer->plusLayer()->popup());
    // Sends the press alone, because a complete click on a row would act on it and close the menu.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(menu->rowRect(0).center()),
                      menu->mapToGlobal(QPointF(menu->rowRect(0).center())), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(menu, &press);
    settle();
    EXPECT_TRUE(composer->plusOpen());
    click(target, QPoint(5, 5));
    settle();
    EXPECT_FALSE(composer->plusOpen());

    // The attach button toggles the menu itself: a press there closes it once, it does not reopen it.
    QWidget *attachButton = nullptr;
    for (auto *b : composer->findChildren<VomoComposerIconButton *>())
        if (b->toolTip() == "Attach")
            attachButton = b;
    click(attachButton, QPoint(4, 4));
    settle();
    EXPECT_TRUE(composer->plusOpen());
    // This press counts both as outside the menu and as a click on its toggle. If the first closed
    // the menu and the second then toggled it, it would be open again.
    click(attachButton, QPoint(4, 4));
    settle();
    EXPECT_FALSE(composer->plusOpen());
    EXPECT_EQ(composer->plusLayer(), nullptr);
}

TEST_F(MenusTest, PlusMenuItemsAttachImagesOrAFile)
{
    EXPECT_EQ(VomoPlusMenu::rowLabel(0), "Voice message");
    EXPECT_EQ(VomoPlusMenu::rowLabel(1), "Image");
    EXPECT_EQ(VomoPlusMenu::rowLabel(2), "File");
    composer->togglePlusMenu();
    settle();
    auto *menu = static_cast<VomoPlusMenu *>(composer->plusLayer()->popup());
    click(menu, menu->rowRect(1).center());
    settle();
    EXPECT_FALSE(composer->plusOpen());
    // The Image row passes a filter, while the File row passes an empty string.
    EXPECT_EQ(picks, QStringList{"image/*"});
    ASSERT_EQ(attach.files().size(), 1);
    EXPECT_EQ(attach.files()[0].mime, "image/png");

    composer->togglePlusMenu();
    settle();
    // Fetched again after each opening, as the earlier menu went away with its layer and the old
    // pointer must not be used.
    menu = static_cast<VomoPlusMenu *>(composer->plusLayer()->popup());
    click(menu, menu->rowRect(2).center());
    settle();
    EXPECT_EQ(picks, (QStringList{"image/*", ""}));
    // The second pick is added to the staged files and does not replace them.
    ASSERT_EQ(attach.files().size(), 2);
    EXPECT_EQ(attach.files()[1].mime, "application/pdf");

    // Without an open chat nothing is offered or staged.
    attach.cancel();
    port.state.activeChatJid.reset();
    composer->attach(QStringLiteral("image/*"));
    // Still 2: without a chat the picker is not even asked, so the user is not shown a panel whose
    // result would be lost.
    EXPECT_EQ(picks.size(), 2);
    EXPECT_FALSE(attach.hasPending());
}

TEST_F(MenusTest, SmileyTokenGoesOverTheSelectionOrAtTheEnd)
{
    struct Case {
        const char *what;
        QString text;
        int anchor; // -1: the caret stays where the text left it
        int position;
        QString id;
        QString expected;
        int caret;
    };
    // The caret ends right after the token, and no spaces are added. In "ab" with the caret at 1,
    // the 7 characters of :smile: lead to 8. In "hello world" the selection from 6 to 11 is
    // replaced by the 10 characters of :zol-beer:, which leads to 16.
    const QList<Case> cases{
        {"caret between letters", "ab", 1, 1, "smile", "a:smile:b", 8},
        {"selection replaced", "hello world", 6, 11, "zol-beer", "hello :zol-beer:", 16},
        {"caret at the end", "ab", 2, 2, "angel", "ab:angel:", 9},
        {"empty field", "", -1, -1, "ok", ":ok:", 4},
    };
    for (const Case &c : cases) {
        composer->field()->setPlainText(c.text);
        if (c.anchor >= 0) {
            QTextCursor cur = composer->field()->textCursor();
            // The first call sets the anchor and the second moves only the caret, so equal numbers
            // give a bare caret and different ones a selection.
            cur.setPosition(c.anchor);
            cur.setPosition(c.position, QTextCursor::KeepAnchor);
            composer->field()->setTextCursor(cur);
        }
        // Opened anew for each case, so that every insertion is also seen to close the picker.
        composer->toggleSmileyPicker();
        settle();
        composer->insertSmileyToken(c.id);
        EXPECT_EQ(composer->field()->toPlainText(), c.expected) << c.what;
        EXPECT_EQ(composer->field()->textCursor().position(), c.caret) << c.what;
        EXPECT_FALSE(composer->field()->textCursor().hasSelection()) << c.what;
        EXPECT_FALSE(composer->smileyOpen()) << c.what;
    }
}

TEST_F(MenusTest, PickerCellsInsertNamesNotNumbers)
{
    composer->toggleSmileyPicker();
    settle();
    auto *picker = static_cast<VomoSmileyPicker *>(composer->smileyLayer()->popup());
    VomoSmileyGrid *grid = picker->grid();
    // The two sets share one run of indexes: 0 to 48 are the numbered set, 49 to 248 the named
    // one.
    EXPECT_EQ(grid->cellCount(), 49 + 200);
    EXPECT_EQ(grid->cellName(0), smileyEntry(0).name);
    EXPECT_EQ(grid->cellName(49), "zol-beer");
    // Cell 1 of the numbered set: its name, not its number.
    click(grid, grid->cellRect(1).center());
    EXPECT_EQ(composer->field()->toPlainText(), ":" + smileyEntry(1).name + ":");
    EXPECT_FALSE(composer->smileyOpen());
    // Twenty columns: cell 20 starts the second row.
    EXPECT_EQ(grid->cellRect(20).left(), grid->cellRect(0).left());
    EXPECT_GT(grid->cellRect(20).top(), grid->cellRect(0).top());
    // With twenty columns the first set fills two rows and nine cells of a third. The second set
    // does not continue that row but starts below its own label.
    EXPECT_GT(grid->cellRect(49).top(), grid->sectionLabelRect().top()) << "the second set sits under its label";
}

// Every cell of the picker shows a face of its own (the generated artwork), so what a click inserts is what the
// cell showed.
TEST_F(MenusTest, EveryPickerCellShowsItsOwnFace)
{
    // A grid on its own with a callback that does nothing; grab() paints it without the window
    // being involved.
    VomoSmileyGrid grid([](const QString &) {});
    // The height is derived from the width, so every row fits into the one picture and no cell is
    // cut off.
    grid.resize(VomoSmileyGrid::kColumns * 34, grid.heightForWidth(VomoSmileyGrid::kColumns * 34));
    // Four bytes per pixel leave no padding at the end of a row, so the raw bytes compared below
    // are pixels and nothing else.
    const QImage shot = grid.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QHash<QByteArray, QString> seen;
    for (int i = 0; i < grid.cellCount(); ++i) {
        // Trims 3 px from each side, which keeps anything painted along a cell's edge out of the
        // comparison.
        const QImage cell = shot.copy(grid.cellRect(i).adjusted(3, 3, -3, -3));
        const QByteArray key(reinterpret_cast<const char *>(cell.constBits()), cell.sizeInBytes());
        const auto it = seen.constFind(key);
        // The message is built only when the check fails, and then the iterator points at a real
        // entry, so the end iterator is not read.
        EXPECT_TRUE(it == seen.constEnd()) << grid.cellName(i).toStdString() << " looks like " << it->toStdString();
        seen.insert(key, grid.cellName(i));
    }
}

TEST_F(MenusTest, InsertionsReportTypingEvenWhileEditing)
{
    auto m = std::make_shared<ChatMessage>();
    m->localId = "m1";
    m->body = "old";
    // The message being edited is set in both places the composer can learn it from: the port's
    // chat and its own inputs.
    port.state.editingMessage = m;
    VomoComposerInputs in = composer->inputs();
    in.editingMessage = m;
    composer->setInputs(in);
    // Drops whatever was reported so far, so the lists below hold only what the following
    // insertions cause.
    port.chatStates.clear();
    composer->field()->insertPlainText("x");
    EXPECT_TRUE(port.chatStates.isEmpty()) << "typed edits send no chat state";
    composer->insertSmileyToken("smile");
    composer->insertMention();
    // Each insertion reports composing by itself; the second is not held back because the first
    // came just before it.
    EXPECT_EQ(port.chatStates, (QStringList{"alice@example.org composing", "alice@example.org composing"}));
    EXPECT_TRUE(composer->field()->toPlainText().endsWith(":smile:@"));
    // Moves the fake clock only, with no real waiting. A timer due at exactly 3000 still fires,
    // because advance() includes its end point.
    timers.advance(3000);
    EXPECT_EQ(port.chatStates.last(), "alice@example.org paused");
}

TEST_F(MenusTest, PressOutsideTheKeyboardGroupTakesTheFocus)
{
    // A widget has the focus only inside the active window, so the window is activated explicitly
    // before the field asks for it.
    QApplication::setActiveWindow(&window);
    auto *rows = new QWidget(elsewhere);
    // This dynamic property marks the widget as part of the keyboard group; a press on it must not
    // take the focus from the field.
    rows->setProperty("vomoTapGroup", QStringLiteral("keep-keyboard"));
    rows->setGeometry(0, 100, 200, 50);
    rows->show();
    composer->field()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return composer->field()->hasFocus(); }));
    click(rows, QPoint(5, 5));
    EXPECT_TRUE(composer->field()->hasFocus()) << "message rows keep the keyboard";
    composer->toggleSmileyPicker();
    settle();
    // The same press has two outcomes. While the picker is open it only closes the picker, and the
    // field keeps the focus; the next one, with nothing open, takes the focus away.
    click(elsewhere, QPoint(5, 5));
    EXPECT_TRUE(composer->field()->hasFocus()) << "the open picker's own catcher handles that press";
    settle();
    EXPECT_FALSE(composer->smileyOpen());
    click(elsewhere, QPoint(5, 5));
    EXPECT_FALSE(composer->field()->hasFocus());
}

TEST_F(MenusTest, EscapeDropsFilesFirstThenClosesThePicker)
{
    composer->toggleSmileyPicker();
    settle();
    attach.stage({{QStringLiteral("/tmp/x/a.png"), std::nullopt, std::nullopt}});
    // Each call removes one thing and returns true for it: first the staged files, then an open
    // popup. False means there was nothing to dismiss, so the caller may act on Escape itself.
    EXPECT_TRUE(composer->dismissOverlay());
    EXPECT_FALSE(attach.hasPending());
    EXPECT_TRUE(composer->smileyOpen());
    EXPECT_TRUE(composer->dismissOverlay());
    EXPECT_FALSE(composer->smileyOpen());
    EXPECT_EQ(composer->smileyLayer(), nullptr);
    composer->togglePlusMenu();
    settle();
    EXPECT_TRUE(composer->dismissOverlay());
    EXPECT_FALSE(composer->plusOpen());
    EXPECT_FALSE(composer->dismissOverlay()) << "nothing left: the shell closes the chat";
}

// What the open panel showed when it came up, and the file the user then chose in it (none: cancelled).
struct PanelSeen {
    bool shown = false;
    QString directory;
    // This default and the mode below are values the test does not accept, so a panel that was
    // never inspected cannot pass.
    bool nonNative = true;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    QStringList filters;
};

// Answers the open panel that the composer opens, with `choose` or by cancelling it.
PanelSeen answerPanel(const std::function<void()> &open, const QString &choose)
{
    PanelSeen seen;
    // The dialog blocks inside open(), but its own event loop still runs timers, so this one can
    // find the dialog and answer it from within.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        // Not up yet, so the next tick 20 ms later looks again.
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped before answering, so no further tick can answer the dialog a second time while
        // it closes.
        poll.stop();
        seen.shown = true;
        seen.directory = dialog->directory().absolutePath();
        // Qt's own panel can be forced for one dialog or for the whole application, so both
        // switches are looked at.
        seen.nonNative = dialog->testOption(QFileDialog::DontUseNativeDialog)
                         || QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs);
        seen.mode = dialog->fileMode();
        seen.filters = dialog->nameFilters();
        if (choose.isEmpty()) {
            dialog->reject();
        } else {
            // Typed into the panel's name field, as a user picks a file in it.
            if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                name->setText(QFileInfo(choose).fileName());
            // QFileDialog makes accept() protected, so it is called through the base class; being
            // virtual, it still runs the file dialog's version. Only the bare name was typed in,
            // so the file has to lie in the folder the panel shows.
            static_cast<QDialog *>(dialog)->accept();
        }
    });
    poll.start();
    // A panel that never shows would hold the test: cancel whatever is modal after a generous bound.
    QTimer::singleShot(20000, [] {
        if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
            dialog->reject();
    });
    // Returns only once the panel is closed, so the timer must already be running and `seen` is
    // filled in by now.
    open();
    return seen;
}

// The composer opens the desktop's own open panel (no option forces Qt's widget panel) in the pictures folder,
// or the home folder without one; never the working directory. Here no desktop panel exists, so the widget
// panel stands in and shows where it was asked to start.
TEST_F(MenusTest, AttachOpensTheDesktopPanelInPicturesOrHomeNeverTheWorkingDirectory)
{
    // Removes the fixture's callback, which makes the composer open its own file dialog.
    composer->setAttachPicker({});
    TempDir home, work;
    const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.file("config").toUtf8()); // no user-dirs file: the standard names
    const QString oldCwd = QDir::currentPath();
    QDir::setCurrent(work.path());
    // Puts the process-wide settings back even when an assertion leaves the test early. Declared
    // after the two folders, it is destroyed before them, so the process has left `work` by the
    // time that object goes.
    struct Restore {
        QByteArray home, config;
        QString cwd;
        ~Restore()
        {
            QDir::setCurrent(cwd);
            qputenv("HOME", home);
            qputenv("XDG_CONFIG_HOME", config);
        }
    } restore{oldHome, oldConfig, oldCwd};
    auto writeFile = [](const QString &path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    };
    // Gives the working directory an image that fits the filter, so it would be a plausible place
    // to start in.
    writeFile(work.file("here.png"));

    // Image, before the pictures folder exists: home, and cancelling stages nothing.
    composer->togglePlusMenu();
    settle();
    auto *menu = static_cast<VomoPlusMenu *>(composer->plusLayer()->popup());
    // The click does not return until the panel has been answered; the empty choice cancels it.
    PanelSeen seen = answerPanel([&] { click(menu, menu->rowRect(1).center()); }, {});
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.directory, QDir(home.path()).absolutePath());
    EXPECT_NE(seen.directory, QDir(work.path()).absolutePath());
    EXPECT_FALSE(seen.nonNative) << "the desktop's panel is not turned off";
    // Image lets the user take several files at once, while File further down allows one.
    EXPECT_EQ(seen.mode, QFileDialog::ExistingFiles);
    ASSERT_FALSE(seen.filters.isEmpty());
    EXPECT_TRUE(seen.filters[0].startsWith("Image (")) << seen.filters[0].toStdString();
    for (const char *ext : {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.webp", "*.heic"})
        EXPECT_TRUE(seen.filters[0].contains(QLatin1String(ext))) << ext;
    settle();
    EXPECT_FALSE(attach.hasPending());

    // With a pictures folder: it starts there, and the picture chosen is staged.
    ASSERT_TRUE(QDir(home.path()).mkdir("Pictures"));
    writeFile(home.file("Pictures/shot.png"));
    composer->togglePlusMenu();
    settle();
    menu = static_cast<VomoPlusMenu *>(composer->plusLayer()->popup());
    seen = answerPanel([&] { click(menu, menu->rowRect(1).center()); }, home.file("Pictures/shot.png"));
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.directory, QDir(home.file("Pictures")).absolutePath());
    settle();
    // One file in total: the cancelled panel before added nothing to the list.
    ASSERT_EQ(attach.files().size(), 1);
    EXPECT_EQ(attach.files()[0].file.path, home.file("Pictures/shot.png"));
    EXPECT_EQ(attach.files()[0].mime, "image/png");

    // File: one file of any kind, from home.
    composer->togglePlusMenu();
    settle();
    menu = static_cast<VomoPlusMenu *>(composer->plusLayer()->popup());
    seen = answerPanel([&] { click(menu, menu->rowRect(2).center()); }, {});
    ASSERT_TRUE(seen.shown);
    // The pictures folder exists by now, yet File still starts in the home folder; only Image
    // looks for pictures.
    EXPECT_EQ(seen.directory, QDir(home.path()).absolutePath());
    EXPECT_FALSE(seen.nonNative);
    EXPECT_EQ(seen.mode, QFileDialog::ExistingFile);
}

} // namespace
