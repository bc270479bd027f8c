// Captions of the standard and extended statuses in the language of the given texts.
#pragma once

#include <QString>

namespace ostrel {

class AppLocalizations;

// The id is compared exactly; an unknown id gives the caption of "online".
[[nodiscard]] QString stdStatusLabel(const AppLocalizations &texts, const QString &id);
// "status_014" .. "status_047", compared exactly; any other id gives "X-status".
[[nodiscard]] QString xStatusLabel(const AppLocalizations &texts, const QString &id);

} // namespace ostrel
