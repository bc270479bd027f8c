// A per-user directory for temporary files that nobody else can read or plant files in.
#pragma once

#include <QString>

namespace ostrel {

// "<system temp>/ostrel-<uid>", created 0700 and checked to be our own, non-symlinked, private directory.
// When that name is taken by something else, a fresh private directory for this process is made instead.
// Empty when neither can be had.
[[nodiscard]] QString privateTempDir();
// The same rule under another base directory, without remembering the result.
[[nodiscard]] QString privateTempDirUnder(const QString &base);

// Writes `contents` to `directory/fileName`, replacing any previous file: the bytes go into a new file
// created exclusively (0600) beside it, which is then renamed over the name. False on any failure.
[[nodiscard]] bool replaceFileExclusively(const QString &directory, const QString &fileName,
                                          const QByteArray &contents);

} // namespace ostrel
