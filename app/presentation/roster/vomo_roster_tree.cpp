/*
 * Shows the conversations as groups of rows that one widget paints itself, and turns mouse, wheel
 * and key input on them into callbacks. setSessions splits the list into _groups, relayout turns
 * those into _boxes, and painting, hit testing and row lookup read the two side by side by index,
 * so a change to the groups, the collapse map or the size has to go through relayout before the
 * next read. Scroll offsets are kept by group id and row models by jid, so both outlive a rebuild
 * of the groups. Taps, menus and group toggles leave through callbacks, and a new collapse state
 * comes back through setCollapse. One timer repaints the widget while a shake or a title
 * transition runs.
 */
#include "presentation/roster/vomo_roster_tree.h"

#include "data/local/roster_order.h"
#include "l10n/app_localizations.h"
#include "presentation/accessibility/painted_accessibility.h"
#include "presentation/chat_pane/vomo_nudge_shake.h"
#include "presentation/chat_pane/vomo_nudge_sound.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/roster/vomo_roster_filter.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QEasingCurve>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace ostrel {

namespace {

using namespace RosterTreeMetrics;

// The id keys the scroll offsets, the collapse map and the title lookup; collapsedByDefault holds
// until the collapse map has an entry for that id.
struct GroupDef {
    const char *id;
    bool collapsedByDefault;
};
// The order here is the order on screen, and rosterTreeGroups pairs it by index with its own array
// of lists, so both must change together.
constexpr GroupDef kGroupDefs[] = {{"unread", false}, {"friends", false}, {"groups", true}};

// The uncached form of the section box. Its colours are worked out again in paintVomoTreeSection;
// if the two drift apart, a box changes its look when it moves from a whole to a fractional pixel.
void paintSectionBox(QPainter &p, const QRectF &box, const VomoColors &c, bool dark)
{
    const QColor base = lerpColor(c.gradSidebarTop, c.gradSidebarBottom, 0.72);
    // In ObjectMode the coordinates are fractions of the painted shape, so this runs from top to
    // bottom whatever the size of the box.
    QLinearGradient fill(0.5, 0, 0.5, 1);
    fill.setCoordinateMode(QGradient::ObjectMode);
    fill.setColorAt(0, lerpColor(base, c.panelBgTop, 0.92));
    fill.setColorAt(1, lerpColor(base, c.panelBg, 0.88));
    const VomoShadow highlight{withAlpha(Qt::white, dark ? 0.04 : 0.75), QPointF(0, 1), 0, 0};
    paintVomoBox(p, box, {QBrush(fill), c.panelBorder, 1, 10, {highlight}});
}

void paintChevron(QPainter &p, const QPointF &topLeft, bool collapsed, const QColor &color)
{
    QPainterPath tri;
    tri.moveTo(0, 0);
    tri.lineTo(0, 8);
    tri.lineTo(5, 4);
    tri.closeSubpath();
    p.save();
    // The origin moves to the middle of the 5 by 8 triangle, so that the rotation turns it in
    // place; the second translate moves back to its corner.
    p.translate(topLeft + QPointF(2.5, 4));
    if (collapsed)
        p.rotate(-90);
    p.translate(-2.5, -4);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(tri);
    p.restore();
}

} // namespace

void paintVomoTreeSection(QPainter &p, const QRectF &box, const VomoColors &c, bool dark)
{
    // Boxes on whole pixels come from a cached image; anything else is painted directly.
    if (box.x() != std::floor(box.x()) || box.y() != std::floor(box.y())) {
        paintSectionBox(p, box, c, dark);
        return;
    }
    const QColor base = lerpColor(c.gradSidebarTop, c.gradSidebarBottom, 0.72);
    QLinearGradient fill(0.5, 0, 0.5, 1);
    fill.setCoordinateMode(QGradient::ObjectMode);
    fill.setColorAt(0, lerpColor(base, c.panelBgTop, 0.92));
    fill.setColorAt(1, lerpColor(base, c.panelBg, 0.88));
    const VomoShadow highlight{withAlpha(Qt::white, dark ? 0.04 : 0.75), QPointF(0, 1), 0, 0};
    // The key carries the resolved colours, so another theme gets another image. Border width and
    // radius are constants and not part of it: if either began to vary, it would have to join the
    // key.
    const QString key = QStringLiteral("section|%1|%2|%3|%4")
                            .arg(fill.stops().at(0).second.rgba(), 0, 16)
                            .arg(fill.stops().at(1).second.rgba(), 0, 16)
                            .arg(c.panelBorder.rgba(), 0, 16)
                            .arg(highlight.color.rgba(), 0, 16);
    paintRosterBoxCached(p, box, {QBrush(fill), c.panelBorder, 1, 10, {highlight}}, key);
}

