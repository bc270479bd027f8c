/*
 * Turns the shell's sessions, rooms and contacts and the typed text into titled groups of palette
 * items. buildCommandPalette() parses the query, builds the items under ids with a prefix for
 * their source, then takes one of two ways. Without text or mode it returns a short default view,
 * capped per group, with unread chats first; otherwise it filters the kinds that the mode allows
 * through matches(), without caps. The groups' order matters to callers, because flat() joins them
 * into the sequence that selection positions count in.
 */
#include "presentation/shell/palette/command_palette_model.h"

#include "data/local/address_functions.h"
#include "data/local/roster_order.h"
#include "presentation/shell/shell_texts.h"
#include "presentation/widgets/vomo_texts.h"

#include <QKeySequence>


#include <algorithm>

namespace ostrel {

namespace {

// The most items a group gets in the default view; a typed text or a mode prefix lifts these
// limits.
constexpr int kAttentionCap = 6;
constexpr int kMessagesCap = 5;
constexpr int kRoomsCap = 4;
constexpr int kViewsCap = 3;
constexpr int kActionsCap = 3;

// Judges by the text of the address alone, in any letter case: the host begins with "conference."
// or "muc.", or the address is a bare "conference." host.
bool looksLikeRoom(const QString &jid)
{
    const QString lower = jid.toLower();
    return lower.contains(QLatin1String("@conference.")) || lower.contains(QLatin1String("@muc."))
           || lower.startsWith(QLatin1String("conference."));
}

// Drops one leading hash at most: "#dev" gives "dev" and "##dev" gives "#dev". The room rows have
// a hash glyph of their own.
QString withoutHash(const QString &name) { return name.startsWith(QLatin1Char('#')) ? name.mid(1) : name; }

// Keywords take part in the search but are not drawn, so the fixed English words find an item
// whatever the language of its title.
CmdkItem simpleItem(const char *id, CmdkKind kind, const QString &title, QStringList keywords, CmdkGlyph glyph)
{
    CmdkItem item;
    item.id = QString::fromLatin1(id);
    item.kind = kind;
    item.title = title;
    item.keywords = std::move(keywords);
    item.glyph = glyph;
    return item;
}

// The order decides what the default view shows: with demo on there are ten views, and the cap of
// 3 keeps messages, settings and rooms. The others need a query or the ">" prefix.
QList<CmdkItem> views(const CmdkLabels &l, bool demo)
{
    QList<CmdkItem> out{
        simpleItem("v:messages", CmdkKind::view, l.messages, {"messages"}, CmdkGlyph::messageCircle),
        simpleItem("v:settings", CmdkKind::view, l.settings, {"settings"}, CmdkGlyph::settings),
    };
    if (demo)
        out << simpleItem("v:rooms", CmdkKind::view, l.rooms, {"rooms"}, CmdkGlyph::hash)
            << simpleItem("v:contacts", CmdkKind::view, l.contacts, {"contacts"}, CmdkGlyph::users)
            << simpleItem("v:mail", CmdkKind::view, l.mail, {"mail"}, CmdkGlyph::mail)
            << simpleItem("v:notes", CmdkKind::view, l.notes, {"notes"}, CmdkGlyph::notebookPen)
            << simpleItem("v:calendar", CmdkKind::view, l.calendar, {"calendar"}, CmdkGlyph::calendar)
            << simpleItem("v:reminders", CmdkKind::view, l.reminders, {"reminders"}, CmdkGlyph::bell)
            << simpleItem("v:agentmail", CmdkKind::view, l.agentMail, {"agentmail"}, CmdkGlyph::bot)
            << simpleItem("v:search", CmdkKind::view, l.search, {"search"}, CmdkGlyph::search);
    return out;
}

// The order matters here too, as the default view takes the first three: new chat, feedback and
// find with a chat open in the messages view, otherwise new chat, feedback and settings. The
// invite and the two chat-switching actions come fourth or later, so they appear only for a query
// or in the commands mode.
QList<CmdkItem> actions(const CmdkLabels &l, bool chatActive, bool messagesView, bool admin)
{
    QList<CmdkItem> out{
        simpleItem("a:new-chat", CmdkKind::action, l.newChat, {"new", "chat", "compose"}, CmdkGlyph::squarePen),
        simpleItem("a:feedback", CmdkKind::action, l.sendFeedback, {"feedback", "bug"}, CmdkGlyph::messageSquare),
    };
    if (chatActive)
        out << simpleItem("a:find", CmdkKind::action, l.findInChat, {"find", "search"}, CmdkGlyph::search);
    out << simpleItem("a:settings", CmdkKind::action, l.settings, {"options", "prefs"}, CmdkGlyph::settings);
    if (admin)
        out << simpleItem("a:invite", CmdkKind::action, l.createInvite, {"invite", "admin"}, CmdkGlyph::link);
    if (messagesView) {
        // Listed with their keys, so that the palette teaches them.
        CmdkItem next = simpleItem("a:next-chat", CmdkKind::action, l.nextChat, {"next", "chat"},
                                   CmdkGlyph::messageCircle);
        next.subtitle = VomoTexts::keyHint(QKeySequence(Qt::CTRL | Qt::Key_Tab));
        CmdkItem previous = simpleItem("a:previous-chat", CmdkKind::action, l.previousChat, {"previous", "chat"},
                                       CmdkGlyph::messageCircle);
        previous.subtitle = VomoTexts::keyHint(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab));
        out << next << previous;
    }
    return out;
}

bool isAscii(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar ch) { return ch.unicode() < 0x80; });
}

