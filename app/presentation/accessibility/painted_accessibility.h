// Accessible interfaces for the painted lists (roster tree, message list, command palette): each list is a
// list whose children are its rows, announced as buttons (roster, palette) or list items (messages) with
// their names, states and actions. The factory is installed when the application object is created.
#pragma once

#include <QAccessibleInterface>
#include <QString>

namespace ostrel {

// Installs the factory (idempotent).
void installPaintedAccessibility();
// The interface the factory makes for a widget, or null for widgets it does not serve.
[[nodiscard]] QAccessibleInterface *paintedAccessibleFactory(const QString &className, QObject *object);

// Tells assistive technology that the row at `index` of a painted list took the focus and the selection.
void announcePaintedRow(QObject *list, int index, bool selected);

} // namespace ostrel