void paintVomoTreeGroupHead(QPainter &p, const QRectF &section, const QRectF &head, const QString &title, int count,
                            bool collapsed, bool hovered, const VomoColors &c)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The clip is the whole section, not the head, so the hover fill follows the rounded top
    // corners, and the bottom ones too when a collapsed section is just its head.
    if (hovered) {
        QPainterPath clip;
        clip.addRoundedRect(section, 10, 10);
        p.save();
        p.setClipPath(clip);
        p.fillRect(head, c.hoverBg);
        p.restore();
    }
    const QRectF inner = head.adjusted(10, 7, -10, -7);
    paintChevron(p, QPointF(inner.left(), inner.center().y() - 4), collapsed, c.heading);
    const QFont countFont = VomoType::sansStyle(10, 600, std::nullopt, 1.2).font();
    const QString countText = QString::number(count);
    // The pill grows with the digits of the count: 12 is the padding, 6 on each side of the
    // centred text.
    const qreal pillW = QFontMetricsF(countFont).horizontalAdvance(countText) + 12;
    const QRectF pill(inner.right() - pillW, inner.center().y() - 7, pillW, 14);
    QFont titleFont = VomoType::sansStyle(11, 700).font();
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.33);
    p.setFont(titleFont);
    p.setPen(c.heading);
    // The title starts 11 past the inner edge to clear the chevron and stops 4 before the pill,
    // hence 15. With the inner edge at 20 and the pill at 200 it runs from 31 to 196.
    const QRectF titleRect(inner.left() + 11, inner.top(), pill.left() - inner.left() - 15, inner.height());
    // The text is elided after it is put in capitals, because capitals are wider and the measured
    // text must be the drawn one.
    p.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(titleFont).elidedText(title.toUpper(), Qt::ElideRight, titleRect.width()));
    p.setPen(Qt::NoPen);
    p.setBrush(c.raisedBg);
    p.drawRoundedRect(pill, 8, 8);
    p.setFont(countFont);
    p.setPen(c.textMuted);
    p.drawText(pill, Qt::AlignCenter, countText);
    p.restore();
}

// An id that is neither "unread" nor "friends" gets the title for groups, so a new group needs its
// own branch here.
QString rosterGroupTitle(const QString &id)
{
    const auto &t = AppLocalizations::of();
    if (id == QLatin1String("unread"))
        return vomoPick(t, "Unread", "Непрочитанные", "Непрочитані");
    if (id == QLatin1String("friends"))
        return vomoPick(t, "Friends", "Друзья", "Друзі");
    return vomoPick(t, "Groups", "Группы", "Групи");
}

QList<RosterTreeGroup> rosterTreeGroups(const QList<ChatSession> &sessions, const std::optional<QString> &ownJid)
{
    // The shell hands the list over in roster order already; splitting it keeps each bucket in that order,
    // which is what the buckets' own sort would give, without sorting 2,000 sessions again.
    RosterTreeBuckets buckets;
    if (isInRosterOrder(sessions, ownJid)) {
        for (const ChatSession &session : sessions) {
            // Unread comes first and wins over the kind of chat: a group chat with one unread
            // message goes to the unread list and is not repeated among the groups.
            if (session.unreadCount >= 1)
                buckets.unread.append(session);
            else if (isGroupChatJid(session.remoteJid))
                buckets.groups.append(session);
            else
                buckets.friends.append(session);
        }
    } else {
        buckets = RosterTreeBuckets::fromSessions(sessions, ownJid);
    }
    // Same order as kGroupDefs, which is read with the same index below.
    const QList<ChatSession> *lists[] = {&buckets.unread, &buckets.friends, &buckets.groups};
    QList<RosterTreeGroup> out;
    for (int i = 0; i < 3; ++i) {
        // Empty groups are left out, so an index into the result does not tell which group it is;
        // the id does.
        if (lists[i]->isEmpty())
            continue;
        const QString id = QString::fromLatin1(kGroupDefs[i].id);
        out << RosterTreeGroup{id, rosterGroupTitle(id), kGroupDefs[i].collapsedByDefault, *lists[i]};
    }
    return out;
}

// The weight of an open group when height is shared out: one more than its rows, held between 2
// and 12. One row gives 2, five give 6, and thirty give 12, so a long group cannot squeeze out the
// short ones.
int rosterPanelFlex(int count)
{
    return qBound(2, count + 1, 12);
}

// An entry in the map wins over the group's default, also when it says the group is open.
bool rosterGroupCollapsed(const RosterTreeGroup &group, const RosterCollapse &collapse)
{
    return collapse.value(group.id, group.collapsedByDefault);
}