// Conversations and rooms are looked up by bare address, so the two-character prefix is cut off:
// "c:anna" looks for "anna". Other ids are looked up whole.
bool bodyHit(const CmdkItem &item, const QSet<QString> &hits)
{
    if (item.id.startsWith(QLatin1String("c:")) || item.id.startsWith(QLatin1String("r:")))
        return hits.contains(item.id.mid(2));
    return hits.contains(item.id);
}

// Expects q.text trimmed and lower-cased, as parseCmdkQuery() leaves it. A body hit counts as a
// match even when none of the item's own fields holds the text.
bool matches(const CmdkItem &item, const CmdkQuery &q, const QSet<QString> &hits)
{
    // Among conversations an empty subtitle marks the user's own chat, which buildCommandPalette()
    // makes without one; the contacts mode leaves it out even before a text is typed.
    if (q.mode == CmdkMode::contacts && item.id.startsWith(QLatin1String("c:")) && item.subtitle.isEmpty())
        return false;
    // A prefix alone, such as "#", lists everything of its kinds.
    if (q.text.isEmpty())
        return true;
    if (bodyHit(item, hits))
        return true;
    // A text without spaces cannot reach across the spaces that join the fields, so each field can be
    // searched alone; ASCII fields against an ASCII text need no lower-cased copy.
    if (!q.text.contains(QLatin1Char(' ')) && isAscii(q.text)) {
        // Fields with other characters go through toLower(), the same mapping that made q.text, so
        // both sides are compared in the same form.
        auto found = [&q](const QString &field) {
            return isAscii(field) ? field.contains(q.text, Qt::CaseInsensitive) : field.toLower().contains(q.text);
        };
        if (found(item.title) || found(item.subtitle) || found(item.body))
            return true;
        return std::any_of(item.keywords.cbegin(), item.keywords.cend(), found);
    }
    // Joined fields let a text with a space run from one field into the next: title "Anna" and
    // subtitle "sales" match "na sa". The empty part doubles the space before the keywords, so a
    // text with one space cannot bridge the body and the keywords.
    QStringList parts{item.title, item.subtitle, item.body, QString()};
    parts += item.keywords;
    return parts.join(QLatin1Char(' ')).toLower().contains(q.text);
}

