/*
 * Turns asset paths into files below one root folder and loads images from them. vomoAssetPixmap
 * asks vomoAssetFile, which asks vomoAssetRoot; an empty path or null pixmap reports a miss.
 */
#include "presentation/common/vomo_assets.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>

namespace ostrel {

QString vomoAssetRoot()
{
    const QByteArray root = qgetenv("OSTREL_ASSET_ROOT");
    if (!root.isEmpty())
        return QDir::cleanPath(QString::fromLocal8Bit(root));
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/ostrel"));
}

QString vomoAssetFile(const QString &assetPath)
{
    QString relative = assetPath;
    if (relative.startsWith(QLatin1String("asset:///")))
        relative = relative.mid(9);
    if (relative.isEmpty() || QDir::isAbsolutePath(relative))
        return {};
    const QString root = vomoAssetRoot();
    // Cleaning resolves ".." before the prefix test, so "assets/../../x" ends outside the root and
    // is refused. The slash in the test keeps out sibling folders such as "ostrel2".
    const QString path = QDir::cleanPath(root + QLatin1Char('/') + relative);
    if (!path.startsWith(root + QLatin1Char('/')))
        return {};
    return QFileInfo(path).isFile() ? path : QString();
}

QPixmap vomoAssetPixmap(const QString &assetPath)
{
    static QHash<QString, QPixmap> cache;
    const auto it = cache.constFind(assetPath);
    if (it != cache.constEnd())
        return *it;
    QPixmap found;
    if (const QString path = vomoAssetFile(assetPath); !path.isEmpty())
        found.load(path);
    cache.insert(assetPath, found);
    return found;
}

} // namespace ostrel