// Returns a changed copy and leaves the given map as it was. Without an entry it flips the default
// state, so the first toggle of "groups" stores false, which opens it.
RosterCollapse toggleRosterCollapse(const RosterCollapse &collapse, const QString &id)
{
    RosterCollapse next = collapse;
    // The default for "groups" must agree with kGroupDefs; otherwise the first click would store
    // the state already on screen and seem to do nothing.
    bool current = id == QLatin1String("groups") || id == QLatin1String("contact-beta");
    if (collapse.contains(id))
        current = collapse.value(id);
    next.insert(id, !current);
    return next;
}

// Gaps lie between rows, so three rows take three heights, two gaps and the tail; without rows
// just the tail is left.
qreal rosterGroupContentHeight(int rows)
{
    if (rows <= 0)
        return kListTail;
    return rows * ConvRowMetrics::kHeight + (rows - 1) * kRowGap + kListTail;
}

// Works in two passes: the first adds up what heads and gaps take and the weights of the open
// groups, the second shares the remaining height by weight. With 560 left and open groups of 1 and
// 12 rows, the weights 2 and 12 give shares of 80 and 480. A group takes no more than its content
// needs, and what it leaves over stays empty below the last group instead of going to the others.
QList<RosterGroupBox> layoutRosterTree(const QList<RosterTreeGroup> &groups, const RosterCollapse &collapse,
                                       const QSizeF &size, qreal insetLeft, qreal insetRight)
{
    QList<RosterGroupBox> boxes;
    qreal fixed = 0;
    int flexSum = 0;
    for (int i = 0; i < groups.size(); ++i) {
        RosterGroupBox b;
        b.id = groups[i].id;
        b.count = int(groups[i].sessions.size());
        b.collapsed = rosterGroupCollapsed(groups[i], collapse);
        b.contentHeight = rosterGroupContentHeight(b.count);
        fixed += (i == 0 ? kFirstGap : kGap) + kHeadHeight + kBelow;
        if (!b.collapsed)
            flexSum += rosterPanelFlex(b.count);
        boxes << b;
    }
    // When the heads alone are taller than the widget, nothing is left to share: the bodies get no
    // height and the last heads run past the bottom edge.
    const qreal free = qMax<qreal>(0, size.height() - fixed);
    qreal y = 0;
    for (int i = 0; i < boxes.size(); ++i) {
        auto &b = boxes[i];
        y += i == 0 ? kFirstGap : kGap;
        qreal bodyH = 0;
        // Rounding down keeps the bodies together within the free height. flexSum is above zero as
        // soon as one group is open, since a weight is at least 2.
        if (!b.collapsed && flexSum > 0)
            bodyH = std::floor(qMin(b.contentHeight, free * rosterPanelFlex(b.count) / flexSum));
        const qreal w = qMax<qreal>(0, size.width() - insetLeft - insetRight);
        b.section = QRectF(insetLeft, y, w, kHeadHeight + bodyH);
        b.head = QRectF(insetLeft, y, w, kHeadHeight);
        // A collapsed group gets a null body, which contains no point, so hitTest cannot find a
        // row in it.
        b.body = b.collapsed ? QRectF() : QRectF(insetLeft, y + kHeadHeight, w, bodyH);
        y += kHeadHeight + bodyH + kBelow;
    }
    return boxes;
}

VomoRosterTree::VomoRosterTree(QWidget *parent)
    : QWidget(parent), _shakeTimer(new QTimer(this)), _theme(new VomoThemeLink(this))
{
    // Hover needs move events while no button is held, which Qt sends just with mouse tracking on.
    setMouseTracking(true);
    // A stop of the Tab order (after the search field); a click opens a chat without taking the focus.
    setFocusPolicy(Qt::TabFocus);
    // paintEvent does not fill the background, so Qt must go on painting what lies behind the
    // widget.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    // The row texts are made in the active language.
    auto name = [this] {
        setAccessibleName(vomoPick(AppLocalizations::of(this), "Conversations", "Разговоры", "Розмови"));
    };
    name();
    connect(&AppLocalizationScope::instance(), &AppLocalizationScope::changed, this, [this, name] {
        name();
        _models.clear();
        update();
    });
    // The common time base of the shakes and the title transitions, whose start times are stored
    // as readings of this clock.
    _clock.start();
    _shakeTimer->setInterval(16);
    // Drops the shakes that have run out and stops once no title is in transition either. The
    // update still follows the stop, so one last frame paints the rows at rest.
    connect(_shakeTimer, &QTimer::timeout, this, [this] {
        const qint64 now = _clock.elapsed();
        for (auto it = _shakes.begin(); it != _shakes.end();) {
            if (now - it.value() >= kShakeMs)
                it = _shakes.erase(it);
            else
                ++it;
        }
        if (_shakes.isEmpty() && !titlesTweening(now))
            _shakeTimer->stop();
        update();
    });
}

