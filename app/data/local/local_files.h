#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace ostrel {

// Creates the directory and any missing parents owner-only (0700); existing folders are left as they are.
bool makePrivateDirectory(const QString &path);

// Writes a file that replaces `path` atomically on commit: an owner-only temporary file next to it, synced,
// then renamed. Dropped without commit, it leaves `path` as it was.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(const QString &path);
    AtomicFileWriter(const AtomicFileWriter &) = delete;
    AtomicFileWriter &operator=(const AtomicFileWriter &) = delete;
    ~AtomicFileWriter();

    [[nodiscard]] bool ok() const { return _fd >= 0 && _ok; }
    void write(const char *data, qsizetype size);
    bool commit();

private:
    QByteArray _target;
    QByteArray _temp;
    int _fd = -1;
    bool _ok = true;
};

bool writeFileAtomically(const QString &path, const QByteArray &bytes);

// True when no array or object in the JSON text is nested deeper than `maxDepth`. Linear and non-recursive,
// so it can vet a file before a parser or a recursive walk meets it.
bool jsonNestingWithin(const char *begin, const char *end, int maxDepth);
inline bool jsonNestingWithin(const QByteArray &bytes, int maxDepth)
{
    return jsonNestingWithin(bytes.constData(), bytes.constData() + bytes.size(), maxDepth);
}

// A JSON number as a 64-bit integer, truncated toward zero; none when it is not finite or out of range.
std::optional<qint64> truncatedInt64(double value);

} // namespace ostrel
