/*
 * Keeps a JSON object in a file that several processes may change. An update takes the lock file,
 * parses the current content afresh, lets the callback edit the object in memory and swaps the new
 * text in by rename. Reading takes no lock, since the rename leaves it either the old file or the
 * new one to open. Nothing is cached between calls, so other processes' changes are picked up.
 */
#include "host/platform/locked_json_file.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::host::platform {

namespace {
constexpr int kLockWaitMs = 5000;
constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

enum class Parsed { Missing, Ok, Corrupt };

Parsed parse(const QString &path, QJsonObject &out)
{
    QFile file(path);
    if (!file.exists())
        return Parsed::Missing;
    // The size is tested before readAll, so content above 16 MiB is not loaded.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes)
        return Parsed::Corrupt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return Parsed::Corrupt;
    out = doc.object();
    return Parsed::Ok;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // A write may take only part: with 4 of 10 bytes taken, the next round offers the other 6.
        done += n;
    }
    return true;
}

// Writes to a fresh owner-only temporary file beside the target, then renames it over the target.
bool replaceAtomically(const QString &path, const QByteArray &bytes)
{
    static std::atomic<unsigned> counter{0};
    // Process id and counter keep concurrent writers' names apart; staying in the target's folder
    // keeps the rename within one file system.
    const QByteArray tmp = QFile::encodeName(
        QStringLiteral("%1.tmp-%2-%3").arg(path).arg(::getpid()).arg(counter.fetch_add(1)));
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // Data is flushed before the rename, or a crash could leave the final name on incomplete
    // content.
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(tmp.constData());
        return false;
    }
    return true;
}
} // namespace

bool ensurePrivateDir(const QString &dir)
{
    const QFileInfo info(dir);
    if (info.isDir())
        return true;
    if (!QDir().mkpath(info.absolutePath()))
        return false;
    // EEXIST covers another process creating the folder since the check above.
    return ::mkdir(QFile::encodeName(info.absoluteFilePath()).constData(), 0700) == 0 || errno == EEXIST;
}

LockedJsonFile::LockedJsonFile(QString path) : _path(std::move(path)) {}

QJsonObject LockedJsonFile::read() const
{
    QJsonObject object;
    parse(_path, object);
    return object;
}

bool LockedJsonFile::update(const std::function<bool(QJsonObject &)> &change)
{
    // The lock file lives in this folder too, so the folder must exist before locking.
    if (!ensurePrivateDir(QFileInfo(_path).absolutePath()))
        return false;
    QLockFile lock(_path + QStringLiteral(".lock"));
    if (!lock.tryLock(kLockWaitMs)) {
        qWarning().noquote() << "[store] shared store is locked by another process";
        return false;
    }
    QJsonObject object;
    if (parse(_path, object) == Parsed::Corrupt) {
        // Kept aside for inspection rather than overwritten.
        const QString aside = _path + QStringLiteral(".corrupt");
        // QFile::rename does not overwrite, so an earlier set-aside copy has to go first; only the
        // latest is kept.
        QFile::remove(aside);
        QFile::rename(_path, aside);
        qWarning().noquote() << "[store] shared store was unreadable; set aside and started afresh";
        object = {};
    }
    // A callback that declines to write is a success, not a failure.
    if (!change(object))
        return true;
    if (!replaceAtomically(_path, QJsonDocument(object).toJson(QJsonDocument::Compact))) {
        qWarning().noquote() << "[store] could not write the shared store";
        return false;
    }
    return true;
}

bool LockedJsonFile::remove()
{
    if (!QFileInfo::exists(_path))
        return true;
    QLockFile lock(_path + QStringLiteral(".lock"));
    if (!lock.tryLock(kLockWaitMs))
        return false;
    return QFile::remove(_path);
}

} // namespace ostrel::host::platform
