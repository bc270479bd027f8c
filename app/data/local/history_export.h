// The store's history export handed on piece by piece, for consumers that must not hold it whole.
#pragma once

#include "data/local/chat_database.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace ostrel {

// The document of `ChatDatabase::exportBackupJson` handed to `sink` in pieces of about 1 MiB, on the store's
// reading thread, while the rows are read; an error the sink raises ends the export and propagates. Returns
// the rows written.
[[nodiscard]] QCoro::Task<qint64> exportHistoryTo(ChatDatabase &db, std::function<void(const QByteArray &)> sink,
                                                  std::optional<int> limit = std::nullopt);

} // namespace ostrel
