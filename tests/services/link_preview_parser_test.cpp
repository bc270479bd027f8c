/*
 * Tests the pure text functions behind link previews: finding a URL in a message, shortening its
 * host, decoding entities, resolving relative addresses and turning a page into LinkPreviewData.
 * Most are table-driven and print the failing input. parseHtml builds on the others, so the later
 * tests check them in combination: which tag wins, what is trimmed or decoded, and what is filled
 * in when nothing is found.
 */
#include "domain/link_preview/link_preview_parser.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::linkpreview;

namespace {

const QString kPage = QStringLiteral("https://www.example.com/dir/page.html");

LinkPreviewData parse(const QString &html)
{
    // The same address is passed in both places, so these tests do not tell the two parameters
    // apart.
    return parseHtml(kPage, html, kPage);
}

} // namespace

TEST(LinkPreviewParser, FirstUrlInText)
{
    // A URL ends at white space, a quote or an angle bracket, and closing punctuation is then cut
    // off: "/!?" becomes "/". The scheme is matched in any case but returned as typed, and only
    // the first URL counts.
    const struct {
        const char *text;
        std::optional<QString> url;
    } cases[] = {
        {"no links here", std::nullopt},
        {"see https://example.com/a?b=1.", QStringLiteral("https://example.com/a?b=1")},
        {"(HTTP://Example.com/x)", QStringLiteral("HTTP://Example.com/x")},
        {"first http://a.example/1, then https://b.example/2", QStringLiteral("http://a.example/1")},
        {"quoted \"https://q.example/p\" text", QStringLiteral("https://q.example/p")},
        {"markup https://t.example/x<br>", QStringLiteral("https://t.example/x")},
        {"ends with punctuation https://p.example/!?", QStringLiteral("https://p.example/")},
        {"ftp://not.example/x", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(firstUrlInText(QString::fromUtf8(c.text)), c.url) << c.text;
}

TEST(LinkPreviewParser, HostFromUrl)
{
    EXPECT_EQ(hostFromUrl(QStringLiteral("https://www.example.com/x")), QStringLiteral("example.com"));
    EXPECT_EQ(hostFromUrl(QStringLiteral("https://www.www.example.com/")), QStringLiteral("www.example.com"));
    // The port is dropped, and other subdomains stay.
    EXPECT_EQ(hostFromUrl(QStringLiteral("http://news.example.org:8080/a")), QStringLiteral("news.example.org"));
}

TEST(LinkPreviewParser, EntityTable)
{
    // Names are case-sensitive, and unknown or unterminated ones stay as written. Numeric
    // references that are not valid characters vanish instead: surrogates (55296 is 0xD800 in
    // decimal) and values above 0x10FFFF.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"Tom &amp; Jerry", "Tom & Jerry"},
        {"&lt;b&gt; &quot;q&quot; &apos;a&apos;", "<b> \"q\" 'a'"},
        {"&#65;&#x42;&#x6a;", "ABj"},
        {"&AMP; stays", "&AMP; stays"},
        {"&unknown; stays", "&unknown; stays"},
        {"&#X41; upper-case x is not hexadecimal", "&#X41; upper-case x is not hexadecimal"},
        {"surrogate [&#xD800;] [&#55296;] gone", "surrogate [] [] gone"},
        {"beyond [&#x110000;] gone", "beyond [] gone"},
        {"&hellip;&mdash;&ndash;&nbsp;&laquo;&raquo;", "…—–\u00A0«»"},
        {"&lsquo;&rsquo;&ldquo;&rdquo;", "‘’“”"},
        {"&copy;&reg;&trade;&deg;&middot;&bull;", "©®™°·•"},
        {"&euro;&pound;&yen;&times;&divide;&plusmn;", "€£¥×÷±"},
        {"&#128512;", "😀"},
        {"no semicolon &amp here", "no semicolon &amp here"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decodeEntities(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    // This number is too large to be read at all, so it throws, whereas 0x110000 above is read and
    // then dropped. Callers have to expect the exception.
    EXPECT_THROW((void)decodeEntities(QStringLiteral("&#99999999999999999999999;")), ParseError);
}

TEST(LinkPreviewParser, RelativeImageTable)
{
    // The base is /dir/page.html. A plain name replaces the last segment, a bare query keeps it, a
    // leading slash starts from the host, and a double slash borrows only the scheme. Absolute
    // addresses ignore the base, though their scheme comes out in lower case.
    const struct {
        const char *value;
        const char *out;
    } cases[] = {
        {"/img/a.png", "https://www.example.com/img/a.png"},
        {"//cdn.example.net/b.png", "https://cdn.example.net/b.png"},
        {"c.png", "https://www.example.com/dir/c.png"},
        {"../up.png", "https://www.example.com/up.png"},
        {"?v=2", "https://www.example.com/dir/page.html?v=2"},
        {"http://other.example/d.png", "http://other.example/d.png"},
        {"HTTPS://other.example/e.png", "https://other.example/e.png"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolveUrl(kPage, QString::fromUtf8(c.value)), QString::fromUtf8(c.out)) << c.value;
    // When the base cannot be parsed, the value comes back unchanged.
    EXPECT_EQ(resolveUrl(QStringLiteral("http://[bad"), QStringLiteral("x.png")), QStringLiteral("x.png"));
}

TEST(LinkPreviewParser, TagOrderAndFallbacks)
{
    const LinkPreviewData both = parse(QStringLiteral(
        "<html><head><title>Plain title</title>"
        "<meta property=\"og:title\" content=\"  OG title  \">"
        "<meta name=\"twitter:title\" content=\"Card title\">"
        "<meta name='description' content='Plain description'>"
        "<meta property='og:site_name' content=' Site '>"
        "<meta name=\"twitter:image\" content=\"/card.png\"></head></html>"));
    // og:title wins over both other titles, although the title element comes first in the page;
    // its content is trimmed.
    EXPECT_EQ(both.title, QStringLiteral("OG title"));
    EXPECT_EQ(both.description, QStringLiteral("Plain description"));
    EXPECT_EQ(both.site, QStringLiteral(" Site ")); // the site name is not trimmed
    // Without og:image the twitter:image is used, resolved against the page.
    EXPECT_EQ(both.imageUrl, QStringLiteral("https://www.example.com/card.png"));
    EXPECT_EQ(both.url, kPage);

    const LinkPreviewData titleOnly = parse(QStringLiteral("<TITLE lang=en>\n Caf&eacute; &amp; Bar \n</TITLE>"));
    // &eacute; is not among the decoded names and stays as it is, while &amp; is decoded. The tag
    // is found in upper case and with attributes.
    EXPECT_EQ(titleOnly.title, QStringLiteral("Caf&eacute; & Bar"));
    EXPECT_EQ(titleOnly.site, QStringLiteral("example.com"));
    EXPECT_EQ(titleOnly.description, QString());
    EXPECT_EQ(titleOnly.imageUrl, std::nullopt);

    // The content attribute may come before the one that names the tag, in either kind of quotes.
    const LinkPreviewData reversed = parse(QStringLiteral(
        "<meta content=\"Reversed\" property=\"og:title\"/><meta content='Desc' name='twitter:description'>"));
    EXPECT_EQ(reversed.title, QStringLiteral("Reversed"));
    EXPECT_EQ(reversed.description, QStringLiteral("Desc"));

    const LinkPreviewData nothing = parse(QStringLiteral("<html><body>hello</body></html>"));
    // A page without usable tags gives exactly the preview used for failed fetches, so callers
    // cannot tell the two apart.
    EXPECT_EQ(nothing, fallbackPreview(kPage));

    // A value of spaces is found and trimmed to empty; an empty content attribute does not match.
    const LinkPreviewData blank = parse(QStringLiteral(
        "<meta property='og:title' content='   '><meta property='og:description' content=''>"
        "<meta name='description' content='Fallback'><meta property='og:image' content='  '>"
        "<meta name='twitter:image' content='/second.png'>"));
    // A blank title that was found stays empty; the URL stands in only when no title is found at
    // all.
    EXPECT_EQ(blank.title, QString());
    EXPECT_EQ(blank.description, QStringLiteral("Fallback"));
    EXPECT_EQ(blank.imageUrl, std::nullopt); // og:image wins and is blank: no image

    const LinkPreviewData entities = parse(QStringLiteral(
        "<meta property=\"og:title\" content=\"A &amp; B &#x2014; C\">"
        "<meta property=\"og:image\" content=\"https://img.example/a.png?x=1&amp;y=2\">"));
    EXPECT_EQ(entities.title, QStringLiteral("A & B — C"));
    // Entities are decoded in the image address as well, or its query would keep a literal
    // "&amp;".
    EXPECT_EQ(entities.imageUrl, QStringLiteral("https://img.example/a.png?x=1&y=2"));
}

TEST(LinkPreviewParser, MalformedPagesStayLinear)
{
    // Many unterminated tags: each lookup must pass over the text a bounded number of times.
    const QString metas = QStringLiteral("<meta property=\"og:title ").repeated(20000);
    // The input is 20000 * 25 + 40000 * 6 = 740000 characters. Scanning to the end from each meta
    // tag would take around ten billion steps, so a quadratic lookup would show up as a very slow
    // test.
    const QString titles = QStringLiteral("<title").repeated(40000);
    const LinkPreviewData out = parse(metas + titles);
    // Tags that are never closed yield no title, so the page address is used.
    EXPECT_EQ(out.title, kPage);
}
