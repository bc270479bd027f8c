/*
 * Filters a workspace kind's items, lays them out as rows or collapsible contact groups, and
 * paints and hit-tests the result. Inputs and repository changes both go through reload, which
 * picks the items and starts fades, and then relayout, which rebuilds the group and row boxes.
 * Those boxes are in content coordinates: painting and the rect getters subtract the scroll
 * offset, and the hit tests add it. Clicks change nothing here; they call the owner's callbacks,
 * and a new selection or collapsed flag takes effect when it comes back through setInputs.
 */
#include "presentation/roster/vomo_workspace_list.h"

#include "data/workspace/demo_workspace_repository.h"
#include "l10n/app_localizations.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "presentation/roster/vomo_workspace_row.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QEasingCurve>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>

namespace ostrel {

namespace {

constexpr qreal kRowGap = 2;
constexpr qreal kListTop = 8;
constexpr qreal kHead = RosterTreeMetrics::kHeadHeight;
constexpr qreal kBodyPad = 4;   // inside a group's box, around its rows
constexpr qreal kBelowBody = 4; // the space under an expanded body; a collapsed body is this high

// The key names a group in the collapsed flags, the fades and onToggleGroup, while group is the
// value compared with a contact's own group field. The order of kGroups is the order on screen.
struct GroupDef {
    const char *key;
    const char *group;
    bool collapsedByDefault;
};
constexpr GroupDef kGroups[] = {
    {"contact-team", "team", false}, {"contact-friends", "friends", false}, {"contact-beta", "beta", true}};

QString groupTitle(const QString &key)
{
    const auto &t = AppLocalizations::of();
    if (key == QLatin1String("contact-team"))
        return vomoPick(t, "Team", "Команда", "Команда");
    if (key == QLatin1String("contact-friends"))
        return vomoPick(t, "Friends", "Друзья", "Друзі");
    // The last group is not tested for, so a key added to kGroups without its own branch would get
    // this title.
    return vomoPick(t, "Beta testers", "Бета-тестеры", "Бета-тестери");
}

qreal expandedBodyHeight(int rows)
{
    // Three rows take 4 + 3 row heights + 2 gaps of 2 + 4, that is 12 more than the rows
    // themselves. The qMax keeps the gap count from going negative for zero rows.
    return kBodyPad + rows * WorkspaceRowMetrics::kHeight + qMax(0, rows - 1) * kRowGap + kBelowBody;
}

} // namespace

QList<WorkspaceContactGroup> workspaceContactGroups(const QList<WorkspaceItemPtr> &items)
{
    QList<WorkspaceContactGroup> out;
    for (const auto &def : kGroups) {
        WorkspaceContactGroup g;
        g.key = QString::fromLatin1(def.key);
        g.title = groupTitle(g.key);
        g.group = QString::fromLatin1(def.group);
        g.collapsedByDefault = def.collapsedByDefault;
        // The items are scanned once for each group. Items that are not contacts, and contacts
        // whose group value matches none of the three, end up in no group.
        for (const auto &item : items) {
            auto contact = std::dynamic_pointer_cast<const ContactItem>(item);
            if (contact && contact->group == g.group)
                g.items << contact;
        }
        // Online first; then by name, code unit by code unit.
        std::stable_sort(g.items.begin(), g.items.end(), [](const auto &a, const auto &b) {
            // Any presence other than "online" sorts with the offline contacts. The sort is
            // stable, so contacts equal in both presence and name keep the order they came in.
            const bool ao = a->presence == QLatin1String("online");
            const bool bo = b->presence == QLatin1String("online");
            if (ao != bo)
                return ao;
            return QString::compare(a->name, b->name, Qt::CaseSensitive) < 0;
        });
        out << g;
    }
    return out;
}

bool workspaceGroupCollapsed(const WorkspaceContactGroup &group, const QHash<QString, bool> &collapsed)
{
    // An entry in the map wins over the group's default; a group nobody has toggled has no entry
    // and uses the default.
    return collapsed.value(group.key, group.collapsedByDefault);
}

VomoWorkspaceList::VomoWorkspaceList(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this))
{
    // Without tracking, move events arrive only while a button is held, and hovering would not
    // highlight rows or heads.
    setMouseTracking(true);
    // A click on the list leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
}

VomoWorkspaceList::~VomoWorkspaceList() = default;