// The contacts mode takes conversations too, because a contact who already has a conversation is
// listed only under that conversation.
bool kindAllowed(CmdkMode mode, CmdkKind kind)
{
    switch (mode) {
    case CmdkMode::all: return true;
    case CmdkMode::contacts: return kind == CmdkKind::conversation || kind == CmdkKind::contact;
    case CmdkMode::rooms: return kind == CmdkKind::room;
    case CmdkMode::commands: return kind == CmdkKind::view || kind == CmdkKind::action;
    }
    return false;
}

} // namespace

// The palette's layoutEntries() numbers its rows in this same order, groups first to last and
// items within them; changing one without the other would make a click run the wrong item.
QList<CmdkItem> CommandPaletteModel::flat() const
{
    QList<CmdkItem> out;
    for (const auto &g : groups)
        out += g.items;
    return out;
}

// Each call gives the English, Russian and Ukrainian text in that order. A label that gets no line
// here stays an empty string.
CmdkLabels CmdkLabels::active()
{
    CmdkLabels l;
    l.needsAttention = pickText("Needs attention", "Нужно внимание", "Потребує уваги");
    l.messages = pickText("Messages", "Сообщения", "Повідомлення");
    l.rooms = pickText("Rooms", "Комнаты", "Кімнати");
    l.contacts = pickText("Contacts", "Контакты", "Контакти");
    l.views = pickText("Views", "Разделы", "Розділи");
    l.actions = pickText("Actions", "Действия", "Дії");
    l.settings = pickText("Settings", "Настройки", "Налаштування");
    l.sendFeedback = pickText("Send feedback", "Написать отзыв", "Написати відгук");
    l.createInvite = pickText("Create invite", "Создать инвайт", "Створити інвайт");
    l.newChat = pickText("New chat", "Новый чат", "Новий чат");
    l.findInChat = pickText("Find in this chat", "Найти в этом чате", "Знайти в цьому чаті");
    l.nextChat = pickText("Next chat", "Следующий чат", "Наступний чат");
    l.previousChat = pickText("Previous chat", "Предыдущий чат", "Попередній чат");
    l.typing = pickText("typing…", "печатает…", "друкує…");
    l.mail = pickText("Mail", "Почта", "Пошта");
    l.notes = pickText("Notes", "Заметки", "Нотатки");
    l.calendar = pickText("Calendar", "Календарь", "Календар");
    l.reminders = pickText("Reminders", "Напоминания", "Нагадування");
    l.agentMail = pickText("Agent's Mail", "Почта агента", "Пошта агента");
    l.search = pickText("Search", "Поиск", "Пошук");
    return l;
}

// Picks the rooms out of the sessions by address and keeps their order; extraRooms follow as they
// are, with no address test and no check for duplicates.
QList<CmdkRoom> SessionCmdkRoomSource::load() const
{
    QList<CmdkRoom> out;
    for (const auto &s : sessions) {
        if (!looksLikeRoom(s.remoteJid))
            continue;
        CmdkRoom room;
        room.jid = s.remoteJid;
        room.name = withoutHash(displayLabel(s.displayName, s.remoteJid));
        room.subject = s.groupSubject.value_or(QString()).trimmed();
        // Without a preview function the rooms simply have no preview line.
        room.preview = preview ? preview(s) : QString();
        room.unread = s.unreadCount;
        room.typing = s.chatState == QLatin1String("composing");
        out.append(room);
    }
    out += extraRooms;
    return out;
}

// One leading character selects the mode and is removed with the spaces after it: "  @ Anna "
// gives the contacts mode with "anna", "#" gives the rooms mode with an empty text, and ">>x"
// gives the commands mode with ">x".
CmdkQuery parseCmdkQuery(const QString &text)
{
    QString t = text.trimmed();
    CmdkQuery q;
    if (t.startsWith(QLatin1Char('>')))
        q.mode = CmdkMode::commands;
    else if (t.startsWith(QLatin1Char('@')))
        q.mode = CmdkMode::contacts;
    else if (t.startsWith(QLatin1Char('#')))
        q.mode = CmdkMode::rooms;
    if (q.mode != CmdkMode::all)
        t = t.mid(1).trimmed();
    q.text = t.toLower();
    return q;
}

