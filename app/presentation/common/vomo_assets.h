// Images of the application's asset folder, looked up beside the program and in its share folder.
#pragma once

#include <QPixmap>
#include <QString>

namespace ostrel {

// The image at the asset path (e.g. "assets/statuses/standard/status_online.png"); a null pixmap when the
// file is missing or unreadable. Results, misses included, are cached for the process.
[[nodiscard]] QPixmap vomoAssetPixmap(const QString &assetPath);

} // namespace ostrel
