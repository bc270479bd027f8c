// The disk cache of downloaded images, keyed by URL. Files live in a per-user private folder (0700) under
// the temporary directory, with an index beside them; an entry not used for the stale period is dropped and
// the least recently used entries go first when the entry bound is passed.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace ostrel {

class ImageCacheError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ImageCacheOptions {
    static constexpr std::chrono::seconds kStalePeriod{15724800}; // 182 days

    // Holds the files and the index; empty: "ostrel_images" in the private temporary folder.
    QString directory;
    QString key = QStringLiteral("ostrel_images");
    std::chrono::seconds stalePeriod = kStalePeriod;
    int maxObjects = 800;
    // A larger download is dropped, so a hostile server cannot fill the disk.
    qint64 maxFileBytes = qint64(64) << 20;
    std::chrono::milliseconds timeout{60000};
    // Validity of a download whose response names none (Cache-Control max-age).
    std::chrono::seconds defaultValidity{7 * 24 * 3600};
    // Index writes that follow each other within this delay are made once.
    std::chrono::milliseconds indexWriteDelay{500};
    // The current time; the system clock when empty.
    std::function<QDateTime()> clock;
};

// One cache: get a URL's file (downloading it when needed), get its file without downloading, put bytes.
class ImageCacheManager : public QObject {
public:
    explicit ImageCacheManager(ImageCacheOptions options = {});
    ~ImageCacheManager() override;

    // The file of an http(s) URL: the cached one while valid, else downloaded (simultaneous requests share
    // one download). An expired entry is fetched again; when that fails the old file is still answered.
    [[nodiscard]] QCoro::Task<QString> getSingleFile(QString url);
    // The cached file of a URL, without downloading; none when there is none.
    [[nodiscard]] std::optional<QString> fileFromCache(const QString &url);
    // Stores bytes under a URL; false when they could not be written.
    bool putFile(const QString &url, const QByteArray &bytes, const QString &extension,
                 std::chrono::seconds validity);
    // Drops one URL's entry and file.
    void removeFile(const QString &url);

    [[nodiscard]] int entryCount() const { return int(_entries.size()); }
    [[nodiscard]] const QString &directory() const { return _dir; }
    [[nodiscard]] int indexWrites() const { return _indexWrites; }
    // Writes a pending index change at once.
    void flushIndex();

private:
    struct Entry {
        QString file; // name inside the folder
        QDateTime validTill;
        QDateTime touched;
    };

    [[nodiscard]] QDateTime now() const;
    bool ensureDirectory();
    void loadIndex();
    void scheduleIndexWrite();
    void writeIndex();
    void dropStale();
    void evictOverflow();
    void dropEntry(const QString &url);
    [[nodiscard]] QString pathOf(const Entry &e) const;
    [[nodiscard]] QString fileNameFor(const QString &url, const QString &extension) const;
    QCoro::Task<QString> download(QString url);

    ImageCacheOptions _options;
    QString _dir;
    bool _ready = false;
    QHash<QString, Entry> _entries;
    QHash<QString, QFuture<QString>> _inFlight;
    QTimer _indexTimer;
    int _indexWrites = 0;
    std::unique_ptr<QNetworkAccessManager> _network;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The process-wide image cache (static members only).
class OstrelImageCache {
public:
    // Created on first use with the standard options.
    static ImageCacheManager &manager();
    // Replaces the process-wide cache (another folder or clock); the old one is dropped.
    static void useManager(ImageCacheOptions options);

    // Stores the bytes of a just-uploaded image under its URL for 182 days and marks the URL as shown.
    // Nothing unless both are non-empty; failures are swallowed.
    static void seed(const QString &url, const QByteArray &bytes, const QString &mime);

    // "png", "gif", "webp" or "jpg", from the MIME type, else from the URL's extension, else "jpg".
    [[nodiscard]] static QString _extFor(const QString &url, const QString &mime);
};

} // namespace ostrel