void VomoRosterTree::setSessions(const QList<ChatSession> &sessions)
{
    // The shell hands the same list over again on every change of its own while the conversations stay.
    if (!sessions.isEmpty() && sessions.isSharedWith(_sessions))
        return;
    // This copy shares its data with the caller's list, which is what the test above recognises.
    // Changing _sessions in place would detach it, and the next hand-over of the same list would
    // rebuild everything.
    _sessions = sessions;
    _groups = rosterTreeGroups(sessions, _ownJid);
    // A group that empties loses its scroll position; a row that leaves loses its cached model.
    QSet<QString> ids;
    for (const auto &g : _groups)
        ids.insert(g.id);
    for (auto it = _scroll.begin(); it != _scroll.end();)
        it = ids.contains(it.key()) ? std::next(it) : _scroll.erase(it);
    // Models of departed rows stay until the cache passes this bound, 264 entries for 100
    // sessions; then the whole cache goes and rowModel fills it again as rows are needed.
    if (_models.size() > 2 * sessions.size() + 64)
        _models.clear();
    relayout();
}

// A click on a head does not collapse the group by itself: it calls onToggleGroup, and the new
// state takes effect when it arrives here.
void VomoRosterTree::setCollapse(const RosterCollapse &collapse)
{
    if (collapse == _collapse)
        return;
    _collapse = collapse;
    relayout();
}

void VomoRosterTree::setChatContext(const std::optional<QString> &ownJid, const std::optional<QString> &activeJid,
                                    qint64 nudgeEpoch, const std::optional<QString> &nudgeJid)
{
    const bool ownChanged = ownJid != _ownJid;
    const bool activeChanged = activeJid != _activeJid;
    _ownJid = ownJid;
    _activeJid = activeJid;
    // Both the row models and the grouping are made with the own jid, so a new one invalidates
    // them. The member is set before this, because rosterTreeGroups and rowModel are given it.
    if (ownChanged) {
        _models.clear();
        _groups = rosterTreeGroups(_sessions, _ownJid);
        relayout();
    } else if (activeChanged) {
        update();
    }
    // Comes after the relayout, since the announcement counts rows by the collapsed flags in
    // _boxes.
    if (activeChanged && _activeJid)
        announceSelectedRow();
    // The first counter seen is where this view starts: an existing count never shakes.
    if (!_lastNudgeEpoch) {
        _lastNudgeEpoch = nudgeEpoch;
        return;
    }
    // The counter is stored even when no shake follows, so a nudge in the open chat is not
    // replayed after the user switches to another one.
    if (nudgeEpoch > *_lastNudgeEpoch) {
        _lastNudgeEpoch = nudgeEpoch;
        if (nudgeJid && nudgeJid != _activeJid && nudgeEpoch > 0)
            startShake(*nudgeJid);
    }
}

// Does nothing for a jid that is not in the list. A row in a collapsed group still counts as
// present, so the sound plays though no shaking row is seen.
void VomoRosterTree::startShake(const QString &jid)
{
    bool present = false;
    for (const auto &s : _sessions)
        present = present || s.remoteJid == jid;
    if (!present)
        return;
    // A second nudge for the same row overwrites its start time, so the shake begins anew instead
    // of adding up.
    _shakes.insert(jid, _clock.elapsed());
    _shakeTimer->start();
    if (onNudgeSound)
        onNudgeSound();
    else
        VomoNudgeSound::play();
    update();
}

// The jids of the open groups from top to bottom, including rows scrolled out of view. The
// position in this list is the row number given to announcePaintedRow, and announceSelectedRow
// counts the same way, so the two must stay in step.
QStringList VomoRosterTree::rowJids() const
{
    QStringList out;
    for (int g = 0; g < _groups.size(); ++g) {
        if (g < _boxes.size() && _boxes[g].collapsed)
            continue;
        for (const ChatSession &s : _groups[g].sessions)
            out << s.remoteJid;
    }
    return out;
}

// Ignores a jid that is unknown or in a collapsed group, so the keyboard focus stays where it was.
// The row is scrolled into view before it is announced.
void VomoRosterTree::setFocusedJid(const QString &jid)
{
    const QStringList rows = rowJids();
    const qsizetype index = rows.indexOf(jid);
    if (index < 0)
        return;
    _focusJid = jid;
    revealRow(jid);
    update();
    if (hasFocus())
        announcePaintedRow(this, int(index), false);
}

