// The application's text-editing key bindings for the text fields below a root widget. The product's
// table is written for macOS; here Command maps to Ctrl and Option to Alt, and where that lands on a key
// the desktop already binds (Ctrl+Left moves by word, Home/End act on the line, Page Up/Down move by
// page) the desktop's own binding is kept. The layer handles the rest and wins over shortcuts of the same
// keys above the fields; every binding fires on key repeat and requires its exact modifiers (keypad
// state ignored).
#pragma once

#include <QKeyCombination>
#include <QList>
#include <QObject>
#include <QPointer>

#include <optional>

class QWidget;

namespace ostrel {

enum class VomoEditAction {
    MoveCharBack, MoveCharForward, MoveLineUp, MoveLineDown,
    ExtendCharBack, ExtendCharForward, ExtendLineUp, ExtendLineDown,
    MoveWordBack, MoveWordForward, MoveLineStart, MoveLineEnd,
    ExtendWordBack, ExtendWordForward, ExtendParagraphBack, ExtendParagraphForward,
    MoveTextStart, MoveTextEnd,
    ExpandLineStart, ExpandLineEnd, ExpandTextStart, ExpandTextEnd,
    ScrollTextStart, ScrollTextEnd, ScrollPageUp, ScrollPageDown,
};

struct VomoShortcutRow {
    const char *productKeys;    // the binding as the product's table writes it
    QKeyCombination key;        // the key on this desktop
    VomoEditAction action;      // the product's action
    bool layer;                 // true: this layer performs it; false: the desktop's own binding is kept
    const char *desktopAction;  // for kept bindings, what the desktop does with the key
};

class VomoTextEditingShortcuts : public QObject {
    Q_OBJECT
public:
    // Serves the text fields (QLineEdit, QTextEdit, QPlainTextEdit) below root; lives as long as root.
    explicit VomoTextEditingShortcuts(QWidget *root);
    ~VomoTextEditingShortcuts() override;

    // The 30 bindings in the product's order.
    [[nodiscard]] static const QList<VomoShortcutRow> &table();
    // The action this layer performs for a key, or none when the key is not one of the layer's.
    [[nodiscard]] static std::optional<VomoEditAction> layerAction(QKeyCombination key);
    // Performs an action in a text field; false when the widget is not a text field.
    static bool perform(QWidget *field, VomoEditAction action);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> _root;
};

} // namespace ostrel
