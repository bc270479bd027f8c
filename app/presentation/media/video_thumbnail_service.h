// Still frames of videos, taken with a hidden muted player and kept as JPEG files in "video_thumbs" under
// the application's data folder, named by the FNV-1a hash of the media address. Requests for one address
// share one capture; a thumbnail follows a pending message from its local path to its uploaded address.
#pragma once

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QString>

#include <chrono>
#include <optional>

namespace ostrel {

class VideoThumbnailService {
public:
    static constexpr std::chrono::milliseconds kCaptureLimit{10000};
    static constexpr std::chrono::milliseconds kWidthWait{8000};
    static constexpr std::chrono::milliseconds kFrameSettle{220};

    // The thumbnail file of a video, or none. A peer's local path is never opened (only own media or files
    // inside the application's folders).
    [[nodiscard]] static QCoro::Task<std::optional<QString>> get(QString url, std::optional<QString> key = std::nullopt,
                                                                 std::optional<QString> nonce = std::nullopt,
                                                                 bool ownMedia = false);
    // Copies the source's thumbnail to the target's name and shares its pending result.
    static QCoro::Task<> alias(QString source, QString target);

    // 8 lower-case hex digits of FNV-1a over the address's UTF-16 code units.
    [[nodiscard]] static QString _key(const QString &url);
    // "<folder>/<key>.jpg"; empty until the folder is known.
    [[nodiscard]] static QString thumbnailFile(const QString &url);
    // The folder; "<data root>/video_thumbs" when never set.
    static void setCacheDirectory(const QString &directory);
    // Hidden players started so far.
    [[nodiscard]] static int captures();
    // Forgets the in-flight map and the folder.
    static void _reset();

private:
    static QCoro::Task<QString> cacheDir();
    static QCoro::Task<std::optional<QString>> _load(QString url, std::optional<QString> key,
                                                     std::optional<QString> nonce, bool ownMedia);
    static QCoro::Task<QByteArray> _capture(QString url, std::optional<QString> key, std::optional<QString> nonce,
                                            bool ownMedia);
};

} // namespace ostrel