void VomoWorkspaceList::setInputs(const WorkspaceListInputs &inputs)
{
    // Must be compared before _inputs is overwritten on the next line.
    const bool kindChanged = inputs.kind != _inputs.kind;
    _inputs = inputs;
    // Connects once per repository, so repeated calls with the same one do not pile up
    // connections. _repo is a QPointer and turns null if the repository is destroyed, which is why
    // reload reads through it and not through the raw pointer in _inputs.
    if (_repo != inputs.repository) {
        // Otherwise changes in the previous repository would go on reloading this list.
        if (_repo)
            disconnect(_repo, nullptr, this, nullptr);
        _repo = inputs.repository;
        if (_repo)
            connect(_repo, &DemoWorkspaceRepository::changed, this, [this] {
                reload();
                update();
            });
    }
    // Another kind starts at the top, while a new query or selection within the same kind keeps
    // the scroll position as far as the content allows. It is reset before reload, because the
    // relayout there clamps the offset.
    if (kindChanged)
        _offset = 0;
    reload();
    update();
}

void VomoWorkspaceList::reload()
{
    _items.clear();
    if (_repo) {
        for (const auto &item : _repo->itemsFor(_inputs.kind)) {
            if (item && workspaceMatchesSearch(*item, _inputs.query))
                _items << item;
        }
    }
    // A group whose flag flips fades between its body and the empty box.
    if (_inputs.kind == WorkspaceKind::contacts) {
        for (const auto &def : kGroups) {
            const QString key = QString::fromLatin1(def.key);
            const bool collapsed = _inputs.collapsedGroups.value(key, def.collapsedByDefault);
            // A fade needs an earlier flag to differ from and a visible widget; the first load and
            // changes made while hidden take their final state at once.
            const auto last = _lastCollapsed.constFind(key);
            if (last != _lastCollapsed.constEnd() && *last != collapsed && isVisible()) {
                QVariantAnimation *&fade = _fades[key];
                // Uses the old flag, so it must run before _lastCollapsed is updated. If a fade is
                // still running, its current value is taken instead: a group toggled back at 0.4
                // turns round from 0.4 and does not jump.
                const qreal from = expandedFraction(key, *last);
                if (!fade) {
                    fade = new QVariantAnimation(this);
                    fade->setDuration(kFadeMs);
                    fade->setEasingCurve(QEasingCurve::InOutCubic);
                    connect(fade, &QVariantAnimation::valueChanged, this, [this] {
                        relayout();
                        update();
                    });
                }
                // start() does nothing on a running animation, so a fade under way is stopped
                // first to make it begin again with the new end points.
                fade->stop();
                fade->setStartValue(from);
                fade->setEndValue(collapsed ? 0.0 : 1.0);
                fade->start();
            }
            _lastCollapsed[key] = collapsed;
        }
    }
    relayout();
}

qreal VomoWorkspaceList::expandedFraction(const QString &key, bool collapsed) const
{
    // The share of the body that is open, from 0 to 1. A running fade decides it; before the first
    // fade and after one ends, the flag does.
    const QVariantAnimation *fade = _fades.value(key);
    if (fade && fade->state() == QAbstractAnimation::Running)
        return fade->currentValue().toReal();
    return collapsed ? 0.0 : 1.0;
}

void VomoWorkspaceList::relayout()
{
    _groups.clear();
    _rows.clear();
    const QMarginsF insets = VomoLayout::sidebarHorizontal(VomoViewMetrics::of(this));
    const qreal left = insets.left();
    const qreal width = qMax<qreal>(0, this->width() - insets.left() - insets.right());
    qreal y = 0;
    if (_inputs.kind == WorkspaceKind::contacts) {
        for (const auto &g : workspaceContactGroups(_items)) {
            // A group with no matching contacts gets no head, so a search that matches nobody
            // leaves _groups empty and the empty text appears.
            if (g.items.isEmpty())
                continue;
            ShownGroup shown;
            shown.key = g.key;
            shown.title = g.title;
            shown.count = int(g.items.size());
            shown.collapsed = workspaceGroupCollapsed(g, _inputs.collapsedGroups);
            // Later groups add 4 to the 8 left under the previous section, so each group has 12
            // above it.
            shown.topGap = _groups.isEmpty() ? 12 : 4;
            y += shown.topGap;
            const qreal f = expandedFraction(g.key, shown.collapsed);
            // Runs from kBelowBody when closed to the full height when open. For a full height of
            // 100, f = 0.5 gives 4 + 0.5 * 96 = 52.
            const qreal body = kBelowBody + f * (expandedBodyHeight(int(g.items.size())) - kBelowBody);
            shown.section = QRectF(left, y, width, kHead + body);
            shown.head = QRectF(left, y, width, kHead);
            // Rows stay in _rows until a closing fade reaches 0. They keep their full-size
            // positions and are cut off by groupBodyClip, not squeezed together.
            if (f > 0) {
                qreal ry = y + kHead + kBodyPad;
                for (const auto &contact : g.items) {
                    _rows << Row{contact, g.key, QRectF(left + 4, ry, width - 8, WorkspaceRowMetrics::kHeight)};
                    ry += WorkspaceRowMetrics::kHeight + kRowGap;
                }
            }
            y = shown.section.bottom() + 8;
            _groups << shown;
        }
    } else {
        y = kListTop;
        for (const auto &item : std::as_const(_items)) {
            _rows << Row{item, QString(), QRectF(left, y, width, WorkspaceRowMetrics::kHeight)};
            y += WorkspaceRowMetrics::kHeight + kRowGap;
        }
        y += 4;
    }
    _contentHeight = y;
    // The content may have become shorter or the widget taller, so the old offset is clamped
    // again.
    setScrollOffset(_offset);
}

