#pragma once

#include <QDir>
#include <QTemporaryDir>

namespace ostrel::test {

// A private temporary directory removed at scope end.
class TempDir {
public:
    TempDir() : _dir(QDir::tempPath() + QStringLiteral("/ostrel-test-XXXXXX")) {}
    QString path() const { return _dir.path(); }
    QString file(const QString &name) const { return _dir.filePath(name); }

private:
    QTemporaryDir _dir;
};

} // namespace ostrel::test
