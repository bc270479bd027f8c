#pragma once

#include "data/local/side_file.h"

#include <QSet>
#include <QString>

#include <optional>

namespace ostrel {

// Synchronous side-file lookups used inside store transactions; addresses are cut to bare first.
[[nodiscard]] std::optional<DeletedConversationMarker> conversationDeletedIn(const SideFile &file, const QString &jid);
[[nodiscard]] bool isConversationDeletedIn(const SideFile &file, const QString &jid);
[[nodiscard]] bool shouldDropDeletedIn(const SideFile &file, const QString &jid, qint64 messageTime);
// Removes the tombstone; writes only when there was one.
void clearConversationDeletedIn(SideFile &file, const QString &jid);
void clearMamCursorIn(SideFile &file, const QString &jid);
[[nodiscard]] QSet<QString> deletedConversationPeersIn(const SideFile &file);

} // namespace ostrel