void VomoRosterTree::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    const QStringList rows = rowJids();
    if (rows.isEmpty())
        return;
    // Keeps the row that had the focus if it is still listed, then tries the open chat, then the
    // first row. The stored jid may be stale, because a new session list does not reset it.
    if (!_focusJid || !rows.contains(*_focusJid))
        _focusJid = _activeJid && rows.contains(*_activeJid) ? *_activeJid : rows.first();
    setFocusedJid(*_focusJid);
    // Qt tells the reader of the list itself after this handler: the row follows it.
    QTimer::singleShot(0, this, [self = QPointer<VomoRosterTree>(this)] {
        // Runs from the event loop, when the focus may have moved on or the rows may have changed,
        // so both are looked up again.
        if (self && self->hasFocus() && self->_focusJid)
            announcePaintedRow(self, int(self->rowJids().indexOf(*self->_focusJid)), false);
    });
}

void VomoRosterTree::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
}

void VomoRosterTree::keyPressEvent(QKeyEvent *event)
{
    const QStringList rows = rowJids();
    // Keys with Ctrl, Alt or Meta go to the base class, so that shortcuts are not taken as moves
    // in the list. Shift is let through, as Shift+F10 needs it.
    if (rows.isEmpty() || (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        QWidget::keyPressEvent(event);
        return;
    }
    const qsizetype at = _focusJid ? rows.indexOf(*_focusJid) : -1;
    // The rows that fit the whole widget less one, so that one row of context remains: room for
    // ten rows moves by nine. In a very low widget it is still 1.
    const int page = qMax(1, int(height() / (ConvRowMetrics::kHeight + kRowGap)) - 1);
    // Stays negative unless a movement key sets a target; the check after the switch then hands
    // the key to the base class.
    qsizetype to = -2;
    switch (event->key()) {
    // Without a focused row the arrow and page keys land on the first row. Otherwise the move is
    // held at the ends of the list and does not wrap around.
    case Qt::Key_Down: to = at < 0 ? 0 : qMin(at + 1, rows.size() - 1); break;
    case Qt::Key_Up: to = at < 0 ? 0 : qMax<qsizetype>(at - 1, 0); break;
    case Qt::Key_Home: to = 0; break;
    case Qt::Key_End: to = rows.size() - 1; break;
    case Qt::Key_PageDown: to = at < 0 ? 0 : qMin(at + page, rows.size() - 1); break;
    case Qt::Key_PageUp: to = at < 0 ? 0 : qMax<qsizetype>(at - page, 0); break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (at >= 0 && onTapRow)
            onTapRow(rows[at]);
        event->accept();
        return;
    case Qt::Key_Menu:
    case Qt::Key_F10:
        // F10 without Shift is left to the base class.
        if (event->key() == Qt::Key_F10 && !(event->modifiers() & Qt::ShiftModifier))
            break;
        // The menu opens at the middle of the visible part of the row. rowRect gives nothing for a
        // row scrolled out of its group, so no menu opens then, but the key counts as handled.
        if (at >= 0 && onRowMenu) {
            for (const RosterTreeGroup &group : _groups)
                for (const ChatSession &s : group.sessions)
                    if (s.remoteJid == rows[at] && rowModel(s).hasMenu)
                        if (const auto box = rowRect(rows[at]))
                            onRowMenu(rows[at], box->center(), *box);
        }
        event->accept();
        return;
    default: break;
    }
    if (to < 0) {
        QWidget::keyPressEvent(event);
        return;
    }
    setFocusedJid(rows[to]);
    event->accept();
}

// Needs _activeJid to be set, as it is read without a check. A selected row in a collapsed group
// has no row number and is not announced.
void VomoRosterTree::announceSelectedRow()
{
    int index = 0;
    for (int g = 0; g < _groups.size(); ++g) {
        if (g < _boxes.size() && _boxes[g].collapsed)
            continue;
        for (const ChatSession &s : _groups[g].sessions) {
            if (s.remoteJid == *_activeJid) {
                announcePaintedRow(this, index, true);
                return;
            }
            ++index;
        }
    }
}

// Takes any offset: clampScroll brings it into range, so the wheel and revealRow can pass values
// beyond either end.
void VomoRosterTree::setGroupScroll(const QString &id, qreal offset)
{
    _scroll.insert(id, offset);
    clampScroll();
    update();
}

void VomoRosterTree::relayout()
{
    const QMarginsF h = VomoLayout::sidebarHorizontal(VomoViewMetrics::of(this));
    _boxes = layoutRosterTree(_groups, _collapse, size(), h.left(), h.right());
    clampScroll();
    update();
}

// A collapsed group has a body of height zero, so its limit is the whole content height and its
// offset survives until it opens again. With 500 of content in a body of 200, an offset of 300 is
// still within the limit of 500 while collapsed.
void VomoRosterTree::clampScroll()
{
    for (const auto &b : _boxes) {
        const qreal maxOffset = qMax<qreal>(0, b.contentHeight - b.body.height());
        _scroll.insert(b.id, qBound<qreal>(0, _scroll.value(b.id, 0), maxOffset));
    }
}

// Rebuilds the model when the session stored beside it differs from the one given, so a changed
// session needs no explicit invalidation. Use the reference before asking for another row, since
// that call may insert into the cache.
const ConvRowModel &VomoRosterTree::rowModel(const ChatSession &session) const
{
    auto it = _models.find(session.remoteJid);
    if (it == _models.end() || !(it->first == session)) {
        it = _models.insert(session.remoteJid,
                            {session, convRowModel(session, _ownJid, AppLocalizations::of(this))});
    }
    return it->second;
}

// The row's place on the widget with the group's scroll offset applied. It may lie partly or
// wholly outside the body; callers clip it where that matters.
QRectF VomoRosterTree::rowBox(int group, int row) const
{
    const auto &b = _boxes[group];
    const qreal y = b.body.top() + row * (ConvRowMetrics::kHeight + kRowGap) - _scroll.value(b.id, 0);
    return QRectF(b.body.left() + 4, y, b.body.width() - 8, ConvRowMetrics::kHeight);
}

// The visible part of a row, or nothing when its group is collapsed or the row is scrolled out of
// view.
std::optional<QRect> VomoRosterTree::rowRect(const QString &jid) const
{
    for (int g = 0; g < _groups.size(); ++g) {
        if (_boxes[g].collapsed)
            continue;
        for (int r = 0; r < _groups[g].sessions.size(); ++r) {
            if (_groups[g].sessions[r].remoteJid != jid)
                continue;
            const QRectF box = rowBox(g, r);
            if (!box.intersects(_boxes[g].body))
                return std::nullopt;
            return box.intersected(_boxes[g].body).toAlignedRect();
        }
    }
    return std::nullopt;
}

// Scrolls by just as much as the row sticks out: a row ending 20 below the body raises the offset
// by 20. Returns true also when no scrolling was needed, and false for an unknown jid or one in a
// collapsed group.
bool VomoRosterTree::revealRow(const QString &jid)
{
    for (int g = 0; g < _groups.size(); ++g) {
        if (g >= _boxes.size() || _boxes[g].collapsed)
            continue;
        for (int r = 0; r < _groups[g].sessions.size(); ++r) {
            if (_groups[g].sessions[r].remoteJid != jid)
                continue;
            const RosterGroupBox &b = _boxes[g];
            const QRectF box = rowBox(g, r);
            qreal offset = _scroll.value(b.id, 0);
            if (box.top() < b.body.top())
                offset -= b.body.top() - box.top();
            else if (box.bottom() > b.body.bottom())
                offset += box.bottom() - b.body.bottom();
            else
                return true;
            setGroupScroll(b.id, offset);
            return true;
        }
    }
    return false;
}

// A row of -1 means the head and -2 a spot in the body without a row, such as a gap or the tail. A
// point in no group gives the default Hit, whose group the callers test as negative.
VomoRosterTree::Hit VomoRosterTree::hitTest(const QPointF &pos) const
{
    for (int g = 0; g < _boxes.size(); ++g) {
        const auto &b = _boxes[g];
        if (b.head.contains(pos))
            return {g, -1};
        if (b.body.contains(pos)) {
            // Adding the offset turns the position into one within the whole content. Dividing by
            // row height plus gap gives the row, and the remainder tells the row from the gap
            // below it: one and a half pitches down is row 1, half a pitch into it.
            const qreal y = pos.y() - b.body.top() + _scroll.value(b.id, 0);
            const int row = int(y / (ConvRowMetrics::kHeight + kRowGap));
            const qreal within = y - row * (ConvRowMetrics::kHeight + kRowGap);
            if (row >= 0 && row < _groups[g].sessions.size() && within <= ConvRowMetrics::kHeight)
                return {g, row};
            return {g, -2};
        }
    }
    return {};
}

void VomoRosterTree::resizeEvent(QResizeEvent *)
{
    relayout();
}

void VomoRosterTree::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Starts at zero for each paint; paintGroup counts up over all groups, so the total shows how
    // many rows were really drawn.
    _lastPaintedRows = 0;
    if (_sessions.isEmpty()) {
        p.setFont(VomoType::sansStyle(13).font());
        p.setPen(c.textMuted);
        p.drawText(rect(), Qt::AlignCenter,
                   vomoPick(AppLocalizations::of(this), "No conversations yet", "Пока нет разговоров",
                            "Поки немає розмов"));
        return;
    }
    for (int g = 0; g < _boxes.size(); ++g)
        paintGroup(p, g, c, _theme->dark());
}

