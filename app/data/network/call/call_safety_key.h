// The four smileys both sides of a call show, drawn from the two DTLS fingerprints.
#pragma once

#include "domain/text_hash.h"

#include <QString>
#include <QStringList>

#include <array>

namespace ostrel {

// 24 names of the second smiley set, in the order every client uses.
extern const std::array<const char *, 24> kCallSafetySmileys;

// Table indices of the key; empty when either fingerprint is empty. Independent of which side is local.
[[nodiscard]] QList<int> callSafetyKeyIndices(const QString &localFingerprint, const QString &remoteFingerprint);
[[nodiscard]] QStringList callSafetyKey(const QString &localFingerprint, const QString &remoteFingerprint);

} // namespace ostrel
