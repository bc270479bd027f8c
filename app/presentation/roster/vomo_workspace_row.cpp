/*
 * Turns a workspace item into the strings that describe it and paints its row in the list. The
 * text functions test the item's concrete type with dynamic_cast, one type after another, and give
 * an empty result for a type they have nothing for. paintWorkspaceRow builds on the row title,
 * preview and meta, and an empty string there changes its layout. The workspaceItem functions give
 * the fuller title, subtitle, meta lines and text of a single item. Nothing is stored between
 * calls.
 */
#include "presentation/roster/vomo_workspace_row.h"

#include "l10n/app_localizations.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/roster/vomo_conv_row.h"
#include "presentation/roster/vomo_roster_glyphs.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_type.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

namespace ostrel {

namespace {

const QString kDot = QStringLiteral(" · ");
const QString kCheck = QStringLiteral("✓ ");

// Dropping the empty parts first avoids a stray separator: "Mon" and "10:00" give "Mon · 10:00",
// while "Mon" and an empty time give just "Mon".
QString joinNonEmpty(const QStringList &parts)
{
    QStringList kept;
    for (const QString &part : parts) {
        if (!part.isEmpty())
            kept << part;
    }
    return kept.join(kDot);
}

QFont sans(qreal size, int weight)
{
    return VomoType::sansStyle(size, weight).font();
}

} // namespace

QString workspaceRowTitle(const WorkspaceItem &item)
{
    // A mail without a subject is listed under its sender's name, so its row is not left blank.
    if (const auto *m = dynamic_cast<const MailItem *>(&item))
        return m->subject.isEmpty() ? m->fromName : m->subject;
    if (const auto *n = dynamic_cast<const NoteItem *>(&item))
        return n->title;
    if (const auto *c = dynamic_cast<const CalendarItem *>(&item))
        return c->title;
    // The tick is part of the string, so whatever builds on this title carries it too.
    if (const auto *r = dynamic_cast<const ReminderItem *>(&item))
        return r->done ? kCheck + r->title : r->title;
    if (const auto *c = dynamic_cast<const ContactItem *>(&item))
        return c->name;
    if (const auto *r = dynamic_cast<const RoomItem *>(&item))
        return QStringLiteral("# ") + r->name;
    return {};
}

QString workspaceRowPreview(const WorkspaceItem &item)
{
    if (const auto *m = dynamic_cast<const MailItem *>(&item))
        return m->preview;
    if (const auto *n = dynamic_cast<const NoteItem *>(&item))
        return n->subtitle;
    // An event's place is preferred; its notes stand in when there is no place.
    if (const auto *c = dynamic_cast<const CalendarItem *>(&item))
        return c->place.isEmpty() ? c->notes : c->place;
    if (const auto *r = dynamic_cast<const ReminderItem *>(&item))
        return r->list + kDot + r->due;
    if (const auto *c = dynamic_cast<const ContactItem *>(&item))
        return c->role;
    if (const auto *r = dynamic_cast<const RoomItem *>(&item))
        return r->lastMessage;
    return {};
}

QString workspaceRowMeta(const WorkspaceItem &item)
{
    if (const auto *m = dynamic_cast<const MailItem *>(&item))
        return m->time;
    if (const auto *n = dynamic_cast<const NoteItem *>(&item))
        return n->time;
    if (const auto *c = dynamic_cast<const CalendarItem *>(&item))
        return c->day;
    if (const auto *r = dynamic_cast<const ReminderItem *>(&item))
        return r->due;
    // Contacts and rooms have no meta, which leaves the whole line to the title in
    // paintWorkspaceRow.
    return {};
}

QString workspaceItemTitle(const WorkspaceItem &item)
{
    if (const auto *m = dynamic_cast<const MailItem *>(&item))
        return m->subject; // also when empty
    // For the other types both titles are the same, including the tick of a done reminder and the
    // "# " of a room.
    return workspaceRowTitle(item);
}

QString workspaceItemSubtitle(const WorkspaceItem &item)
{
    if (const auto *m = dynamic_cast<const MailItem *>(&item)) {
        // The sender's name comes first without a check; address and time follow only when filled.
        // Sender "Ann" with no address and time "09:10" gives "Ann · 09:10".
        QStringList parts{m->fromName};
        for (const QString &part : {m->fromAddress, m->time}) {
            if (!part.isEmpty())
                parts << part;
        }
        return parts.join(kDot);
    }
    if (const auto *n = dynamic_cast<const NoteItem *>(&item))
        return n->pinned ? n->time + QStringLiteral(" · pinned") : n->time;
    if (const auto *c = dynamic_cast<const CalendarItem *>(&item))
        return joinNonEmpty({c->day, c->time});
    if (const auto *r = dynamic_cast<const ReminderItem *>(&item))
        return joinNonEmpty({r->due, r->list});
    if (const auto *c = dynamic_cast<const ContactItem *>(&item))
        return c->address;
    if (const auto *r = dynamic_cast<const RoomItem *>(&item))
        return r->topic;
    return {};
}

QStringList workspaceItemMetas(const WorkspaceItem &item)
{
    // These two repeat their subtitle as a single line.
    if (dynamic_cast<const MailItem *>(&item) || dynamic_cast<const NoteItem *>(&item))
        return {workspaceItemSubtitle(item)};
    if (const auto *c = dynamic_cast<const CalendarItem *>(&item)) {
        // The "When" line is there for every event, "Where" only for one with a place.
        QStringList out{QStringLiteral("When: ") + c->day + QLatin1Char(' ') + c->time};
        if (!c->place.isEmpty())
            out << QStringLiteral("Where: ") + c->place;
        return out;
    }
    if (const auto *r = dynamic_cast<const ReminderItem *>(&item))
        return {QStringLiteral("Due: ") + r->due, QStringLiteral("List: ") + r->list};
    if (const auto *r = dynamic_cast<const RoomItem *>(&item))
        return {r->topic + kDot + QString::number(r->memberCount) + QStringLiteral(" members")};
    // A contact has no meta lines, so the list is empty.
    return {};
}

QString workspaceItemText(const WorkspaceItem &item)
{
    if (const auto *m = dynamic_cast<const MailItem *>(&item))
        return m->body;
    if (const auto *n = dynamic_cast<const NoteItem *>(&item))
        return n->body;
    if (const auto *c = dynamic_cast<const CalendarItem *>(&item))
        return c->notes;
    if (const auto *r = dynamic_cast<const RoomItem *>(&item))
        return r->lastMessage;
    // Reminders and contacts have no longer text and end here.
    return {};
}

QString workspaceKindTitle(WorkspaceKind kind)
{
    const auto &t = AppLocalizations::of();
    // There is no default case, so a compiler that checks enum switches can point out a kind added
    // later without a title. The return after the switch covers values outside the enum.
    switch (kind) {
    case WorkspaceKind::mail: return vomoPick(t, "Mail", "Почта", "Пошта");
    case WorkspaceKind::notes: return vomoPick(t, "Notes", "Заметки", "Нотатки");
    case WorkspaceKind::calendar: return vomoPick(t, "Calendar", "Календарь", "Календар");
    case WorkspaceKind::reminders: return vomoPick(t, "Reminders", "Напоминания", "Нагадування");
    case WorkspaceKind::agentmail: return vomoPick(t, "Agent's Mail", "Почта агента", "Пошта агента");
    case WorkspaceKind::contacts: return vomoPick(t, "Contacts", "Контакты", "Контакти");
    case WorkspaceKind::rooms: return vomoPick(t, "Rooms", "Комнаты", "Кімнати");
    }
    return {};
}

QString workspaceNameInitial(const QString &name)
{
    // Splitting on whitespace and skipping empty parts ignores leading spaces: "  anna smith"
    // gives "A". A name that is empty or all spaces has no words and gives "?".
    const QStringList words = name.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return QStringLiteral("?");
    // A whole character, also outside the basic plane.
    const QString &w = words.first();
    // A character outside the basic plane takes two QChars, and cutting between them would leave
    // half a surrogate pair. The size check covers a lone high surrogate at the end.
    const int len = w.at(0).isHighSurrogate() && w.size() > 1 ? 2 : 1;
    return w.left(len).toUpper();
}

QString workspaceHeaderInitial(const WorkspaceItem *item)
{
    const QString ellipsis = QStringLiteral("…");
    // Unlike workspaceNameInitial, this takes the very first character and does not skip leading
    // spaces.
    const auto firstUpper = [](const QString &text, const QString &fallback) {
        if (text.isEmpty())
            return fallback;
        const int len = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
        return text.left(len).toUpper();
    };
    // With no item selected the caller may pass null and gets an ellipsis.
    if (!item)
        return ellipsis;
    if (const auto *c = dynamic_cast<const ContactItem *>(item))
        return firstUpper(c->name, QStringLiteral("?"));
    if (dynamic_cast<const RoomItem *>(item))
        return QStringLiteral("#");
    // Mail is handled before the general case because its row title would give the subject's first
    // letter, not the sender's.
    if (const auto *m = dynamic_cast<const MailItem *>(item))
        return firstUpper(m->fromName, ellipsis);
    // Notes, events and reminders use their row title, so a done reminder shows the tick as its
    // initial.
    return firstUpper(workspaceRowTitle(*item), ellipsis);
}

QString workspaceKindGlyph(WorkspaceKind kind)
{
    // These names are handed to VomoRosterGlyphs::paint and have to match the ones it draws.
    switch (kind) {
    case WorkspaceKind::mail: return QStringLiteral("envelope");
    case WorkspaceKind::notes: return QStringLiteral("page");
    case WorkspaceKind::calendar: return QStringLiteral("calendar");
    case WorkspaceKind::reminders: return QStringLiteral("bell");
    case WorkspaceKind::agentmail: return QStringLiteral("robot");
    case WorkspaceKind::contacts: return QStringLiteral("person");
    case WorkspaceKind::rooms: return QStringLiteral("hash");
    }
    return {};
}

bool workspaceItemDone(const WorkspaceItem &item)
{
    // The cast gives null for anything but a reminder, which then counts as not done.
    const auto *r = dynamic_cast<const ReminderItem *>(&item);
    return r && r->done;
}

void paintWorkspaceRow(QPainter &p, const QRectF &rect, WorkspaceKind kind, const WorkspaceItem &item,
                       const WorkspaceRowPaintState &st, const VomoColors &c)
{
    using namespace WorkspaceRowMetrics;
    // Opacity, fonts and pens set below must not leak into the next row, hence the save here and
    // the restore at the end. The layout works inwards from the right edge: the unread pill and
    // the meta take their space first, and the texts get what is left.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // setOpacity replaces the caller's value and does not multiply with it. The list's fading rows
    // are contacts, which are never done, so their fade is kept.
    if (workspaceItemDone(item))
        p.setOpacity(0.7);

    paintRosterRowSelection(p, rect, st.selected, st.hovered, st.dark, c);

    // Avatar: a contact's initial, else the kind's glyph.
    const QRectF av(rect.left() + 8, rect.center().y() - kAvatar / 2, kAvatar, kAvatar);
    paintVomoBox(p, av, VomoBoxDecoration(c.cardBg, c.border, 1, 10));
    if (const auto *contact = dynamic_cast<const ContactItem *>(&item)) {
        p.setFont(sans(15, 600));
        p.setPen(c.heading);
        p.drawText(av, Qt::AlignCenter, workspaceNameInitial(contact->name));
    } else {
        // The glyph is inset by 8 on each side of the avatar box.
        VomoRosterGlyphs::paint(p, workspaceKindGlyph(kind), av.adjusted(8, 8, -8, -8), c.textSecondary, 1.75);
    }

    const bool unread = item.unread();
    const qreal x = av.right() + 10;
    // The right limit for the texts; the pill moves it left when there is one.
    qreal right = rect.right() - 10;

    // Unread pill: the room's count, "1" for anything else.
    if (unread) {
        const auto *room = dynamic_cast<const RoomItem *>(&item);
        const QString count = room ? QString::number(room->unreadCount) : QStringLiteral("1");
        const QFont pillFont = sans(11, 700);
        // The minimum of 18 equals the pill's height, so with corner radius 9 a narrow count gives
        // a circle. A count 7 wide needs 17 and gets 18; one 21 wide gets 31.
        const qreal w = qMax<qreal>(18, QFontMetricsF(pillFont).horizontalAdvance(count) + 10);
        const QRectF pill(right - w, rect.center().y() - 9, w, 18);
        p.setPen(Qt::NoPen);
        p.setBrush(c.danger);
        p.drawRoundedRect(pill, 9, 9);
        p.setFont(pillFont);
        p.setPen(c.onAccent);
        p.drawText(pill, Qt::AlignCenter, count);
        // Leaves a gap of 8 between the texts and the pill.
        right = pill.left() - 8;
    }

    const QString preview = workspaceRowPreview(item);
    // Read as (selected or unread) ? 700 : 400, so either state makes the title bold.
    const QFont titleFont = sans(13, st.selected || unread ? 700 : 400);
    const QFont metaFont = sans(11, 400);
    const QFont previewFont = sans(12, 400);
    const qreal lineH = 18;
    // With a preview, the two lines meet at the row's centre; a title alone is centred. For a
    // centre at 30, the title spans 12 to 30 with a preview under it and 21 to 39 without.
    const qreal top = preview.isEmpty() ? rect.center().y() - lineH / 2 : rect.center().y() - lineH;
    // An unread row shows the pill in place of the meta.
    const QString meta = unread ? QString() : workspaceRowMeta(item);
    qreal metaW = 0;
    if (!meta.isEmpty()) {
        // The extra 8 falls on the left of the right-aligned text and separates it from the title.
        metaW = QFontMetricsF(metaFont).horizontalAdvance(meta) + 8;
        p.setFont(metaFont);
        p.setPen(c.textMuted);
        p.drawText(QRectF(right - metaW, top, metaW, lineH), Qt::AlignRight | Qt::AlignVCenter, meta);
    }
    p.setFont(titleFont);
    p.setPen(st.selected || st.hovered ? c.text : c.textSecondary);
    // In a very narrow row the remaining width could fall below zero, so it is held at 0.
    const QRectF titleRect(x, top, qMax<qreal>(0, right - metaW - x), lineH);
    // The text is measured with the font set on the painter just above; with a different one the
    // elided title could run past its box.
    p.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(titleFont).elidedText(workspaceRowTitle(item), Qt::ElideRight, titleRect.width()));
    if (!preview.isEmpty()) {
        // The meta sits on the title's line, so its width is not taken off here. The pill is
        // centred across both lines and does limit the preview, through right.
        const QRectF previewRect(x, top + lineH, qMin(kPreviewMaxWidth, qMax<qreal>(0, right - x)), lineH);
        p.setFont(previewFont);
        p.setPen(c.textSecondary);
        p.drawText(previewRect, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(previewFont).elidedText(preview, Qt::ElideRight, previewRect.width()));
    }
    p.restore();
}

} // namespace ostrel
