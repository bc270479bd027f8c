/*
 * Checks version comparison, feed parsing and update selection on literal inputs, with no network
 * or files involved. The list parsed from a mixed feed goes straight into newestUpdate, so the
 * selection checks rest on the same items the parsing checks have just pinned down. A broken feed
 * is told apart from an empty one: the first gives no value, the second an empty list.
 */
#include "services/appcast.h"

#include <gtest/gtest.h>

using namespace ostrel;

TEST(Appcast, VersionOrder)
{
    // expected is the sign of a compared with b. Parts compare as numbers, so 1.10 beats 1.9, and
    // a missing part counts as zero. A suffix such as b2 or -rc1 ranks below the plain release,
    // while a build number after the plus ranks above having none.
    struct Case {
        const char *a;
        const char *b;
        int expected;
    } cases[] = {
        {"1.4.2", "1.4.2", 0},   {"1.0", "1.0.0", 0},     {"1.10", "1.9", 1},     {"1.4.10", "1.4.9", 1},
        {"2.0", "10.0", -1},     {"1.0", "1.0b2", 1},     {"1.0b2", "1.0b10", -1}, {"1.0.1", "1.0b1", 1},
        {"1.5.0+40", "1.5.0+39", 1}, {"1.5.0", "1.5.0+1", -1}, {"01.2", "1.2", 0},  {"1.4.2-rc1", "1.4.2", -1},
        {"", "0", 0},            {"1", "", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(compareVersions(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which catches a comparison that is right in
        // one direction only.
        EXPECT_EQ(compareVersions(QString::fromUtf8(c.b), QString::fromUtf8(c.a)), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(Appcast, ParsesItemsAndLeavesOutUnusableOnes)
{
    const QByteArray feed = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
 <channel>
  <title>Ostrel</title>
  <item>
   <title>Version 1.5.0</title>
   <sparkle:version>1.5.0</sparkle:version>
   <sparkle:shortVersionString>1.5</sparkle:shortVersionString>
   <sparkle:releaseNotesLink>https://example.org/notes/1.5.html</sparkle:releaseNotesLink>
   <enclosure url="https://example.org/ostrel-1.5.0.tar.gz" length="1234" type="application/octet-stream"
              sparkle:edSignature="c2lnbmF0dXJl"/>
  </item>
  <item><title>Mac only</title>
   <enclosure url="https://example.org/Ostrel-9.dmg" sparkle:version="9.0" sparkle:os="macos" length="1"/></item>
  <item><title>Linux build</title>
   <enclosure url="https://example.org/ostrel-1.6.tar.gz" sparkle:version="1.6.0" sparkle:os="linux" length="2"/></item>
  <item><title>No package</title><sparkle:version>7.0</sparkle:version></item>
  <item><title>Local file</title>
   <enclosure url="file:///etc/passwd" sparkle:version="8.0" length="2"/></item>
 </channel>
</rss>)";
    const auto items = parseAppcast(feed);
    ASSERT_TRUE(items.has_value());
    // Five items go in and two come out. The three left out carry 9.0, 7.0 and 8.0, the highest
    // versions in the feed, so wrongly keeping one could also upset the newestUpdate results
    // below.
    ASSERT_EQ(items->size(), 2u);
    const AppcastItem &first = items->at(0);
    EXPECT_EQ(first.title, u"Version 1.5.0");
    EXPECT_EQ(first.version, u"1.5.0");
    EXPECT_EQ(first.displayVersion, u"1.5");
    EXPECT_EQ(first.packageUrl, QUrl(QStringLiteral("https://example.org/ostrel-1.5.0.tar.gz")));
    EXPECT_EQ(first.length, 1234);
    EXPECT_EQ(first.edSignature, u"c2lnbmF0dXJl");
    EXPECT_EQ(first.releaseNotesUrl, QUrl(QStringLiteral("https://example.org/notes/1.5.html")));
    EXPECT_EQ(items->at(1).version, u"1.6.0");
    // Without a shortVersionString the display version falls back to the version itself.
    EXPECT_EQ(items->at(1).displayVersion, u"1.6.0");

    EXPECT_EQ(newestUpdate(*items, QStringLiteral("1.4.2"))->version, u"1.6.0");
    EXPECT_EQ(newestUpdate(*items, QStringLiteral("1.5.9"))->version, u"1.6.0");
    // An equal version is no update; only a strictly newer one counts.
    EXPECT_FALSE(newestUpdate(*items, QStringLiteral("1.6.0")).has_value());
    EXPECT_FALSE(newestUpdate(*items, QStringLiteral("2.0")).has_value());
}

TEST(Appcast, MalformedFeedsAreRejected)
{
    const char *bad[] = {
        "",
        "not xml at all",
        "<rss><channel><item><title>cut off",
        "<html><body>maintenance</body></html>",
        "<rss version=\"2.0\"></rss>",
        "<rss><channel></channel></rss><extra/>",
    };
    for (const char *text : bad)
        EXPECT_FALSE(parseAppcast(QByteArray(text)).has_value()) << text;
    const auto empty = parseAppcast("<rss><channel><title>x</title></channel></rss>");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}
