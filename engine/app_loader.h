// Loads libApp.so from the program's own directory (or the install's lib directory) and runs its entry.
#pragma once

#include "engine/host_api.h"

#include <QLibrary>
#include <QString>
#include <QStringList>

#include <memory>

namespace ostrel::engine {

class AppLoader {
public:
    // Directories searched, in order: the executable's directory, then <exe>/../lib/ostrel.
    // Never the working directory.
    static QStringList searchDirectories();
    // Absolute path of `fileName` in the first search directory holding it, or empty.
    static QString locate(const QString &fileName);

    // Loads the library and calls its entry. On failure returns false and sets error().
    [[nodiscard]] bool run(const OstrelHostApi &api, const QString &fileName = QStringLiteral("libApp.so"));
    const QString &error() const { return _error; }
    int entryResult() const { return _entryResult; }

private:
    // Kept loaded for the life of the process: Qt objects and plugins come from it.
    std::unique_ptr<QLibrary> _library;
    QString _error;
    int _entryResult = -1;
};

} // namespace ostrel::engine
