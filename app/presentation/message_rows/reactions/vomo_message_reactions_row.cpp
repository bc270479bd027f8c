/*
 * Turns a message's reactions into painted pills and handles the pointer over them and the add
 * button. The constructor builds the pills from the sorted reactions; layout must then run before
 * painting or hit testing, because both read the rectangles it stores. A left press is remembered
 * by index and ends in one of three ways: a release on the same pill toggles, the long-press timer
 * opens the details, and dragging off cancels. The hover, press and fade tweens ask for a repaint
 * on each step. Actions are copied before they are called, because they may rebuild the row.
 */
#include "presentation/message_rows/reactions/vomo_message_reactions_row.h"

#include "presentation/common/vomo_localized.h"
#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/message_rows/row_action_glyphs.h"
#include "presentation/theme/vomo_type.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

QFont countFont()
{
    return VomoType::sansStyle(11, 600, std::nullopt, 1.0, true).font();
}

constexpr qreal kPillPad = 8;
constexpr qreal kGlyph = 16;
constexpr qreal kGlyphGap = 4;

} // namespace

VomoReactionPill::VomoReactionPill(QString emoji, int count, bool mine, QString tooltip)
    : _emoji(std::move(emoji)), _count(count), _mine(mine), _tooltip(std::move(tooltip))
{
    // onRepaint is looked up at each step, so the owner can set it after construction. The
    // captured pointer stays valid because the row holds each pill by unique_ptr and never moves
    // the pill itself.
    _hover.onStep = [this] {
        if (onRepaint)
            onRepaint();
    };
    _press.onStep = _hover.onStep;
}

QString VomoReactionPill::accessibleLabel() const
{
    return _emoji + QLatin1Char(' ') + QString::number(_count);
}

QSizeF VomoReactionPill::size() const
{
    const qreal countW = QFontMetricsF(countFont()).horizontalAdvance(QString::number(_count));
    // A count 6.6 wide gives 8 + 16 + 4 + 6.6 + 8 = 42.6, rounded up to 43 so that the pill has a
    // whole width and the digits still fit.
    return {std::ceil(kPillPad + kGlyph + kGlyphGap + countW + kPillPad), kHeight};
}

void VomoReactionPill::setHovered(bool hovered)
{
    // The hover pass calls this for each pill on pointer moves, so an unchanged state must not set
    // the tween's target again.
    if (_hovered == hovered)
        return;
    _hovered = hovered;
    _hover.setTarget(hovered ? 1 : 0);
}

void VomoReactionPill::setPressed(bool pressed)
{
    if (_pressed == pressed)
        return;
    _pressed = pressed;
    _press.setTarget(pressed ? 0.94 : 1);
}

QColor VomoReactionPill::fill(const VomoColors &c, bool dark) const
{
    // An own pill keeps a fixed accent tint; hover changes the fill and border of the others only.
    if (_mine)
        return dark ? alphaBlend(withAlpha(c.accent, 0.2), c.cardBg) : alphaBlend(withAlpha(c.accent, 0.22), c.surface);
    return lerpColor(c.chipBg, c.tintBg, _hover.value());
}

QColor VomoReactionPill::border(const VomoColors &c) const
{
    if (_mine)
        return c.accent;
    return lerpColor(c.border, c.accentLight, _hover.value());
}

QColor VomoReactionPill::countColor(const VomoColors &c, bool dark) const
{
    if (_mine)
        return dark ? c.accent : c.accentDeep;
    return c.textSecondary;
}

void VomoReactionPill::paint(QPainter &p, const QPointF &origin, const VomoColors &c, bool dark) const
{
    const QSizeF s = size();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = origin + QPointF(s.width() / 2, s.height() / 2);
    // Moving the centre to the origin before scaling makes a pressed pill shrink in place instead
    // of towards its top-left corner. Only the drawing shrinks; the hit rectangle keeps its size.
    p.translate(centre);
    p.scale(scale(), scale());
    p.translate(-centre);
    const QRectF box(origin, s);
    p.setPen(QPen(border(c), 1));
    p.setBrush(fill(c, dark));
    // The half-unit inset keeps the 1-wide outline, which is centred on its path, inside the
    // pill's box.
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    ReactionGlyph{_emoji, kGlyph, -0.15}.paint(p, QRectF(origin.x() + kPillPad, origin.y() + (kHeight - kGlyph) / 2, kGlyph, kGlyph));
    p.setFont(countFont());
    p.setPen(countColor(c, dark));
    p.drawText(QRectF(origin.x() + kPillPad + kGlyph + kGlyphGap, origin.y(), s.width(), kHeight),
               Qt::AlignLeft | Qt::AlignVCenter, QString::number(_count));
    p.restore();
}

