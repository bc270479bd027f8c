#pragma once

#include <QString>

namespace ostrel {

// Size past which the durable log is started afresh before the next line.
inline constexpr qint64 kDurableDiagMaxBytes = 65536;

// Prints the message to the debug console and appends "<local ISO-8601 time> <message>" to
// "ostrel-keychain.log" in the documents directory (never an instance profile's folder). Messages must not
// carry secrets. Errors are ignored. Safe to call from any thread.
void durableDiag(const QString &message);

// Where durableDiag writes; looked up once per run.
[[nodiscard]] QString durableDiagLogPath();

// Local time as ISO-8601 without a zone: milliseconds, with microseconds appended when not zero.
[[nodiscard]] QString durableDiagTimestamp();

} // namespace ostrel
