// The application's asset folder: "<program folder>/../share/ostrel", the same in the build tree
// (build/bin + build/share/ostrel) and in an install (<prefix>/bin + <prefix>/share/ostrel).
#pragma once

#include <QPixmap>
#include <QString>

namespace ostrel {

// The folder that holds "assets/": OSTREL_ASSET_ROOT when set, else the program's share folder.
[[nodiscard]] QString vomoAssetRoot();

// The file of an asset path ("assets/sounds/ringtone.wav", also written "asset:///assets/sounds/ringtone.wav");
// empty when the file is missing or the path would leave the asset folder.
[[nodiscard]] QString vomoAssetFile(const QString &assetPath);

// The image at the asset path (e.g. "assets/statuses/standard/status_online.png"); a null pixmap when the
// file is missing or unreadable. Results, misses included, are cached for the process.
[[nodiscard]] QPixmap vomoAssetPixmap(const QString &assetPath);

} // namespace ostrel
