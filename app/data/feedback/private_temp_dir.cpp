#include "data/feedback/private_temp_dir.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel {

namespace {

bool isOwnPrivateDir(const QByteArray &path)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

} // namespace

QString privateTempDirUnder(const QString &base)
{
    const QByteArray fixed = QFile::encodeName(base + QStringLiteral("/ostrel-") + QString::number(::geteuid()));
    if (::mkdir(fixed.constData(), 0700) == 0 || errno == EEXIST) {
        if (isOwnPrivateDir(fixed))
            return QFile::decodeName(fixed);
    }
    // Someone else holds the name (or it is not private): use a fresh directory for this run.
    QByteArray pattern = fixed + "-XXXXXX";
    if (::mkdtemp(pattern.data()) && isOwnPrivateDir(pattern))
        return QFile::decodeName(pattern);
    return {};
}

QString privateTempDir()
{
    static QMutex mutex;
    static QString dir;
    QMutexLocker lock(&mutex);
    // Checked again on every use: a temp cleaner may have removed it meanwhile.
    if (dir.isEmpty() || !isOwnPrivateDir(QFile::encodeName(dir))) {
        const QString base = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
        dir = privateTempDirUnder(base.isEmpty() ? QDir::tempPath() : base);
    }
    return dir;
}

bool replaceFileExclusively(const QString &directory, const QString &fileName, const QByteArray &contents)
{
    if (directory.isEmpty() || fileName.isEmpty() || fileName.contains(QLatin1Char('/')))
        return false;
    QTemporaryFile tmp(directory + QLatin1Char('/') + fileName + QStringLiteral(".XXXXXX"));
    if (!tmp.open())
        return false;
    if (tmp.write(contents) != contents.size() || !tmp.flush())
        return false;
    const QByteArray target = QFile::encodeName(directory + QLatin1Char('/') + fileName);
    // rename() replaces a planted symlink itself rather than writing through it.
    if (std::rename(QFile::encodeName(tmp.fileName()).constData(), target.constData()) != 0)
        return false;
    tmp.setAutoRemove(false);
    return true;
}

} // namespace ostrel
