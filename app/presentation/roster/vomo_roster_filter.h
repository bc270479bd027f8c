// The roster search filter the shell runs before the panel sees the conversations.
#pragma once

#include "data/local/chat_session.h"

#include <QList>
#include <QString>

#include <optional>

namespace ostrel {

// Keeps the sessions whose display label or address contains the trimmed, lower-cased query (all of them
// for an empty query), in roster order with the own conversation first.
[[nodiscard]] QList<ChatSession> filterRosterSessions(const QList<ChatSession> &sessions, const QString &query,
                                                      const std::optional<QString> &ownJid);
// True when the list is already in that order (the own conversation, if present, first and only once).
[[nodiscard]] bool isInRosterOrder(const QList<ChatSession> &sessions, const std::optional<QString> &ownJid);

} // namespace ostrel
