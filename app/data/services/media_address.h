// Tests and names for media addresses shared by the media cache, the attachment opener and the
// encrypted-media resolver.
#pragma once

#include <QString>

#include <optional>

namespace ostrel {

// Not empty and beginning with neither "http://" nor "https://": a local file path (or "file://" URL).
[[nodiscard]] bool isLocalMediaPath(const QString &address);
// Begins with "http://" or "https://" (case-sensitive, as addresses are written by the sender).
[[nodiscard]] bool isRemoteMediaAddress(const QString &address);
// A "file://" URL as its file-system path; any other text unchanged.
[[nodiscard]] QString localMediaFilePath(const QString &address);

[[nodiscard]] bool isImageAttachment(const QString &address, const std::optional<QString> &mime);
[[nodiscard]] bool isVideoAttachment(const std::optional<QString> &address, const std::optional<QString> &mime);

// 32-bit FNV-1a over the address's UTF-16 code units, 8 lower-case hex digits: the name of the address's
// files in the media cache and the decrypted-media folder.
[[nodiscard]] QString mediaNameKey(const QString &address);
// The extension of the address's last path segment, lower-cased, dot included, at most 8 characters of
// letters and digits after the dot; ".bin" otherwise.
[[nodiscard]] QString mediaExtensionFromUrl(const QString &address);

} // namespace ostrel