// Makes one line of text without tags: "Hi <b>Bob</b>" becomes "Hi Bob". The first tag adds no
// second space after the one already there, and the space left by the last tag is trimmed off.
QString cmdkPlain(const QString &text)
{
    // Most texts hold no tag and only single inner spaces: they come back as they are.
    const qsizetype n = text.size();
    // The quick check fails on a "<", on white space other than a plain space, on a space at
    // either end and on a second space in a row; such texts take the slower way below.
    bool plain = true;
    for (qsizetype i = 0; i < n && plain; ++i) {
        const QChar ch = text.at(i);
        if (ch == QLatin1Char('<'))
            plain = false;
        else if (ch.isSpace())
            plain = ch == QLatin1Char(' ') && i > 0 && i + 1 < n && !text.at(i - 1).isSpace();
    }
    if (plain)
        return text;
    // Tags ("<" then at least one character up to the next ">") become one space; white-space runs one space.
    QString out;
    out.reserve(text.size());
    bool lastSpace = false;
    auto put = [&](QChar ch) {
        if (ch.isSpace()) {
            if (!lastSpace)
                out.append(QLatin1Char(' '));
            lastSpace = true;
        } else {
            out.append(ch);
            lastSpace = false;
        }
    };
    for (qsizetype i = 0; i < n; ++i) {
        const QChar ch = text.at(i);
        if (ch == QLatin1Char('<')) {
            // A "<" with no ">" after it, or directly followed by one, is ordinary text: "a < b"
            // and "<>" come back unchanged.
            const qsizetype close = text.indexOf(QLatin1Char('>'), i + 1);
            if (close > i + 1) {
                put(QLatin1Char(' '));
                // The loop's own step then moves past the closing bracket.
                i = close;
                continue;
            }
        }
        put(ch);
    }
    return out.trimmed();
}

