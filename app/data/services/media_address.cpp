/*
 * Classifies message media by its address text, with the MIME type as a first hint, and derives
 * cache file names from it. Nothing here touches the disk or the network: the answers come from
 * the strings alone, so a path counts as local whether or not a file exists.
 */
#include "data/services/media_address.h"
#include "domain/text_hash.h"

#include <QUrl>

namespace ostrel {

namespace {

bool endsWithAny(const QString &text, std::initializer_list<const char *> suffixes)
{
    for (const char *s : suffixes) {
        if (text.endsWith(QLatin1String(s), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

bool isRemoteMediaAddress(const QString &address)
{
    return address.startsWith(QLatin1String("http://")) || address.startsWith(QLatin1String("https://"));
}

bool isLocalMediaPath(const QString &address)
{
    return !address.isEmpty() && !isRemoteMediaAddress(address);
}

QString localMediaFilePath(const QString &address)
{
    if (address.startsWith(QLatin1String("file://")))
        return QUrl(address).toLocalFile();
    return address;
}

bool isImageAttachment(const QString &address, const std::optional<QString> &mime)
{
    if (address.isEmpty())
        return false;
    // A MIME type can only confirm: with "application/octet-stream" the suffix still decides, so
    // "a.PNG" passes and "a.png?w=2" does not.
    if (mime && mime->startsWith(QLatin1String("image/")))
        return true;
    return endsWithAny(address, {".png", ".jpg", ".jpeg", ".gif", ".webp"});
}

bool isVideoAttachment(const std::optional<QString> &address, const std::optional<QString> &mime)
{
    if (!address || address->isEmpty())
        return false;
    if (mime && mime->startsWith(QLatin1String("video/")))
        return true;
    return endsWithAny(*address, {".mp4", ".mov", ".mkv", ".webm", ".m4v"});
}

QString mediaNameKey(const QString &address)
{
    return fnv1a32Hex(address);
}

QString mediaExtensionFromUrl(const QString &address)
{
    static const QString kFallback = QStringLiteral(".bin");
    const QUrl url(address);
    if (!url.isValid())
        return kFallback;
    // The encoded path: a decoded "/" or "." could not then reach the file name.
    const QString path = QString::fromUtf8(url.path(QUrl::FullyEncoded).toUtf8());
    const QString segment = path.section(QLatin1Char('/'), -1);
    const qsizetype dot = segment.lastIndexOf(QLatin1Char('.'));
    // For "a.tar.gz" the last dot is at 5 of 8, which leaves ".gz". A leading dot (".png"), a
    // trailing dot or no dot (-1) gives ".bin"; the length test counts the dot.
    if (dot <= 0 || dot == segment.size() - 1 || segment.size() - dot > 8)
        return kFallback;
    const QString ext = segment.mid(dot).toLower();
    for (qsizetype i = 1; i < ext.size(); ++i) {
        const QChar c = ext[i];
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')))
            return kFallback;
    }
    return ext;
}

} // namespace ostrel
