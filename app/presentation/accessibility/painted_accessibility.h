// Accessible interfaces for the painted lists (roster tree, message list, command palette): each list is a
// list whose children are its rows, announced as buttons (roster, palette) or list items (messages) with
// their names, states and actions. Drawn controls speak as the stock widget of their kind would. The factory
// is installed when the application object is created.
#pragma once

#include <QAccessible>
#include <QAccessibleInterface>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace ostrel {

class MessageListView;
struct DisplayRow;

// A control the program draws itself (a check box, radio button, drop-down, tab, call button): what a screen
// reader needs beyond the widget's name, focus and geometry, which come from the widget.
class VomoAccessibleControl {
public:
    virtual ~VomoAccessibleControl() = default;
    [[nodiscard]] virtual QAccessible::Role accessibleRole() const = 0;
    // Checkable, checked, selected, expanded...
    [[nodiscard]] virtual QAccessible::State accessibleState() const { return {}; }
    [[nodiscard]] virtual QString accessibleValue() const { return {}; }
    // Names as QAccessibleActionInterface gives them (pressAction, toggleAction, showMenuAction).
    [[nodiscard]] virtual QStringList accessibleActionNames() const { return {}; }
    virtual void doAccessibleAction(const QString &action) { (void)action; }
};

// Tells assistive technology that a drawn control's state or value changed.
void announceControlChange(QWidget *control);

// Installs the factory (idempotent).
void installPaintedAccessibility();
// The interface the factory makes for a widget, or null for widgets it does not serve.
[[nodiscard]] QAccessibleInterface *paintedAccessibleFactory(const QString &className, QObject *object);

// Tells assistive technology that the row at `index` of a painted list took the focus and the selection.
void announcePaintedRow(QObject *list, int index, bool selected);

// Speaks `text` without moving the focus. Qt 6.4 has no announcement event: the window holds one live status
// object (role notification, object name "vomoAnnouncer") that takes the text as its name and is shown
// again, so AT-SPI sends a name change and "showing", which readers present as a notification (Orca speaks
// a notification that becomes showing).
void announceToScreenReader(QWidget *context, const QString &text);

// The window's live status object; it paints nothing and takes neither the pointer nor the focus.
class VomoAnnouncer : public QWidget {
    Q_OBJECT
public:
    explicit VomoAnnouncer(QWidget *window);
};

// What a message row reads: "sender: kind, text".
[[nodiscard]] QString accessibleMessageName(const MessageListView &view, const DisplayRow &row);

// The message list's child index of its row at `rowIndex` (the children run oldest first, as on screen).
[[nodiscard]] int messageListChildIndex(const QWidget *list, int rowIndex);

} // namespace ostrel
