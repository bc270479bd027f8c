// Numbers as the push channel's codec hands them over: integers of any width, or doubles.
#pragma once

#include <QVariant>

#include <cmath>
#include <optional>

namespace ostrel {

[[nodiscard]] inline bool isIntegerValue(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort: return true;
    default: return false;
    }
}

// An integer, or the integer part of another finite number within range; none for anything else.
[[nodiscard]] inline std::optional<qint64> integerPart(const QVariant &v)
{
    if (isIntegerValue(v))
        return v.toLongLong();
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) {
        const double d = std::trunc(v.toDouble());
        if (std::isfinite(d) && std::abs(d) < 9.0e18)
            return qint64(d);
    }
    return std::nullopt;
}

} // namespace ostrel
