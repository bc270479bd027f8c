// How far each outgoing attachment's upload has gone, by the local id of its message.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <optional>

namespace ostrel {

class MediaUploadProgress : public QObject {
    Q_OBJECT
public:
    MediaUploadProgress() = default;

    static MediaUploadProgress &instance();

    // Stores the progress clamped to 0..1; listeners hear of it only when the stored value changes.
    void set(const QString &uploadId, double progress);
    // Forgets an upload; listeners hear of it only when there was an entry.
    void clear(const QString &uploadId);
    [[nodiscard]] std::optional<double> of(const QString &uploadId) const;

signals:
    void changed();

private:
    QHash<QString, double> _progress;
};

} // namespace ostrel
