#pragma once

#include <QString>

#include <optional>

namespace ostrel {

// Everything before the first "/"; no trimming, no case change.
[[nodiscard]] QString bareJid(const QString &address);
[[nodiscard]] QString localpart(const QString &address);
// Contact label from an optional stored name and the address.
[[nodiscard]] QString displayLabel(const std::optional<QString> &name, const QString &address);

} // namespace ostrel