QRectF VomoWorkspaceList::groupBodyClip(const ShownGroup &group) const
{
    // The section's bottom moves with the fade, so this area opens and closes with it.
    return QRectF(group.section.left(), group.head.bottom(), group.section.width(),
                  group.section.bottom() - group.head.bottom());
}

void VomoWorkspaceList::setScrollOffset(qreal offset)
{
    // Zero when the content fits, which pins the offset to the top.
    const qreal max = qMax<qreal>(0, _contentHeight - height());
    const qreal clamped = qBound<qreal>(0, offset, max);
    if (clamped != _offset) {
        _offset = clamped;
        update();
    }
}

QStringList VomoWorkspaceList::itemIds() const
{
    // Follows the repository's order, not the sorted order inside the contact groups, and includes
    // contacts whose group is collapsed.
    QStringList out;
    for (const auto &item : _items)
        out << item->id();
    return out;
}

std::optional<QRect> VomoWorkspaceList::rowRect(const QString &id) const
{
    for (const auto &row : _rows) {
        if (row.item->id() == id)
            return row.box.translated(0, -_offset).toRect();
    }
    return std::nullopt;
}

std::optional<QRect> VomoWorkspaceList::headRect(const QString &key) const
{
    for (const auto &g : _groups) {
        if (g.key == key)
            return g.head.translated(0, -_offset).toRect();
    }
    return std::nullopt;
}

// The result points into _rows and is valid only until the next relayout.
const VomoWorkspaceList::Row *VomoWorkspaceList::rowAt(const QPointF &pos) const
{
    const QPointF at = pos + QPointF(0, _offset);
    for (const auto &row : _rows) {
        if (!row.box.contains(at))
            continue;
        if (!row.groupKey.isEmpty()) {
            const auto g = std::find_if(_groups.cbegin(), _groups.cend(),
                                        [&](const ShownGroup &s) { return s.key == row.groupKey; });
            // While a group closes, its rows still exist but no longer react, since the flag is
            // already set. While it opens, only the uncovered part of a row can be hit.
            if (g == _groups.cend() || g->collapsed || !groupBodyClip(*g).contains(at))
                return nullptr;
        }
        return &row;
    }
    return nullptr;
}

const VomoWorkspaceList::ShownGroup *VomoWorkspaceList::headAt(const QPointF &pos) const
{
    const QPointF at = pos + QPointF(0, _offset);
    for (const auto &g : _groups) {
        if (g.head.contains(at))
            return &g;
    }
    return nullptr;
}

