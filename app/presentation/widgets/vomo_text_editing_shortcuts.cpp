/*
 * Adds editing keys to the text fields at or below one root widget. An application-wide event
 * filter looks each key combination up among the table rows flagged for this layer and runs the
 * matching action on the field. Line edits are driven by character offsets, while both multi-line
 * editors share one routine built on text cursors. Combinations without a flagged row pass on
 * untouched.
 */
#include "presentation/widgets/vomo_text_editing_shortcuts.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextEdit>

namespace ostrel {

namespace {

using A = VomoEditAction;
constexpr auto kShift = Qt::ShiftModifier;
constexpr auto kCtrl = Qt::ControlModifier;
constexpr auto kAlt = Qt::AltModifier;
constexpr Qt::KeyboardModifiers kNone = Qt::NoModifier;

QKeyCombination k(Qt::KeyboardModifiers m, Qt::Key key) { return QKeyCombination(m, key); }

// Single-line fields: the whole text is one line and one paragraph.
void performLine(QLineEdit *e, A action)
{
    const int len = int(e->text().size());
    const int pos = e->cursorPosition();
    const bool sel = e->hasSelectedText();
    const int start = sel ? e->selectionStart() : pos;
    const int end = sel ? e->selectionEnd() : pos;
    // The anchor is the end of the selection that stays fixed, worked out here from the caret:
    // with 3 to 8 selected and the caret at 3, it is 8. Without a selection it equals the caret.
    const int anchor = !sel ? pos : (pos == start ? end : start);
    switch (action) {
    case A::MoveLineStart:
    case A::MoveTextStart:
        e->setCursorPosition(0);
        break;
    case A::MoveLineEnd:
    case A::MoveTextEnd:
        e->setCursorPosition(len);
        break;
    case A::ExpandTextStart:
        // A negative length leaves the caret at the front. Expanding keeps the far end whichever
        // side the caret was on: 3 to 8 becomes 0 to 8, with the caret at 0.
        e->setSelection(end, -end);
        break;
    case A::ExpandTextEnd:
        e->setSelection(start, len - start);
        break;
    case A::ExtendParagraphBack:
        // With the anchor at 3 and the caret at 8, the first press collapses the selection at 3
        // and a second selects from 3 back to 0.
        if (pos > anchor)
            e->setCursorPosition(anchor); // stops at the fixed end
        else
            e->setSelection(anchor, -anchor);
        break;
    case A::ExtendParagraphForward:
        if (pos < anchor)
            e->setCursorPosition(anchor);
        else
            e->setSelection(anchor, len - anchor);
        break;
    // An action without a case does nothing, yet the event filter still consumes its key. A newly
    // flagged table row therefore needs a case both here and in performText().
    default:
        break;
    }
}

// Finds the paragraph edge in the given direction, stepping into the neighbouring block when the
// caret is already on the edge, so repeated presses keep moving. At the first or last edge of the
// document the position stays as it is.
int paragraphBoundary(const QTextDocument *doc, int pos, bool back)
{
    QTextBlock block = doc->findBlock(pos);
    if (back) {
        if (pos == block.position() && block.previous().isValid())
            block = block.previous();
        return block.position();
    }
    // A block's length includes its separator, hence the minus 1. For "abc" and "de" the blocks
    // start at 0 and 4 and end at 3 and 6: forward from 1 gives 3, and forward from 3 gives 6.
    const int blockEnd = block.position() + block.length() - 1;
    if (pos == blockEnd && block.next().isValid()) {
        block = block.next();
        return block.position() + block.length() - 1;
    }
    return blockEnd;
}

// Works on a copy of the cursor and returns it; the editor changes only when the caller sets the
// result.
QTextCursor performText(QTextCursor c, A action)
{
    const int anchor = c.anchor();
    const int pos = c.position();
    const int start = c.selectionStart();
    const int end = c.selectionEnd();
    switch (action) {
    case A::MoveLineStart:
        c.clearSelection();
        // A line here is a laid-out line, so in a wrapped paragraph this stops at the start of the
        // visual row, not of the paragraph.
        c.movePosition(QTextCursor::StartOfLine);
        break;
    case A::MoveLineEnd:
        c.clearSelection();
        c.movePosition(QTextCursor::EndOfLine);
        break;
    case A::MoveTextStart:
        c.movePosition(QTextCursor::Start);
        break;
    case A::MoveTextEnd:
        c.movePosition(QTextCursor::End);
        break;
    case A::ExpandTextStart:
        // Collapsing to the far end first makes it the new anchor, so the result does not depend
        // on which side the caret was on.
        c.setPosition(end);
        c.movePosition(QTextCursor::Start, QTextCursor::KeepAnchor);
        break;
    case A::ExpandTextEnd:
        c.setPosition(start);
        c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        break;
    case A::ExtendParagraphBack:
    case A::ExtendParagraphForward: {
        const bool back = action == A::ExtendParagraphBack;
        const int target = paragraphBoundary(c.document(), pos, back);
        // True when the move would jump over the anchor. With the anchor at 5, the caret at 6 and
        // the paragraph start at 4, the caret stops at 5 with nothing selected; the next press
        // extends to 4.
        const bool crosses = back ? (pos > anchor && target < anchor) : (pos < anchor && target > anchor);
        if (crosses) {
            c.setPosition(anchor);
        } else {
            c.setPosition(anchor);
            c.setPosition(target, QTextCursor::KeepAnchor);
        }
        break;
    }
    default:
        break;
    }
    return c;
}

bool isTextField(QObject *o)
{
    return qobject_cast<QLineEdit *>(o) || qobject_cast<QTextEdit *>(o) || qobject_cast<QPlainTextEdit *>(o);
}

} // namespace

const QList<VomoShortcutRow> &VomoTextEditingShortcuts::table()
{
    // The first column is a label and the second is the combination compared, and they can differ:
    // "Command+Up" is matched as Ctrl+Up and "Option+Up" as Alt+Up. Rows flagged true are carried
    // out by this class; the rest are never matched by layerAction(). Several unflagged rows share
    // a key, such as "Command+Left" and "Home", but the flagged keys are all distinct.
    static const QList<VomoShortcutRow> rows{
        {"Left", k(kNone, Qt::Key_Left), A::MoveCharBack, false, "move one character back"},
        {"Right", k(kNone, Qt::Key_Right), A::MoveCharForward, false, "move one character forward"},
        {"Up", k(kNone, Qt::Key_Up), A::MoveLineUp, false, "move to the line above"},
        {"Down", k(kNone, Qt::Key_Down), A::MoveLineDown, false, "move to the line below"},
        {"Shift+Left", k(kShift, Qt::Key_Left), A::ExtendCharBack, false, "extend one character back"},
        {"Shift+Right", k(kShift, Qt::Key_Right), A::ExtendCharForward, false, "extend one character forward"},
        {"Shift+Up", k(kShift, Qt::Key_Up), A::ExtendLineUp, false, "extend to the line above"},
        {"Shift+Down", k(kShift, Qt::Key_Down), A::ExtendLineDown, false, "extend to the line below"},
        {"Option+Left", k(kCtrl, Qt::Key_Left), A::MoveWordBack, false, "move to the previous word"},
        {"Option+Right", k(kCtrl, Qt::Key_Right), A::MoveWordForward, false, "move to the next word"},
        {"Option+Up", k(kAlt, Qt::Key_Up), A::MoveLineStart, true, nullptr},
        {"Option+Down", k(kAlt, Qt::Key_Down), A::MoveLineEnd, true, nullptr},
        {"Shift+Option+Left", k(kCtrl | kShift, Qt::Key_Left), A::ExtendWordBack, false,
         "extend to the previous word"},
        {"Shift+Option+Right", k(kCtrl | kShift, Qt::Key_Right), A::ExtendWordForward, false,
         "extend to the next word"},
        {"Shift+Option+Up", k(kAlt | kShift, Qt::Key_Up), A::ExtendParagraphBack, true, nullptr},
        {"Shift+Option+Down", k(kAlt | kShift, Qt::Key_Down), A::ExtendParagraphForward, true, nullptr},
        {"Command+Left", k(kNone, Qt::Key_Home), A::MoveLineStart, false, "move to the start of the line"},
        {"Command+Right", k(kNone, Qt::Key_End), A::MoveLineEnd, false, "move to the end of the line"},
        {"Command+Up", k(kCtrl, Qt::Key_Up), A::MoveTextStart, true, nullptr},
        {"Command+Down", k(kCtrl, Qt::Key_Down), A::MoveTextEnd, true, nullptr},
        {"Shift+Command+Left", k(kShift, Qt::Key_Home), A::ExpandLineStart, false,
         "extend to the start of the line"},
        {"Shift+Command+Right", k(kShift, Qt::Key_End), A::ExpandLineEnd, false, "extend to the end of the line"},
        {"Shift+Command+Up", k(kCtrl | kShift, Qt::Key_Up), A::ExpandTextStart, true, nullptr},
        {"Shift+Command+Down", k(kCtrl | kShift, Qt::Key_Down), A::ExpandTextEnd, true, nullptr},
        {"Home", k(kNone, Qt::Key_Home), A::ScrollTextStart, false, "move to the start of the line"},
        {"End", k(kNone, Qt::Key_End), A::ScrollTextEnd, false, "move to the end of the line"},
        {"Shift+Home", k(kShift, Qt::Key_Home), A::ExpandTextStart, false, "extend to the start of the line"},
        {"Shift+End", k(kShift, Qt::Key_End), A::ExpandTextEnd, false, "extend to the end of the line"},
        {"Page Up", k(kNone, Qt::Key_PageUp), A::ScrollPageUp, false, "move up by one page"},
        {"Page Down", k(kNone, Qt::Key_PageDown), A::ScrollPageDown, false, "move down by one page"},
    };
    return rows;
}

std::optional<VomoEditAction> VomoTextEditingShortcuts::layerAction(QKeyCombination key)
{
    // Drops flags such as the keypad modifier, which macOS sets for arrow keys and which would
    // make the comparison fail. Meta is kept, so holding it as well prevents a match.
    const Qt::KeyboardModifiers mods =
        key.keyboardModifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const QKeyCombination plain(mods, key.key());
    for (const VomoShortcutRow &row : table()) {
        if (row.layer && row.key == plain)
            return row.action;
    }
    return std::nullopt;
}

bool VomoTextEditingShortcuts::perform(QWidget *field, VomoEditAction action)
{
    if (auto *line = qobject_cast<QLineEdit *>(field)) {
        performLine(line, action);
        return true;
    }
    if (auto *text = qobject_cast<QTextEdit *>(field)) {
        // textCursor() hands out a copy, so the changed cursor has to be set back to take effect.
        text->setTextCursor(performText(text->textCursor(), action));
        text->ensureCursorVisible();
        return true;
    }
    if (auto *plain = qobject_cast<QPlainTextEdit *>(field)) {
        plain->setTextCursor(performText(plain->textCursor(), action));
        plain->ensureCursorVisible();
        return true;
    }
    return false;
}

VomoTextEditingShortcuts::VomoTextEditingShortcuts(QWidget *root) : QObject(root), _root(root)
{
    // Filtering at the application also covers fields created under the root later, but it
    // delivers events for unrelated objects too, so eventFilter() must turn those away.
    qApp->installEventFilter(this);
}

VomoTextEditingShortcuts::~VomoTextEditingShortcuts()
{
    // The application object may already be gone when this is destroyed.
    if (qApp)
        qApp->removeEventFilter(this);
}

bool VomoTextEditingShortcuts::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride)
        return false;
    if (!_root || !isTextField(watched))
        return false;
    // The cast holds because isTextField() has just matched one of three widget classes.
    auto *field = static_cast<QWidget *>(watched);
    // isAncestorOf() does not count the widget itself, hence the separate comparison. It also
    // requires both to be in the same window, so a field in a dialog parented to the root is not
    // covered.
    if (field != _root && !_root->isAncestorOf(field))
        return false;
    const auto action = layerAction(static_cast<QKeyEvent *>(event)->keyCombination());
    if (!action)
        return false;
    event->accept();
    // One key stroke can arrive first as ShortcutOverride and then as KeyPress. Acting on the
    // second alone runs the edit once.
    if (type == QEvent::KeyPress)
        perform(field, *action);
    // ShortcutOverride: accepting claims the key for the field, so no shortcut above takes it.
    return true;
}

} // namespace ostrel
