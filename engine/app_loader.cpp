/*
 * Finds the application library, loads it and calls its entry with the host API. run relies on
 * locate, which tries the places named by searchDirectories in order. The first step that fails
 * ends the run and leaves its text in _error.
 */
#include "engine/app_loader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace ostrel::engine {

QStringList AppLoader::searchDirectories()
{
    const QString exeDir = QCoreApplication::applicationDirPath();
    if (exeDir.isEmpty())
        return {};
    // With the program in /opt/x/bin, the second entry becomes /opt/x/lib/ostrel.
    return {QDir::cleanPath(exeDir), QDir::cleanPath(exeDir + QStringLiteral("/../lib/ostrel"))};
}

QString AppLoader::locate(const QString &fileName)
{
    // A bare file name only: a path could point anywhere.
    if (fileName.isEmpty() || fileName.contains(QLatin1Char('/')))
        return {};
    for (const QString &dir : searchDirectories()) {
        const QFileInfo info(dir + QLatin1Char('/') + fileName);
        if (info.isAbsolute() && info.isFile())
            return info.absoluteFilePath();
    }
    return {};
}

bool AppLoader::run(const OstrelHostApi &api, const QString &fileName)
{
    const QString path = locate(fileName);
    if (path.isEmpty()) {
        _error = QStringLiteral("%1 not found in %2").arg(fileName, searchDirectories().join(QStringLiteral(", ")));
        return false;
    }
    auto library = std::make_unique<QLibrary>(path);
    if (!library->load()) {
        _error = library->errorString();
        return false;
    }
    auto entry = reinterpret_cast<OstrelAppEntry>(library->resolve(OSTREL_APP_ENTRY_SYMBOL));
    if (!entry) {
        _error = QStringLiteral("%1 has no entry %2").arg(path, QStringLiteral(OSTREL_APP_ENTRY_SYMBOL));
        return false;
    }
    // Stored before the entry is called, so _library is already set while the entry runs and stays
    // set when it returns nonzero.
    _library = std::move(library);
    _entryResult = entry(&api);
    if (_entryResult != 0) {
        _error = QStringLiteral("the library's entry failed with %1").arg(_entryResult);
        return false;
    }
    return true;
}

} // namespace ostrel::engine