void VomoWorkspaceList::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const VomoColors &c = _theme->colors();
    const bool dark = _theme->dark();
    if (showsEmptyText()) {
        p.setFont(VomoType::sansStyle(13).font());
        p.setPen(c.textMuted);
        p.drawText(rect(), Qt::AlignCenter,
                   vomoPick(AppLocalizations::of(this), "Select an item to open", "Выберите элемент",
                            "Оберіть елемент, щоб відкрити"));
        return;
    }
    p.translate(0, -_offset);
    // The part of the content now on screen; sections and rows outside it are skipped.
    const QRectF visible(0, _offset, width(), height());
    for (const auto &g : std::as_const(_groups)) {
        if (!g.section.intersects(visible))
            continue;
        paintVomoTreeSection(p, g.section, c, dark);
        paintVomoTreeGroupHead(p, g.section, g.head, g.title, g.count, g.collapsed, _hoverHead == g.key, c);
    }
    for (const auto &row : std::as_const(_rows)) {
        if (!row.box.intersects(visible))
            continue;
        p.save();
        if (!row.groupKey.isEmpty()) {
            const auto g = std::find_if(_groups.cbegin(), _groups.cend(),
                                        [&](const ShownGroup &s) { return s.key == row.groupKey; });
            // The save above has to be undone before skipping the row, or the painter's state
            // stack would be left unbalanced.
            if (g == _groups.cend()) {
                p.restore();
                continue;
            }
            // Clip and opacity apply to this row alone, as the restore after it drops both.
            p.setClipRect(groupBodyClip(*g));
            p.setOpacity(expandedFraction(g->key, g->collapsed));
        }
        WorkspaceRowPaintState st;
        st.selected = _inputs.selectedId && *_inputs.selectedId == row.item->id();
        st.hovered = _hoverId && *_hoverId == row.item->id();
        st.dark = dark;
        paintWorkspaceRow(p, row.box, _inputs.kind, *row.item, st, c);
        p.restore();
    }
    // The scrollbar belongs to the widget and must not move with the content.
    p.resetTransform();
    // A thin scrollbar when the list does not fit.
    if (_contentHeight > height() + 0.5) {
        const qreal track = height() - 8;
        // The thumb is to the track as the view is to the content, but at least 24 high. With
        // height 408 and content 800, the track is 400 and the thumb 204; at offset 196 of 392 the
        // thumb starts at 4 + 196 * 0.5 = 102.
        const qreal thumb = qMax<qreal>(24, track * height() / _contentHeight);
        const qreal max = _contentHeight - height();
        const qreal y = 4 + (track - thumb) * (max > 0 ? _offset / max : 0);
        p.setPen(Qt::NoPen);
        p.setBrush(c.scrollThumb);
        p.drawRoundedRect(QRectF(width() - 5, y, 3, thumb), 1.5, 1.5);
    }
}

void VomoWorkspaceList::resizeEvent(QResizeEvent *)
{
    // Row widths depend on the widget's width, and the scroll limit on its height.
    relayout();
}

void VomoWorkspaceList::mouseMoveEvent(QMouseEvent *event)
{
    const Row *row = rowAt(event->position());
    const ShownGroup *head = row ? nullptr : headAt(event->position());
    // Ids are kept and not pointers, because _rows and _groups are rebuilt on each relayout.
    const std::optional<QString> id = row ? std::optional<QString>(row->item->id()) : std::nullopt;
    const std::optional<QString> key = head ? std::optional<QString>(head->key) : std::nullopt;
    setCursor(id || key ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (id != _hoverId || key != _hoverHead) {
        _hoverId = id;
        _hoverHead = key;
        update();
    }
}

void VomoWorkspaceList::leaveEvent(QEvent *)
{
    if (_hoverId || _hoverHead) {
        _hoverId.reset();
        _hoverHead.reset();
        update();
    }
}

void VomoWorkspaceList::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    if (const Row *row = rowAt(event->position())) {
        // The id is copied before the callback runs: the owner may answer with setInputs at once,
        // which rebuilds _rows and leaves row dangling.
        const QString id = row->item->id();
        if (_inputs.onSelect)
            _inputs.onSelect(id);
        return;
    }
    if (const ShownGroup *head = headAt(event->position())) {
        // Copied for the same reason as the row's id.
        const QString key = head->key;
        if (_inputs.onToggleGroup)
            _inputs.onToggleGroup(key);
        return;
    }
    event->ignore();
}

void VomoWorkspaceList::wheelEvent(QWheelEvent *event)
{
    // Nothing to scroll, so the event is left for the parent.
    if (_contentHeight <= height()) {
        event->ignore();
        return;
    }
    // A wheel notch is 120 units and moves three row heights; touchpads that report pixels move by
    // exactly those. Qt's deltas are positive when scrolling up, hence the minus signs.
    const qreal dy = event->pixelDelta().isNull() ? -event->angleDelta().y() / 120.0 * 3 * WorkspaceRowMetrics::kHeight
                                                  : -event->pixelDelta().y();
    setScrollOffset(_offset + dy);
    // Accepted even when the offset is already at its limit, so the parent does not start
    // scrolling at the end of the list.
    event->accept();
}

} // namespace ostrel
