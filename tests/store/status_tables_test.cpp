/*
 * Pins the built-in status tables and the lookups over them: from a presence value or a free text
 * to a status, its icon path and the text shown on hover. The lookups differ in how they treat
 * unknown input, some giving nothing and others falling back to "online", and the tests hold each
 * to its own way.
 */
#include "data/local/status_tables.h"

#include <gtest/gtest.h>

using namespace ostrel;

TEST(StatusTables, Tables)
{
    EXPECT_EQ(standardStatuses().size(), 11u);
    EXPECT_EQ(xStatusAssets().size(), 34u);
    // The first entry is number 014, so a position in the table says nothing about the number in
    // the name.
    EXPECT_EQ(xStatusAssets().front().assetPath(), "assets/statuses/xstatuses/status_014.png");
    EXPECT_EQ(standardStatuses()[4].assetPath(), "assets/statuses/standard/status_na.png");
}

TEST(StatusTables, StandardLookups)
{
    // Presence values map to the table's own ids, "chat" to "free" and "xa" to "na". An unknown
    // value gives nothing, not a default.
    const std::pair<std::optional<QString>, std::optional<QString>> byId[] = {
        {"chat", "free"}, {"xa", "na"}, {"dnd", "dnd"}, {"away", "away"}, {"evil", "evil"},
        {"", std::nullopt}, {std::nullopt, std::nullopt}, {"bogus", std::nullopt},
    };
    for (const auto &[in, id] : byId) {
        const auto s = standardStatusById(in);
        EXPECT_EQ(s ? std::optional<QString>(s->id) : std::nullopt, id) << in.value_or("<none>").toStdString();
    }
    // Unlike the lookup by id, "xa" and "chat" both get the online icon here, and so does an
    // unknown name.
    const std::pair<QString, QString> icons[] = {
        {"xa", "online"}, {"chat", "online"}, {"invisible", "offline"}, {"offline", "offline"},
        {"dnd", "dnd"}, {"lunch", "lunch"}, {"whatever", "online"},
    };
    for (const auto &[in, name] : icons)
        EXPECT_EQ(standardStatusIcon(in), "assets/statuses/standard/status_" + name + ".png");
    // The same "chat" gives the "free" icon through this function, so the two are not
    // interchangeable.
    EXPECT_EQ(standardIconById("chat"), "assets/statuses/standard/status_free.png");
    EXPECT_EQ(standardIconById("nope"), "assets/statuses/standard/status_online.png");
}

TEST(StatusTables, ResolveStandardStatus)
{
    // A recognised text beats the presence value: "chat" alone would give "free". Case and outer
    // spaces are ignored.
    EXPECT_EQ(resolveStandardStatus("chat", QString::fromUtf8("  не в сети ")).id, "na");
    EXPECT_EQ(resolveStandardStatus(std::nullopt, QString::fromUtf8("  НЕ В МЕРЕЖІ")).id, "na");
    EXPECT_EQ(resolveStandardStatus("chat", std::nullopt).id, "free");
    EXPECT_EQ(resolveStandardStatus("weird", std::nullopt).id, "online");
    EXPECT_EQ(resolveStandardStatus(std::nullopt, std::nullopt).id, "online");
}

TEST(StatusTables, ExtendedLookups)
{
    const std::pair<std::optional<QString>, std::optional<QString>> byText[] = {
        {"coffee", "status_038"},
        {QString::fromUtf8("Отошёл"), std::nullopt}, // standard "away" first
        {QString::fromUtf8("Злой"), std::nullopt},   // standard "evil" first
        {QString::fromUtf8(" КАВА "), "status_038"},
        {"", std::nullopt},
        {"nothing", std::nullopt},
    };
    for (const auto &[in, id] : byText) {
        const auto a = xStatusAssetByText(in);
        EXPECT_EQ(a ? std::optional<QString>(a->id) : std::nullopt, id);
    }
    // A known id wins over the text; an unknown one, as in the next check, falls back to it.
    EXPECT_EQ(resolveXStatusAsset("coffee", "status_043")->id, "status_043");
    EXPECT_EQ(resolveXStatusAsset("coffee", "status_999")->id, "status_038");
    // The caption must belong to the very status given, so "BEER" is stock for 043 but not for
    // 044, and not without an id.
    EXPECT_TRUE(xStatusCaptionIsStock("BEER", "status_043"));
    EXPECT_FALSE(xStatusCaptionIsStock("BEER", "status_044"));
    EXPECT_FALSE(xStatusCaptionIsStock("BEER", std::nullopt));
    EXPECT_FALSE(xStatusCaptionIsStock("  ", "status_043"));
}

TEST(StatusTables, HoverText)
{
    const QString dash = QString::fromUtf8(" — ");
    // The user's own title and description come first, trimmed and joined by the dash; one alone
    // stands without it. When both are blank the stock name is used, then the birthday text if the
    // flag is set, then the fallback.
    EXPECT_EQ(xStatusHoverText("Stock", false, "Bday", " T ", " D ", "Fb"), "T" + dash + "D");
    EXPECT_EQ(xStatusHoverText("Stock", false, "Bday", " ", std::nullopt, "Fb"), "Stock");
    EXPECT_EQ(xStatusHoverText(std::nullopt, true, "Bday", std::nullopt, std::nullopt, "Fb"), "Bday");
    EXPECT_EQ(xStatusHoverText("", false, "Bday", std::nullopt, std::nullopt, "Fb"), "Fb");
    EXPECT_EQ(xStatusHoverText(std::nullopt, false, "B", std::nullopt, "only", "Fb"), "only");
}
