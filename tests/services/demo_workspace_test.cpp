/*
 * Checks the seeded content of DemoWorkspaceRepository, how marking an item read affects badges,
 * signals and lists already handed out, and the search and selection helpers. Each test builds its
 * own repository, so marks made in one cannot reach another. Items come back as pointers to the
 * WorkspaceItem base, and the tests cast them statically to the concrete type, which is valid only
 * because the kind asked for decides the type.
 */
#include "data/workspace/demo_workspace_repository.h"

#include <QSet>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <unordered_set>

using namespace ostrel;

namespace {

// The predicate sees only the base type; callers that need more must cast, and must pass a list of
// the matching kind.
int countIf(const QList<WorkspaceItemPtr> &items, const std::function<bool(const WorkspaceItem &)> &pred)
{
    int n = 0;
    for (const auto &i : items)
        n += pred(*i) ? 1 : 0;
    return n;
}

} // namespace

TEST(DemoWorkspace, SeededContentAndBadges)
{
    DemoWorkspaceRepository repo(QStringLiteral("ostrel.example"));
    // A badge is not simply an item count. For agentmail it is the unread messages, 3 of 5, but
    // for rooms it adds up the unread counts, 0 + 2 + 5 + 1 = 8, and so exceeds the 4 rooms.
    const struct {
        WorkspaceKind kind;
        int items;
        int badge;
    } expected[] = {
        {WorkspaceKind::mail, 4, 2},      {WorkspaceKind::agentmail, 5, 3}, {WorkspaceKind::notes, 5, 5},
        {WorkspaceKind::calendar, 3, 3},  {WorkspaceKind::reminders, 7, 6}, {WorkspaceKind::contacts, 10, 0},
        {WorkspaceKind::rooms, 4, 8},
    };
    for (const auto &e : expected) {
        EXPECT_EQ(repo.itemsFor(e.kind).size(), e.items) << int(e.kind);
        EXPECT_EQ(repo.badgeFor(e.kind), e.badge) << int(e.kind);
        // A repeated id would collapse in the set and leave it smaller than the list. Lookups by
        // kind and id, as in item() and markRead(), depend on this uniqueness.
        QSet<QString> ids;
        for (const auto &i : repo.itemsFor(e.kind))
            ids.insert(i->id());
        EXPECT_EQ(ids.size(), e.items) << "ids unique within a kind";
    }

    const auto agent = repo.itemsFor(WorkspaceKind::agentmail);
    const AgentMailAction order[] = {AgentMailAction::info, AgentMailAction::replied, AgentMailAction::draft,
                                     AgentMailAction::forward, AgentMailAction::sent};
    for (int i = 0; i < 5; ++i) {
        const auto &m = static_cast<const MailItem &>(*agent[i]);
        EXPECT_EQ(m.action, order[i]);
        // The first and last messages, info and sent, are already read, which leaves indexes 1 to
        // 3 and agrees with the badge of 3.
        EXPECT_EQ(m.unread(), i >= 1 && i <= 3);
    }
    EXPECT_EQ(static_cast<const MailItem &>(*agent[0]).time, QStringLiteral("Pinned"));
    // Both mail kinds share MailItem; the optional action is what sets agent mail apart, so it has
    // to stay empty here.
    for (const auto &m : repo.itemsFor(WorkspaceKind::mail))
        EXPECT_FALSE(static_cast<const MailItem &>(*m).action.has_value());

    const auto contacts = repo.itemsFor(WorkspaceKind::contacts);
    // Adapts a predicate on ContactItem to the base type that countIf passes. The cast is
    // unchecked, so use it with the contacts list only.
    auto field = [](auto member) {
        return [member](const WorkspaceItem &i) { return member(static_cast<const ContactItem &>(i)); };
    };
    // The three groups cover the whole list: 4 + 2 + 4 = 10 contacts.
    EXPECT_EQ(countIf(contacts, field([](const ContactItem &c) { return c.group == "team"; })), 4);
    EXPECT_EQ(countIf(contacts, field([](const ContactItem &c) { return c.group == "friends"; })), 2);
    EXPECT_EQ(countIf(contacts, field([](const ContactItem &c) { return c.group == "beta"; })), 4);
    // With 4 online and 5 offline, one contact of the 10 is left. It is the away friend counted
    // below, who is also the only one with a status text.
    EXPECT_EQ(countIf(contacts, field([](const ContactItem &c) { return c.presence == "online"; })), 4);
    EXPECT_EQ(countIf(contacts, field([](const ContactItem &c) { return c.presence == "offline"; })), 5);
    EXPECT_EQ(countIf(contacts, field([](const ContactItem &c) {
                  return c.presence == "online" && c.group == "team";
              })),
              3);
    EXPECT_EQ(countIf(contacts, field([](const ContactItem &c) {
                  return c.presence == "away" && c.group == "friends" && c.statusText.has_value();
              })),
              1);
    EXPECT_EQ(countIf(contacts, field([](const ContactItem &c) { return c.statusText.has_value(); })), 1);
    // The address domain comes from the name given to the repository's constructor.
    for (const auto &c : contacts)
        EXPECT_TRUE(static_cast<const ContactItem &>(*c).address.endsWith(QStringLiteral("@ostrel.example")));

    const auto reminders = repo.itemsFor(WorkspaceKind::reminders);
    // One finished reminder among 7 fits the badge of 6 in the table above.
    const auto &sixth = static_cast<const ReminderItem &>(*reminders[5]);
    EXPECT_TRUE(sixth.done);
    EXPECT_EQ(sixth.due, QStringLiteral("Done"));
    EXPECT_TRUE(static_cast<const NoteItem &>(*repo.itemsFor(WorkspaceKind::notes)[0]).pinned);
    EXPECT_TRUE(static_cast<const CalendarItem &>(*repo.itemsFor(WorkspaceKind::calendar)[2])
                    .place.startsWith(QStringLiteral("# ")));
    // Both arrays follow the seeded order of the rooms, so reordering the seed breaks them.
    const int members[] = {24, 6, 18, 4};
    const int unread[] = {0, 2, 5, 1};
    const auto rooms = repo.itemsFor(WorkspaceKind::rooms);
    for (int i = 0; i < 4; ++i) {
        const auto &r = static_cast<const RoomItem &>(*rooms[i]);
        EXPECT_EQ(r.memberCount, members[i]);
        EXPECT_EQ(r.unreadCount, unread[i]);
        EXPECT_EQ(r.unread(), unread[i] > 0);
        // The last message carries its sender in front, in the form "name: text".
        EXPECT_TRUE(r.lastMessage.contains(QStringLiteral(": ")));
    }
}

