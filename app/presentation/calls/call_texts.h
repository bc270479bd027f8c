// Texts of the call window, the calls list and the call detail, and the labels both views derive from a
// history entry.
#pragma once

#include "data/network/call/call_state.h"
#include "l10n/app_localizations.h"

#include <QColor>
#include <QString>

namespace ostrel {

struct VomoColors;

namespace CallTexts {
// The text of one table row in the active language (English when the language has none).
[[nodiscard]] QString text(const char *key);
[[nodiscard]] QString text(const AppLocalizations &l10n, const char *key);
} // namespace CallTexts

// The status line of the call window: reconnecting first, then by status, direction and end reason.
[[nodiscard]] QString callStatusText(const CallState &state);

// "HH:mm" of the entry's local end time.
[[nodiscard]] QString callLogTime(const CallLogEntry &entry);
[[nodiscard]] QString callOutcomeLabel(const AppLocalizations &l10n, const CallLogEntry &entry);
// The label, then " · " and the duration when it is at least one second.
[[nodiscard]] QString callOutcomeSubtitle(const AppLocalizations &l10n, const CallLogEntry &entry);
[[nodiscard]] QColor callOutcomeColor(const VomoColors &colors, const CallLogEntry &entry);
// Missed, declined, no answer and busy.
[[nodiscard]] bool callOutcomeFailed(CallOutcome outcome);
// The glyph name of the outcome: "call-out", "call-in", "call-missed" or "call-end".
[[nodiscard]] QString callOutcomeGlyph(const CallLogEntry &entry);

} // namespace ostrel
