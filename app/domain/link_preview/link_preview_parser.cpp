/*
 * Finds the first link in a text and builds the preview of a page from its HTML, without any
 * network access. parseHtml() cuts the page into its meta tags once and then looks up each field
 * in them by a list of keys in order of preference, with the title tag, the address or its host as
 * substitutes. Values found have their character entities decoded before use. Tags and attributes
 * are views into the page text, which must stay alive and unchanged while they are used. A number
 * too large to read in an entity ends the parse with an exception.
 */
#include "domain/link_preview/link_preview_parser.h"

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace ostrel {

namespace {

// Keys are the names without "&" and ";", and they are matched with their letter case: "amp" is
// found, "AMP" is not.
const QHash<QString, QString> &namedEntities()
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("amp"), QStringLiteral("&")},      {QStringLiteral("lt"), QStringLiteral("<")},
        {QStringLiteral("gt"), QStringLiteral(">")},       {QStringLiteral("quot"), QStringLiteral("\"")},
        {QStringLiteral("apos"), QStringLiteral("'")},     {QStringLiteral("nbsp"), QStringLiteral("\u00A0")},
        {QStringLiteral("hellip"), QStringLiteral("…")},   {QStringLiteral("mdash"), QStringLiteral("—")},
        {QStringLiteral("ndash"), QStringLiteral("–")},    {QStringLiteral("lsquo"), QStringLiteral("‘")},
        {QStringLiteral("rsquo"), QStringLiteral("’")},    {QStringLiteral("ldquo"), QStringLiteral("“")},
        {QStringLiteral("rdquo"), QStringLiteral("”")},    {QStringLiteral("laquo"), QStringLiteral("«")},
        {QStringLiteral("raquo"), QStringLiteral("»")},    {QStringLiteral("copy"), QStringLiteral("©")},
        {QStringLiteral("yen"), QStringLiteral("¥")},      {QStringLiteral("divide"), QStringLiteral("÷")},
        {QStringLiteral("reg"), QStringLiteral("®")},      {QStringLiteral("trade"), QStringLiteral("™")},
        {QStringLiteral("deg"), QStringLiteral("°")},      {QStringLiteral("middot"), QStringLiteral("·")},
        {QStringLiteral("bull"), QStringLiteral("•")},     {QStringLiteral("euro"), QStringLiteral("€")},
        {QStringLiteral("pound"), QStringLiteral("£")},    {QStringLiteral("times"), QStringLiteral("×")},
        {QStringLiteral("plusmn"), QStringLiteral("±")},
    };
    return table;
}

QString fromCodePoint(qint64 code)
{
    // Surrogates and values above 0x10FFFF are not characters; the empty result makes the
    // reference vanish from the text. A valid code such as 0x1F600 becomes two UTF-16 units.
    if (code < 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {};
    const char32_t c = char32_t(code);
    return QString::fromUcs4(&c, 1);
}

qint64 parseEntityNumber(const QString &digits, int base)
{
    // The callers pass only matched digits, so the conversion fails only when the number exceeds
    // 64 bits. "1114112" still fits and is dropped by fromCodePoint(), while twenty nines throw.
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok, base);
    if (!ok)
        throw linkpreview::ParseError("entity number out of range");
    return value;
}

// The <meta ...> tags of a page in order: each runs from "<meta" to the first ">" outside quotes. Scanning
// tag by tag keeps the lookups linear however malformed the page is.
QList<QStringView> metaTags(const QString &html)
{
    QList<QStringView> tags;
    const QStringView text(html);
    qsizetype pos = 0;
    while ((pos = text.indexOf(u"<meta", pos, Qt::CaseInsensitive)) >= 0) {
        QChar quote;
        qsizetype end = pos + 5;
        for (; end < text.size(); ++end) {
            const QChar c = text[end];
            // Inside quotes only the same quote character closes, so the ">" in content="a > b"
            // does not end the tag. A null QChar means that no quote is open.
            if (!quote.isNull()) {
                if (c == quote)
                    quote = QChar();
            } else if (c == u'"' || c == u'\'') {
                quote = c;
            } else if (c == u'>') {
                break;
            }
        }
        // Includes the ">" itself. A tag that is never closed runs to the end of the page, and the
        // limit keeps the length in range.
        end = qMin(end + 1, text.size());
        tags.append(text.mid(pos, end - pos));
        pos = end;
    }
    return tags;
}

struct Attr {
    qsizetype start; // where "content=" / "property=" / "name=" begins, relative to the tag
    qsizetype end;   // one past the closing quote
    QStringView value;
};

bool isQuote(QChar c)
{
    return c == u'"' || c == u'\'';
}

