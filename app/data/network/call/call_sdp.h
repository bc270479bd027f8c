// Session-description helpers of the call media: the low-data bit-rate cap, DTLS fingerprints, line ends.
#pragma once

#include <QString>

#include <optional>

namespace ostrel {

// With `lowData`, caps the Opus payload at 24 kbit/s through its fmtp lines; otherwise (or without an
// Opus payload) the text comes back unchanged.
[[nodiscard]] QString lowDataSdp(const QString &sdp, bool lowData);

// The value of the first usable "a=fingerprint:" line without the hash name and colons, in lower case.
[[nodiscard]] std::optional<QString> sdpFingerprint(const QString &sdp);
// The hash name of that line, in lower case ("sha-256").
[[nodiscard]] std::optional<QString> sdpFingerprintAlgorithm(const QString &sdp);
// A PEM certificate's fingerprint in the form of `sdpFingerprint`; none for an unreadable certificate or an
// algorithm other than sha-256.
[[nodiscard]] std::optional<QString> certificateFingerprint(const QString &pem, const QString &algorithm);

// XML transport turns CRLF into LF; SDP wants CRLF. Lone LFs become CRLF, existing CRLFs stay.
[[nodiscard]] QString sdpWithCrlf(const QString &sdp);

// The "a=mid:" of the m-section with that index, if any.
[[nodiscard]] std::optional<QString> sdpMidOf(const QString &sdp, int mline);

// The word after " typ " of a candidate line, "?" when absent.
[[nodiscard]] QString candidateType(const QString &candidateLine);

} // namespace ostrel
