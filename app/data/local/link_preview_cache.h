#pragma once

#include <QString>
#include <QtGlobal>

#include <limits>
#include <optional>

namespace ostrel {

// A stored link preview.
struct LinkPreviewCache {
    qint64 id = std::numeric_limits<qint64>::min();
    QString url;
    QString site;
    QString title;
    QString description;
    std::optional<QString> imageUrl;
    qint64 fetchedAt = 0;
    friend bool operator==(const LinkPreviewCache &, const LinkPreviewCache &) = default;
};

// A link preview as the link-preview service exchanges it.
struct LinkPreviewData {
    QString url;
    QString site;
    QString title;
    QString description;
    std::optional<QString> imageUrl;
    friend bool operator==(const LinkPreviewData &, const LinkPreviewData &) = default;
};

} // namespace ostrel
