// The one text table of the user interface: every key with its English, Russian and Ukrainian text.
#pragma once

#include <span>

namespace ostrel {

struct AppTextRow {
    const char *key;
    const char *en;
    const char *ru;
    const char *uk;
};

// Keys are unique; placeholders are written "{name}" and filled by AppLocalizations::text.
[[nodiscard]] std::span<const AppTextRow> appTextTable();

} // namespace ostrel
