#include "data/network/call/call_safety_key.h"

namespace ostrel {

const std::array<const char *, 24> kCallSafetySmileys = {
    "smile",   "grin",     "wink",      "cool",     "heart",    "star",   "sun",     "moon",
    "cloud",   "rainbow",  "flower",    "tree",     "apple",    "cherry", "pizza",   "cake",
    "coffee",  "gift",     "balloon",   "rocket",   "guitar",   "bell",   "anchor",  "crown",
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