// Every `content=["']([^"']+)["']` of a tag.
QList<Attr> contentAttrs(QStringView tag)
{
    QList<Attr> out;
    for (qsizetype p = 0; (p = tag.indexOf(u"content=", p, Qt::CaseInsensitive)) >= 0; ++p) {
        // In <meta content="Hi"> the attribute starts at 6, the opening quote is at 14 and the
        // closing one at 17, so the value is the two characters from 15 and `end` is 18.
        const qsizetype open = p + 8;
        if (open >= tag.size() || !isQuote(tag[open]))
            continue;
        qsizetype close = open + 1;
        // Either kind of quote closes the value, as in the pattern: content="it's" gives "it".
        while (close < tag.size() && !isQuote(tag[close]))
            ++close;
        // An empty or unclosed value is left out, so the lookup can go on to another tag or key.
        if (close < tag.size() && close > open + 1)
            out.append(Attr{p, close + 1, tag.mid(open + 1, close - open - 1)});
    }
    return out;
}

// Every `(?:property|name)=["']KEY["']` of a tag (case-insensitive).
QList<Attr> keyAttrs(QStringView tag, const QString &key)
{
    QList<Attr> out;
    for (const QStringView attr : {QStringView(u"property="), QStringView(u"name=")}) {
        for (qsizetype p = 0; (p = tag.indexOf(attr, p, Qt::CaseInsensitive)) >= 0; ++p) {
            const qsizetype open = p + attr.size();
            // The closing quote is expected exactly one key length further on. That keeps
            // "og:image" from matching "og:image:width", which has a ":" in that place.
            const qsizetype close = open + 1 + key.size();
            if (close < tag.size() && isQuote(tag[open]) && isQuote(tag[close])
                && tag.mid(open + 1, key.size()).compare(key, Qt::CaseInsensitive) == 0)
                out.append(Attr{p, close + 1, {}});
        }
    }
    // The two passes find the names in separate runs, while metaIn() needs them in page order for
    // its binary search.
    std::sort(out.begin(), out.end(), [](const Attr &a, const Attr &b) { return a.start < b.start; });
    return out;
}

// The two lookups of a meta key, each a fixed pattern:
//   1. <meta[^>]+(?:property|name)=["']KEY["'][^>]+content=["']([^"']+)["']
//   2. <meta[^>]+content=["']([^"']+)["'][^>]+(?:property|name)=["']KEY["']
// matched tag by tag with plain searches, which keeps a hostile page from making a backtracking regex run
// for minutes. As in the patterns, the greedy "[^>]+" takes the last content attribute that fits.
std::optional<QString> metaIn(QStringView tag, const QString &key, bool keyFirst)
{
    constexpr qsizetype kAfterMeta = 6; // "<meta" and at least one more character
    // Holds every ">" of the tag, also those inside quotes, because the "[^>]+" of the patterns
    // cannot cross any of them.
    QList<qsizetype> gts;
    for (qsizetype p = 5; (p = tag.indexOf(u'>', p)) >= 0; ++p)
        gts.append(p);
    // The first ">" at or after a position, or the tag's end.
    auto nextGt = [&](qsizetype from) {
        const auto it = std::lower_bound(gts.cbegin(), gts.cend(), from);
        return it == gts.cend() ? tag.size() : *it;
    };
    const qsizetype firstGt = nextGt(5);
    const QList<Attr> contents = contentAttrs(tag);
    const QList<Attr> keys = keyAttrs(tag, key);
    if (keys.isEmpty())
        return std::nullopt;
    qsizetype firstKeyEnd = -1;
    // The earliest key that fits is enough for the first pattern, since it leaves the most room
    // for a content attribute after it.
    for (const Attr &k : keys) {
        if (k.start >= kAfterMeta && k.start <= firstGt) {
            firstKeyEnd = k.end;
            break;
        }
    }
    // Goes from the last attribute to the first to match the greedy choice of the patterns.
    for (qsizetype i = contents.size() - 1; i >= 0; --i) {
        const Attr &c = contents[i];
        if (c.start < kAfterMeta || c.start > firstGt)
            continue;
        if (keyFirst) {
            // The strict comparison leaves at least one character between the two attributes. In
            // <meta name="og:title" content="Hi"> the key ends at 21 and content starts at 22, so
            // it fits. No ">" can lie between them, as c.start was checked against the first one.
            if (firstKeyEnd >= 0 && firstKeyEnd < c.start)
                return c.value.toString();
            continue;
        }
        // Finds the nearest key that starts at least one character after the content. If a ">"
        // lies before that key, it also lies before the later ones, so one check is enough.
        const auto k = std::upper_bound(keys.cbegin(), keys.cend(), c.end,
                                        [](qsizetype at, const Attr &a) { return at < a.start; });
        if (k != keys.cend() && k->start <= nextGt(c.end))
            return c.value.toString();
    }
    return std::nullopt;
}

std::optional<QString> metaContentIn(const QList<QStringView> &tags, const QString &key)
{
    // The whole page is searched for the key-first form before the other, so a later tag in that
    // form wins over an earlier one with its content first.
    for (const bool keyFirst : {true, false}) {
        for (const QStringView tag : tags) {
            if (std::optional<QString> value = metaIn(tag, key, keyFirst))
                return linkpreview::decodeEntities(*value);
        }
    }
    return std::nullopt;
}

