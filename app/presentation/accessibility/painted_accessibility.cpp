/*
 * Turns rows and controls that are painted, not built from child widgets, into objects a screen
 * reader can walk. Qt asks paintedAccessibleFactory for an interface; for a painted list it gets a
 * PaintedList, which makes row objects on demand from keys read from the widget at that moment. A
 * row holds its list and its key and looks up its data, place and state again for each question,
 * so it keeps no row data that could go stale. DrawnControl merges a control's own answers with
 * those of its widget. The announce functions work the other way and send events to the reader; a
 * child number in them must count rows as PaintedList::child does.
 */
#include "presentation/accessibility/painted_accessibility.h"

#include "l10n/app_localizations.h"
#include "presentation/chat_pane/message_list_view.h"
#include "presentation/common/message_classification.h"
#include "presentation/common/vomo_chat_helpers.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/message_rows/reactions/vomo_reaction_picker_overlay.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "presentation/shell/palette/vomo_command_palette.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QDateTime>

namespace ostrel {

namespace {

// One painted row: a child of its list's interface, found again by key so that it survives rebuilds.
class PaintedRow : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    PaintedRow(QAccessibleInterface *list, QString key) : _list(list), _key(std::move(key)) {}

    // Validity is looked up, not stored: when the key is no longer found, index() gives -1 and the
    // row turns invalid, though its list still holds the object.
    bool isValid() const override { return _list && _list->isValid() && index() >= 0; }
    // A painted row has no QObject of its own, so events about it name the list and a child number
    // instead, as announcePaintedRow does.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return _list ? _list->window() : nullptr; }
    QAccessibleInterface *parent() const override { return _list; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    void setText(QAccessible::Text, const QString &) override {}
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast matters: with two base classes the action part lies at another address than the
        // row, and a void pointer cannot be adjusted by the receiver.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.focusable = true;
        s.selectable = true;
        // An empty rectangle is how the subclasses say that a row is not on screen, so rect() must
        // return an empty one and not a guessed place.
        if (rect().isEmpty())
            s.invisible = s.offscreen = true;
        return s;
    }
    const QString &key() const { return _key; }
    [[nodiscard]] virtual int index() const = 0;

protected:
    // The list that made this row, not owned. PaintedList deletes its rows in its destructor, so
    // the pointer does not outlive the list.
    QAccessibleInterface *_list;
    QString _key;
};

// Maps a rectangle from widget to screen coordinates. An empty input stays empty and is not moved
// to a screen position, because PaintedRow::state() tests for emptiness.
QRect toScreen(QWidget *w, const QRect &r)
{
    return r.isEmpty() || !w ? QRect() : QRect(w->mapToGlobal(r.topLeft()), r.size());
}

// --- roster ---

QList<const ChatSession *> rosterRows(const VomoRosterTree *tree)
{
    // The result points at sessions and does not copy them, so callers use it at once and keep
    // none of it across a change of the tree.
    QList<const ChatSession *> out;
    const auto &groups = tree->groups();
    const auto &boxes = tree->groupBoxes();
    for (qsizetype g = 0; g < groups.size(); ++g) {
        // A group without a matching box counts as expanded: with three groups and two boxes the
        // third group is still listed. Sessions of a collapsed group are left out and so have no
        // child number.
        if (g < boxes.size() && boxes[g].collapsed)
            continue;
        for (const ChatSession &s : groups[g].sessions)
            out.append(&s);
    }
    return out;
}

// A conversation row, keyed by remoteJid. Its lookups go through rosterRows, the same walk the
// factory uses for the keys, so index() and the child number agree.
class RosterRow : public PaintedRow {
public:
    using PaintedRow::PaintedRow;
    VomoRosterTree *tree() const { return qobject_cast<VomoRosterTree *>(_list->object()); }
    int index() const override
    {
        // tree() reads through _list without a test, so the test for a null list has to come
        // before it here.
        VomoRosterTree *t = _list ? tree() : nullptr;
        if (!t)
            return -1;
        // Counts over the expanded groups alone. With a collapsed group of two sessions before an
        // open group of three, the first session of the open group has index 0, and those of the
        // collapsed one give -1.
        const auto rows = rosterRows(t);
        for (qsizetype i = 0; i < rows.size(); ++i)
            if (rows[i]->remoteJid == _key)
                return int(i);
        return -1;
    }
    const ChatSession *session() const
    {
        VomoRosterTree *t = tree();
        if (!t)
            return nullptr;
        for (const ChatSession *s : rosterRows(t))
            if (s->remoteJid == _key)
                return s;
        return nullptr;
    }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QString text(QAccessible::Text t) const override
    {
        const ChatSession *s = session();
        if (!s)
            return {};
        const ConvRowModel &m = tree()->rowModel(*s);
        if (t == QAccessible::Name)
            return m.title;
        // Joins the parts that are present. A subtitle of "Hi", a time of "12:30" and three unread
        // messages read in English as "Hi, 12:30, unread 3"; with a count of 0 the last part is
        // dropped.
        if (t == QAccessible::Description) {
            QStringList parts;
            if (!m.subtitle.isEmpty())
                parts << m.subtitle;
            if (m.time)
                parts << *m.time;
            if (m.unreadCount > 0)
                parts << vomoPick(AppLocalizationScope::instance().texts(), "unread", "непрочитано", "непрочитано")
                             + QLatin1Char(' ') + QString::number(m.unreadCount);
            return parts.join(QStringLiteral(", "));
        }
        return {};
    }
    QRect rect() const override
    {
        VomoRosterTree *t = tree();
        // The tree gives no rectangle for a row it does not show; that becomes an empty QRect
        // here, and the base state then marks the row invisible and offscreen.
        const auto r = t ? t->rowRect(_key) : std::nullopt;
        return r ? toScreen(t, *r) : QRect();
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = PaintedRow::state();
        if (VomoRosterTree *t = tree()) {
            // Selection follows the active conversation and focus follows the keyboard position,
            // so the two flags can sit on different rows. Focus also needs the tree itself to have
            // it.
            s.selected = t->activeJid() == _key;
            s.focused = t->hasFocus() && t->focusedJid() == _key;
        }
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override
    {
        if (name != pressAction())
            return;
        VomoRosterTree *t = tree();
        // Without a tap handler nothing happens at all, not even the scrolling below.
        if (!t || !t->onTapRow)
            return;
        // A row scrolled out of its group comes into view first.
        t->revealRow(_key);
        t->onTapRow(_key);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
};

// --- palette ---

VomoCommandPalette *paletteOf(QObject *list)
{
    // Starts at the object itself and climbs through its parents. A list that has not been placed
    // in a palette yet gives null, which the callers treat as an empty list.
    for (QObject *o = list; o; o = o->parent())
        if (auto *p = qobject_cast<VomoCommandPalette *>(o))
            return p;
    return nullptr;
}

// An entry of the command palette, keyed by the item's id. Its list widget is a different object
// from the palette that holds the items, so lookups climb from the list through paletteOf.
class PaletteRow : public PaintedRow {
public:
    using PaintedRow::PaintedRow;
    VomoCommandPalette *palette() const { return _list ? paletteOf(_list->object()) : nullptr; }
    int index() const override
    {
        VomoCommandPalette *p = palette();
        if (!p)
            return -1;
        // The position in flat() is also the child number, since the factory builds its keys from
        // flat() in the same order and skips nothing.
        const auto &items = p->flat();
        for (qsizetype i = 0; i < items.size(); ++i)
            if (items[i].id == _key)
                return int(i);
        return -1;
    }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QString text(QAccessible::Text t) const override
    {
        VomoCommandPalette *p = palette();
        const int i = index();
        if (!p || i < 0)
            return {};
        const CmdkItem &item = p->flat()[i];
        if (t == QAccessible::Name)
            return item.title;
        if (t == QAccessible::Description) {
            QStringList parts;
            for (const QString &part : {item.subtitle, item.body})
                if (!part.isEmpty())
                    parts << part;
            return parts.join(QStringLiteral(", "));
        }
        return {};
    }
    QRect rect() const override
    {
        VomoCommandPalette *p = palette();
        const int i = index();
        // The row rectangle is mapped through the list widget and not the palette, because the two
        // have different origins on the screen.
        return p && i >= 0 ? toScreen(p->listWidget(), p->rowRect(i)) : QRect();
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = PaintedRow::state();
        // The palette's one current item is reported as both selected and focused, whichever
        // widget holds the keyboard focus.
        if (VomoCommandPalette *p = palette(); p && p->selected() == index())
            s.selected = s.focused = true;
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override
    {
        // The index is looked up when the action runs. If the items were filtered again since the
        // row was made, the key still leads to the same item at its new position.
        if (name == pressAction())
            if (VomoCommandPalette *p = palette())
                p->run(index());
    }
    QStringList keyBindingsForAction(const QString &name) const override
    {
        return name == pressAction() ? QStringList{QStringLiteral("Return")} : QStringList{};
    }
};

// --- messages ---

MessageListView *listOf(QObject *o) { return qobject_cast<MessageListView *>(o); }

// Words for the state of an outgoing message; an incoming one gives an empty string, which the
// caller leaves out. Status 0, 2 and 3 have their own texts and any other value, such as 1, reads
// as sent.
QString deliveryText(const ChatMessage &m)
{
    if (!m.isOutgoing)
        return {};
    const AppLocalizations &t = AppLocalizationScope::instance().texts();
    switch (m.deliveryStatus) {
    case 0:
        return t.text("a11yMessage.sending");
    case 2:
        return t.text("a11yMessage.read");
    case 3:
        return t.text("a11yMessage.failed");
    default:
        return t.text("a11yMessage.sent");
    }
}

// What a media message holds, in words: a row without a caption would otherwise read as its sender alone.
QString mediaKind(const ChatMessage &m)
{
    // The first match wins: voice, picture, video, and last a plain file. For a file the name is
    // trimmed and added after the word, so " report.pdf " adds "report.pdf", and a blank name
    // leaves the word alone.
    if (!m.attachmentUrl || m.attachmentUrl->isEmpty())
        return {};
    const AppLocalizations &texts = AppLocalizationScope::instance().texts();
    if (isVoiceMessage(m))
        return texts.text("a11yMessage.voice");
    if (isImageAttachment(*m.attachmentUrl, m.attachmentMime))
        return texts.text("a11yMessage.picture");
    if (isVideoAttachment(m.attachmentUrl, m.attachmentMime))
        return texts.text("a11yMessage.video");
    const QString name = m.attachmentName.value_or(QString()).trimmed();
    return name.isEmpty() ? texts.text("a11yMessage.file") : texts.text("a11yMessage.file") + QLatin1Char(' ') + name;
}

} // namespace

// Builds the name that MessageRowItem gives for a row; a row without a message gives an empty
// string. Kind and text are each left out when empty, so a picture without a caption reads as the
// sender and the kind.
QString accessibleMessageName(const MessageListView &view, const DisplayRow &row)
{
    if (!row.message)
        return {};
    const ChatMessage &m = *row.message;
    QStringList parts;
    if (const QString kind = mediaKind(m); !kind.isEmpty())
        parts << kind;
    // The body stands in when there is no copyable text. A copyable text that is present but empty
    // is not replaced, and then no text part is added.
    if (const QString text = copyableMessageText(m).value_or(m.body); !text.isEmpty())
        parts << text;
    return view.rowSender(row) + QStringLiteral(": ") + parts.join(QStringLiteral(", "));
}

namespace {

// A message row, keyed by the message's localId. Its index() is the position in the view's rows,
// which run newest first, while the child number runs oldest first; use indexOfChild or
// messageListChildIndex where a child number is needed.
class MessageRowItem : public PaintedRow {
public:
    using PaintedRow::PaintedRow;
    MessageListView *view() const { return _list ? listOf(_list->object()) : nullptr; }
    int index() const override
    {
        MessageListView *v = view();
        return v ? v->indexOf(_key) : -1;
    }
    const DisplayRow *row() const
    {
        MessageListView *v = view();
        const int i = index();
        // The index is checked against the rows before use, and the pointer leads into the view's
        // own list, so it must be used before the rows change.
        return v && i >= 0 && i < v->rows().size() ? &v->rows()[i] : nullptr;
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QString text(QAccessible::Text t) const override
    {
        const DisplayRow *r = row();
        if (!r || !r->message)
            return {};
        const ChatMessage &m = *r->message;
        // view() needs no test here, because row() has already returned null when there is no
        // view.
        if (t == QAccessible::Name)
            return accessibleMessageName(*view(), *r);
        if (t == QAccessible::Description) {
            const AppLocalizations &texts = AppLocalizationScope::instance().texts();
            QStringList parts;
            // The day divider painted above the row.
            if (r->dayDivider)
                parts << dayLabel(m.timestamp, texts);
            // The timestamp is in milliseconds since the epoch and is shown in local time, so 0
            // reads as 00:00 only where the local zone matches UTC.
            parts << QDateTime::fromMSecsSinceEpoch(m.timestamp).toString(QStringLiteral("HH:mm"));
            if (const QString d = deliveryText(m); !d.isEmpty())
                parts << d;
            if (m.isEdited)
                parts << texts.text("a11yMessage.edited");
            // The lock mark under encrypted content.
            if (e2eLockCount(m) > 0)
                parts << e2eLockTooltip(texts, m);
            // Each reaction becomes the emoji followed by the names of those who gave it, with ids
            // turned into names by the view. A reaction from two people reads as the emoji and
            // then "Ann, Bob".
            for (const auto &[emoji, who] : m.reactions()) {
                QStringList names;
                for (const QString &w : who)
                    names << view()->reactorName(w);
                parts << emoji + QLatin1Char(' ') + names.join(QStringLiteral(", "));
            }
            return parts.join(QStringLiteral(", "));
        }
        return {};
    }
    QRect rect() const override
    {
        MessageListView *v = view();
        const QRectF r = v ? v->rowRect(_key) : QRectF();
        // Row rectangles are fractional and relative to the viewport. toAlignedRect rounds
        // outwards: a row from y 10.4 to 30.6 becomes one from 10 to 31, so no painted pixel is
        // lost.
        return v ? toScreen(v->viewport(), r.toAlignedRect()) : QRect();
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = PaintedRow::state();
        MessageListView *v = view();
        // A row scrolled out of view still has a rectangle, so the base state does not catch it.
        // It is marked offscreen but not invisible.
        if (v && !v->rowRect(_key).intersects(QRectF(v->viewport()->rect())))
            s.offscreen = true;
        // The current row stays selected when the view loses the keyboard focus; the focused flag
        // goes with the focus.
        if (v && v->focusedRowId() == _key) {
            s.selected = true;
            s.focused = v->hasFocus();
        }
        return s;
    }
    // Asks the view for the row's menu each time, so names and shortcuts match the present state
    // of the message. The menu labels double as action names in the methods below.
    std::vector<VomoBlockMenuItem> actions() const
    {
        MessageListView *v = view();
        const DisplayRow *r = row();
        return v && r ? v->actionsFor(*r) : std::vector<VomoBlockMenuItem>{};
    }
    QStringList actionNames() const override
    {
        QStringList names;
        for (const VomoBlockMenuItem &a : actions())
            if (a.enabled)
                names << a.label;
        return names;
    }
    void doAction(const QString &name) override
    {
        // Passes the key and the label to the view, so the row needs no action list of its own
        // that could fall behind the menu.
        if (MessageListView *v = view())
            v->runRowAction(_key, name);
    }
    QStringList keyBindingsForAction(const QString &name) const override
    {
        for (const VomoBlockMenuItem &a : actions())
            if (a.label == name && !a.shortcut.isEmpty())
                return {a.shortcut};
        return {};
    }
};

// --- reaction picker ---

class PickerCell : public PaintedRow {
public:
    using PaintedRow::PaintedRow;
    VomoReactionPickerOverlay *picker() const
    {
        return _list ? qobject_cast<VomoReactionPickerOverlay *>(_list->object()) : nullptr;
    }
    // The key is the emoji itself, and its place in the fixed reaction set is both the cell number
    // and the child number.
    int index() const override { return picker() ? int(vomoReactionSet().indexOf(_key)) : -1; }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QString text(QAccessible::Text t) const override { return t == QAccessible::Name ? _key : QString(); }
    QRect rect() const override
    {
        VomoReactionPickerOverlay *p = picker();
        if (!p)
            return {};
        // Cuts the cell to the card. With a card ending at y 200, a cell from 190 to 230 reports
        // 190 to 200, and one starting at 210 becomes empty and is thus marked invisible.
        const QRectF cell = p->cellRect(index()).intersected(p->cardRect());
        return toScreen(p, cell.toAlignedRect());
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = PaintedRow::state();
        if (VomoReactionPickerOverlay *p = picker()) {
            s.checkable = true;
            s.checked = p->ownReactions().contains(_key);
            // The hovered cell stands for the focus. The index test keeps a key that is not in the
            // set, with index -1, from matching a hovered cell of -1.
            s.selected = s.focused = p->hoveredCell() == index() && index() >= 0;
        }
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override
    {
        if (name == pressAction())
            if (VomoReactionPickerOverlay *p = picker())
                p->pick(index());
    }
    QStringList keyBindingsForAction(const QString &name) const override
    {
        return name == pressAction() ? QStringList{QStringLiteral("Return")} : QStringList{};
    }
};

// --- lists ---

template<typename Row>
class PaintedList : public QAccessibleWidget {
public:
    using Keys = std::function<QStringList(QWidget *)>;
    // The key function is kept and called for each question, so changes in the widget's rows need
    // no notice to this object.
    PaintedList(QWidget *w, QAccessible::Role role, Keys keys) : QAccessibleWidget(w, role), _keys(std::move(keys)) {}
    ~PaintedList() override
    {
        // The rows were registered with Qt in child(), so they are deleted through Qt, which also
        // forgets their ids. They hold a plain pointer to this list and must go with it.
        for (QAccessibleInterface *row : std::as_const(_rows))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(row));
    }
    // Counted from the keys and not from _rows, which holds rows that were asked for at some time,
    // including ones that have since left the widget.
    int childCount() const override { return int(_keys(widget()).size()); }
    QAccessibleInterface *child(int index) const override
    {
        const QStringList keys = _keys(widget());
        if (index < 0 || index >= keys.size())
            return nullptr;
        const QString &key = keys[index];
        // Returns the same object for the same key, so a row keeps its identity when its position
        // moves. If "b" was child 1 and a new row comes in before it, child(2) returns the object
        // made earlier for "b".
        if (Row *row = _rows.value(key))
            return row;
        // Qt declares child() const while a row stores a changeable pointer to its parent, hence
        // the const_cast here and the mutable map.
        auto *row = new Row(const_cast<PaintedList *>(this), key);
        QAccessible::registerAccessibleInterface(row);
        _rows.insert(key, row);
        return row;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        // Finds the row by address and then asks where its key stands now. A row whose key has
        // gone gives -1 from indexOf, the same answer as for a stranger.
        for (auto it = _rows.cbegin(); it != _rows.cend(); ++it)
            if (it.value() == child)
                return int(_keys(widget()).indexOf(it.key()));
        return -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        // The point is in screen coordinates, like the rectangles the rows return. Rows without a
        // place on screen have an empty rectangle and cannot be hit.
        for (int i = 0; i < childCount(); ++i)
            if (QAccessibleInterface *c = child(i); c && c->rect().contains(x, y))
                return c;
        return nullptr;
    }
    QAccessibleInterface *focusChild() const override
    {
        // Takes the first row whose state says focused; null means that no row has the focus.
        for (int i = 0; i < childCount(); ++i)
            if (QAccessibleInterface *c = child(i); c && c->state().focused)
                return c;
        return nullptr;
    }

private:
    Keys _keys;
    // Rows made so far, by key. Entries stay until the list is destroyed, and a row that returns
    // under its old key gets its old object back.
    mutable QHash<QString, Row *> _rows;
};

// --- drawn controls ---

class DrawnControl : public QAccessibleWidget {
public:
    // The widget and the control are the same object seen through two base classes, so the control
    // pointer is not owned and lasts as long as the widget.
    DrawnControl(QWidget *w, VomoAccessibleControl *control)
        : QAccessibleWidget(w, control->accessibleRole()), _control(control)
    {
    }
    // Asked each time: a control can change what it is (a tick box that a row came to speak for).
    QAccessible::Role role() const override { return _control->accessibleRole(); }
    QAccessible::State state() const override
    {
        // Starts from the widget's state, which carries focus and visibility, and lays the
        // control's own on top. Selectable and disabled are combined, so either side can set them;
        // the other flags below are replaced by the control's answer.
        QAccessible::State s = QAccessibleWidget::state();
        const QAccessible::State own = _control->accessibleState();
        s.checkable = own.checkable;
        s.checked = own.checked;
        s.selectable = s.selectable || own.selectable;
        s.selected = own.selected;
        s.expandable = own.expandable;
        s.expanded = own.expanded;
        // Derived and not asked for, so a control need not set it: an expandable control that is
        // not expanded is collapsed, and one that cannot expand is neither.
        s.collapsed = own.expandable && !own.expanded;
        s.hasPopup = own.hasPopup;
        s.pressed = own.pressed;
        s.disabled = s.disabled || own.disabled;
        return s;
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return _control->accessibleValue();
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override
    {
        return _control->accessibleActionNames() + QAccessibleWidget::actionNames();
    }
    void doAction(const QString &action) override
    {
        // The control's own names go first, so a name both sides offer is run by the control. The
        // rest, such as setting the focus, goes to the widget.
        if (_control->accessibleActionNames().contains(action))
            _control->doAccessibleAction(action);
        else
            QAccessibleWidget::doAction(action);
    }

private:
    VomoAccessibleControl *_control;
};

} // namespace

void announceControlChange(QWidget *control)
{
    if (!control || !QAccessible::isActive())
        return;
    QAccessible::State changed;
    // These flags say which states may have changed, not what they are now; the reader asks the
    // interface for the current values.
    changed.checked = changed.selected = changed.expanded = changed.collapsed = true;
    QAccessibleStateChangeEvent state(control, changed);
    QAccessible::updateAccessibility(&state);
    // The event carries an empty value; the current one can be read through DrawnControl::text.
    QAccessibleValueChangeEvent value(control, QVariant());
    QAccessible::updateAccessibility(&value);
}

// Chooses the interface by the widget's type, with the first match deciding. Null tells Qt that
// this factory does not serve the object, and Qt then looks elsewhere. The caller takes over the
// new interface.
QAccessibleInterface *paintedAccessibleFactory(const QString &className, QObject *object)
{
    auto *w = qobject_cast<QWidget *>(object);
    if (!w)
        return nullptr;
    // A dynamic_cast is used because VomoAccessibleControl is not a QObject. It comes first, so a
    // widget that describes itself is never treated as one of the lists below.
    if (auto *control = dynamic_cast<VomoAccessibleControl *>(w))
        return new DrawnControl(w, control);
    if (qobject_cast<VomoRosterTree *>(w))
        return new PaintedList<RosterRow>(w, QAccessible::List, [](QWidget *x) {
            QStringList keys;
            for (const ChatSession *s : rosterRows(static_cast<VomoRosterTree *>(x)))
                keys << s->remoteJid;
            return keys;
        });
    if (qobject_cast<MessageListView *>(w))
        return new PaintedList<MessageRowItem>(w, QAccessible::List, [](QWidget *x) {
            // The rows are kept newest first; the screen shows the oldest at the top.
            QStringList keys;
            const QList<DisplayRow> &rows = static_cast<MessageListView *>(x)->rows();
            // Walks backwards and skips rows without a message. messageListChildIndex must count
            // the same way, or focus events would name the wrong row.
            for (auto it = rows.crbegin(); it != rows.crend(); ++it)
                if (it->message)
                    keys << it->message->localId;
            return keys;
        });
    if (qobject_cast<VomoReactionPickerOverlay *>(w))
        return new PaintedList<PickerCell>(w, QAccessible::List, [](QWidget *) { return vomoReactionSet(); });
    if (qobject_cast<VomoAnnouncer *>(w))
        return new QAccessibleWidget(w, QAccessible::Notification);
    // The palette overlay is a dialog named with its query hint.
    if (qobject_cast<VomoCommandPalette *>(w))
        return new QAccessibleWidget(w, QAccessible::Dialog);
    // The palette's list is found by its class name and object name: it may be made before it is placed in the
    // palette.
    if (className == QLatin1String("ostrel::PaletteList") && w->objectName() == QLatin1String("paletteList"))
        return new PaintedList<PaletteRow>(w, QAccessible::List, [](QWidget *x) {
            QStringList keys;
            if (VomoCommandPalette *p = paletteOf(x))
                for (const CmdkItem &item : p->flat())
                    keys << item.id;
            return keys;
        });
    return nullptr;
}

void installPaintedAccessibility()
{
    // Keeps a second call from adding the same factory to Qt's list again.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(&paintedAccessibleFactory);
}

void announcePaintedRow(QObject *list, int index, bool selected)
{
    // The index is a child number. A negative one, as messageListChildIndex returns for an unknown
    // row, sends nothing.
    if (!list || index < 0 || !QAccessible::isActive())
        return;
    if (selected) {
        QAccessibleEvent selection(list, QAccessible::Selection);
        selection.setChild(index);
        QAccessible::updateAccessibility(&selection);
    }
    QAccessibleEvent focus(list, QAccessible::Focus);
    focus.setChild(index);
    QAccessible::updateAccessibility(&focus);
}

VomoAnnouncer::VomoAnnouncer(QWidget *window) : QWidget(window)
{
    setObjectName(QStringLiteral("vomoAnnouncer"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    // One pixel is enough: the object has to be a shown widget for its appearance to be reported,
    // but it has nothing to display.
    setGeometry(0, 0, 1, 1);
}

void announceToScreenReader(QWidget *context, const QString &text)
{
    QWidget *window = context ? context->window() : nullptr;
    if (!window || text.isEmpty())
        return;
    // Looks among the window's direct children alone, so an announcer that belongs to a nested
    // window is not taken. A new one is owned by the window and used again for later texts.
    auto *status = window->findChild<VomoAnnouncer *>(QString(), Qt::FindDirectChildrenOnly);
    if (!status)
        status = new VomoAnnouncer(window);
    // The order matters: hiding first makes the later show() a real change even when the object is
    // already visible, and the name is in place before it appears. lower() then puts it behind its
    // siblings.
    status->hide();
    status->setAccessibleName(text);
    status->show();
    status->lower();
}

int messageListChildIndex(const QWidget *list, int rowIndex)
{
    const auto *view = qobject_cast<const MessageListView *>(list);
    if (!view || rowIndex < 0 || rowIndex >= view->rows().size())
        return -1;
    // Older rows have higher row indexes but lower child numbers, so the messages after the row
    // are counted. With five rows of which row 3 has no message, row 1 has rows 2 and 4 after it
    // and is child 2.
    int index = 0;
    for (qsizetype i = rowIndex + 1; i < view->rows().size(); ++i)
        if (view->rows()[i].message)
            ++index;
    return index;
}

} // namespace ostrel

// The factory serves every application object made after the library is loaded.
static void ostrelInstallPaintedAccessibility() { ostrel::installPaintedAccessibility(); }
// The macro builds new identifiers from the function's name, so it needs a plain name without a
// namespace; the wrapper above provides one.
Q_COREAPP_STARTUP_FUNCTION(ostrelInstallPaintedAccessibility)
