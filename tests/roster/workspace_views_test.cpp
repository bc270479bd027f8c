// The workspace views: row and detail texts, contact groups, the painted list driven with the mouse, the
// detail pane's header, body and buttons, and the roster panel showing the list.
#include "data/workspace/demo_workspace_repository.h"
#include "presentation/roster/vomo_roster_panel.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "presentation/roster/vomo_workspace_detail.h"
#include "presentation/roster/vomo_workspace_list.h"
#include "presentation/roster/vomo_workspace_row.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/widgets/vomo_search_field.h"
#include "support/coro_helpers.h"

#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace ostrel {
namespace {

// Fixes the id, preview and body to the same values for each mail, so two cases differ just in the
// subject, sender, address and time they pass. The shared id "m" is enough for checking texts but
// would not tell two mails apart in a list.
std::shared_ptr<const WorkspaceItem> mailItem(QString subject, QString from, QString address, QString time,
                                               bool unread = false)
{
    auto m = std::make_shared<MailItem>();
    m->itemId = QStringLiteral("m");
    m->subject = std::move(subject);
    m->fromName = std::move(from);
    m->fromAddress = std::move(address);
    m->time = std::move(time);
    m->preview = QStringLiteral("preview");
    m->body = QStringLiteral("body");
    m->isUnread = unread;
    return m;
}

// Builds a contact whose id is its name, so distinct names give distinct ids. The result is not
// const, unlike the one from mailItem, so that a test can add a role afterwards.
std::shared_ptr<ContactItem> contactItem(QString name, QString presence, QString group)
{
    auto c = std::make_shared<ContactItem>();
    // The id is copied before the next line moves the name away. In the other order the id would
    // be read from a moved-from string.
    c->itemId = name;
    c->name = std::move(name);
    c->presence = std::move(presence);
    c->group = std::move(group);
    c->address = QStringLiteral("x@example.org");
    return c;
}

// Builds one item of each kind, with variants for missing parts, then runs the same seven text
// functions over all of them from one table. The avatar initials are checked afterwards on some of
// the same items.
TEST(WorkspaceTexts, RowAndDetailTextsOfEveryKind)
{
    auto note = std::make_shared<NoteItem>();
    note->title = QStringLiteral("Checklist");
    note->subtitle = QStringLiteral("2.4");
    note->time = QStringLiteral("09:00");
    note->pinned = true;
    note->body = QStringLiteral("Freeze");
    auto calNoPlace = std::make_shared<CalendarItem>();
    calNoPlace->title = QStringLiteral("Review");
    calNoPlace->day = QStringLiteral("Today");
    calNoPlace->time = QStringLiteral("14:00");
    calNoPlace->notes = QStringLiteral("Bring notes");
    // The copy takes the fields as they stand here, so the two events differ in place and time
    // alone. With a place set, the row preview becomes "Room 4" instead of the notes. With the
    // time cleared, the subtitle is "Today" with no separator, while the When line keeps its
    // trailing space.
    auto calPlace = std::make_shared<CalendarItem>(*calNoPlace);
    calPlace->place = QStringLiteral("Room 4");
    calPlace->time.clear();
    auto done = std::make_shared<ReminderItem>();
    done->title = QStringLiteral("Tag");
    done->due = QStringLiteral("Today");
    done->list = QStringLiteral("Release");
    // The flag puts "✓ " before the title in the row as well as in the detail, and turns the
    // header avatar into the check mark.
    done->done = true;
    auto contact = contactItem(QStringLiteral("Lena Park"), QStringLiteral("online"), QStringLiteral("team"));
    contact->role = QStringLiteral("Design");
    auto room = std::make_shared<RoomItem>();
    room->name = QStringLiteral("general");
    room->topic = QStringLiteral("Everything");
    // The member count appears in the meta line, "Everything · 24 members", but not in the
    // subtitle, which is the topic alone.
    room->memberCount = 24;
    room->lastMessage = QStringLiteral("lena: hi");

    // The cases below fill these fields by position, so a new field must be added in the same
    // place in each row. rowTitle, preview and meta belong to the list row, the remaining texts to
    // the detail pane.
    struct Case {
        const char *what;
        std::shared_ptr<const WorkspaceItem> item;
        QString rowTitle, preview, meta, title, subtitle;
        QStringList metas;
        QString text;
    };
    // The plain literals are read as UTF-8 when they become QStrings, which the separator dots and
    // check marks rely on.
    const Case cases[] = {
        {"mail", mailItem("Invoice", "Billing", "billing@h.example", "Mon"), "Invoice", "preview", "Mon", "Invoice",
         "Billing · billing@h.example · Mon", {"Billing · billing@h.example · Mon"}, "body"},
        // An empty subject: the row falls back to the sender, the detail keeps the empty title.
        {"mail without subject", mailItem("", "Billing", "", "09:41"), "Billing", "preview", "09:41", "",
         "Billing · 09:41", {"Billing · 09:41"}, "body"},
        {"pinned note", note, "Checklist", "2.4", "09:00", "Checklist", "09:00 · pinned", {"09:00 · pinned"},
         "Freeze"},
        {"calendar without place", calNoPlace, "Review", "Bring notes", "Today", "Review", "Today · 14:00",
         {"When: Today 14:00"}, "Bring notes"},
        {"calendar with place", calPlace, "Review", "Room 4", "Today", "Review", "Today",
         {"When: Today ", "Where: Room 4"}, "Bring notes"},
        {"done reminder", done, "✓ Tag", "Release · Today", "Today", "✓ Tag", "Today · Release",
         {"Due: Today", "List: Release"}, ""},
        {"contact", contact, "Lena Park", "Design", "", "Lena Park", "x@example.org", {}, ""},
        {"room", room, "# general", "lena: hi", "", "# general", "Everything", {"Everything · 24 members"},
         "lena: hi"},
    };
    for (const auto &c : cases) {
        // Adds the case's name to a failure. Without it, the checks below would report the same
        // source lines for each of the eight items.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(workspaceRowTitle(*c.item), c.rowTitle);
        EXPECT_EQ(workspaceRowPreview(*c.item), c.preview);
        EXPECT_EQ(workspaceRowMeta(*c.item), c.meta);
        EXPECT_EQ(workspaceItemTitle(*c.item), c.title);
        EXPECT_EQ(workspaceItemSubtitle(*c.item), c.subtitle);
        EXPECT_EQ(workspaceItemMetas(*c.item), c.metas);
        EXPECT_EQ(workspaceItemText(*c.item), c.text);
    }

    // Avatars: initials, fallbacks and fixed marks.
    EXPECT_EQ(workspaceNameInitial(QStringLiteral("  lena park")), QStringLiteral("L"));
    // Blanks are trimmed before the first letter is taken and upper-cased: "  lena park" gives
    // "L", while a name of blanks leaves nothing and falls back to "?".
    EXPECT_EQ(workspaceNameInitial(QStringLiteral("   ")), QStringLiteral("?"));
    EXPECT_EQ(workspaceHeaderInitial(contactItem(QString(), QStringLiteral("online"), QString()).get()),
              QStringLiteral("?"));
    EXPECT_EQ(workspaceHeaderInitial(room.get()), QStringLiteral("#"));
    // A mail without a sender name does not borrow a letter from its subject; it gets the same
    // mark as a header with no item.
    EXPECT_EQ(workspaceHeaderInitial(mailItem("Subject", "", "", "").get()), QStringLiteral("…"));
    EXPECT_EQ(workspaceHeaderInitial(done.get()), QStringLiteral("✓"));
    // Null is a valid argument here: it is the state of the header while nothing is selected.
    EXPECT_EQ(workspaceHeaderInitial(nullptr), QStringLiteral("…"));
}

// Covers grouping, sorting inside a group and the default collapsed state with hand-made contacts,
// so the result does not depend on the demo data.
TEST(WorkspaceContactGroups, FixedOrderOnlineFirstThenByCodeUnit)
{
    // The input is deliberately out of order. "Stray" belongs to "family", which matches none of
    // the three groups, so it is dropped: the groups hold 4, 0 and 1 contacts out of the six
    // passed in.
    const QList<WorkspaceItemPtr> items{
        contactItem(QStringLiteral("b"), QStringLiteral("online"), QStringLiteral("team")),
        contactItem(QStringLiteral("alpha"), QStringLiteral("offline"), QStringLiteral("team")),
        contactItem(QStringLiteral("Zed"), QStringLiteral("away"), QStringLiteral("team")),
        contactItem(QStringLiteral("Beta"), QStringLiteral("online"), QStringLiteral("team")),
        contactItem(QStringLiteral("Ken"), QStringLiteral("offline"), QStringLiteral("beta")),
        contactItem(QStringLiteral("Stray"), QStringLiteral("online"), QStringLiteral("family")),
    };
    const auto groups = workspaceContactGroups(items);
    // Stops the test on a wrong count, because the lines below index the groups directly.
    ASSERT_EQ(groups.size(), 3);
    EXPECT_EQ(groups[0].key, QStringLiteral("contact-team"));
    EXPECT_EQ(groups[1].key, QStringLiteral("contact-friends"));
    EXPECT_EQ(groups[2].key, QStringLiteral("contact-beta"));
    // Expected order, traced: the online pair comes first, B (66) before b (98). "away" and
    // "offline" then rank alike, so Z (90) goes before a (97). A comparison that ignores case
    // would put alpha ahead of Zed.
    QStringList team;
    for (const auto &c : groups[0].items)
        team << c->name;
    // Capital letters sort before small ones; "away" is not online.
    EXPECT_EQ(team, (QStringList{"Beta", "b", "Zed", "alpha"}));
    // A group without contacts is still returned, which keeps the other groups at fixed positions.
    EXPECT_TRUE(groups[1].items.isEmpty());
    ASSERT_EQ(groups[2].items.size(), 1);
    // With no entry in the map the group's own default decides: beta starts collapsed and team
    // starts open. An explicit entry overrides that default, as the next line shows.
    EXPECT_TRUE(workspaceGroupCollapsed(groups[2], {}));
    EXPECT_FALSE(workspaceGroupCollapsed(groups[2], {{QStringLiteral("contact-beta"), false}}));
    EXPECT_FALSE(workspaceGroupCollapsed(groups[0], {}));
}

// Holds what the three widget tests share: a light theme, a top-level window and the demo
// repository. The theme is declared before the window, so it outlives the window and the widgets
// parented to it.
class WorkspaceWidgets : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With no transition time, a test can switch the mode and compare colours after one round
        // of events.
        theme.setSwitchDuration(0);
        theme.attach(&window);
        // The window counts as shown and gets laid out without appearing on a screen. The
        // isVisible checks need a shown window, since a child of a hidden one reports false.
        window.setAttribute(Qt::WA_DontShowOnScreen);
    }
    VomoThemeController theme{VomoThemeMode::Light};
    QWidget window;
    DemoWorkspaceRepository repo{QStringLiteral("example.org")};
};