VomoMessageReactionsRow::VomoMessageReactionsRow(const ChatMessage &message, bool room, QString chatTitle,
                                                 const AppLocalizations &texts, Actions actions, VomoColorsPtr colors,
                                                 bool dark)
    : _texts(texts), _actions(std::move(actions)), _colors(std::move(colors)), _dark(dark)
{
    // The own account's emoji are fetched once here and then looked up for each pill to decide its
    // highlight.
    const QStringList mine = message.myReactions();
    for (const auto &[emoji, reactors] : sortedReactions(message)) {
        QStringList names;
        for (const QString &r : reactors)
            names << reactionReactorName(r, room, texts, chatTitle);
        auto pill = std::make_unique<VomoReactionPill>(emoji, int(reactors.size()), mine.contains(emoji),
                                                       names.join(QStringLiteral(", ")));
        pill->onRepaint = [this] { requestRepaint(); };
        _pills.push_back(std::move(pill));
    }
    _addShown.onStep = [this] { requestRepaint(); };
    _addHover.onStep = [this] { requestRepaint(); };
    _longPress.setSingleShot(true);
    _longPress.setInterval(kLongPressMs);
    // No context object is needed: the timer is a member, so the connection ends when the row is
    // destroyed.
    QObject::connect(&_longPress, &QTimer::timeout, [this] {
        // A held press opens the details and is no tap any more.
        if (_pressedPill < 0 || _pressedPill >= int(_pills.size()))
            return;
        // The emoji is copied and the press cleared before the callback runs. The later button
        // release then finds no pressed pill and does not toggle as well.
        const QString emoji = _pills[size_t(_pressedPill)]->emoji();
        _pills[size_t(_pressedPill)]->setPressed(false);
        _pressedPill = -1;
        if (const auto details = _actions.details)
            details(emoji);
    });
}

ReactionMap VomoMessageReactionsRow::sortedReactions(const ChatMessage &message)
{
    // Empty reactor ids are dropped first, so the count on a pill equals the number of names in
    // its tooltip. An emoji left with no reactor gets no pill.
    ReactionMap kept;
    for (const auto &[emoji, reactors] : message.reactions()) {
        QStringList named;
        for (const QString &r : reactors)
            if (!r.isEmpty())
                named << r;
        if (!emoji.isEmpty() && !named.isEmpty())
            kept.emplace_back(emoji, named);
    }
    // With counts A 1, B 3, C 1 the order becomes B, A, C; a plain sort could swap A and C.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto &a, const auto &b) { return a.second.size() > b.second.size(); });
    return kept;
}

void VomoMessageReactionsRow::setColors(VomoColorsPtr colors, bool dark)
{
    _colors = std::move(colors);
    _dark = dark;
    requestRepaint();
}

void VomoMessageReactionsRow::setAddButtonVisible(bool visible)
{
    _addShown.setTarget(visible ? 1 : 0);
    // Hiding the button also ends its hover at once, because no pointer move may follow to do it.
    if (!visible && _addHovered) {
        _addHovered = false;
        _addHover.setTarget(0);
    }
}

void VomoMessageReactionsRow::pointerLeft()
{
    for (auto &pill : _pills) {
        pill->setHovered(false);
        pill->setPressed(false);
    }
    _addHovered = false;
    _addHover.setTarget(0);
}

QString VomoMessageReactionsRow::addButtonTooltip() const
{
    return vomoPick(_texts, "Add reaction", "Добавить реакцию", "Додати реакцію");
}

