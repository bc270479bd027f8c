/*
 * Renders a widget to a PNG in the build's screens folder, where a later shot of the same name
 * replaces the earlier one.
 */
#include "support/screenshot.h"

#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace ostrel::test {

QString saveScreenshot(QWidget *widget, const QString &name)
{
    const QString dir = QStringLiteral(OSTREL_BUILD_DIR "/screens");
    if (!QDir().mkpath(dir))
        return {};
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    const QPixmap pixmap = widget->grab();
    if (pixmap.isNull() || !pixmap.save(path, "PNG"))
        return {};
    return path;
}

} // namespace ostrel::test
