// Local files for media addresses: a remote file is downloaded once into the media cache folder and every
// later request is answered from that file.
#pragma once

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>
#include <QString>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace ostrel {

class MediaDownloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RemoteMediaCache {
public:
    static constexpr std::chrono::milliseconds kTimeout{600000};
    // Larger downloads are refused so that a hostile server cannot fill the disk.
    static constexpr qint64 kMaxBytes = qint64(1) << 30;

    explicit RemoteMediaCache(QString directory, std::chrono::milliseconds timeout = kTimeout,
                              qint64 maxBytes = kMaxBytes);

    // The process-wide cache in "<documents>/media_playback": a remote address becomes the path of its
    // complete local copy; any other text is returned unchanged. Failures reach the caller.
    [[nodiscard]] static QCoro::Task<QString> ensureLocal(QString address);

    // The same for this cache's folder. Simultaneous requests for one file share one download; a download
    // is written under a temporary name and renamed only when complete.
    [[nodiscard]] QCoro::Task<QString> localFile(QString address);

    [[nodiscard]] const QString &directory() const { return _directory; }
    // "<SHA-256 of the address, hex><extension>".
    [[nodiscard]] static QString cacheFileName(const QString &address);

private:
    QCoro::Task<QString> _download(QString address, QString path);

    QString _directory;
    std::chrono::milliseconds _timeout;
    qint64 _maxBytes;
    bool _directoryReady = false;
    QHash<QString, QFuture<QString>> _inFlight;
};

// A local file for an outgoing attachment: `localPath` when a file exists there, else a new owner-only copy
// of `bytes` in the private temporary folder named "ostrel_up_<microseconds>_<sanitised name>".
[[nodiscard]] QCoro::Task<QString> ensureLocalMediaPath(QByteArray bytes, QString fileName,
                                                        std::optional<QString> localPath);
// The file name with every character but letters, digits, ".", "_" and "-" made "_"; "attach.bin" when empty.
[[nodiscard]] QString sanitizeUploadFileName(const QString &fileName);

} // namespace ostrel