std::optional<QString> firstMeta(const QList<QStringView> &tags, std::initializer_list<const char *> keys)
{
    // The order of the keys is the preference: the second key counts only when no tag in the page
    // has the first.
    for (const char *key : keys) {
        if (auto value = metaContentIn(tags, QString::fromLatin1(key)))
            return value;
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> firstUrlInText(const QString &text)
{
    static const QRegularExpression re(QStringLiteral(R"re(https?://[^\s<]*[^\s<.,;:!?)"'])re"),
                                       QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(0);
}

QString hostFromUrl(const QString &url)
{
    const QUrl parsed(url);
    if (!parsed.isValid())
        return url;
    QString host = parsed.host();
    if (host.startsWith(QLatin1String("www.")))
        host.remove(0, 4);
    return host;
}

namespace linkpreview {

QString decodeEntities(const QString &text)
{
    // The three groups are hexadecimal, decimal and named references, and the ";" is required. The
    // text is read once and results are not decoded again, so "&amp;lt;" becomes "&lt;".
    static const QRegularExpression re(QStringLiteral(R"(&(?:#x([0-9a-fA-F]+)|#(\d+)|([a-zA-Z][a-zA-Z0-9]*));)"));
    if (!text.contains(QLatin1Char('&')))
        return text;
    QString out;
    out.reserve(text.size());
    qsizetype last = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out.append(QStringView(text).mid(last, m.capturedStart() - last));
        if (m.capturedLength(1) > 0) {
            out.append(fromCodePoint(parseEntityNumber(m.captured(1), 16)));
        } else if (m.capturedLength(2) > 0) {
            out.append(fromCodePoint(parseEntityNumber(m.captured(2), 10)));
        } else {
            const auto found = namedEntities().constFind(m.captured(3));
            // An unknown name stays as it was written, including "&" and ";".
            out.append(found != namedEntities().cend() ? *found : m.captured(0));
        }
        last = m.capturedEnd();
    }
    out.append(QStringView(text).mid(last));
    return out;
}

std::optional<QString> metaContent(const QString &html, const QString &key)
{
    return metaContentIn(metaTags(html), key);
}

std::optional<QString> titleTag(const QString &html)
{
    // "<title[^>]*>([^<]+)</title>", matched by hand so that a page full of unclosed tags stays linear.
    const QStringView text(html);
    qsizetype pos = 0;
    while ((pos = text.indexOf(u"<title", pos, Qt::CaseInsensitive)) >= 0) {
        const qsizetype gt = text.indexOf(u'>', pos + 6);
        if (gt < 0)
            return std::nullopt;
        // The title must be plain text up to its closing tag. An empty title, or one with another
        // tag inside, is passed over and the search goes on.
        const qsizetype lt = text.indexOf(u'<', gt + 1);
        if (lt < 0)
            return std::nullopt;
        if (lt > gt + 1 && text.mid(lt).startsWith(u"</title>", Qt::CaseInsensitive))
            return decodeEntities(text.mid(gt + 1, lt - gt - 1).trimmed().toString());
        // Every "<title" before this ">" meets the same ">" and fails the same way.
        pos = gt + 1;
    }
    return std::nullopt;
}

QString resolveUrl(const QString &pageUrl, const QString &value)
{
    if (value.startsWith(QLatin1String("http://")) || value.startsWith(QLatin1String("https://")))
        return value;
    const QUrl base(pageUrl);
    const QUrl ref(value);
    if (!base.isValid() || !ref.isValid())
        return value;
    return QString::fromUtf8(base.resolved(ref).toEncoded());
}

LinkPreviewData fallbackPreview(const QString &url)
{
    // Filled by position, so the values must follow the order in which LinkPreviewData declares
    // its members.
    return LinkPreviewData{url, hostFromUrl(url), url, QString(), std::nullopt};
}

// `url` is the address shown and the source of the substitutes for title and site; `pageUrl`
// serves only as the base for a relative image address.
LinkPreviewData parseHtml(const QString &url, const QString &html, const QString &pageUrl)
{
    const QList<QStringView> tags = metaTags(html);
    LinkPreviewData out;
    out.url = url;

    std::optional<QString> title = firstMeta(tags, {"og:title", "twitter:title"});
    if (!title)
        title = titleTag(html);
    out.title = title.value_or(url).trimmed();

    out.description = firstMeta(tags, {"og:description", "twitter:description", "description"})
                          .value_or(QString())
                          .trimmed();

    const std::optional<QString> image = firstMeta(tags, {"og:image", "twitter:image", "twitter:image:src"});
    // A blank image value leaves imageUrl unset, since resolving an empty reference would give the
    // address of the page itself.
    if (image && !image->trimmed().isEmpty())
        out.imageUrl = resolveUrl(pageUrl, image->trimmed());

    out.site = metaContentIn(tags, QStringLiteral("og:site_name")).value_or(hostFromUrl(url));
    return out;
}

} // namespace linkpreview
} // namespace ostrel