QRectF VomoMessageReactionsRow::pillRect(int index) const
{
    return index >= 0 && index < int(_rects.size()) ? _rects[size_t(index)] : QRectF();
}

QSizeF VomoMessageReactionsRow::layout(qreal maxWidth)
{
    _laidWidth = maxWidth;
    _rects.clear();
    // Without pills there is no add button either, and the top gap is not reserved, so the block
    // takes no height.
    if (_pills.empty()) {
        _addRect = {};
        _size = {0, 0};
        return _size;
    }
    // Flow left to right, wrapping; items are centred on their line.
    std::vector<QSizeF> sizes;
    for (const auto &pill : _pills)
        sizes.push_back(pill->size());
    // The add button is laid out as the last item even while it is invisible, so fading it in
    // never changes the block's size or moves a pill.
    sizes.emplace_back(kAddSize, kAddSize);
    std::vector<QRectF> rects(sizes.size());
    qreal x = 0, y = kTopGap, lineH = 0, widest = 0;
    size_t lineStart = 0;
    // A line can be centred only when its tallest item is known, so tops are corrected when the
    // line ends. It uses the current y and lineH and must run before they change.
    auto closeLine = [&](size_t end) {
        for (size_t j = lineStart; j < end; ++j)
            rects[j].moveTop(y + (lineH - rects[j].height()) / 2);
    };
    for (size_t i = 0; i < sizes.size(); ++i) {
        // The x > 0 test leaves an item wider than maxWidth alone on its line instead of wrapping
        // for ever emptier ones. For widths 43, 43 and 24 in 100, the items start at 0 and 47; the
        // third would end at 94 + 24 = 118, so it wraps to y = 5 + 24 + 4 = 33. The result is 90
        // wide and 57 high.
        if (x > 0 && x + sizes[i].width() > maxWidth) {
            closeLine(i);
            y += lineH + kSpacing;
            x = 0;
            lineH = 0;
            lineStart = i;
        }
        rects[i] = QRectF(QPointF(x, y), sizes[i]);
        widest = std::max(widest, x + sizes[i].width());
        x += sizes[i].width() + kSpacing;
        lineH = std::max(lineH, sizes[i].height());
    }
    closeLine(sizes.size());
    // The last rectangle belongs to the add button; removing it makes the indexes of _rects match
    // those of _pills.
    _addRect = rects.back();
    rects.pop_back();
    _rects = std::move(rects);
    _size = {widest, y + lineH};
    return _size;
}

void VomoMessageReactionsRow::paint(QPainter &p, const QPointF &origin) const
{
    if (_pills.empty())
        return;
    const VomoColors &c = *_colors;
    // The second bound means that no pill is drawn before the first layout.
    for (size_t i = 0; i < _pills.size() && i < _rects.size(); ++i)
        _pills[i]->paint(p, origin + _rects[i].topLeft(), c, _dark);
    const qreal a = _addShown.value();
    if (a <= 0)
        return;
    p.save();
    // The fade multiplies the painter's opacity, so a row that is itself drawn faded keeps that
    // effect.
    p.setOpacity(p.opacity() * a);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = _addRect.translated(origin);
    const qreal h = _addHover.value();
    p.setPen(QPen(c.border, 1));
    p.setBrush(lerpColor(_dark ? c.cardBg : c.chipBg, c.tintBg, h));
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    const QRectF icon(box.center() - QPointF(7, 7), QSizeF(14, 14));
    RowActionGlyphs::paint(p, QStringLiteral("smile-plus"), icon, lerpColor(c.textSecondary, c.accent, h), 2);
    p.restore();
}

int VomoMessageReactionsRow::_pillAt(const QPointF &pos) const
{
    // Before layout the list is empty and nothing is hit. Points in the gaps between pills give
    // -1.
    for (size_t i = 0; i < _rects.size(); ++i)
        if (_rects[i].contains(pos))
            return int(i);
    return -1;
}

bool VomoMessageReactionsRow::_onAdd(const QPointF &pos) const
{
    // A hidden (or hiding) button takes no pointer input.
    return !_pills.empty() && _addShown.target() > 0 && _addRect.contains(pos);
}

