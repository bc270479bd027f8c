// Conversation names, initials, day labels and grapheme-safe text cuts shared by the chat screens, the
// roster and the chat state manager.
#pragma once

#include "presentation/chat_bloc/chat_state.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace ostrel {

class AppLocalizations;

// The own JID gives "Saved messages"; a roster entry its display label; else the local part of the JID.
// JIDs are compared exactly.
[[nodiscard]] QString displayNameFor(const ChatState &state, const std::optional<QString> &jid);

// The first user-perceived character of the text upper-cased ("?" for an empty text). An emoji, a
// character outside the BMP or a letter with combining marks is kept whole.
[[nodiscard]] QString initialOf(const QString &text);

// The first user-perceived character of the text, unchanged (empty for an empty text).
[[nodiscard]] QString firstGrapheme(const QString &text);

// The longest prefix of at most maxUnits UTF-16 code units that ends on a grapheme boundary, so no cut
// splits a surrogate pair or a combining sequence.
[[nodiscard]] QString cutAtGrapheme(const QString &text, qsizetype maxUnits);

// "Today", "Yesterday" (localised) or the local date as "d MMMM" (this year) or "d MMMM y". Days are
// calendar days, so a day shortened or lengthened by a clock change still counts as one.
[[nodiscard]] QString dayLabel(qint64 ms, const AppLocalizations &texts);
// The same against a given current time.
[[nodiscard]] QString dayLabel(qint64 ms, const AppLocalizations &texts, qint64 nowMs);

// The local calendar date as "y-M-d" without leading zeros (7 March 2025 gives "2025-3-7").
[[nodiscard]] QString dayKey(qint64 ms);

} // namespace ostrel