// Drives one list through successive inputs, the way a shell would: set the inputs, read the
// geometry back, click at the reported place, then look at what the callbacks recorded.
TEST_F(WorkspaceWidgets, ListFiltersGroupsAndReportsClicks)
{
    window.resize(281, 700);
    // The window owns the list as its child and deletes it, so the test does not.
    auto *list = new VomoWorkspaceList(&window);
    list->setGeometry(0, 0, 281, 700);
    window.show();
    QStringList selected;
    QStringList toggled;
    // The same struct is edited and handed over again at each step, so a field keeps its value
    // until a step changes it. The opened beta group, for example, stays in collapsedGroups to the
    // end.
    WorkspaceListInputs in;
    in.kind = WorkspaceKind::contacts;
    in.repository = &repo;
    in.onSelect = [&](const QString &id) { selected << id; };
    in.onToggleGroup = [&](const QString &key) { toggled << key; };

    // Only beta testers match: their group stands alone, 12 px down, collapsed by default.
    in.query = QStringLiteral("  BETA tester ");
    // The blanks around the query must not keep it from matching.
    list->setInputs(in);
    ASSERT_EQ(list->groups().size(), 1);
    EXPECT_EQ(list->groups()[0].key, QStringLiteral("contact-beta"));
    // The count covers the matching contacts although the collapsed group shows no rows for them.
    EXPECT_EQ(list->groups()[0].count, 4);
    EXPECT_EQ(list->groups()[0].topGap, 12);
    EXPECT_TRUE(list->groups()[0].collapsed);
    // The rectangle is optional: a row inside a collapsed group has none, so there is nothing to
    // click.
    EXPECT_FALSE(list->rowRect(QStringLiteral("c-8")));
    // A click on the head asks the shell to flip the flag; the list does not flip it itself.
    QTest::mouseClick(list, Qt::LeftButton, {}, list->headRect(QStringLiteral("contact-beta"))->center());
    EXPECT_EQ(toggled, QStringList{QStringLiteral("contact-beta")});
    EXPECT_TRUE(list->groups()[0].collapsed);
    // The test plays the shell's part here by storing the flipped flag and passing the inputs
    // back.
    in.collapsedGroups = {{QStringLiteral("contact-beta"), false}};
    list->setInputs(in);
    // The group opens with its fade; its rows sit still once it has ended.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            // The fades are looked up as child objects of the list, afresh on each poll. If there
            // are none, none_of is true at once and the wait ends. A position read during a fade
            // could be out of date by the time of the click.
            const auto fades = list->findChildren<QAbstractAnimation *>();
            return std::none_of(fades.begin(), fades.end(),
                                [](const QAbstractAnimation *a) { return a->state() == QAbstractAnimation::Running; });
        },
        std::chrono::seconds(5)));
    const auto row = list->rowRect(QStringLiteral("c-8"));
    // Guards the dereference in the click below.
    ASSERT_TRUE(row);
    QTest::mouseClick(list, Qt::LeftButton, {}, row->center());
    EXPECT_EQ(selected, QStringList{QStringLiteral("c-8")});

    // All contacts: three groups, 12 then 4 px apart; nothing matching shows the empty text.
    in.query.clear();
    list->setInputs(in);
    ASSERT_EQ(list->groups().size(), 3);
    // The gap follows the position, not the group: contact-beta had 12 px while it stood alone and
    // is third here.
    EXPECT_EQ(list->groups()[1].topGap, 4);
    EXPECT_EQ(list->groups()[0].count, 4);
    in.query = QStringLiteral("nobody-is-called-this");
    list->setInputs(in);
    EXPECT_TRUE(list->showsEmptyText());
    in.kind = WorkspaceKind::mail;
    // The query is left in place, so mail finds nothing either and the empty text is shown for a
    // second kind.
    list->setInputs(in);
    EXPECT_TRUE(list->showsEmptyText());

    // Rooms keep the stored order; marking one read reaches the list through the repository.
    in.kind = WorkspaceKind::rooms;
    in.query.clear();
    list->setInputs(in);
    EXPECT_EQ(list->itemIds(), (QStringList{"room-1", "room-2", "room-3", "room-4"}));
    // The room has to be unread beforehand, or marking it read would change nothing and the step
    // would prove nothing.
    ASSERT_TRUE(repo.item(WorkspaceKind::rooms, QStringLiteral("room-2"))->unread());
    // No setInputs follows, so the list must cope with the repository's change on its own. The
    // rows keep their order, and a click must still find the right one afterwards.
    repo.markRead(WorkspaceKind::rooms, QStringLiteral("room-2"));
    EXPECT_EQ(list->itemIds(), (QStringList{"room-1", "room-2", "room-3", "room-4"}));
    // Drops "c-8", recorded by the contacts step, so the comparison below sees the room click
    // alone.
    selected.clear();
    QTest::mouseClick(list, Qt::LeftButton, {}, list->rowRect(QStringLiteral("room-3"))->center());
    EXPECT_EQ(selected, QStringList{QStringLiteral("room-3")});
}

