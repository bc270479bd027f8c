// A JSON object in one file shared by several processes. Every change runs under a lock file and replaces the
// file atomically, so concurrent writers never lose each other's entries and a reader never sees half a file.
#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

namespace ostrel::host::platform {

class LockedJsonFile {
public:
    explicit LockedJsonFile(QString path);

    const QString &path() const { return _path; }

    // The current object; empty when the file is missing or unreadable.
    [[nodiscard]] QJsonObject read() const;
    // Runs `change` on the current object under the lock; writes the object back when `change` returns true.
    // False when the lock or the write failed (the file is then unchanged).
    bool update(const std::function<bool(QJsonObject &)> &change);
    // Deletes the file under the lock.
    bool remove();

private:
    QString _path;
};

// Creates `dir` (and its parents) with the last component owner-only from the start.
bool ensurePrivateDir(const QString &dir);

} // namespace ostrel::host::platform
