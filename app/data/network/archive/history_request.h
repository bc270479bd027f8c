// Named arguments of an archive catch-up request.
#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace ostrel {

// Every argument is optional.
struct HistoryRequest {
    std::optional<QString> chatJid;
    std::optional<QString> since;
    std::optional<QString> until;
    std::optional<int> maxPages;
    std::optional<bool> incrementsUnread;
    // RSM paging: towards newer history after this id, or towards older history (before the bound or this id).
    std::optional<QString> resumeAfter;
    // How long a page may take; unset: `ArchiveSync::kArchivePageTimeout`.
    std::optional<std::chrono::milliseconds> pageTimeout;
};

} // namespace ostrel
