/*
 * Creates owner-only directories, replaces files in one step, and checks JSON nesting and numbers
 * before they are relied on. An AtomicFileWriter gathers bytes in a temporary sibling of the
 * target, and commit renames it into place; writeFileAtomically runs that sequence for one buffer.
 * Failures here come back as return values.
 */
#include "data/local/local_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel {

bool makePrivateDirectory(const QString &path)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(clean).isDir())
        return true;
    const QString parent = QFileInfo(clean).path();
    // The recursion ends at the root, whose parent path is itself.
    if (parent != clean && !makePrivateDirectory(parent))
        return false;
    const QByteArray native = QFile::encodeName(clean);
    if (::mkdir(native.constData(), 0700) == 0)
        return true;
    // Another process may create the directory between the check and mkdir, so EEXIST passes if a
    // directory is there now.
    return errno == EEXIST && QFileInfo(clean).isDir();
}

AtomicFileWriter::AtomicFileWriter(const QString &path)
    : _target(QFile::encodeName(path)), _temp(_target + ".XXXXXX")
{
    // Fills in the X characters within _temp itself; on failure _fd is -1, so ok() is false and
    // commit() fails.
    _fd = ::mkostemp(_temp.data(), O_CLOEXEC); // mode 0600
}

AtomicFileWriter::~AtomicFileWriter()
{
    if (_fd >= 0) {
        ::close(_fd);
        ::unlink(_temp.constData());
    }
}

void AtomicFileWriter::write(const char *data, qsizetype size)
{
    while (ok() && size > 0) {
        const ssize_t n = ::write(_fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        _ok = n > 0;
        if (_ok) {
            data += n;
            size -= n;
        }
    }
}

bool AtomicFileWriter::commit()
{
    if (_fd < 0)
        return false;
    bool good = _ok && ::fsync(_fd) == 0;
    // Closes even after a failed sync; clearing _fd then keeps the destructor from closing it
    // again.
    good = ::close(_fd) == 0 && good;
    _fd = -1;
    good = good && ::rename(_temp.constData(), _target.constData()) == 0;
    if (!good)
        ::unlink(_temp.constData());
    return good;
}

bool writeFileAtomically(const QString &path, const QByteArray &bytes)
{
    AtomicFileWriter file(path);
    file.write(bytes.constData(), bytes.size());
    return file.commit();
}

bool jsonNestingWithin(const char *begin, const char *end, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    for (const char *c = begin; c != end; ++c) {
        if (inString) {
            if (*c == '\\') {
                // Skips the escaped character, so \" does not end the string and brackets inside
                // strings stay uncounted.
                if (++c == end)
                    break;
            } else if (*c == '"') {
                inString = false;
            }
            continue;
        }
        switch (*c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth)
                return false;
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

std::optional<qint64> truncatedInt64(double value)
{
    // 2^63 is exactly representable; every double below it in magnitude converts without overflow.
    constexpr double kLimit = 9223372036854775808.0;
    // The lower bound itself is allowed: -2^63 fits, 2^63 does not.
    if (!std::isfinite(value) || value >= kLimit || value < -kLimit)
        return std::nullopt;
    return qint64(value);
}

} // namespace ostrel
