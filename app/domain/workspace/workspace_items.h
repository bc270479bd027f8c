// The demonstration workspaces beside chats: their kinds, item records, selection value and search test.
#pragma once

#include <QHashFunctions>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

enum class WorkspaceKind { mail, notes, calendar, reminders, agentmail, contacts, rooms };
inline constexpr WorkspaceKind kWorkspaceKinds[] = {WorkspaceKind::mail,      WorkspaceKind::notes,
                                                    WorkspaceKind::calendar,  WorkspaceKind::reminders,
                                                    WorkspaceKind::agentmail, WorkspaceKind::contacts,
                                                    WorkspaceKind::rooms};

enum class AgentMailAction { info, replied, draft, forward, sent };

// An immutable item of a workspace. Items are shared as pointers to const; a change makes a new item.
class WorkspaceItem {
public:
    virtual ~WorkspaceItem() = default;
    [[nodiscard]] virtual const QString &id() const = 0;
    [[nodiscard]] virtual bool unread() const { return false; }
    // The searchable fields joined by single spaces, lower-cased.
    [[nodiscard]] virtual QString searchHay() const = 0;
    // A copy with the unread mark cleared; none for records that are never unread.
    [[nodiscard]] virtual std::shared_ptr<const WorkspaceItem> copyWithUnread() const { return nullptr; }
};

using WorkspaceItemPtr = std::shared_ptr<const WorkspaceItem>;

struct MailItem final : WorkspaceItem {
    QString itemId, fromName, fromAddress, subject, preview, body, time;
    bool isUnread = false;
    std::optional<AgentMailAction> action;

    const QString &id() const override { return itemId; }
    bool unread() const override { return isUnread; }
    QString searchHay() const override;
    WorkspaceItemPtr copyWithUnread() const override;
};

struct NoteItem final : WorkspaceItem {
    QString itemId, title, subtitle, body, time;
    bool pinned = false;

    const QString &id() const override { return itemId; }
    QString searchHay() const override;
};

struct CalendarItem final : WorkspaceItem {
    QString itemId, title, time, day, place, notes;

    const QString &id() const override { return itemId; }
    QString searchHay() const override;
};

struct ReminderItem final : WorkspaceItem {
    QString itemId, title, due, list;
    bool done = false;

    const QString &id() const override { return itemId; }
    QString searchHay() const override;
};

struct ContactItem final : WorkspaceItem {
    QString itemId, name, address, presence, role, group;
    std::optional<QString> statusText;

    const QString &id() const override { return itemId; }
    QString searchHay() const override;
};

struct RoomItem final : WorkspaceItem {
    QString itemId, name, topic;
    int memberCount = 0;
    int unreadCount = 0;
    QString lastMessage;

    const QString &id() const override { return itemId; }
    bool unread() const override { return unreadCount > 0; }
    QString searchHay() const override;
    WorkspaceItemPtr copyWithUnread() const override;
};

// The trimmed, lower-cased query as a substring of the item's search text; an empty query matches all.
[[nodiscard]] bool workspaceMatchesSearch(const WorkspaceItem &item, const QString &query);

struct WorkspaceSelection {
    WorkspaceKind kind = WorkspaceKind::mail;
    QString id;
    friend bool operator==(const WorkspaceSelection &, const WorkspaceSelection &) = default;
};

inline size_t qHash(const WorkspaceSelection &s, size_t seed = 0) noexcept
{
    return qHashMulti(seed, int(s.kind), s.id);
}

} // namespace ostrel

template<>
struct std::hash<ostrel::WorkspaceSelection> {
    size_t operator()(const ostrel::WorkspaceSelection &s) const noexcept { return ostrel::qHash(s); }
};
