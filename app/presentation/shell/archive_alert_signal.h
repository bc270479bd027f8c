// Raised when the administrator taps an archive alert; the shell then opens the server tab.
#pragma once

#include "presentation/shell/observable_counter.h"

#include <QString>

namespace ostrel {

inline constexpr auto kArchiveAlertKey = "ostrel:archive-alert";
inline constexpr qint64 kGiB = 1073741824;

[[nodiscard]] ObservableCounter &openArchiveAlertSignal();

// "critical" from 5 GiB, "warning" from 2 GiB, else "ok".
[[nodiscard]] QString archiveAlertLevel(qint64 totalBytes);

} // namespace ostrel
