/*
 * Checks the text inputs at two levels: the decoration and inset values computed by static
 * functions, and live widgets driven by synthetic keys and focus changes. The value checks need no
 * window, while the typing and focus checks show one first, since keyboard focus depends on it.
 * Typing goes through the inner QLineEdit that each input exposes, so those checks cover the path
 * from a key press to the text the input holds.
 */
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/widgets/vomo_input_decorations.h"
#include "presentation/widgets/vomo_login_text_input.h"
#include "presentation/widgets/vomo_search_field.h"

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace ostrel;

namespace {

TEST(VomoInputDecorations, LoginAndStatusDescription)
{
    const VomoColors &c = *VomoColors::light();
    const VomoInputDecoration login = VomoInputDecorations::login(c, "Password");
    EXPECT_EQ(login.hintText, "Password");
    EXPECT_EQ(login.hintStyle.size, 14);
    EXPECT_EQ(login.hintStyle.color, c.textMuted);
    EXPECT_EQ(login.contentInsets, QMarginsF(12, 12, 12, 12));
    EXPECT_EQ(login.fill, c.cardBg);
    EXPECT_EQ(login.radius, 8);
    EXPECT_EQ(login.border, c.inputBorder);
    EXPECT_EQ(login.focusedBorder, c.accent);
    EXPECT_DOUBLE_EQ(login.focusedBorderWidth, 1.5);
    // A caller's own hint style replaces the default one, so the size 16 given here must win over
    // 14.
    const VomoInputDecoration own = VomoInputDecorations::login(c, "x", VomoType::sansStyle(16));
    EXPECT_EQ(own.hintStyle.size, 16);

    const VomoInputDecoration status = VomoInputDecorations::statusDescription(c, "What's up?");
    EXPECT_EQ(status.hintStyle.size, 12);
    EXPECT_EQ(status.contentInsets, QMarginsF(9, 9, 9, 9));
    EXPECT_EQ(status.fill, c.inputBg);
    EXPECT_DOUBLE_EQ(status.focusedBorderWidth, 1);
}

// Writing back the value an input already holds must not disturb the user: the caret stays at 3,
// and the selection "ello" (start 1, length 4) survives. An owner can therefore echo each change
// back through setValue.
TEST(VomoLoginTextInput, EqualValueKeepsTheCaretOtherValueMovesItToTheEnd)
{
    VomoLoginTextInput input("hello world", "Name");
    QLineEdit *edit = input.lineEdit();
    edit->setCursorPosition(3);
    input.setValue("hello world");
    EXPECT_EQ(edit->cursorPosition(), 3);
    edit->setSelection(1, 4);
    input.setValue("hello world");
    EXPECT_EQ(edit->selectedText(), "ello");

    input.setValue("bye");
    EXPECT_EQ(edit->text(), "bye");
    // 3 is the end of "bye", not the caret kept from above: selecting 4 characters from 1 had
    // moved the caret to 5.
    EXPECT_EQ(edit->cursorPosition(), 3);
    EXPECT_FALSE(edit->hasSelectedText());
    EXPECT_EQ(input.height(), VomoLoginTextInput::kHeight);
}

TEST(VomoLoginTextInput, EditsReportTheTextAndObscureHidesIt)
{
    QWidget window;
    auto *input = new VomoLoginTextInput({}, "Password", true, false, &window);
    QSignalSpy changed(input, &VomoLoginTextInput::changed);
    window.show();
    input->lineEdit()->setFocus();
    QTest::keyClicks(input->lineEdit(), "abc");
    // One signal per key, each with the whole text so far: the last of the three carries "abc",
    // not "c".
    ASSERT_EQ(changed.count(), 3);
    EXPECT_EQ(changed.last().first().toString(), "abc");
    EXPECT_EQ(input->value(), "abc");
    EXPECT_EQ(input->lineEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(input->lineEdit()->displayText(), QString(3, QChar(0x2022)));
    // setValue is not an edit: no change is reported.
    input->setValue("zz");
    EXPECT_EQ(changed.count(), 3);
}

TEST(VomoLoginTextInput, AutofocusTakesFocusWhenShown)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *other = new QLineEdit(&window);
    auto *input = new VomoLoginTextInput({}, "Name", false, true, &window);
    layout->addWidget(other);
    layout->addWidget(input);
    window.show();
    QApplication::setActiveWindow(&window);
    // The neighbour is given focus after the window is shown, so the input passes only if its
    // autofocus acts later, once qWaitFor runs the event loop.
    other->setFocus();
    EXPECT_TRUE(QTest::qWaitFor([&] { return input->lineEdit()->hasFocus(); }, 2000));
}

TEST(VomoSearchField, ContentInsets)
{
    // The vertical space v is half of height minus size, clamped to 1..24; the top inset is v + 1
    // and the bottom one v - 1. For height 34 and size 13, v = 10.5 gives 11.5 and 9.5. The left
    // inset is 32 throughout and the right one is the reserve.
    const struct {
        qreal height, size, reserve;
        QMarginsF insets;
    } cases[] = {
        {34, 13, 10, QMarginsF(32, 11.5, 10, 9.5)},
        {34, 13, 52, QMarginsF(32, 11.5, 52, 9.5)},
        {20, 20, 68, QMarginsF(32, 2, 68, 0)},   // v clamped up to 1
        {120, 13, 10, QMarginsF(32, 25, 10, 23)}, // v clamped down to 24
    };
    for (const auto &c : cases)
        EXPECT_EQ(VomoSearchField::contentInsets(c.height, c.size, c.reserve), c.insets) << c.height << " " << c.size;
}

TEST(VomoSearchField, TakesTextAndFollowsFocus)
{
    VomoMotion::setReduced(false);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *field = new VomoSearchField("Search");
    auto *other = new QLineEdit;
    layout->addWidget(field);
    layout->addWidget(other);
    window.show();
    QApplication::setActiveWindow(&window);
    // The widget is taller than its box by the ring outset above and below, so a layout has to
    // allow for more than 34.
    EXPECT_EQ(field->height(), 34 + 2 * VomoSearchField::kRingOutset);
    EXPECT_EQ(field->boxRect().height(), 34);

    field->lineEdit()->setFocus();
    EXPECT_TRUE(field->isFocused());
    QTest::keyClicks(field->lineEdit(), "ann");
    EXPECT_EQ(field->lineEdit()->text(), "ann");
    other->setFocus();
    EXPECT_FALSE(field->isFocused());
}

} // namespace