// The lit and bold values at a given time, eased between start and target. Going from 0 to 1, a
// quarter of the time gives 0.0625 and half gives 0.5. With reduced motion the target applies at
// once.
std::pair<qreal, qreal> VomoRosterTree::titleAt(const TitleTween &t, qint64 now) const
{
    const qreal k = VomoMotion::reduced() ? 1 : std::clamp(qreal(now - t.start) / kTitleTweenMs, 0.0, 1.0);
    const qreal e = QEasingCurve(QEasingCurve::InOutCubic).valueForProgress(k);
    return {t.fromLit + (t.toLit - t.fromLit) * e, t.fromBold + (t.toBold - t.fromBold) * e};
}

bool VomoRosterTree::titlesTweening(qint64 now) const
{
    if (VomoMotion::reduced())
        return false;
    // Each painted row has an entry, mostly with equal start and target; those must not count, or
    // a row's first appearance would keep the timer running.
    for (const TitleTween &t : _titles)
        if (now - t.start < kTitleTweenMs && (t.fromLit != t.toLit || t.fromBold != t.toBold))
            return true;
    return false;
}

// Empty for a row that has not been painted yet, as paintGroup makes the entry.
std::optional<std::pair<qreal, qreal>> VomoRosterTree::titleStyle(const QString &jid) const
{
    const auto it = _titles.constFind(jid);
    if (it == _titles.constEnd())
        return std::nullopt;
    return titleAt(*it, _clock.elapsed());
}

