// The views of the signed-in shell and which of them are demo content.
#pragma once

#include "domain/workspace/workspace_items.h"

#include <QString>

#include <optional>

namespace ostrel {

enum class VomoShellView { messages, calls, rooms, mail, notes, calendar, reminders, agentmail, search, contacts, settings };

namespace VomoShellViewWorkspace {
[[nodiscard]] std::optional<WorkspaceKind> workspaceKind(VomoShellView view);
[[nodiscard]] bool isWorkspace(VomoShellView view);
[[nodiscard]] bool isDemoChrome(VomoShellView view);
[[nodiscard]] VomoShellView viewOf(WorkspaceKind kind);
} // namespace VomoShellViewWorkspace

// "messages", "calls", ... as used in palette ids.
[[nodiscard]] QString shellViewName(VomoShellView view);
[[nodiscard]] std::optional<VomoShellView> shellViewFromName(const QString &name);
// The view's label in the active language.
[[nodiscard]] QString shellViewLabel(VomoShellView view);

} // namespace ostrel
