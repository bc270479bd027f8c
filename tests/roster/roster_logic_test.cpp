/*
 * Checks the roster's rules as plain values, without showing a widget: which conversations a query
 * keeps and in what order, how they split into groups, how the groups share the height, and what
 * text each row carries. Sessions come from the shared fixture; most tests pass them through one
 * function and compare the result with literal expectations, while one compares two
 * implementations of the same rules with each other. The collapse test also goes through a
 * preferences file on disk, so it has to write, save and read in that order. The last tests cover
 * popup geometry and the presence values that the footer sends.
 */
#include "roster_fixture.h"

#include "data/local/roster_order.h"
#include "data/local/ui_prefs_store.h"
#include "l10n/app_localizations.h"
#include "presentation/roster/vomo_conv_row.h"
#include "presentation/roster/vomo_roster_filter.h"
#include "presentation/roster/vomo_roster_footer.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "presentation/roster/vomo_status_popups.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QFile>

#include <algorithm>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using test::kOwnJid;
using test::makeSession;

// Reduces sessions to their addresses in list order, so one comparison checks both which
// conversations are there and how they are ordered, and a failure prints something short.
QStringList jids(const QList<ChatSession> &list)
{
    QStringList out;
    for (const auto &s : list)
        out << s.remoteJid;
    return out;
}

