/*
 * Builds the lower-cased search text of workspace items, tests queries against it, and makes the
 * read copies of mail and rooms. The search test goes through the virtual searchHay(), so a record
 * type decides which of its fields can be found.
 */
#include "domain/workspace/workspace_items.h"

#include <QStringList>

namespace ostrel {

namespace {
QString hay(const QStringList &fields)
{
    return fields.join(QLatin1Char(' ')).toLower();
}
} // namespace

QString MailItem::searchHay() const
{
    return hay({fromName, fromAddress, subject, preview, body});
}

// Changes a copy because the original may be held elsewhere through a pointer to const.
WorkspaceItemPtr MailItem::copyWithUnread() const
{
    auto copy = std::make_shared<MailItem>(*this);
    copy->isUnread = false;
    return copy;
}

QString NoteItem::searchHay() const
{
    return hay({title, subtitle, body});
}

QString CalendarItem::searchHay() const
{
    return hay({title, place, notes, day, time});
}

QString ReminderItem::searchHay() const
{
    return hay({title, due, list});
}

QString ContactItem::searchHay() const
{
    return hay({name, address, role, group});
}

QString RoomItem::searchHay() const
{
    return hay({name, topic, lastMessage});
}

WorkspaceItemPtr RoomItem::copyWithUnread() const
{
    auto copy = std::make_shared<RoomItem>(*this);
    copy->unreadCount = 0;
    return copy;
}

// Fields are joined by a space, so a query can span two of them: title "Plan" and place "Office"
// match "plan office".
bool workspaceMatchesSearch(const WorkspaceItem &item, const QString &query)
{
    const QString q = query.trimmed().toLower();
    return q.isEmpty() || item.searchHay().contains(q);
}

} // namespace ostrel
