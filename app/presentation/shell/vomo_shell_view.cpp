/*
 * Holds the fixed facts about each shell view: its internal name, its label in three languages and
 * its link to a workspace kind. Name and label lookups search one shared table, so a name from
 * shellViewName() leads back to the same view through shellViewFromName(). The workspace mapping
 * is kept in two switches that must mirror each other.
 */
#include "presentation/shell/vomo_shell_view.h"

#include "presentation/shell/shell_texts.h"

#include <array>

namespace ostrel {

namespace {
struct ViewRow {
    VomoShellView view;
    const char *name;
    ShellText en, ru, uk;
};

// The table is built on first use and shared afterwards. Its size must equal the number of rows: a
// larger one would compile and leave zeroed entries with a null name, while a smaller one fails to
// compile.
const std::array<ViewRow, 11> &rows()
{
    static const std::array<ViewRow, 11> table{{
        {VomoShellView::messages, "messages", {"Messages"}, {"Сообщения"}, {"Повідомлення"}},
        {VomoShellView::calls, "calls", {"Calls"}, {"Звонки"}, {"Дзвінки"}},
        {VomoShellView::rooms, "rooms", {"Rooms"}, {"Комнаты"}, {"Кімнати"}},
        {VomoShellView::mail, "mail", {"Mail"}, {"Почта"}, {"Пошта"}},
        {VomoShellView::notes, "notes", {"Notes"}, {"Заметки"}, {"Нотатки"}},
        {VomoShellView::calendar, "calendar", {"Calendar"}, {"Календарь"}, {"Календар"}},
        {VomoShellView::reminders, "reminders", {"Reminders"}, {"Напоминания"}, {"Нагадування"}},
        {VomoShellView::agentmail, "agentmail", {"Agent's Mail"}, {"Почта агента"}, {"Пошта агента"}},
        {VomoShellView::search, "search", {"Search"}, {"Поиск"}, {"Пошук"}},
        {VomoShellView::contacts, "contacts", {"Contacts"}, {"Контакты"}, {"Контакти"}},
        {VomoShellView::settings, "settings", {"Settings"}, {"Настройки"}, {"Налаштування"}},
    }};
    return table;
}
} // namespace

namespace VomoShellViewWorkspace {

// Messages, calls, search and settings have no workspace kind and give nullopt.
std::optional<WorkspaceKind> workspaceKind(VomoShellView view)
{
    switch (view) {
    case VomoShellView::mail: return WorkspaceKind::mail;
    case VomoShellView::notes: return WorkspaceKind::notes;
    case VomoShellView::calendar: return WorkspaceKind::calendar;
    case VomoShellView::reminders: return WorkspaceKind::reminders;
    case VomoShellView::agentmail: return WorkspaceKind::agentmail;
    case VomoShellView::contacts: return WorkspaceKind::contacts;
    case VomoShellView::rooms: return WorkspaceKind::rooms;
    default: return std::nullopt;
    }
}

bool isWorkspace(VomoShellView view) { return workspaceKind(view).has_value(); }

// Search has no workspace kind, so it is added by hand. The rail uses this test to drop buttons
// when demo content is off.
bool isDemoChrome(VomoShellView view) { return isWorkspace(view) || view == VomoShellView::search; }

VomoShellView viewOf(WorkspaceKind kind)
{
    switch (kind) {
    case WorkspaceKind::mail: return VomoShellView::mail;
    case WorkspaceKind::notes: return VomoShellView::notes;
    case WorkspaceKind::calendar: return VomoShellView::calendar;
    case WorkspaceKind::reminders: return VomoShellView::reminders;
    case WorkspaceKind::agentmail: return VomoShellView::agentmail;
    case WorkspaceKind::contacts: return VomoShellView::contacts;
    case WorkspaceKind::rooms: return VomoShellView::rooms;
    }
    // Reached only by a value outside the kinds listed above.
    return VomoShellView::messages;
}

} // namespace VomoShellViewWorkspace

QString shellViewName(VomoShellView view)
{
    for (const auto &row : rows())
        if (row.view == view)
            return QString::fromLatin1(row.name);
    return {};
}

std::optional<VomoShellView> shellViewFromName(const QString &name)
{
    // The match is exact and case-sensitive, so "Mail" finds nothing while "mail" does.
    for (const auto &row : rows())
        if (name == QLatin1String(row.name))
            return row.view;
    return std::nullopt;
}

// The language is chosen at each call, so a caller that stores the text must ask again after a
// language change, as the rail does when it refreshes.
QString shellViewLabel(VomoShellView view)
{
    for (const auto &row : rows())
        if (row.view == view)
            return pickText(row.en, row.ru, row.uk);
    return {};
}

} // namespace ostrel
