/*
 * Holds upload fractions in one table by upload id and emits a signal without arguments when it
 * changes, so listeners read the value back themselves.
 */
#include "data/services/media_upload_progress.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

MediaUploadProgress &MediaUploadProgress::instance()
{
    // Allocated and not deleted, so no destructor runs at exit while other objects may still use
    // it.
    static auto *progress = new MediaUploadProgress();
    return *progress;
}

void MediaUploadProgress::set(const QString &uploadId, double progress)
{
    if (uploadId.isEmpty())
        return;
    // NaN counts as no progress rather than poisoning every later comparison.
    const double clamped = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
    const auto it = _progress.constFind(uploadId);
    // Compared after clamping: 1.0 followed by 1.5 emits nothing.
    if (it != _progress.cend() && *it == clamped)
        return;
    _progress.insert(uploadId, clamped);
    emit changed();
}

void MediaUploadProgress::clear(const QString &uploadId)
{
    if (_progress.remove(uploadId) > 0)
        emit changed();
}

std::optional<double> MediaUploadProgress::of(const QString &uploadId) const
{
    const auto it = _progress.constFind(uploadId);
    if (it == _progress.cend())
        return std::nullopt;
    return *it;
}

} // namespace ostrel