// Runs one detail pane through its states: no item, each agent mail, a contact, a done reminder.
// Handlers count their calls, so a click is proved by a number and not just by a visible button.
TEST_F(WorkspaceWidgets, DetailHeaderButtonsAndBody)
{
    // One pixel below the limit at which the close button disappears.
    window.resize(1023, 700);
    auto *detail = new VomoWorkspaceDetail(&window);
    detail->setGeometry(0, 0, 1023, 700);
    window.show();
    QCoreApplication::processEvents();

    // No item: the kind's title and the body's one text; a close button below 1024 px only.
    WorkspaceDetailInputs in;
    int closed = 0;
    in.kind = WorkspaceKind::contacts;
    in.onClose = [&] { ++closed; };
    detail->setWorkspaceInputs(in);
    EXPECT_EQ(detail->title(), QStringLiteral("Contacts"));
    EXPECT_EQ(detail->bodyTexts(), QStringList{QStringLiteral("Select a contact")});
    EXPECT_EQ(detail->avatarText(), QStringLiteral("…"));
    in.kind = WorkspaceKind::mail;
    detail->setWorkspaceInputs(in);
    EXPECT_EQ(detail->bodyTexts(), QStringList{QStringLiteral("Select an item to open")});
    // A hidden button could not take the click below, so the test stops here if it is missing.
    ASSERT_TRUE(detail->closeButton()->isVisible());
    QTest::mouseClick(detail->closeButton(), Qt::LeftButton);
    EXPECT_EQ(closed, 1);
    // Just the window grows; the pane keeps its width of 1023 because no layout ties the two
    // together. The button must therefore follow the window's width, not the pane's own.
    window.resize(1024, 700);
    QCoreApplication::processEvents();
    EXPECT_FALSE(detail->closeButton()->isVisible());

    // Agent's mail: Reply on every mail, the robot avatar, the tag above the title.
    in.kind = WorkspaceKind::agentmail;
    int replies = 0;
    in.onReply = [&] { ++replies; };
    // The loop leaves the last mail shown, and the Reply click after it lands on that one.
    for (const auto &item : repo.itemsFor(WorkspaceKind::agentmail)) {
        in.item = item;
        detail->setWorkspaceInputs(in);
        EXPECT_TRUE(detail->replyButton()->isVisible()) << item->id().toStdString();
        EXPECT_FALSE(detail->messageButton()->isVisible());
        EXPECT_TRUE(detail->avatarIsRobot());
    }
    QTest::mouseClick(detail->replyButton(), Qt::LeftButton);
    EXPECT_EQ(replies, 1);
    in.item = repo.item(WorkspaceKind::agentmail, QStringLiteral("agent-forward"));
    detail->setWorkspaceInputs(in);
    const QStringList body = detail->bodyTexts();
    // Ensures that the two indexed reads below exist, and that something follows the tag and the
    // title.
    ASSERT_GE(body.size(), 3);
    EXPECT_EQ(body[0], QStringLiteral("FORWARDED TO YOU"));
    EXPECT_EQ(body[1], QStringLiteral("Pricing for 300 seats"));
    EXPECT_EQ(detail->subtitle(), QStringLiteral("Marco Ruiz · marco@retail.example · Yesterday"));

    // A contact: the Message button in the header and on the card both run onMessage.
    in = {};
    in.kind = WorkspaceKind::contacts;
    in.item = repo.item(WorkspaceKind::contacts, QStringLiteral("c-6"));
    int messages = 0;
    in.onMessage = [&] { ++messages; };
    // A reply handler is supplied on purpose: Reply must stay hidden for a contact even when one
    // is set.
    in.onReply = [] {};
    detail->setWorkspaceInputs(in);
    EXPECT_TRUE(detail->messageButton()->isVisible());
    EXPECT_FALSE(detail->replyButton()->isVisible());
    EXPECT_EQ(detail->avatarText(), QStringLiteral("S"));
    EXPECT_TRUE(detail->bodyTexts().contains(QStringLiteral("Role: Friend")));
    EXPECT_TRUE(detail->bodyTexts().contains(QStringLiteral("Hiking till Sunday")));
    // The card follows the theme, also when it switches while the card is shown.
    const auto nameColor = [&] {
        auto *name = detail->findChild<QLabel *>(QStringLiteral("contactName"));
        return name ? name->palette().color(QPalette::WindowText) : QColor();
    };
    QCoreApplication::processEvents();
    EXPECT_EQ(nameColor(), theme.vomo()->heading);
    theme.setMode(VomoThemeMode::Dark);
    QCoreApplication::processEvents();
    // The expected colour is read again after the switch, so this compares against the dark
    // heading.
    EXPECT_EQ(nameColor(), theme.vomo()->heading);
    QTest::mouseClick(detail->messageButton(), Qt::LeftButton);
    auto *card = detail->findChild<QAbstractButton *>(QStringLiteral("contactMessage"));
    ASSERT_NE(card, nullptr);
    QTest::mouseClick(card, Qt::LeftButton);
    // One call from the header button and one from the card's button.
    EXPECT_EQ(messages, 2);

    // A done reminder: the check mark in the avatar and the title; no body text.
    in = {};
    in.kind = WorkspaceKind::reminders;
    in.item = repo.item(WorkspaceKind::reminders, QStringLiteral("rem-6"));
    detail->setWorkspaceInputs(in);
    EXPECT_EQ(detail->avatarText(), QStringLiteral("✓"));
    // The body is the title followed by the meta lines. The reminder's empty text adds no blank
    // entry at the end.
    EXPECT_EQ(detail->bodyTexts(),
              (QStringList{"✓ Answer the beta survey", "Due: Done", "List: Community"}));
    EXPECT_FALSE(detail->replyButton()->isVisible());
}

