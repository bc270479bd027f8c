// Bar heights of a voice note: 32 values in 0.1..1 from the decoded audio, or, when it cannot be had, 32
// values derived from the note's address, so every note always shows the same bars. At most 64 addresses
// are remembered.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>
#include <vector>

namespace ostrel {

inline constexpr int kVoiceBars = 32;
inline constexpr int kWaveformCacheSize = 64;

[[nodiscard]] QCoro::Task<std::vector<double>> loadVoiceWaveform(QString url, std::optional<QString> mime,
                                                                  std::optional<QString> key,
                                                                  std::optional<QString> nonce);
[[nodiscard]] std::vector<double> fallbackVoiceBars(const QString &seed);
// "mp3", "m4a", "aac", "ogg", "wav", "webm" or "flac" from the MIME type, else the path's extension; "m4a".
[[nodiscard]] QString _formatHint(const QString &url, const std::optional<QString> &mime);
// Peak amplitudes of a local audio file in `bars` equal slices, normalised to the loudest; fails when it
// cannot be decoded.
[[nodiscard]] QCoro::Task<std::vector<double>> decodeAudioPeaks(QString path, int bars);
// The remembered addresses, oldest first.
[[nodiscard]] std::vector<QString> _waveformCacheKeys();
void _clearWaveformCache();

} // namespace ostrel
