// Deletes the Secret Service items that the library's secure store keeps under one service name.
#pragma once

#include <QString>

namespace ostrel::host::platform {

// Searches the session bus's Secret Service for every item filed under `service` and deletes each,
// waiting at most `timeoutMs` in all. Answers how many items were deleted; failures are logged and skipped.
int deleteSecretServiceItems(const QString &service, int timeoutMs = 10000);

} // namespace ostrel::host::platform