TEST(RosterFilter, MatchesLabelOrAddressAndKeepsRosterOrder)
{
    // The activity values are picked so that time alone gives the wrong answer: it would put bob
    // (300) first and the own conversation (1) last. Carol, at 100, comes before bob only because
    // she is online.
    const QList<ChatSession> sessions = {
        makeSession({QStringLiteral("bob@example.org"), QStringLiteral("Bob Builder"), 0, false, {}, 300}),
        makeSession({QStringLiteral("carol@example.org"), QStringLiteral("Robin"), 0, true, {}, 100}),
        makeSession({kOwnJid, std::nullopt, 0, false, {}, 1}),
        makeSession({QStringLiteral("dave@rob.net"), std::nullopt, 0, false, {}, 200}),
        makeSession({QStringLiteral("erin@example.org"), QStringLiteral("erin@elsewhere.net"), 0, false, {}, 50}),
    };
    // The query is trimmed and compared without regard to case: "  ROB " finds carol through her
    // name Robin and dave through the domain rob.net.
    struct Case {
        QString query;
        QStringList expected;
    } cases[] = {
        // Own first, then online before offline, then latest first.
        {QString(), {kOwnJid, QStringLiteral("carol@example.org"), QStringLiteral("bob@example.org"),
                     QStringLiteral("dave@rob.net"), QStringLiteral("erin@example.org")}},
        {QStringLiteral("  ROB "), {QStringLiteral("carol@example.org"), QStringLiteral("dave@rob.net")}},
        {QStringLiteral("builder"), {QStringLiteral("bob@example.org")}},
        // A name holding an address is shown by its local part; the match still finds the stored address.
        {QStringLiteral("elsewhere"), {}},
        {QStringLiteral("erin@example"), {QStringLiteral("erin@example.org")}},
        {QStringLiteral("alice"), {kOwnJid}},
        {QStringLiteral("zzz"), {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(jids(filterRosterSessions(sessions, c.query, kOwnJid)), c.expected) << c.query.toStdString();
}

TEST(RosterFilter, SameOrderAndBucketsAsTheStoreRulesOnAnyInput)
{
    // The 30-conversation roster in a scrambled order, with ties in activity and a second copy of the own
    // conversation: the panel's sort and split must give exactly what the store's rules give.
    QList<ChatSession> sessions = test::thirtyConversations();
    // Index 0 is the own conversation, so these are Eve (4), Frank (5) and Judy (9), all now at
    // 17:56. Eve and Frank are both online and tie completely on the sort rules; Judy is offline,
    // so presence still separates her from them.
    sessions[4].lastActivityAt = sessions[9].lastActivityAt;
    sessions[5].lastActivityAt = sessions[9].lastActivityAt;
    auto ownCopy = sessions[0];
    ownCopy.unreadCount = 2;
    sessions.append(ownCopy);
    // Reversing and then moving the first seven entries to the end leaves the team room in front
    // and the own conversation deep in the list, so the input is certain to be out of roster
    // order, as the EXPECT_FALSE below requires.
    std::reverse(sessions.begin(), sessions.end());
    std::rotate(sessions.begin(), sessions.begin() + 7, sessions.end());

    const auto ordered = filterRosterSessions(sessions, QString(), kOwnJid);
    // Compares whole sessions, not just addresses. The two own entries differ in their unread
    // count, so swapping them would show up here, as would swapping Eve and Frank.
    EXPECT_EQ(ordered, sortRosterSessions(sessions, kOwnJid));
    EXPECT_TRUE(isInRosterOrder(ordered, kOwnJid));
    EXPECT_FALSE(isInRosterOrder(sessions, kOwnJid));
    // Both the scrambled and the sorted list are split, so grouping may not depend on its caller
    // having sorted first.
    for (const auto &input : {sessions, ordered}) {
        const auto buckets = RosterTreeBuckets::fromSessions(input, kOwnJid);
        QList<QList<ChatSession>> expected;
        // rosterTreeGroups leaves out empty groups, so empty buckets are skipped here as well;
        // otherwise the positions of the two lists would not line up.
        for (const auto *b : {&buckets.unread, &buckets.friends, &buckets.groups}) {
            if (!b->isEmpty())
                expected << *b;
        }
        const auto groups = rosterTreeGroups(input, kOwnJid);
        // Must stop the test on a mismatch, because the loop below indexes expected with positions
        // from groups.
        ASSERT_EQ(groups.size(), expected.size());
        for (qsizetype i = 0; i < groups.size(); ++i)
            EXPECT_EQ(jids(groups[i].sessions), jids(expected[i])) << groups[i].id.toStdString();
    }
}

TEST(RosterTree, BucketsAndDefaultCollapse)
{
    // The team room has unread messages and so belongs to the unread group, not to the groups one.
    // Bob is online and the own conversation is not, yet the own one must still lead the friends.
    const QList<ChatSession> sessions = {
        makeSession({QStringLiteral("team@conference.example.org"), std::nullopt, 3}),
        makeSession({QStringLiteral("ops@muc.example.org")}),
        makeSession({QStringLiteral("bob@example.org"), std::nullopt, 0, true}),
        makeSession({kOwnJid, std::nullopt, 0, false, {}, 0}),
    };
    const auto groups = rosterTreeGroups(sessions, kOwnJid);
    ASSERT_EQ(groups.size(), 3);
    EXPECT_EQ(groups[0].id, QStringLiteral("unread"));
    EXPECT_EQ(jids(groups[0].sessions), QStringList{QStringLiteral("team@conference.example.org")});
    EXPECT_EQ(jids(groups[1].sessions), (QStringList{kOwnJid, QStringLiteral("bob@example.org")}));
    EXPECT_EQ(jids(groups[2].sessions), QStringList{QStringLiteral("ops@muc.example.org")});
    // An empty map means no choice was made, so each group falls back to its default: unread and
    // friends open, groups collapsed. The last check shows that a stored false overrides that
    // default.
    const RosterCollapse none;
    EXPECT_FALSE(rosterGroupCollapsed(groups[0], none));
    EXPECT_FALSE(rosterGroupCollapsed(groups[1], none));
    EXPECT_TRUE(rosterGroupCollapsed(groups[2], none));
    EXPECT_FALSE(rosterGroupCollapsed(groups[2], {{QStringLiteral("groups"), false}}));

    // Only non-empty groups get a head; the single one starts 12 px down.
    const auto single = rosterTreeGroups({makeSession({QStringLiteral("bob@example.org")})}, kOwnJid);
    ASSERT_EQ(single.size(), 1);
    EXPECT_EQ(single[0].id, QStringLiteral("friends"));
    const auto boxes = layoutRosterTree(single, none, QSizeF(280, 600), 8, 8);
    EXPECT_EQ(boxes[0].section.top(), 12);
}

TEST(RosterTree, FlexSharesTheHeightAndSmallGroupsTakeLess)
{
    // These four points fit "rows plus one, held between 2 and 12": 5 rows give 6, 20 rows stop at
    // 12, and an empty group still weighs 2.
    EXPECT_EQ(rosterPanelFlex(1), 2);
    EXPECT_EQ(rosterPanelFlex(5), 6);
    EXPECT_EQ(rosterPanelFlex(20), 12);
    EXPECT_EQ(rosterPanelFlex(0), 2);

    // The id doubles as the title, and the row number goes into the address, as in friends3@x, so
    // no two rows share an address.
    auto groupOf = [](const QString &id, int n) {
        RosterTreeGroup g{id, id, false, {}};
        for (int i = 0; i < n; ++i)
            g.sessions << makeSession({id + QString::number(i) + QStringLiteral("@x")});
        return g;
    };
    const QList<RosterTreeGroup> groups = {groupOf(QStringLiteral("unread"), 1), groupOf(QStringLiteral("friends"), 5),
                                           groupOf(QStringLiteral("groups"), 20)};
    const qreal height = 1000;
    const auto boxes = layoutRosterTree(groups, {}, QSizeF(280, height), 8, 8);
    ASSERT_EQ(boxes.size(), 3);
    using namespace RosterTreeMetrics;
    // What is left for rows once the fixed parts are taken off: the gap on top, the two gaps
    // between three groups, and a head with its space below for each group. The flex weights 2, 6
    // and 12 add up to 20, hence the 12/20 below.
    const qreal free = height - (kFirstGap + 2 * kGap + 3 * (kHeadHeight + kBelow));
    // One row needs less than its share and takes only what it needs; twenty rows get their 12/20 share.
    EXPECT_EQ(boxes[0].body.height(), rosterGroupContentHeight(1));
    // Five rows fit within their 6/20 share, so this group too is as tall as its content and no
    // taller.
    EXPECT_EQ(boxes[1].body.height(), rosterGroupContentHeight(5));
    EXPECT_EQ(boxes[2].body.height(), std::floor(free * 12 / 20));
    EXPECT_GT(boxes[2].contentHeight, boxes[2].body.height()); // it scrolls inside its share
    // Boxes stack without overlap.
    EXPECT_GE(boxes[1].section.top(), boxes[0].section.bottom() + kBelow + kGap);

    // A collapsed group is only its head and gives its share to no one.
    const auto collapsed = layoutRosterTree(groups, {{QStringLiteral("groups"), true}}, QSizeF(280, height), 8, 8);
    // The other two groups are missing from the map and stay open by default; only the head of the
    // third remains.
    EXPECT_TRUE(collapsed[2].body.isEmpty());
    EXPECT_EQ(collapsed[2].section.height(), kHeadHeight);
}

TEST(RosterTree, CollapseToggleIsSavedKeepingOtherKeys)
{
    test::TempDir dir;
    QFile file(dir.path() + QStringLiteral("/ui_prefs.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Two keys that have nothing to do with the tree. Saving must merge into this object: a store
    // that wrote a fresh file would lose them.
    file.write(R"({"languagePref":"uk","showDemoChrome":true})");
    // Closing flushes the buffered bytes, so the store finds the full content on disk, and it lets
    // the same QFile be opened again for reading later.
    file.close();

    // Starts with no stored choice. A toggle has to flip the state the user sees, default
    // included: the first toggle of groups gives false because that group starts collapsed, while
    // the first toggle of unread gives true.
    RosterCollapse collapse;
    collapse = toggleRosterCollapse(collapse, QStringLiteral("groups")); // default collapsed -> open
    EXPECT_EQ(collapse.value(QStringLiteral("groups")), false);
    collapse = toggleRosterCollapse(collapse, QStringLiteral("unread"));
    EXPECT_EQ(collapse.value(QStringLiteral("unread")), true);
    collapse = toggleRosterCollapse(collapse, QStringLiteral("unread"));
    EXPECT_EQ(collapse.value(QStringLiteral("unread")), false);

    UiPrefsStore store(dir.path());
    TreeCollapseMap map = UiPrefsStore::defaultTreeCollapse();
    for (auto &entry : map) {
        // Only groups that were toggled replace the default. Without this check, value() would
        // return false for a missing key and open a group that is collapsed by default.
        if (collapse.contains(entry.first))
            entry.second = collapse.value(entry.first);
    }
    ASSERT_TRUE(test::runTask(store.saveTreeCollapse(map)));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Reads the raw JSON instead of asking the store, so the foreign keys are checked as they
    // really stand in the file.
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(o.value(QStringLiteral("languagePref")).toString(), QStringLiteral("uk"));
    EXPECT_TRUE(o.value(QStringLiteral("showDemoChrome")).toBool());
    const auto loaded = test::runTask(store.loadTreeCollapse());
    ASSERT_TRUE(loaded);
    // The groups entry is the telling one: its default is collapsed, so false can only come from
    // the saved toggle.
    for (const auto &entry : *loaded) {
        if (entry.first == QLatin1String("groups")) {
            EXPECT_FALSE(entry.second);
        }
    }
}

// Holds both languages, so a test can build the same session's row in each and compare the texts.
class ConvRowModelTest : public ::testing::Test {
protected:
    AppLocalizationsEn en;
    AppLocalizationsRu ru;
};

TEST_F(ConvRowModelTest, TitlesSubtitlesAndBadges)
{
    struct Case {
        const char *name;
        ChatSession session;
        QString title;
        QString subtitle;
        bool presence;
        bool menu;
    };
    auto own = makeSession({kOwnJid});
    // The own conversation is set to typing on purpose: its row must still show the note prompt.
    own.chatState = QStringLiteral("composing");
    auto room = makeSession({QStringLiteral("team@conference.example.org"), QStringLiteral("Team")});
    room.groupSubject = QStringLiteral("  Weekly sync ");
    auto roomNoSubject = makeSession({QStringLiteral("x@muc.example.org")});
    auto offline = makeSession({QStringLiteral("bob@example.org"), QStringLiteral("Bob")});
    auto onlineShow = makeSession({QStringLiteral("bob@example.org"), QStringLiteral("Bob"), 0, true});
    // Only show is set here, not standardId, so the label "Away" has to be derived from show. The
    // session after it has neither and falls back to "Online".
    onlineShow.show = QStringLiteral("away");
    auto onlinePlain = makeSession({QStringLiteral("bob@example.org"), QStringLiteral("Bob"), 0, true});
    auto typing = makeSession({QStringLiteral("bob@example.org"), QStringLiteral("Bob"), 0, true, QStringLiteral("hi")});
    typing.chatState = QStringLiteral("composing");
    auto fwdMine = makeSession({QStringLiteral("bob@example.org"), QStringLiteral("Bob"), 0, false, QStringLiteral("doc")});
    fwdMine.lastMessageFromMe = true;
    fwdMine.lastMessageForwarded = true;
    // Same session, same name, only the address changes. That alone turns it into a room: the
    // title gains "# ", presence and menu go, and the forwarded text loses its "You: ". A message
    // of one's own that is not forwarded keeps "You: " in a room, as the next session shows.
    auto fwdRoom = fwdMine;
    fwdRoom.remoteJid = QStringLiteral("team@conference.example.org");
    auto mineRoom = makeSession({QStringLiteral("team@conference.example.org"), {}, 0, false, QStringLiteral("ok")});
    mineRoom.lastMessageFromMe = true;

    const Case cases[] = {
        {"own", own, QStringLiteral("Saved messages"), QStringLiteral("Write a note…"), false, false},
        {"room", room, QStringLiteral("# Team"), QStringLiteral("Weekly sync"), false, false},
        {"room without subject", roomNoSubject, QStringLiteral("# x"), QString(), false, false},
        {"offline", offline, QStringLiteral("Bob"), QStringLiteral("offline"), true, true},
        {"online by show", onlineShow, QStringLiteral("Bob"), QStringLiteral("Away"), true, true},
        {"online plain", onlinePlain, QStringLiteral("Bob"), QStringLiteral("Online"), true, true},
        {"typing", typing, QStringLiteral("Bob"), QStringLiteral("typing"), true, true},
        {"forwarded mine", fwdMine, QStringLiteral("Bob"), QStringLiteral("You: ↪ doc"), true, true},
        {"forwarded mine in room", fwdRoom, QStringLiteral("# Bob"), QStringLiteral("↪ doc"), false, false},
        {"mine in room", mineRoom, QStringLiteral("# team"), QStringLiteral("You: ok"), false, false},
    };
    for (const auto &c : cases) {
        const auto m = convRowModel(c.session, kOwnJid, en);
        EXPECT_EQ(m.title, c.title) << c.name;
        EXPECT_EQ(m.subtitle, c.subtitle) << c.name;
        EXPECT_EQ(m.presenceIcon.has_value(), c.presence) << c.name;
        EXPECT_EQ(m.hasMenu, c.menu) << c.name;
    }
    EXPECT_EQ(convRowModel(own, kOwnJid, en).avatar, ConvAvatarKind::own);
    EXPECT_EQ(convRowModel(room, kOwnJid, en).avatar, ConvAvatarKind::room);
    EXPECT_EQ(convRowModel(offline, kOwnJid, ru).subtitle, QStringLiteral("не в сети"));
    EXPECT_EQ(convRowModel(own, kOwnJid, ru).title, QStringLiteral("Избранное"));
    EXPECT_EQ(convRowModel(offline, kOwnJid, en).presenceHint, QStringLiteral("offline"));
    // The row must use the same icon as the standard status list, so the two cannot drift apart.
    EXPECT_EQ(convRowModel(offline, kOwnJid, en).presenceIcon, standardStatusIcon(QStringLiteral("offline")));
}

TEST_F(ConvRowModelTest, CountsReactionsTimeAndInitials)
{
    auto s = makeSession({QStringLiteral("bob@example.org"), QStringLiteral("émile"), 1234, false,
                          QStringLiteral("hi"), test::fixtureTime(0, 7)});
    // Six entries, of which "broken" has no NUL between emoji and count. It must be skipped
    // without losing the entries after it.
    s.lastMessageReactions = {QStringLiteral("👍") + QChar(0) + QStringLiteral("3"),
                              QStringLiteral("❤") + QChar(0) + QStringLiteral("2"),
                              QStringLiteral("broken"),
                              QStringLiteral("😂") + QChar(0) + QStringLiteral("1"),
                              QStringLiteral("🔥") + QChar(0) + QStringLiteral("1"),
                              QStringLiteral("🎉") + QChar(0) + QStringLiteral("1")};
    const auto m = convRowModel(s, kOwnJid, en);
    EXPECT_EQ(m.unreadCount, 1234);
    EXPECT_TRUE(m.unread);
    EXPECT_EQ(m.reactions.size(), 5); // the malformed entry is dropped
    EXPECT_EQ(m.reactions[0].emoji, QStringLiteral("👍"));
    EXPECT_EQ(m.time, QStringLiteral("00:07"));
    // The initial is upper-cased with its accent kept.
    EXPECT_EQ(m.initial, QStringLiteral("É"));
    // The fox lies outside the basic plane and takes two QChars in a QString, so taking just the
    // first one would give half a character.
    auto emoji = makeSession({QStringLiteral("x@example.org"), QStringLiteral("🦊 Fox")});
    EXPECT_EQ(convRowModel(emoji, kOwnJid, en).initial, QStringLiteral("🦊"));
    // An activity time of 0 means there is none, so the row has no time at all instead of one from
    // 1970.
    EXPECT_FALSE(convRowModel(makeSession({QStringLiteral("x@example.org")}), kOwnJid, en).time.has_value());
    EXPECT_EQ(vomoRosterTime(test::fixtureTime(9, 5)), QStringLiteral("09:05"));
}

TEST_F(ConvRowModelTest, LastPreviewOfNudges)
{
    auto s = makeSession({QStringLiteral("bob@example.org"), QStringLiteral("Bob"), 0, false, QStringLiteral("*nudge*")});
    // The flag picks the wording: false for a talk with one person, true for a room.
    EXPECT_EQ(rosterLastPreview(s, false, en), QStringLiteral("Bob nudged you"));
    EXPECT_EQ(rosterLastPreview(s, true, en), QStringLiteral("Bob nudged the chat"));
    EXPECT_EQ(rosterLastPreview(s, false, ru), QStringLiteral("Bob толкнул вас"));
    s.lastMessageFromMe = true;
    EXPECT_EQ(rosterLastPreview(s, false, en), QStringLiteral("You: sent a nudge"));
    // The word without asterisks counts as a nudge too. The session is still marked as sent by the
    // user from the step before.
    s.lastMessage = QStringLiteral("nudge");
    EXPECT_EQ(rosterLastPreview(s, false, en), QStringLiteral("You: sent a nudge"));
    // With no text there is nothing to prefix, so the result is empty and not a bare "You: ".
    s.lastMessage = QString();
    EXPECT_EQ(rosterLastPreview(s, false, en), QString());
}

// A multi-line last message reads as one line with its breaks as spaces, never run together.
TEST_F(ConvRowModelTest, LastPreviewShowsLineBreaksAsSpaces)
{
    auto s = makeSession({QStringLiteral("bob@example.org"), QStringLiteral("Bob"), 0, false,
                          QStringLiteral("line one\nline two")});
    EXPECT_EQ(rosterLastPreview(s, false, en), QStringLiteral("line one line two"));
    EXPECT_EQ(convRowModel(s, kOwnJid, en).subtitle, QStringLiteral("line one line two"));
    s.lastMessageFromMe = true;
    EXPECT_EQ(rosterLastPreview(s, false, en), QStringLiteral("You: line one line two"));
}

TEST(StatusPopups, WidthGridAndPlacement)
{
    // The width does not simply grow with the window: 1280 gives 560 but 1440 gives 520. At 520
    // the popup is 24 px narrower than the window, and a window of 20 px ends at 0, not below it.
    struct WidthCase {
        QSizeF window;
        qreal width;
    } widths[] = {{{520, 660}, 496}, {{800, 660}, 450.08}, {{1280, 800}, 560}, {{1440, 900}, 520}, {{2560, 1440}, 520},
                  {{20, 600}, 0}};
    for (const auto &c : widths)
        EXPECT_NEAR(vomoXStatusPopupWidth(c.window, 0), c.width, 0.001) << c.window.width();

    // Cells and 6 px gaps fill the width exactly: 6 cells of 45 plus 5 gaps make 300. Six rows add
    // up to 300 in the same way. The icon is 0.58 of the cell, 26.1 px.
    auto m = vomoXStatusGridMetrics(300, 1000);
    EXPECT_EQ(m.columns, 6);
    EXPECT_DOUBLE_EQ(m.cell, 45);
    EXPECT_EQ(m.rows, 6);
    EXPECT_DOUBLE_EQ(m.fullHeight, 300);
    EXPECT_NEAR(m.iconSize, 26.1, 1e-9);
    // Nine cells of 48 plus 8 gaps make 480, and four rows with 3 gaps make 4 * 48 + 18 = 210.
    // That is under the limit of 303.6, so height equals fullHeight.
    m = vomoXStatusGridMetrics(480, 303.6);
    EXPECT_EQ(m.columns, 9);
    EXPECT_NEAR(m.cell, 48, 1e-9);
    EXPECT_EQ(m.rows, 4);
    EXPECT_NEAR(m.iconSize, 27.84, 1e-9);
    EXPECT_NEAR(m.fullHeight, 210, 1e-9);
    EXPECT_NEAR(m.height, 210, 1e-9);
    EXPECT_EQ(vomoXStatusGridMetrics(494, 1000).columns, 9);
    // Zero and negative widths still give five columns, so the column count can be divided by.
    EXPECT_EQ(vomoXStatusGridColumns(0), 5);
    EXPECT_EQ(vomoXStatusGridColumns(-10), 5);

    // An anchor near the right edge is pulled back to 1024 - 220 = 804. In the 227 px window the
    // same sum gives 7, and the left margin of 8 wins. The bottom lies 8 px above the anchor, and
    // an anchor close to the top still gets a height of 120.
    EXPECT_EQ(anchoredStatusPopupPlacement({1000, 500}, {1024, 768}).left, 1024 - 220);
    EXPECT_EQ(anchoredStatusPopupPlacement({100, 500}, {227, 768}).left, 8);
    EXPECT_EQ(anchoredStatusPopupPlacement({100, 500}, {1024, 768}).bottomFromWindowBottom, 768 - 500 + 8);
    EXPECT_EQ(anchoredStatusPopupPlacement({10, 100}, {1024, 768}).maxHeight, 120);
}

TEST(RosterFooter, AnswersKeepWhatTheyDoNotChange)
{
    // Every field is filled, so a helper that drops or keeps the wrong one changes the compared
    // value.
    StoredPresence p;
    p.standardId = QStringLiteral("away");
    p.xStatus = QStringLiteral("Coding");
    p.birthday = true;
    p.xstatusId = QStringLiteral("status_020");
    p.xstatusDesc = QStringLiteral("in the zone");

    const auto dnd = *standardStatusById(QStringLiteral("dnd"));
    EXPECT_EQ(ownPresenceWithStandard(p, dnd),
              (SetOwnPresence{QStringLiteral("dnd"), p.xStatus, true, p.xstatusId, p.xstatusDesc}));
    EXPECT_EQ(ownPresenceWithoutXStatus(p),
              (SetOwnPresence{QStringLiteral("away"), std::nullopt, false, std::nullopt, std::nullopt}));
    // No icon and empty texts, with only the birthday flag on: the empty strings must become
    // absent values, while the standard status stays.
    EXPECT_EQ(ownPresenceWithXStatus(p, std::nullopt, QString(), true, QString()),
              (SetOwnPresence{QStringLiteral("away"), std::nullopt, true, std::nullopt, std::nullopt}));
    const auto asset = xStatusAssetById(QStringLiteral("status_014"));
    EXPECT_EQ(ownPresenceWithXStatus(p, asset, QStringLiteral("Tea"), false, QStringLiteral("green")),
              (SetOwnPresence{QStringLiteral("away"), QStringLiteral("Tea"), false, QStringLiteral("status_014"),
                              QStringLiteral("green")}));

    EXPECT_EQ(xStatusCaptionSeed(p), QStringLiteral("Coding"));
    // When the stored caption is just the icon's own stock text, the editor starts empty; only a
    // caption that differs, such as "Coding" above, is offered for editing.
    StoredPresence stock = p;
    stock.xstatusId = asset->id;
    stock.xStatus = asset->caption;
    EXPECT_EQ(xStatusCaptionSeed(stock), QString());
    // A missing and an empty name both fall back to the same text, and an address is cut to its
    // local part.
    EXPECT_EQ(footerOwnName(std::nullopt), QStringLiteral("Ostrel"));
    EXPECT_EQ(footerOwnName(QString()), QStringLiteral("Ostrel"));
    EXPECT_EQ(footerOwnName(QStringLiteral("kate@example.org")), QStringLiteral("kate"));
}

} // namespace
} // namespace ostrel
