// 32-bit FNV-1a over UTF-16 code units: the short names of cached media and the call safety key.
#pragma once

#include <QString>
#include <QStringView>

namespace ostrel {

[[nodiscard]] inline quint32 fnv1a32Utf16(QStringView text)
{
    quint32 hash = 2166136261u;
    for (const QChar unit : text) {
        hash ^= unit.unicode();
        hash *= 16777619u;
    }
    return hash;
}

// The hash as 8 lower-case hex digits ("811c9dc5" for the empty text).
[[nodiscard]] inline QString fnv1a32Hex(QStringView text)
{
    return QStringLiteral("%1").arg(fnv1a32Utf16(text), 8, 16, QLatin1Char('0'));
}

} // namespace ostrel