void VomoRosterTree::paintGroup(QPainter &p, int index, const VomoColors &c, bool dark)
{
    const auto &b = _boxes[index];
    const auto &group = _groups[index];
    paintVomoTreeSection(p, b.section, c, dark);
    paintVomoTreeGroupHead(p, b.section, b.head, group.title, b.count, b.collapsed, _hoverHead == b.id, c);

    if (b.collapsed || b.body.height() <= 0)
        return;
    // Only the rows inside the group's viewport are painted.
    const qreal offset = _scroll.value(b.id, 0);
    // Turns the offset into the first and last row touched by the viewport. Scrolled by 2.5
    // pitches with room for 4, rows 2 to 6 are painted, the outer two cut by the clip.
    const qreal pitch = ConvRowMetrics::kHeight + kRowGap;
    const int first = qMax(0, int(offset / pitch));
    const int last = qMin(int(group.sessions.size()) - 1, int((offset + b.body.height()) / pitch));
    p.save();
    p.setClipRect(b.body);
    const qint64 now = _clock.elapsed();
    for (int r = first; r <= last; ++r) {
        const auto &s = group.sessions[r];
        ConvRowPaintState st;
        st.selected = _activeJid && *_activeJid == s.remoteJid;
        st.hovered = _hoverJid && *_hoverJid == s.remoteJid;
        st.dark = dark;
        const auto shake = _shakes.constFind(s.remoteJid);
        if (shake != _shakes.constEnd())
            st.shakeOffset = nudgeShakeOffset(qreal(now - *shake) / kShakeMs);
        const ConvRowModel &model = rowModel(s);
        const qreal lit = st.selected || st.hovered ? 1 : 0;
        const qreal bold = model.unread ? 1 : 0;
        auto tween = _titles.find(s.remoteJid);
        if (tween == _titles.end()) {
            // First shown: no tween.
            tween = _titles.insert(s.remoteJid, TitleTween{lit, lit, bold, bold, now});
        } else if (tween->toLit != lit || tween->toBold != bold) {
            // The new transition starts from the values on screen now, read before the entry is
            // replaced, so a pointer that leaves halfway does not make the title jump.
            const auto [curLit, curBold] = titleAt(*tween, now);
            *tween = TitleTween{curLit, lit, curBold, bold, now};
            // The timer repaints the widget until the transition ends. With reduced motion titleAt
            // gives the target at once and no further frames are needed.
            if (!VomoMotion::reduced())
                _shakeTimer->start();
        }
        std::tie(st.titleLit, st.titleBold) = titleAt(*tween, now);
        paintConvRow(p, rowBox(index, r), model, st, c);
        if (hasFocus() && _focusJid == s.remoteJid) {
            QColor ring = c.focusRing;
            // The ring is at least 0.6 opaque: a theme value of 0.3 is raised to 0.6, while 0.8
            // stays.
            ring.setAlphaF(float(c.focusRingOpacity > 0 ? qMax(c.focusRingOpacity, 0.6) : 0.6));
            p.save();
            p.setPen(QPen(ring, 2));
            p.setBrush(Qt::NoBrush);
            // A pen 2 wide is centred on its path, so moving the path in by 1 keeps the ring
            // within the row box.
            p.drawRoundedRect(rowBox(index, r).adjusted(1, 1, -1, -1), 8, 8);
            p.restore();
        }
        ++_lastPaintedRows;
    }
    p.restore();

    // A thin scrollbar when the group's rows do not fit.
    if (b.contentHeight > b.body.height() + 0.5) {
        const qreal track = b.body.height() - 8;
        // The thumb takes the visible share of the track but at least 24, so it can still be seen
        // in long lists. A body of 208 has a track of 200; with 1040 of content the thumb is 40
        // and travels the remaining 160.
        const qreal thumb = qMax<qreal>(24, track * b.body.height() / b.contentHeight);
        const qreal maxOffset = b.contentHeight - b.body.height();
        const qreal y = b.body.top() + 4 + (track - thumb) * (maxOffset > 0 ? offset / maxOffset : 0);
        p.setPen(Qt::NoPen);
        p.setBrush(c.scrollThumb);
        p.drawRoundedRect(QRectF(b.body.right() - 5, y, 3, thumb), 1.5, 1.5);
    }
}

