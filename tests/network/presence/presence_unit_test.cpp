// The own presence stanza, the persisted own status and the presence handler on stanzas built in place.
#include "network/account_rig.h"
#include "data/network/presence/presence_service.h"
#include "data/network/presence/own_presence.h"
#include "data/network/presence/presence_store.h"

#include <gtest/gtest.h>

namespace ostrel::test {
namespace {

using OptText = std::optional<QString>;
// An absent value. It is not the same as t(""), which holds an empty string; the stanza cases
// below depend on the difference for the extended id.
const OptText none;
OptText t(const char *text) { return QString::fromUtf8(text); }

// One row of the stanza table. From show to xstatusId the fields stand in the argument order of
// buildPresenceXml, and the rows are filled by position, so a field moved here silently shifts the
// values of each row.
struct PresenceXmlCase {
    const char *name;
    OptText show, standardId, statusText;
    // Without a time the ts attribute is left out altogether rather than written as 0.
    std::optional<qint64> ts;
    bool birthday;
    OptText description, xstatusId;
    const char *expected;
};

// Compares whole strings, so the order of elements and attributes counts as well: status before
// standard before xstatus, and inside xstatus id, birthday, desc, ts.
TEST(OwnPresenceXml, BuildsTheStanzaOfTheOwnStatus)
{
    // The clear flag appears when no status is left to send. An "online" show, an empty text and
    // an empty description count as nothing, so the third row still clears. An empty but present
    // extended id does not: it gives a bare xstatus without the flag. When both elements are
    // written, the time goes on each, as ts 5 does in the "Coffee" row.
    const std::vector<PresenceXmlCase> cases = {
        {"standard away with time", t("away"), t("away"), none, 1700, false, none, none,
         R"(<presence><show>away</show><standard xmlns="ostrel:standard" show="away" ts="1700"/></presence>)"},
        {"nothing set, with time", none, none, none, 42, false, none, none,
         R"(<presence><xstatus xmlns="ostrel:xstatus" clear="true" ts="42"/></presence>)"},
        {"nothing set, no time", t("online"), none, t(""), std::nullopt, false, t(""), none,
         R"(<presence><xstatus xmlns="ostrel:xstatus" clear="true"/></presence>)"},
        {"empty extended id still writes xstatus", none, none, none, std::nullopt, false, none, t(""),
         R"(<presence><xstatus xmlns="ostrel:xstatus"/></presence>)"},
        {"online show is not written", t("online"), t("online"), t("Coffee"), 5, true, t("say \"hi\" & <go>"),
         t("status_038"),
         R"(<presence><status>Coffee</status><standard xmlns="ostrel:standard" show="online" ts="5"/>)"
         R"(<xstatus xmlns="ostrel:xstatus" id="status_038" birthday="true" desc="say &quot;hi&quot; &amp; &lt;go&gt;" ts="5"/></presence>)"},
        {"status text alone is no clear", t("dnd"), none, t("a<b"), std::nullopt, false, none, none,
         R"(<presence><show>dnd</show><status>a&lt;b</status></presence>)"},
        {"birthday alone", none, none, none, std::nullopt, true, none, none,
         R"(<presence><xstatus xmlns="ostrel:xstatus" birthday="true"/></presence>)"},
    };
    for (const auto &c : cases) {
        // The case name is streamed into the failure message because the checks share one line,
        // and EXPECT lets the remaining rows run after a mismatch.
        EXPECT_EQ(buildPresenceXml(c.show, c.standardId, c.statusText, c.ts, c.birthday, c.description, c.xstatusId),
                  QString::fromUtf8(c.expected))
            << c.name;
        // Every variant is one well-formed element.
        EXPECT_TRUE(xmpp::XmlElement::parse(QString::fromUtf8(c.expected)).has_value()) << c.name;
    }
}

TEST(StoredPresenceJson, KeysInOrderAndDamagedItemsReadAsEmpty)
{
    // Filled by position: standardId, xStatus, birthday, xstatusId, xstatusDesc, updatedAt.
    const StoredPresence full{t("away"), t("Coffee"), true, t("status_038"), t("two \"words\""), 1234};
    // A literal comparison, which fixes the key order and the escaping of quotes inside the
    // description.
    EXPECT_EQ(full.toJson(), QStringLiteral(R"({"standardId":"away","xStatus":"Coffee","birthday":true,)"
                                            R"("xstatusId":"status_038","xstatusDesc":"two \"words\"","updatedAt":1234})"));
    EXPECT_EQ(StoredPresence::fromJson(full.toJson()), full);
    // Fields at their defaults are not written, so an empty status becomes an empty object instead
    // of a list of nulls and zeros.
    EXPECT_EQ(StoredPresence{}.toJson(), QStringLiteral("{}"));

    // An expected nullopt means the item is rejected as a whole; an expected StoredPresence{}
    // means it was read and held nothing usable.
    struct Case {
        const char *json;
        std::optional<StoredPresence> expected;
    };
    // Fields differ in strictness. A time of 12.9 is cut to 12, a birthday given as the string
    // "true" reads as false, and a null extended id reads as absent. A number as standardId, a
    // string as updatedAt, or a time of 1e300, which no 64-bit integer can hold, rejects the whole
    // item, as does a top level that is not an object.
    const std::vector<Case> cases = {
        {R"({"standardId":"na","updatedAt":12.9})", StoredPresence{t("na"), none, false, none, none, 12}},
        {R"({"birthday":"true","xstatusId":null})", StoredPresence{}},
        {R"({"standardId":5})", std::nullopt},
        {R"({"updatedAt":"5"})", std::nullopt},
        {R"({"updatedAt":1e300})", std::nullopt},
        {R"(["away"])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StoredPresence::fromJson(QString::fromUtf8(c.json)), c.expected) << c.json;

    // Loading and taking a snapshot must be exact inverses; a field forgotten in either one makes
    // this comparison fail.
    OwnPresence own;
    own.loadFrom(full);
    EXPECT_EQ(own.snapshot(), full);
}

TEST(PresenceStoreTest, SavesLoadsAndSurvivesFailures)
{
    // Shared with the store under test, so the test can look at the raw item, damage it and switch
    // on failures behind the store's back.
    auto secure = std::make_shared<MemorySecureStore>();
    // Declared before the store because the log callback captures it by reference and must not
    // outlive it.
    QStringList lines;
    PresenceStore store(secure, [&](const QString &l) { lines << l; });
    // Nothing has been saved yet: a missing item loads as the default status, not as an error.
    EXPECT_EQ(runTask(store.load()), StoredPresence{});

    const StoredPresence value{t("dnd"), none, false, t("status_014"), none, 99};
    ASSERT_TRUE(runTask(store.save(value)));
    EXPECT_EQ(lines.last(), QStringLiteral("[PresenceStore] save OK"));
    EXPECT_EQ(secure->items().value(QStringLiteral("ostrel_own_presence_v2")), value.toJson());
    EXPECT_EQ(runTask(store.load()), value);

    // Written past the store, since its own save would only produce valid JSON. The damaged text
    // then loads as the default status.
    ASSERT_TRUE(runTask(secure->write(QStringLiteral("ostrel_own_presence_v2"), QStringLiteral("{broken"),
                                      std::chrono::seconds(1))));
    EXPECT_EQ(runTask(store.load()), StoredPresence{});

    // From here on reads and writes fail. The save task still yields true, so the log line is the
    // only thing here that tells a failed save from a good one; a failed load falls back to the
    // default status.
    secure->setFailure(QStringLiteral("keychain locked"));
    ASSERT_TRUE(runTask(store.save(value)));
    EXPECT_EQ(lines.last(), QStringLiteral("[PresenceStore] save FAILED: keychain locked"));
    EXPECT_EQ(runTask(store.load()), StoredPresence{});
    EXPECT_EQ(lines.last(), QStringLiteral("[PresenceStore] load FAILED: keychain locked"));
}

// Builds a received presence stanza without a connection. The children are pasted in as raw XML,
// so they must be well formed: otherwise parse yields nothing and value() throws. The sender and
// type are set both in the element and in the stanza's own fields, which keeps the two views
// consistent whichever one the handler reads.
xmpp::Stanza presence(const QString &from, const QString &type, const QString &children)
{
    xmpp::Stanza s;
    s.kind = xmpp::StanzaKind::Presence;
    // An available presence has no type attribute in XMPP, so an empty type leaves it out instead
    // of writing an empty one.
    const QString typeAttr = type.isEmpty() ? QString() : QStringLiteral(" type=\"%1\"").arg(type);
    s.element = xmpp::XmlElement::parse(QStringLiteral("<presence xmlns=\"jabber:client\" from=\"%1\"%2>%3</presence>")
                                            .arg(from, typeAttr, children))
                    .value();
    s.from = xmpp::Jid::fromString(from);
    s.type = type;
    return s;
}

const QString kBob = QStringLiteral("bob@localhost");
const QString kCarol = QStringLiteral("carol@localhost");

TEST(PresenceHandler, PeerStatusesReachOnlyTheSendersRow)
{
    AccountRig rig(QStringLiteral("alice"), false);
    // Presence only ever updates a conversation that exists.
    for (const QString &jid : {kCarol, kBob}) {
        ChatSession s;
        s.remoteJid = jid;
        ASSERT_TRUE(runTask(rig.db->upsertSession(s)).has_value());
    }
    // Carol's row holds a status that nothing below may touch.
    ASSERT_TRUE(runTask(rig.db->setSessionPresence(kCarol, true, false, t("dnd"), t("evil"), t("Busy"), false,
                                                   none, t("status_019"))));
    // A copy of the whole row, compared at the end, so a change to any compared field shows up,
    // not just to the statuses.
    const auto carolBefore = rig.session(kCarol);

    // Each part tests a separate rule: the resource is dropped to find the row, the status text is
    // trimmed, and the unknown last element naming carol must not redirect the update to her row.
    rig.service->parts().presence().onPresenceStanza(presence(
        kBob + QStringLiteral("/phone"), {},
        QStringLiteral("<show>away</show><status>  Coffee  </status>"
                       "<standard xmlns=\"ostrel:standard\" show=\"lunch\" ts=\"7\"/>"
                       "<xstatus xmlns=\"ostrel:xstatus\" id=\"status_038\" birthday=\"true\" desc=\"hot\"/>"
                       "<mood xmlns=\"http://jabber.org/protocol/mood\"><happy/><text>yay</text></mood>"
                       "<x xmlns=\"urn:example\" jid=\"carol@localhost\"/>")));
    ASSERT_TRUE(waitUntil([&] { return rig.eventsOf<PresenceEvent>().size() == 1; }));
    rig.settle();
    auto bob = rig.session(kBob);
    ASSERT_TRUE(bob);
    EXPECT_TRUE(bob->isOnline);
    // The row keeps both values, the XMPP show "away" and the finer standard status "lunch"; the
    // event below carries "lunch" as its show.
    EXPECT_EQ(bob->show, t("away"));
    EXPECT_EQ(bob->standardId, t("lunch"));
    EXPECT_EQ(bob->statusText, t("Coffee"));
    EXPECT_EQ(bob->xstatusId, t("status_038"));
    EXPECT_TRUE(bob->xstatusBirthday);
    EXPECT_EQ(bob->xstatusDesc, t("hot"));
    EXPECT_EQ(bob->mood, t("happy"));
    EXPECT_EQ(bob->moodText, t("yay"));
    const auto ev = rig.eventsOf<PresenceEvent>().front();
    EXPECT_EQ(ev.jid, kBob);
    EXPECT_TRUE(ev.available);
    EXPECT_EQ(ev.show, QStringLiteral("lunch"));
    EXPECT_EQ(ev.statusText, QStringLiteral("Coffee"));

    // Unavailable: offline, every status cleared, the mood taken from the stanza (none here).
    rig.service->parts().presence().onPresenceStanza(
        presence(kBob + QStringLiteral("/phone"), QStringLiteral("unavailable"),
                 QStringLiteral("<status>gone</status>")));
    // Events are not cleared in this test, so the count runs on: the second one belongs to the
    // unavailable stanza.
    ASSERT_TRUE(waitUntil([&] { return rig.eventsOf<PresenceEvent>().size() == 2; }));
    rig.settle();
    bob = rig.session(kBob);
    EXPECT_FALSE(bob->isOnline);
    EXPECT_EQ(bob->show, none);
    EXPECT_EQ(bob->standardId, none);
    // The text "gone" sent along with the unavailable stanza is dropped, not stored.
    EXPECT_EQ(bob->statusText, none);
    EXPECT_EQ(bob->xstatusId, none);
    EXPECT_FALSE(bob->xstatusBirthday);
    EXPECT_EQ(bob->mood, none);
    const auto off = rig.eventsOf<PresenceEvent>().back();
    EXPECT_FALSE(off.available);
    // Null, not merely empty: isNull() is false for an empty string that was set.
    EXPECT_TRUE(off.statusText.isNull());
    EXPECT_TRUE(off.show.isNull());

    // The server itself, and addresses without a local part, are ignored.
    rig.service->parts().presence().onPresenceStanza(
        presence(QStringLiteral("localhost"), {}, QStringLiteral("<show>dnd</show>")));
    // No event is expected, so there is nothing to wait for; the rig has to settle before an
    // unchanged count means anything.
    rig.settle();
    EXPECT_EQ(rig.eventsOf<PresenceEvent>().size(), 2u);
    EXPECT_EQ(rig.session(kCarol), carolBefore);
    EXPECT_FALSE(rig.session(QStringLiteral("localhost")));
}

// An own status is published only if it comes from a full address with another resource, is
// available, and has a time on at least one of its two status elements.
TEST(PresenceHandler, OwnStatusOnlyFromOtherResourcesWithATime)
{
    AccountRig rig(QStringLiteral("alice"), false);
    const QString own = rig.service->ownBareJid();
    struct Case {
        const char *name;
        QString from;
        QString type;
        QString children;
        bool published;
        bool clear;
    };
    // The first three rows each break one condition. In the fourth, standard has no ts and the
    // 1234 on xstatus is enough. The last two are the two ways to clear: an empty standard show,
    // or the clear flag.
    const std::vector<Case> cases = {
        {"other resource without time", own + QStringLiteral("/laptop"), {},
         QStringLiteral("<standard xmlns=\"ostrel:standard\" show=\"away\"/>"), false, false},
        {"bare own address", own, {}, QStringLiteral("<standard xmlns=\"ostrel:standard\" show=\"away\" ts=\"9\"/>"),
         false, false},
        {"other resource going offline", own + QStringLiteral("/laptop"), QStringLiteral("unavailable"),
         QStringLiteral("<standard xmlns=\"ostrel:standard\" show=\"away\" ts=\"9\"/>"), false, false},
        {"other resource with time", own + QStringLiteral("/laptop"), {},
         QStringLiteral("<status>Beer</status><standard xmlns=\"ostrel:standard\" show=\"away\"/>"
                        "<xstatus xmlns=\"ostrel:xstatus\" id=\"status_043\" desc=\"cold\" ts=\"1234\"/>"),
         true, false},
        {"empty standard show clears", own + QStringLiteral("/laptop"), {},
         QStringLiteral("<standard xmlns=\"ostrel:standard\" show=\"\" ts=\"55\"/>"), true, true},
        {"clear flag", own + QStringLiteral("/laptop"), {},
         QStringLiteral("<xstatus xmlns=\"ostrel:xstatus\" clear=\"true\" ts=\"56\"/>"), true, true},
    };
    for (const auto &c : cases) {
        // Emptied for each row so that the expected count is 0 or 1 per stanza instead of a
        // running total.
        rig.events.clear();
        rig.service->parts().presence().onPresenceStanza(presence(c.from, c.type, c.children));
        rig.settle();
        const auto own_events = rig.eventsOf<OwnPresenceEvent>();
        EXPECT_EQ(own_events.size(), c.published ? 1u : 0u) << c.name;
        // The own account must not show up as a contact, even when its status is published.
        EXPECT_TRUE(rig.eventsOf<PresenceEvent>().empty()) << c.name;
        // EXPECT does not stop the test, so the list may still be empty here and indexing it would
        // be undefined.
        if (c.published && !own_events.empty()) {
            EXPECT_EQ(own_events[0].jid, own) << c.name;
            EXPECT_EQ(own_events[0].presenceClear, c.clear) << c.name;
        }
    }
    // The one with everything: values as read.
    rig.events.clear();
    // Picks "other resource with time" by position; a row inserted before it would change which
    // stanza is checked.
    rig.service->parts().presence().onPresenceStanza(presence(own + QStringLiteral("/laptop"), {}, cases[3].children));
    ASSERT_TRUE(waitUntil([&] { return !rig.eventsOf<OwnPresenceEvent>().empty(); }));
    const auto e = rig.eventsOf<OwnPresenceEvent>().front();
    EXPECT_EQ(e.show, QStringLiteral("away"));
    EXPECT_EQ(e.statusText, QStringLiteral("Beer"));
    EXPECT_EQ(e.xstatusId, QStringLiteral("status_043"));
    EXPECT_EQ(e.xstatusDesc, QStringLiteral("cold"));
    EXPECT_EQ(e.presenceAt, 1234);
    // Nothing is stored for the own account.
    EXPECT_FALSE(rig.session(own));
}

TEST(PresenceHandler, SubscriptionRequestsOfContactsAreApprovedAndOthersChangeNothing)
{
    AccountRig rig(QStringLiteral("alice"), false);
    // None of these types may raise an event or create a row for bob, who has no conversation yet.
    for (const char *type : {"unsubscribe", "probe", "subscribed", "unsubscribed"})
        rig.service->parts().presence().onPresenceStanza(presence(kBob, QString::fromLatin1(type), {}));
    rig.settle();
    EXPECT_TRUE(rig.events.empty());
    EXPECT_FALSE(rig.session(kBob));

    // A stranger's request, and one from a peer who only wrote to alice, wait.
    rig.seedChat(kCarol, 1000);
    for (const QString &from : {kBob, kCarol})
        rig.service->parts().presence().onPresenceStanza(
            presence(from + QStringLiteral("/x"), QStringLiteral("subscribe"), {}));
    rig.settle();
    EXPECT_TRUE(rig.eventsOf<SubscriptionGrantedEvent>().empty());
    // A waiting request must not open a conversation by itself.
    EXPECT_FALSE(rig.session(kBob));

    // Alice answered bob: his request is approved.
    ChatSession s;
    s.remoteJid = kBob;
    ASSERT_TRUE(runTask(rig.db->upsertSession(s)).has_value());
    // An outgoing message from alice's own address joins the conversation row, so that bob counts
    // as someone she has answered.
    ChatMessage m;
    m.localId = QStringLiteral("o1");
    m.chatJid = kBob;
    m.fromJid = rig.service->ownBareJid();
    m.toJid = kBob;
    m.body = QStringLiteral("hi bob");
    m.isOutgoing = true;
    m.timestamp = 2000;
    ASSERT_TRUE(runTask(rig.db->upsertMessage(m)).has_value());
    rig.service->parts().presence().onPresenceStanza(
        presence(kBob + QStringLiteral("/x"), QStringLiteral("subscribe"), {}));
    // The event list has not been cleared since the start, so exactly one grant also shows that
    // the earlier requests of bob and carol were not approved late.
    rig.settle();
    const auto granted = rig.eventsOf<SubscriptionGrantedEvent>();
    // ASSERT rather than EXPECT, because the next line indexes the list.
    ASSERT_EQ(granted.size(), 1u);
    // The request came from bob's resource "/x", but the grant names the bare address.
    EXPECT_EQ(granted[0].jid, kBob);
}

} // namespace
} // namespace ostrel::test