TEST(DemoWorkspace, MarkReadChangesOnlyUnreadItems)
{
    DemoWorkspaceRepository repo(QStringLiteral("ostrel.example"));
    QSignalSpy changed(&repo, &DemoWorkspaceRepository::changed);
    // Kept for the whole test as a snapshot, to compare with the state after the marks.
    const QList<WorkspaceItemPtr> before = repo.itemsFor(WorkspaceKind::rooms);
    const QString busy = before[2]->id(); // 5 unread

    repo.markRead(WorkspaceKind::rooms, busy);
    // The room's 5 unread messages leave the sum: 8 - 5 = 3.
    EXPECT_EQ(repo.badgeFor(WorkspaceKind::rooms), 3);
    EXPECT_EQ(changed.count(), 1);
    // Nothing is unread any more, so a second mark must not emit the signal again.
    repo.markRead(WorkspaceKind::rooms, busy);
    EXPECT_EQ(changed.count(), 1);
    const auto &after = static_cast<const RoomItem &>(*repo.item(WorkspaceKind::rooms, busy));
    EXPECT_EQ(after.unreadCount, 0);
    EXPECT_EQ(after.memberCount, 18);
    // Only the unread count may differ in the updated item; its name and member count carry over.
    EXPECT_EQ(after.name, static_cast<const RoomItem &>(*before[2]).name);
    // A list handed out earlier is not changed by later marks.
    EXPECT_EQ(static_cast<const RoomItem &>(*before[2]).unreadCount, 5);
    // The updated item keeps its place in the list, so marking a room read does not reorder it.
    EXPECT_EQ(repo.itemsFor(WorkspaceKind::rooms).indexOf(repo.item(WorkspaceKind::rooms, busy)), 2);

    const QString mailId = repo.itemsFor(WorkspaceKind::mail)[0]->id();
    repo.markRead(WorkspaceKind::mail, mailId);
    // One of the two unread mails is now read, and for mail the badge falls by one per item.
    EXPECT_EQ(repo.badgeFor(WorkspaceKind::mail), 1);
    EXPECT_EQ(changed.count(), 2);
    const auto &mail = static_cast<const MailItem &>(*repo.item(WorkspaceKind::mail, mailId));
    EXPECT_FALSE(mail.unread());
    EXPECT_FALSE(mail.subject.isEmpty());

    // Marking has no effect on these kinds, although notes and reminders do have badges: the
    // signal count stays at 2.
    for (WorkspaceKind kind : {WorkspaceKind::notes, WorkspaceKind::reminders, WorkspaceKind::contacts})
        repo.markRead(kind, repo.itemsFor(kind)[0]->id());
    repo.markRead(WorkspaceKind::mail, QStringLiteral("no-such-id"));
    // Ids are looked up within the given kind, so a mail id finds nothing among the rooms.
    repo.markRead(WorkspaceKind::rooms, repo.itemsFor(WorkspaceKind::mail)[1]->id()); // id of another kind
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(repo.item(WorkspaceKind::mail, QStringLiteral("no-such-id")), nullptr);
}

