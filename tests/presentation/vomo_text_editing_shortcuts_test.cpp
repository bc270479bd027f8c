#include "presentation/widgets/vomo_text_editing_shortcuts.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace ostrel;

namespace {

TEST(VomoTextEditingShortcuts, TableHasTheThirtyBindingsInOrder)
{
    const auto &rows = VomoTextEditingShortcuts::table();
    ASSERT_EQ(rows.size(), 30);
    EXPECT_STREQ(rows.front().productKeys, "Left");
    EXPECT_STREQ(rows[16].productKeys, "Command+Left");
    EXPECT_STREQ(rows.back().productKeys, "Page Down");
    // Keys with the same product action share it.
    EXPECT_EQ(rows[10].action, VomoEditAction::MoveLineStart); // Option+Up
    EXPECT_EQ(rows[16].action, VomoEditAction::MoveLineStart); // Command+Left
    EXPECT_EQ(rows[26].action, rows[22].action);              // Shift+Home, Shift+Command+Up
    // Kept desktop bindings say what the desktop does instead; the layer's own rows need no such text.
    for (const auto &row : rows)
        EXPECT_EQ(row.layer, row.desktopAction == nullptr) << row.productKeys;
}

TEST(VomoTextEditingShortcuts, LayerKeys)
{
    using A = VomoEditAction;
    const struct {
        QKeyCombination key;
        std::optional<A> action;
    } cases[] = {
        {QKeyCombination(Qt::AltModifier, Qt::Key_Up), A::MoveLineStart},
        {QKeyCombination(Qt::AltModifier, Qt::Key_Down), A::MoveLineEnd},
        {QKeyCombination(Qt::AltModifier | Qt::ShiftModifier, Qt::Key_Up), A::ExtendParagraphBack},
        {QKeyCombination(Qt::AltModifier | Qt::ShiftModifier, Qt::Key_Down), A::ExtendParagraphForward},
        {QKeyCombination(Qt::ControlModifier, Qt::Key_Up), A::MoveTextStart},
        {QKeyCombination(Qt::ControlModifier, Qt::Key_Down), A::MoveTextEnd},
        {QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_Up), A::ExpandTextStart},
        {QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_Down), A::ExpandTextEnd},
        // Keypad state is ignored.
        {QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Up), A::MoveTextStart},
        // Desktop bindings stay the desktop's: Ctrl+Left moves by word, Home/End act on the line.
        {QKeyCombination(Qt::ControlModifier, Qt::Key_Left), std::nullopt},
        {QKeyCombination(Qt::NoModifier, Qt::Key_Home), std::nullopt},
        {QKeyCombination(Qt::ShiftModifier, Qt::Key_End), std::nullopt},
        {QKeyCombination(Qt::NoModifier, Qt::Key_Left), std::nullopt},
        // Modifiers a binding does not name must be up.
        {QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_Up), std::nullopt},
        {QKeyCombination(Qt::MetaModifier | Qt::ControlModifier, Qt::Key_Down), std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(VomoTextEditingShortcuts::layerAction(c.key), c.action) << c.key.toCombined();
}

class ShortcutFields : public ::testing::Test {
protected:
    void SetUp() override
    {
        layout = new QVBoxLayout(&root);
        line = new QLineEdit("alpha beta gamma");
        text = new QPlainTextEdit("first line\nsecond paragraph here\nthird");
        layout->addWidget(line);
        layout->addWidget(text);
        new VomoTextEditingShortcuts(&root);
        root.show();
        QApplication::setActiveWindow(&root);
    }

    QWidget root;
    QVBoxLayout *layout = nullptr;
    QLineEdit *line = nullptr;
    QPlainTextEdit *text = nullptr;
};

TEST_F(ShortcutFields, LineFieldMovesAndExpands)
{
    line->setFocus();
    line->setCursorPosition(8);
    QTest::keyClick(line, Qt::Key_Up, Qt::AltModifier);
    EXPECT_EQ(line->cursorPosition(), 0);
    QTest::keyClick(line, Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(line->cursorPosition(), 16);

    // Expand to the start keeps the far end of the selection.
    line->setSelection(6, 4); // "beta", caret at 10
    QTest::keyClick(line, Qt::Key_Up, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(line->selectedText(), "alpha beta");
    EXPECT_EQ(line->cursorPosition(), 0);
    line->setSelection(10, -4); // "beta", caret at 6
    QTest::keyClick(line, Qt::Key_Down, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(line->selectedText(), "beta gamma");

    // Ctrl+Left stays the desktop's word movement.
    line->setCursorPosition(16);
    QTest::keyClick(line, Qt::Key_Left, Qt::ControlModifier);
    EXPECT_EQ(line->cursorPosition(), 11);
}

TEST_F(ShortcutFields, ParagraphExtensionStopsAtTheFixedEnd)
{
    text->setFocus();
    QTextCursor c = text->textCursor();
    c.setPosition(14); // inside "second"
    c.setPosition(20, QTextCursor::KeepAnchor);
    text->setTextCursor(c);
    // Extending back from a caret after the anchor would cross it: the selection collapses at the anchor.
    QTest::keyClick(text, Qt::Key_Up, Qt::AltModifier | Qt::ShiftModifier);
    EXPECT_FALSE(text->textCursor().hasSelection());
    EXPECT_EQ(text->textCursor().position(), 14);
    // From a collapsed caret it extends to the paragraph start, then to the previous paragraph's start.
    QTest::keyClick(text, Qt::Key_Up, Qt::AltModifier | Qt::ShiftModifier);
    EXPECT_EQ(text->textCursor().selectionStart(), 11);
    EXPECT_EQ(text->textCursor().anchor(), 14);
    QTest::keyClick(text, Qt::Key_Up, Qt::AltModifier | Qt::ShiftModifier);
    EXPECT_EQ(text->textCursor().position(), 0);
    QTest::keyClick(text, Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(text->textCursor().position(), text->document()->characterCount() - 1);
    QTest::keyClick(text, Qt::Key_Up, Qt::AltModifier);
    EXPECT_EQ(text->textCursor().position(), text->document()->characterCount() - 1 - 5);
}

TEST_F(ShortcutFields, RepeatsAndWinsOverShortcutsAbove)
{
    int fired = 0;
    auto *action = new QAction(&root);
    action->setShortcut(QKeySequence(Qt::ControlModifier | Qt::Key_Up));
    action->setShortcutContext(Qt::WindowShortcut);
    root.addAction(action);
    QObject::connect(action, &QAction::triggered, [&] { ++fired; });
    line->setFocus();
    line->setCursorPosition(5);
    QTest::keyClick(line, Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(line->cursorPosition(), 0);
    EXPECT_EQ(fired, 0);

    // Key repeat fires the binding too.
    line->setCursorPosition(5);
    QTest::sendKeyEvent(QTest::Press, line, Qt::Key_Down, QString(), Qt::AltModifier);
    line->setCursorPosition(5);
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Down, Qt::AltModifier, QString(), true);
    QApplication::sendEvent(line, &repeat);
    EXPECT_EQ(line->cursorPosition(), 16);

    // Fields outside the root are left alone.
    QLineEdit outside("outside text");
    outside.show();
    outside.setCursorPosition(4);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Up, Qt::AltModifier);
    QApplication::sendEvent(&outside, &press);
    EXPECT_EQ(outside.cursorPosition(), 4);
}

} // namespace