Qt::CursorShape VomoMessageReactionsRow::cursorAt(const QPointF &pos) const
{
    return _pillAt(pos) >= 0 || _onAdd(pos) ? Qt::PointingHandCursor : Qt::ArrowCursor;
}

QString VomoMessageReactionsRow::tooltipAt(const QPointF &pos) const
{
    const int i = _pillAt(pos);
    if (i >= 0)
        return _pills[size_t(i)]->tooltip();
    if (_onAdd(pos))
        return addButtonTooltip();
    return {};
}

void VomoMessageReactionsRow::_hover(const QPointF &pos)
{
    // With no hit the index is -1, which equals no pill's index, so this loop also clears the
    // hover when the pointer is in a gap.
    const int hit = _pillAt(pos);
    for (size_t i = 0; i < _pills.size(); ++i)
        _pills[i]->setHovered(int(i) == hit);
    const bool onAdd = _onAdd(pos);
    if (onAdd != _addHovered) {
        _addHovered = onAdd;
        _addHover.setTarget(onAdd ? 1 : 0);
    }
}

bool VomoMessageReactionsRow::mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers)
{
    _hover(pos);
    const int i = _pillAt(pos);
    if (i >= 0) {
        if (button == Qt::RightButton) {
            // A right click opens the details and never toggles.
            const QString emoji = _pills[size_t(i)]->emoji();
            // The callback is copied to a local so that it survives if the call replaces this row.
            if (const auto details = _actions.details)
                details(emoji);
            return true;
        }
        if (button != Qt::LeftButton)
            return false;
        // Index, press position and timer are set together: the release needs the first two, and
        // the timer's handler reads the index when it fires after 500 ms.
        _pressedPill = i;
        _pills[size_t(i)]->lastDownGlobal = _global(pos);
        _pills[size_t(i)]->setPressed(true);
        _longPress.start();
        return true;
    }
    if (button == Qt::LeftButton && _onAdd(pos)) {
        _pressedAdd = true;
        return true;
    }
    return false;
}

bool VomoMessageReactionsRow::mouseMove(const QPointF &pos, Qt::MouseButtons buttons)
{
    // Hover is refreshed only while the left button is up; during a press the highlight stays as
    // it was.
    if (!(buttons & Qt::LeftButton)) {
        _hover(pos);
        return false;
    }
    if (_pressedPill >= 0 && _pillAt(pos) != _pressedPill) {
        // Dragged off the pill: no tap, no long press.
        _pills[size_t(_pressedPill)]->setPressed(false);
        // Clearing the index makes the cancel final: moving back onto the pill does not arm it
        // again.
        _pressedPill = -1;
        _longPress.stop();
    }
    return _pressedPill >= 0 || _pressedAdd;
}

bool VomoMessageReactionsRow::mouseRelease(const QPointF &pos, Qt::MouseButton button)
{
    if (button != Qt::LeftButton)
        return false;
    // The timer stops before anything else, so a finished press cannot open the details later.
    _longPress.stop();
    if (_pressedPill >= 0) {
        const int i = _pressedPill;
        // The press state is reset before the action, since the members may be gone once it
        // returns.
        _pressedPill = -1;
        _pills[size_t(i)]->setPressed(false);
        if (_pillAt(pos) == i && _actions.toggle) {
            // The toggle may rebuild the row: hand over copies.
            const QString emoji = _pills[size_t(i)]->emoji();
            const QPointF at = _pills[size_t(i)]->lastDownGlobal;
            const auto toggle = _actions.toggle;
            toggle(emoji, at);
        }
        return true;
    }
    if (_pressedAdd) {
        _pressedAdd = false;
        // The release must land on the button while it is still shown; otherwise the press is used
        // up without opening the picker.
        if (_onAdd(pos) && _actions.openPicker) {
            const auto open = _actions.openPicker;
            // Only the top-left corner is mapped to global coordinates; the size is passed on
            // unchanged.
            open(QRectF(_global(_addRect.topLeft()), _addRect.size()));
        }
        return true;
    }
    return false;
}

} // namespace ostrel
