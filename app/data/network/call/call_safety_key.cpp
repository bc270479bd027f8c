/*
 * Turns a pair of DTLS fingerprints into four smiley names: the pair is put in a fixed order and
 * hashed, and the hash seeds a small generator whose steps pick table entries.
 */
#include "data/network/call/call_safety_key.h"

namespace ostrel {

// The position is what the key selects, so reordering or replacing names would show different
// smileys for the same call.
const std::array<const char *, 24> kCallSafetySmileys = {
    "zol-beer",  "zol-clover", "zol-school", "zol-flowers", "zol-star",    "zol-music",
    "zol-boss",  "zol-money",  "zol-bell",   "zol-cart",    "zol-party",   "zol-castle",
    "zol-ski",   "zol-bulb",   "zol-tools",  "zol-heart",   "zol-eye",     "zol-chicken",
    "zol-game",  "zol-lock",   "zol-balloon","zol-burger",  "zol-coffee",  "zol-sun",
};

QList<int> callSafetyKeyIndices(const QString &localFingerprint, const QString &remoteFingerprint)
{
    if (localFingerprint.isEmpty() || remoteFingerprint.isEmpty())
        return {};
    // QString's operator< compares UTF-16 code units.
    const bool localFirst = localFingerprint < remoteFingerprint;
    const QString joined = (localFirst ? localFingerprint : remoteFingerprint) + QLatin1Char('|')
        + (localFirst ? remoteFingerprint : localFingerprint);
    quint32 x = fnv1a32Utf16(joined);
    QList<int> indices;
    for (int i = 0; i < 4; ++i) {
        // The product wraps at 32 bits and the mask keeps 31. Each step continues from the last:
        // from x = 0 the first gives 12345, and 12345 % 24 = 9 picks "zol-cart". Repeats are
        // possible.
        x = (x * 1103515245u + 12345u) & 0x7fffffffu;
        indices << int(x % 24u);
    }
    return indices;
}

QStringList callSafetyKey(const QString &localFingerprint, const QString &remoteFingerprint)
{
    QStringList names;
    for (const int i : callSafetyKeyIndices(localFingerprint, remoteFingerprint))
        names << QString::fromLatin1(kCallSafetySmileys[std::size_t(i)]);
    return names;
}

} // namespace ostrel
