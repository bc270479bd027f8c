// Accessible interfaces for the painted lists (roster tree, message list, command palette): each list is a
// list whose children are its rows, announced as buttons (roster, palette) or list items (messages) with
// their names, states and actions. Drawn controls speak as the stock widget of their kind would. The factory
// is installed when the application object is created.
#pragma once

#include <QAccessible>
#include <QAccessibleInterface>
#include <QString>
#include <QStringList>

class QWidget;

namespace ostrel {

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

} // namespace ostrel
