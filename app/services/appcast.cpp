/*
 * Turns the text of an appcast into release items and picks the one to offer. Reading is a single
 * forward pass: each step leaves the reader at the end of the element it handled, so the enclosing
 * loop can go on from there, and one XML error anywhere discards the whole feed. Versions are cut
 * into runs of digits and letters, which the comparison walks side by side; the selection applies
 * that order both against the running version and between items. Nothing is kept between calls.
 */
#include "services/appcast.h"

#include <QXmlStreamReader>

namespace ostrel {

namespace {

enum class ChunkKind { Number, Text };

struct Chunk {
    ChunkKind kind;
    QString text;
};

// Digits and letters in runs; separators ('.', '-', '+', '_', ...) only split.
std::vector<Chunk> versionChunks(const QString &version)
{
    std::vector<Chunk> chunks;
    for (qsizetype i = 0; i < version.size();) {
        const QChar c = version.at(i);
        if (!c.isLetterOrNumber()) {
            ++i;
            continue;
        }
        // A run ends where digits give way to letters or the reverse, so "1.0b2" becomes 1, 0, b,
        // 2, just as "1.0.b.2" would.
        const bool digit = c.isDigit();
        qsizetype j = i;
        while (j < version.size() && version.at(j).isLetterOrNumber() && version.at(j).isDigit() == digit)
            ++j;
        chunks.push_back({digit ? ChunkKind::Number : ChunkKind::Text, version.mid(i, j - i)});
        i = j;
    }
    return chunks;
}

int compareNumbers(QString a, QString b)
{
    // Leading zeros go first but the last digit stays, so "007" becomes "7" and "000" becomes "0".
    while (a.size() > 1 && a.startsWith(QLatin1Char('0')))
        a.remove(0, 1);
    while (b.size() > 1 && b.startsWith(QLatin1Char('0')))
        b.remove(0, 1);
    // With the zeros gone, the longer number is the larger: "10" beats "9". Working on text avoids
    // a conversion, so long digit runs cannot overflow.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

bool isWebUrl(const QUrl &url)
{
    return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
        && !url.host().isEmpty();
}

AppcastItem readItem(QXmlStreamReader &xml, bool &otherOs)
{
    const QString sparkle = QString::fromLatin1(kSparkleNamespace);
    AppcastItem item;
    while (xml.readNextStartElement()) {
        const bool isSparkle = xml.namespaceUri() == sparkle;
        const auto name = xml.name();
        if (!isSparkle && name == u"title") {
            item.title = xml.readElementText().trimmed();
        } else if (isSparkle && name == u"version") {
            item.version = xml.readElementText().trimmed();
        } else if (isSparkle && name == u"shortVersionString") {
            item.displayVersion = xml.readElementText().trimmed();
        } else if (isSparkle && name == u"releaseNotesLink") {
            item.releaseNotesUrl = QUrl(xml.readElementText().trimmed());
        } else if (!isSparkle && name == u"enclosure") {
            const auto attrs = xml.attributes();
            item.packageUrl = QUrl(attrs.value(QLatin1String("url")).toString().trimmed());
            item.length = attrs.value(QLatin1String("length")).toLongLong();
            item.edSignature = attrs.value(sparkle, QLatin1String("edSignature")).toString().trimmed();
            // Attributes fill in only what no earlier child element gave. An element that comes
            // after the enclosure still overwrites them.
            if (item.version.isEmpty())
                item.version = attrs.value(sparkle, QLatin1String("version")).toString().trimmed();
            if (item.displayVersion.isEmpty())
                item.displayVersion = attrs.value(sparkle, QLatin1String("shortVersionString")).toString().trimmed();
            const QString os = attrs.value(sparkle, QLatin1String("os")).toString().trimmed();
            // An enclosure without an os attribute counts as fit for this system.
            otherOs = !os.isEmpty() && os.compare(QLatin1String("linux"), Qt::CaseInsensitive) != 0;
            xml.skipCurrentElement();
        } else {
            xml.skipCurrentElement();
        }
    }
    if (item.displayVersion.isEmpty())
        item.displayVersion = item.version;
    return item;
}

} // namespace

std::optional<std::vector<AppcastItem>> parseAppcast(const QByteArray &data)
{
    QXmlStreamReader xml(data);
    if (!xml.readNextStartElement() || xml.name() != u"rss")
        return std::nullopt;
    std::vector<AppcastItem> items;
    bool sawChannel = false;
    while (xml.readNextStartElement()) {
        if (xml.name() != u"channel") {
            xml.skipCurrentElement();
            continue;
        }
        sawChannel = true;
        while (xml.readNextStartElement()) {
            if (xml.name() != u"item") {
                xml.skipCurrentElement();
                continue;
            }
            bool otherOs = false;
            AppcastItem item = readItem(xml, otherOs);
            // A missing or unreadable length has become 0 and passes; a negative one drops the
            // item, not the feed.
            if (!otherOs && !item.version.isEmpty() && isWebUrl(item.packageUrl) && item.length >= 0)
                items.push_back(std::move(item));
        }
    }
    // Read to the end so that trailing garbage also counts as malformed.
    while (!xml.atEnd())
        xml.readNext();
    // A valid feed whose items were all left out gives an empty list, not nullopt, so callers can
    // tell it from a broken feed.
    if (xml.hasError() || !sawChannel)
        return std::nullopt;
    return items;
}

int compareVersions(const QString &a, const QString &b)
{
    const auto ca = versionChunks(a);
    const auto cb = versionChunks(b);
    const size_t n = std::max(ca.size(), cb.size());
    for (size_t i = 0; i < n; ++i) {
        if (i >= ca.size() || i >= cb.size()) {
            // The longer one decides: a trailing letter run marks a pre-release, a trailing non-zero number a
            // later version; trailing zeros change nothing.
            const bool aLonger = i < ca.size();
            const Chunk &extra = aLonger ? ca[i] : cb[i];
            if (extra.kind == ChunkKind::Text)
                return aLonger ? -1 : 1;
            // For "1.0" against "1.0.0" the extra run is 0 and the loop goes on; against "1.0.1"
            // it is 1, so the longer version is newer.
            if (compareNumbers(extra.text, QStringLiteral("0")) != 0)
                return aLonger ? 1 : -1;
            continue;
        }
        const Chunk &x = ca[i];
        const Chunk &y = cb[i];
        if (x.kind != y.kind)
            return x.kind == ChunkKind::Number ? 1 : -1; // "1.0.1" > "1.0b1"
        const int c = x.kind == ChunkKind::Number ? compareNumbers(x.text, y.text) : x.text.compare(y.text);
        if (c != 0)
            return c < 0 ? -1 : 1;
    }
    return 0;
}

std::optional<AppcastItem> newestUpdate(const std::vector<AppcastItem> &items, const QString &currentVersion)
{
    const AppcastItem *best = nullptr;
    for (const AppcastItem &item : items) {
        // The strict comparison keeps the first of several items with equal versions.
        if (compareVersions(item.version, currentVersion) > 0 && (!best || compareVersions(item.version, best->version) > 0))
            best = &item;
    }
    if (!best)
        return std::nullopt;
    return *best;
}

} // namespace ostrel
