/*
 * Fills a set of lists, one for each kind of workspace, with fixed sample items and answers
 * lookups and badge numbers from them. The constructor seeds the lists once; after that markRead()
 * is the one method that changes them. Items are shared as pointers to const objects, so a change
 * puts a new object in the list instead of altering the old one. Views that already hold an item
 * or a list keep what they had and learn of the change through changed().
 */
#include "data/workspace/demo_workspace_repository.h"

namespace ostrel {

namespace {

// Moves a filled item into a shared object that is const from then on. This lets lists and callers
// hold the same item without seeing it change, and it is why markRead() has to work with a copy.
template<typename T>
WorkspaceItemPtr make(T item)
{
    return std::make_shared<const T>(std::move(item));
}

// Builds both plain and agent mail. Plain mail leaves `action` empty; the agent's inbox passes one
// for each message. `time` is finished display text such as "09:41" or "Yesterday" and is never
// parsed here.
MailItem mail(QString id, QString fromName, QString fromAddress, QString subject, QString preview, QString body,
              QString time, bool unread, std::optional<AgentMailAction> action = std::nullopt)
{
    MailItem m;
    m.itemId = std::move(id);
    m.fromName = std::move(fromName);
    m.fromAddress = std::move(fromAddress);
    m.subject = std::move(subject);
    m.preview = std::move(preview);
    m.body = std::move(body);
    m.time = std::move(time);
    m.isUnread = unread;
    m.action = action;
    return m;
}

// `pinned` is only stored: the order of the notes is the order in which _seed() lists them.
NoteItem note(QString id, QString title, QString subtitle, QString body, QString time, bool pinned)
{
    NoteItem n;
    n.itemId = std::move(id);
    n.title = std::move(title);
    n.subtitle = std::move(subtitle);
    n.body = std::move(body);
    n.time = std::move(time);
    n.pinned = pinned;
    return n;
}

// Time comes before day, and both are plain text ("14:00", "Today"), so the compiler does not
// notice when the two are swapped.
CalendarItem calendarEvent(QString id, QString title, QString time, QString day, QString place, QString notes)
{
    CalendarItem c;
    c.itemId = std::move(id);
    c.title = std::move(title);
    c.time = std::move(time);
    c.day = std::move(day);
    c.place = std::move(place);
    c.notes = std::move(notes);
    return c;
}

// `done` decides whether the reminder counts in badgeFor(); the "Done" text in `due` has no effect
// there.
ReminderItem reminder(QString id, QString title, QString due, QString list, bool done)
{
    ReminderItem r;
    r.itemId = std::move(id);
    r.title = std::move(title);
    r.due = std::move(due);
    r.list = std::move(list);
    r.done = done;
    return r;
}

ContactItem contact(QString id, QString name, QString local, const QString &domain, QString presence, QString role,
                    QString group, std::optional<QString> statusText = std::nullopt)
{
    ContactItem c;
    c.itemId = std::move(id);
    c.name = std::move(name);
    c.address = local + QLatin1Char('@') + domain;
    c.presence = std::move(presence);
    c.role = std::move(role);
    c.group = std::move(group);
    c.statusText = std::move(statusText);
    return c;
}

// The two numbers are members first, then unread messages. The second one is summed by badgeFor(),
// so swapping them would show member counts in the badge.
RoomItem room(QString id, QString name, QString topic, int members, int unread, QString lastMessage)
{
    RoomItem r;
    r.itemId = std::move(id);
    r.name = std::move(name);
    r.topic = std::move(topic);
    r.memberCount = members;
    r.unreadCount = unread;
    r.lastMessage = std::move(lastMessage);
    return r;
}

} // namespace

DemoWorkspaceRepository::DemoWorkspaceRepository(const QString &domain, QObject *parent) : QObject(parent)
{
    _seed(domain);
}

// Assigns whole lists, so it replaces whatever a kind held before, and it emits no signal. Ids
// must be unique within a list because item() and markRead() stop at the first match.
void DemoWorkspaceRepository::_seed(const QString &domain)
{
    // Trimmed once, so spaces around the setting do not end up inside the addresses built below.
    const QString d = domain.trimmed();
    // This reference points into the hash, and adding another kind may move its entries. It must
    // not be used after the next `_items[...]`.
    auto &mails = _items[WorkspaceKind::mail];
    mails = {
        make(mail("mail-1", "Update Service", "updates@appcast.example", "Ostrel 2.4 is available",
                  "A new release is ready to install.",
                  "Ostrel 2.4 brings faster archive sync and smaller video thumbnails. Install it from the menu.",
                  "09:41", true)),
        make(mail("mail-2", "Beta Lab", "noreply@betalab.example", "Build 812 is ready for testing",
                  "Your testers can install the new build now.",
                  "Build 812 passed review and is available to every tester group.", "08:15", true)),
        make(mail("mail-3", "Hosting Billing", "billing@hosting.example", "Invoice for December",
                  "Your monthly invoice is attached.", "The invoice for December is 48.00 EUR, due on the 31st.",
                  "Yesterday", false)),
        make(mail("mail-4", "Build Pipeline", "ci@pipeline.example", "Nightly pipeline finished",
                  "All 412 checks passed.", "The nightly pipeline finished in 18 minutes; all 412 checks passed.",
                  "Mon", false)),
    };

    // The agent's own messages come from the account's domain, the outside senders from fixed
    // example domains.
    auto &agent = _items[WorkspaceKind::agentmail];
    agent = {
        make(mail("agent-info", "Mail Agent", "agent@" + d, "What this inbox does",
                  "The agent reads and sorts mail, replies, drafts and forwards to you.",
                  "The agent may read and sort incoming mail, reply to routine questions, prepare drafts for your "
                  "approval and forward anything that needs you.",
                  "Pinned", false, AgentMailAction::info)),
        make(mail("agent-lead", "Dana Whitfield", "dana@studio.example", "Team plan for 12 seats?",
                  "The agent answered with the team plan and logged the lead.",
                  "Recorded actions: replied with the team plan, tagged as lead, scheduled a follow-up.", "10:02",
                  true, AgentMailAction::replied)),
        make(mail("agent-draft", "Mail Agent", "agent@" + d, "Newsletter draft for January",
                  "A draft is waiting for your approval.", "The January newsletter draft covers the 2.4 release.",
                  "09:30", true, AgentMailAction::draft)),
        make(mail("agent-forward", "Marco Ruiz", "marco@retail.example", "Pricing for 300 seats",
                  "Forwarded to you: a pricing question the agent cannot answer.",
                  "Marco asks for volume pricing for 300 seats.", "Yesterday", true, AgentMailAction::forward)),
        make(mail("agent-sent", "Mail Agent", "agent@" + d, "Follow-ups sent",
                  "Three follow-ups were sent this morning.", "Follow-ups sent to three open conversations.", "Mon",
                  false, AgentMailAction::sent)),
    };

    _items[WorkspaceKind::notes] = {
        make(note("note-1", "Release checklist", "2.4", "Freeze strings, tag, notarise, publish the feed.",
                  "09:00", true)),
        make(note("note-2", "Marketing copy", "Landing page", "Private by design. Fast by default.", "Yesterday",
                  false)),
        make(note("note-3", "Agent rules", "Mailbox", "Never send prices; forward them to the owner.", "Mon",
                  false)),
        make(note("note-4", "Design tokens", "Theme", "Accent lime, radius 10, spacing 4/8/12.", "Sun", false)),
        make(note("note-5", "Meeting minutes", "Weekly sync", "Ship 2.4 on Thursday; beta feedback triage.",
                  "Fri", false)),
    };

    _items[WorkspaceKind::calendar] = {
        make(calendarEvent("cal-1", "Design review", "14:00", "Today", "Chat with Lena",
                           "Review the new roster rows.")),
        make(calendarEvent("cal-2", "Build upload", "10:30", "Tomorrow", "Beta Lab", "Upload build 813 for testers.")),
        make(calendarEvent("cal-3", "Community call", "18:00", "Thursday", "# general", "Open questions from users.")),
    };

    // Seven reminders with one done, so the badge starts at 6.
    _items[WorkspaceKind::reminders] = {
        make(reminder("rem-1", "Post the release notes", "Today", "Marketing", false)),
        make(reminder("rem-2", "Renew the TLS certificate", "Dec 28", "Ops", false)),
        make(reminder("rem-3", "Tag version 2.4", "This week", "Release", false)),
        make(reminder("rem-4", "Export the icon set", "Today", "Design", false)),
        make(reminder("rem-5", "Fix the archive paging test", "This week", "Engineering", false)),
        make(reminder("rem-6", "Answer the beta survey", "Done", "Community", true)),
        make(reminder("rem-7", "Plan the next community call", "Jan 5", "Community", false)),
    };

    _items[WorkspaceKind::contacts] = {
        make(contact("c-1", "Lena Park", "lena", d, "online", "Design lead", "team")),
        make(contact("c-2", "Tomas Berg", "tomas", d, "online", "Engineering", "team")),
        make(contact("c-3", "Aisha Khan", "aisha", d, "online", "Product", "team")),
        make(contact("c-4", "Ivo Novak", "ivo", d, "offline", "Operations", "team")),
        make(contact("c-5", "Mia Lund", "mia", d, "online", "Friend", "friends")),
        make(contact("c-6", "Sam Ortiz", "sam", d, "away", "Friend", "friends", QStringLiteral("Hiking till Sunday"))),
        make(contact("c-7", "Nora Fält", "nora", d, "offline", "Beta tester", "beta")),
        make(contact("c-8", "Ken Ito", "ken", d, "offline", "Beta tester", "beta")),
        make(contact("c-9", "Olga Petrova", "olga", d, "offline", "Beta tester", "beta")),
        make(contact("c-10", "Ravi Menon", "ravi", d, "offline", "Beta tester", "beta")),
    };

    // The unread counts 0, 2, 5 and 1 make the badge start at 8, although only three rooms have
    // unread messages.
    _items[WorkspaceKind::rooms] = {
        make(room("room-1", "general", "Everything about Ostrel", 24, 0, "lena: The 2.4 notes are up")),
        make(room("room-2", "design", "Look and feel", 6, 2, "aisha: New icons in the shared folder")),
        make(room("room-3", "beta-feedback", "Reports from testers", 18, 5, "ken: Video thumbnails look sharp now")),
        make(room("room-4", "support", "Help for users", 4, 1, "ivo: Certificate renewed")),
    };
}

QList<WorkspaceItemPtr> DemoWorkspaceRepository::itemsFor(WorkspaceKind kind) const
{
    // value() gives an empty list for a kind without items and adds no entry to the hash. The list
    // shares its data with the stored one until markRead() changes that.
    return _items.value(kind);
}

WorkspaceItemPtr DemoWorkspaceRepository::item(WorkspaceKind kind, const QString &id) const
{
    // A linear search is enough for lists of this size. The returned pointer shares ownership, so
    // it stays valid after markRead() has put another object in its place.
    for (const WorkspaceItemPtr &i : _items.value(kind)) {
        if (i->id() == id)
            return i;
    }
    return nullptr;
}

void DemoWorkspaceRepository::markRead(WorkspaceKind kind, const QString &id)
{
    // find() gives access to the stored list itself, where value() would give a copy and lose the
    // change. It also adds no entry for an unknown kind.
    const auto list = _items.find(kind);
    if (list == _items.end())
        return;
    for (WorkspaceItemPtr &i : *list) {
        if (i->id() != id)
            continue;
        // An item that is already read causes no signal, so views are not refreshed for nothing.
        if (!i->unread())
            return;
        // A null copy means that there is nothing to replace, and no signal is sent. Otherwise the
        // new object is stored before changed() goes out, so a slot that reads the list at once
        // finds the new state.
        if (WorkspaceItemPtr copy = i->copyWithUnread()) {
            i = std::move(copy);
            emit changed();
        }
        // Leaving here also means that the loop does not go on over a list that a slot may have
        // changed in the meantime.
        return;
    }
}

int DemoWorkspaceRepository::badgeFor(WorkspaceKind kind) const
{
    const QList<WorkspaceItemPtr> list = _items.value(kind);
    int count = 0;
    switch (kind) {
    case WorkspaceKind::mail:
    case WorkspaceKind::agentmail:
    case WorkspaceKind::contacts:
        for (const WorkspaceItemPtr &i : list)
            count += i->unread() ? 1 : 0;
        return count;
    case WorkspaceKind::notes:
    case WorkspaceKind::calendar:
        return int(list.size());
    case WorkspaceKind::reminders:
        // The cast is unchecked: it relies on _seed() putting nothing but reminders under this
        // kind. Open reminders count, done ones do not.
        for (const WorkspaceItemPtr &i : list)
            count += static_cast<const ReminderItem &>(*i).done ? 0 : 1;
        return count;
    case WorkspaceKind::rooms:
        // Adds up messages, not rooms, and relies in the same way on the list holding only rooms.
        for (const WorkspaceItemPtr &i : list)
            count += static_cast<const RoomItem &>(*i).unreadCount;
        return count;
    }
    // Reached only by a value outside the listed kinds. The switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return 0;
}

} // namespace ostrel
