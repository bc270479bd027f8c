/*
 * Turns file dialog choices into AttachFileRef lists and gives files a MIME type from their name.
 * Both pickers open at attachStartFolder and fill in the path alone, so type and bytes are still
 * unset in what they return. The functions share no state and can be called in any order.
 */
#include "presentation/composer/vomo_attach.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

namespace ostrel {

QString mimeForFilename(const QString &name)
{
    // Keys must be lower case, as the lookup lower-cases the extension first.
    static const QHash<QString, QString> table{
        {QStringLiteral("png"), QStringLiteral("image/png")},
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("gif"), QStringLiteral("image/gif")},
        {QStringLiteral("webp"), QStringLiteral("image/webp")},
        {QStringLiteral("heic"), QStringLiteral("image/heic")},
        {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
        {QStringLiteral("txt"), QStringLiteral("text/plain")},
        {QStringLiteral("mp3"), QStringLiteral("audio/mpeg")},
        {QStringLiteral("m4a"), QStringLiteral("audio/mp4")},
        {QStringLiteral("aac"), QStringLiteral("audio/mp4")},
        {QStringLiteral("mp4"), QStringLiteral("video/mp4")},
        {QStringLiteral("mov"), QStringLiteral("video/mp4")},
        {QStringLiteral("webm"), QStringLiteral("video/webm")},
        {QStringLiteral("ogg"), QStringLiteral("audio/ogg")},
    };
    // Without a dot lastIndexOf gives -1, so mid starts at 0 and takes the whole name;
    // "photo.final.JPG" gives "jpg".
    const QString ext = name.mid(name.lastIndexOf(QLatin1Char('.')) + 1).toLower();
    return table.value(ext, QStringLiteral("application/octet-stream"));
}

bool isImageMime(const QString &mime) { return mime.startsWith(QLatin1String("image/")); }

QList<AttachFileRef> filterAttachFiles(const QList<AttachFileRef> &refs)
{
    QList<AttachFileRef> out;
    for (const auto &r : refs)
        if (!r.path.isEmpty())
            out.append(r);
    return out;
}

QString attachStartFolder(bool images)
{
    const QString home = QDir::homePath();
    if (!images)
        return home;
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // Without an XDG pictures folder Qt names "~/Pictures" even when it does not exist.
    return !pictures.isEmpty() && QFileInfo(pictures).isDir() ? pictures : home;
}

QList<AttachFileRef> pickAttachImages(QWidget *parent)
{
    // These patterns are the six extensions the table above maps to image types, so a new image
    // format has to go into both.
    const QStringList paths = QFileDialog::getOpenFileNames(
        parent, QString(), attachStartFolder(true), QStringLiteral("Image (*.png *.jpg *.jpeg *.gif *.webp *.heic)"));
    QList<AttachFileRef> out;
    for (const QString &p : paths)
        out.append(AttachFileRef{p, std::nullopt, std::nullopt});
    return out;
}

QList<AttachFileRef> pickAttachFile(QWidget *parent)
{
    const QString path = QFileDialog::getOpenFileName(parent, QString(), attachStartFolder(false));
    // A cancelled dialog gives an empty path; without this check the caller would get one
    // reference to nothing.
    if (path.isEmpty())
        return {};
    return {AttachFileRef{path, std::nullopt, std::nullopt}};
}

} // namespace ostrel
