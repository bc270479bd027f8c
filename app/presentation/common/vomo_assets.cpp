#include "presentation/common/vomo_assets.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>

namespace ostrel {

QPixmap vomoAssetPixmap(const QString &assetPath)
{
    static QHash<QString, QPixmap> cache;
    const auto it = cache.constFind(assetPath);
    if (it != cache.constEnd())
        return *it;
    QPixmap found;
    // Asset paths are fixed names of the program; a path that climbs out of the folder is not looked up.
    if (!assetPath.contains(QLatin1String(".."))) {
        const QString appDir = QCoreApplication::applicationDirPath();
        for (const QString &dir :
             {appDir, appDir + QStringLiteral("/.."), appDir + QStringLiteral("/../share/ostrel")}) {
            const QString path = dir + QLatin1Char('/') + assetPath;
            if (QFileInfo::exists(path) && found.load(path))
                break;
        }
    }
    cache.insert(assetPath, found);
    return found;
}

} // namespace ostrel
