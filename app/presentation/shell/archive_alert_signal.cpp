/*
 * Hands out one shared counter, created on first use and never deleted, and grades an archive size
 * by its GiB.
 */
#include "presentation/shell/archive_alert_signal.h"

namespace ostrel {

ObservableCounter &openArchiveAlertSignal()
{
    static auto *signal = new ObservableCounter;
    return *signal;
}

QString archiveAlertLevel(qint64 totalBytes)
{
    // Dividing as doubles keeps the fraction, so 1.99 GiB is still "ok".
    const double g = double(totalBytes) / double(kGiB);
    if (g >= 5)
        return QStringLiteral("critical");
    if (g >= 2)
        return QStringLiteral("warning");
    return QStringLiteral("ok");
}

} // namespace ostrel