CommandPaletteModel buildCommandPalette(const CommandPaletteInputs &in)
{
    CommandPaletteModel model;
    model.query = parseCmdkQuery(in.query);
    const CmdkLabels &l = in.labels;

    QList<CmdkItem> conversations;
    QSet<QString> kept;
    for (const auto &s : in.conversations) {
        // The user's own chat is exempt from the room test, so it stays in the list whatever its
        // address looks like.
        const bool own = in.ownJid && *in.ownJid == s.remoteJid;
        if (!own && looksLikeRoom(s.remoteJid))
            continue;
        // Remembered so that the contacts loop can skip these addresses and a person is not listed
        // twice.
        kept.insert(s.remoteJid);
        CmdkItem item;
        item.id = QStringLiteral("c:") + s.remoteJid;
        item.kind = CmdkKind::conversation;
        item.title = in.title ? in.title(s) : s.remoteJid;
        // matches() recognises the own chat by this empty subtitle.
        item.subtitle = own ? QString() : s.remoteJid;
        item.body = (!own && s.chatState == QLatin1String("composing")) ? l.typing
                                                                          : cmdkPlain(in.preview ? in.preview(s) : QString());
        item.unread = s.unreadCount;
        item.attention = s.unreadCount > 0;
        item.glyph = CmdkGlyph::avatar;
        conversations.append(item);
    }
    QList<CmdkItem> rooms;
    for (const auto &r : in.rooms) {
        CmdkItem item;
        item.id = QStringLiteral("r:") + r.jid;
        item.kind = CmdkKind::room;
        item.title = withoutHash(r.name);
        item.subtitle = r.subject;
        item.body = r.typing ? l.typing : cmdkPlain(r.preview);
        // Rooms do not get the attention flag: an unread room stays in the rooms group, sorted
        // towards the front, and its count is drawn in the muted colour.
        item.unread = r.unread;
        item.glyph = CmdkGlyph::hash;
        rooms.append(item);
    }
    QList<CmdkItem> contacts;
    for (const auto &c : in.contacts) {
        if (kept.contains(c.address))
            continue;
        CmdkItem item;
        item.id = QStringLiteral("p:") + c.address;
        item.kind = CmdkKind::contact;
        item.title = c.name;
        item.subtitle = c.address;
        item.body = c.role;
        // The role is also the visible body; the group can be searched for but is not shown.
        item.keywords = {c.role, c.group};
        item.glyph = CmdkGlyph::avatar;
        contacts.append(item);
    }
    const bool chatActive = in.activeJid && !in.activeJid->isEmpty();
    QList<CmdkItem> viewItems = views(l, in.showDemo);
    QList<CmdkItem> actionItems = actions(l, chatActive && in.messagesView, in.messagesView, in.isAdmin);
    QString activeId;
    // The prefixes are those of the item ids, so the comparisons below can leave the open chat out
    // of the default view.
    if (chatActive)
        activeId = (isGroupChatJid(*in.activeJid) ? QStringLiteral("r:") : QStringLiteral("c:")) + *in.activeJid;

    // Keeps the promise that the model holds no empty group, so no head is drawn without rows.
    auto addGroup = [&model](const QString &title, QList<CmdkItem> items) {
        if (!items.isEmpty())
            model.groups.append({title, std::move(items)});
    };
    // Also read by the painter, which shows unread counts in the default view only.
    model.isDefault = model.query.mode == CmdkMode::all && model.query.text.isEmpty();
    if (model.isDefault) {
        QList<CmdkItem> attention;
        for (const auto &list : {conversations, rooms})
            for (const auto &item : list)
                if (item.attention && item.id != activeId)
                    attention.append(item);
        QSet<QString> attentionIds;
        for (const auto &item : attention)
            attentionIds.insert(item.id);
        // Chats with unread messages belong to the attention group and are not repeated here. With
        // eight of them the cap above keeps six, and the other two are reached by a query.
        QList<CmdkItem> messages;
        for (const auto &item : conversations)
            if (item.unread == 0 && item.id != activeId)
                messages.append(item);
        QList<CmdkItem> roomList;
        for (const auto &item : rooms)
            if (!attentionIds.contains(item.id) && item.id != activeId)
                roomList.append(item);
        auto tier = [](const CmdkItem &i) { return i.attention ? 0 : (i.unread >= 1 ? 1 : 2); };
        // A stable sort keeps the incoming order inside a tier: unread counts 0, 3, 0, 1 come out
        // as 3, 1, 0, 0. It must run before the cap, or an unread room far down the list would be
        // cut off.
        std::stable_sort(roomList.begin(), roomList.end(),
                         [&](const CmdkItem &a, const CmdkItem &b) { return tier(a) < tier(b); });
        addGroup(l.needsAttention, attention.mid(0, kAttentionCap));
        addGroup(l.messages, messages.mid(0, kMessagesCap));
        addGroup(l.rooms, roomList.mid(0, kRoomsCap));
        addGroup(l.views, viewItems.mid(0, kViewsCap));
        addGroup(l.actions, actionItems.mid(0, kActionsCap));
        return model;
    }
    // The order of this table is the order of the groups in a search result.
    const std::pair<CmdkKind, std::pair<QString, QList<CmdkItem> *>> candidates[] = {
        {CmdkKind::conversation, {l.messages, &conversations}}, {CmdkKind::room, {l.rooms, &rooms}},
        {CmdkKind::contact, {l.contacts, &contacts}},           {CmdkKind::view, {l.views, &viewItems}},
        {CmdkKind::action, {l.actions, &actionItems}},
    };
    for (const auto &[kind, group] : candidates) {
        if (!kindAllowed(model.query.mode, kind))
            continue;
        // Every item belongs to one group only: matches are moved, not copied.
        QList<CmdkItem> hits;
        // The source lists are left with moved-from items, so nothing after this loop may read
        // them.
        for (auto &item : *group.second)
            if (matches(item, model.query, in.bodyHits))
                hits.append(std::move(item));
        addGroup(group.first, std::move(hits));
    }
    return model;
}

} // namespace ostrel