void VomoRosterTree::mouseMoveEvent(QMouseEvent *event)
{
    const Hit hit = hitTest(event->position());
    std::optional<QString> jid;
    std::optional<QString> head;
    if (hit.group >= 0 && hit.row >= 0)
        jid = _groups[hit.group].sessions[hit.row].remoteJid;
    if (hit.group >= 0 && hit.row == -1)
        head = _boxes[hit.group].id;
    // Over a gap or the tail neither a row nor a head is set, so the arrow cursor returns there.
    setCursor(jid || head ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Repaint only when the hovered row or head changes.
    if (jid != _hoverJid || head != _hoverHead) {
        _hoverJid = jid;
        _hoverHead = head;
        update();
    }
}

// No move event follows once the pointer is outside, so the hover has to be cleared here or the
// last row would stay lit.
void VomoRosterTree::leaveEvent(QEvent *)
{
    if (_hoverJid || _hoverHead) {
        _hoverJid.reset();
        _hoverHead.reset();
        update();
    }
}

// Acts on the press, not the release. On a head just the left button counts; on a row the left
// button opens the chat and the right one asks for the menu, if the row's model has one.
void VomoRosterTree::mousePressEvent(QMouseEvent *event)
{
    const Hit hit = hitTest(event->position());
    if (hit.group < 0)
        return;
    if (hit.row == -1) {
        if (event->button() == Qt::LeftButton && onToggleGroup)
            onToggleGroup(_boxes[hit.group].id);
        return;
    }
    if (hit.row < 0)
        return;
    const auto &session = _groups[hit.group].sessions[hit.row];
    if (event->button() == Qt::LeftButton) {
        if (onTapRow)
            onTapRow(session.remoteJid);
    } else if (event->button() == Qt::RightButton) {
        if (rowModel(session).hasMenu && onRowMenu)
            onRowMenu(session.remoteJid, event->position().toPoint(), rowBox(hit.group, hit.row).toAlignedRect());
    }
}

void VomoRosterTree::wheelEvent(QWheelEvent *event)
{
    const Hit hit = hitTest(event->position());
    // The head of an open group scrolls its rows too. Elsewhere the event is ignored so that a
    // parent can take it.
    if (hit.group < 0 || _boxes[hit.group].collapsed) {
        event->ignore();
        return;
    }
    const QString id = _boxes[hit.group].id;
    // Without a pixel delta, one wheel notch is 120 units and moves three row heights. The sign is
    // turned because turning the wheel up is positive while the offset grows downwards.
    const qreal dy = event->pixelDelta().isNull() ? -event->angleDelta().y() / 120.0 * 3 * ConvRowMetrics::kHeight
                                                  : -event->pixelDelta().y();
    setGroupScroll(id, _scroll.value(id, 0) + dy);
    // Accepted also when the group is already at its end, so the scrolling does not pass on to a
    // parent.
    event->accept();
}

bool VomoRosterTree::event(QEvent *event)
{
    // The icons are painted, not widgets, so their hints are found by position here. The presence
    // icon's area is widened by 2 on each side to make it easier to hit.
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const Hit hit = hitTest(help->pos());
        if (hit.group >= 0 && hit.row >= 0) {
            const QRectF box = rowBox(hit.group, hit.row);
            const auto &model = rowModel(_groups[hit.group].sessions[hit.row]);
            if (model.presenceIcon && convRowPresenceRect(box).adjusted(-2, -2, 2, 2).contains(help->pos())) {
                QToolTip::showText(help->globalPos(), model.presenceHint, this);
                return true;
            }
            if (!model.xstatusHint.isEmpty() && convRowXStatusRect(box, model).contains(help->pos())) {
                QToolTip::showText(help->globalPos(), model.xstatusHint, this);
                return true;
            }
        }
        // Takes away a hint still showing from an icon the pointer has left.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QWidget::event(event);
}

} // namespace ostrel