TEST(DemoWorkspace, SearchAndSelection)
{
    DemoWorkspaceRepository repo(QStringLiteral("ostrel.example"));
    const auto contacts = repo.itemsFor(WorkspaceKind::contacts);
    int beta = 0;
    int all = 0;
    int blank = 0;
    for (const auto &c : contacts) {
        // The query is trimmed and compared without regard to case, so this finds the 4 contacts
        // of the "beta" group.
        beta += workspaceMatchesSearch(*c, QStringLiteral("  BETA ")) ? 1 : 0;
        all += workspaceMatchesSearch(*c, QString()) ? 1 : 0;
        // A query of spaces is trimmed to an empty one, and an empty query matches all 10
        // contacts.
        blank += workspaceMatchesSearch(*c, QStringLiteral("   ")) ? 1 : 0;
    }
    EXPECT_EQ(beta, 4);
    EXPECT_EQ(all, 10);
    EXPECT_EQ(blank, 10);

    RoomItem room;
    room.itemId = QStringLiteral("r");
    room.name = QStringLiteral("General");
    room.topic = QStringLiteral("Talk");
    room.lastMessage = QStringLiteral("lena: Hello");
    // The searched text is name, topic and last message in lower case, joined by single spaces.
    EXPECT_EQ(room.searchHay(), QStringLiteral("general talk lena: hello"));
    // Only the ends of a query are trimmed. The two inner spaces stay, so it is not found in
    // "general talk".
    EXPECT_FALSE(workspaceMatchesSearch(room, QStringLiteral("general  talk")));

    const WorkspaceSelection a{WorkspaceKind::notes, QStringLiteral("note-1")};
    // Builds the same id by another route, so that equality and hash must rest on the text and not
    // on shared string data.
    const WorkspaceSelection b{WorkspaceKind::notes, QString(QStringLiteral("note-")) + QLatin1Char('1')};
    const WorkspaceSelection other{WorkspaceKind::mail, QStringLiteral("note-1")};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    EXPECT_EQ(qHash(a), qHash(b));
    QHash<WorkspaceSelection, int> map;
    map[a] = 1;
    // Overwrites the entry of a, as b is an equal key; the map ends with 2 entries and a maps to
    // 2.
    map[b] = 2;
    map[other] = 3;
    EXPECT_EQ(map.size(), 2);
    EXPECT_EQ(map.value(a), 2);
    // The standard container uses std::hash instead of qHash, so this covers a second hash that
    // must agree with equality.
    std::unordered_set<WorkspaceSelection> set{a, b, other};
    EXPECT_EQ(set.size(), 2u);
}