// Checks the wiring between panel and list: inputs go down, the search text filters, a click comes
// back through the panel's callback, and a change of view swaps the body.
TEST_F(WorkspaceWidgets, PanelShowsTheListOfTheWorkspaceView)
{
    window.resize(281, 700);
    auto *panel = new VomoRosterPanel(&window);
    panel->setGeometry(0, 0, 281, 700);
    window.show();
    RosterPanelInputs in;
    in.view = VomoShellView::notes;
    in.workspace = &repo;
    in.showDemoContent = true;
    in.selectedWorkspaceId = QStringLiteral("note-2");
    QStringList selected;
    in.onSelectWorkspace = [&](const QString &id) { selected << id; };
    panel->setInputs(in);
    ASSERT_NE(panel->workspaceList(), nullptr);
    EXPECT_EQ(panel->currentBody(), panel->workspaceList());
    EXPECT_EQ(panel->workspaceList()->inputs().kind, WorkspaceKind::notes);
    EXPECT_EQ(panel->workspaceList()->inputs().selectedId, QStringLiteral("note-2"));
    // The unfiltered count, so that the single row left after typing shows that the filter worked.
    EXPECT_EQ(panel->workspaceList()->itemIds().size(), 5);

    // Typing filters the list even before the shell hands the text back.
    QTest::keyClicks(panel->searchField()->lineEdit(), QStringLiteral("TOKENS"));
    EXPECT_EQ(panel->workspaceList()->itemIds(), QStringList{QStringLiteral("note-4")});
    QTest::mouseClick(panel->workspaceList(), Qt::LeftButton, {},
                      panel->workspaceList()->rowRect(QStringLiteral("note-4"))->center());
    EXPECT_EQ(selected, QStringList{QStringLiteral("note-4")});

    in.view = VomoShellView::messages;
    // The same panel leaves the notes list for the tree when the view changes; the earlier
    // selection needs no reset.
    panel->setInputs(in);
    EXPECT_EQ(panel->currentBody(), static_cast<QWidget *>(panel->tree()));
}

} // namespace
} // namespace ostrel
