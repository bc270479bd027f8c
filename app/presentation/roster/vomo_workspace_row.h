// One item of a demonstration workspace: the texts its row and its detail show, and how its row is painted.
// Rows are painted by the list's single view; there is no widget per row.
#pragma once

#include "domain/workspace/workspace_items.h"

#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

namespace ostrel {

struct VomoColors;

// Row texts.
[[nodiscard]] QString workspaceRowTitle(const WorkspaceItem &item);
[[nodiscard]] QString workspaceRowPreview(const WorkspaceItem &item);
// The small text right of the title; empty for contacts and rooms.
[[nodiscard]] QString workspaceRowMeta(const WorkspaceItem &item);

// Detail texts: the title, the header's subtitle, the body's meta lines and the body text.
[[nodiscard]] QString workspaceItemTitle(const WorkspaceItem &item);
[[nodiscard]] QString workspaceItemSubtitle(const WorkspaceItem &item);
[[nodiscard]] QStringList workspaceItemMetas(const WorkspaceItem &item);
[[nodiscard]] QString workspaceItemText(const WorkspaceItem &item);
// The detail header's title when no item is shown.
[[nodiscard]] QString workspaceKindTitle(WorkspaceKind kind);

// The first letter of the first word, upper-cased; "?" when there is no word.
[[nodiscard]] QString workspaceNameInitial(const QString &name);
// The letter of the detail header's avatar ("…" without an item).
[[nodiscard]] QString workspaceHeaderInitial(const WorkspaceItem *item);
// The line glyph of a row avatar by the list's kind.
[[nodiscard]] QString workspaceKindGlyph(WorkspaceKind kind);

[[nodiscard]] bool workspaceItemDone(const WorkspaceItem &item);

namespace WorkspaceRowMetrics {
inline constexpr qreal kHeight = 52;
inline constexpr qreal kAvatar = 34;
inline constexpr qreal kPreviewMaxWidth = 210;
} // namespace WorkspaceRowMetrics

struct WorkspaceRowPaintState {
    bool selected = false;
    bool hovered = false;
    bool dark = false;
};

// Paints the row of an item shown in a list of the given kind into rect.
void paintWorkspaceRow(QPainter &p, const QRectF &rect, WorkspaceKind kind, const WorkspaceItem &item,
                       const WorkspaceRowPaintState &state, const VomoColors &colors);

} // namespace ostrel
