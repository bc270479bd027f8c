/*
 * Provides the action bar painted over a message row and the state behind it. VomoHoverActions
 * lays out, paints and hit-tests the buttons and reports clicks through the handlers in its
 * options. VomoMessageRowActions holds the message, the callbacks, the delete confirmation and the
 * reaction picker, and turns them into fresh bar options in _syncBar, so a state change that
 * affects the buttons must end there. Two block adapters at the end put the shared actions into a
 * row, and chatBlocRowCallbacks connects them to the chat bloc. Handlers may rebuild or destroy
 * what called them, hence the local copies and alive flags throughout.
 */
#include "presentation/message_rows/vomo_hover_actions.h"

#include "presentation/accessibility/painted_accessibility.h"

#include "presentation/chat_bloc/chat_bloc.h"
#include "presentation/common/message_classification.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/message_rows/reactions/reaction_effects.h"
#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/message_rows/reactions/vomo_message_reactions_row.h"
#include "presentation/message_rows/reactions/vomo_reaction_details_sheet.h"
#include "presentation/message_rows/reactions/vomo_reaction_picker.h"
#include "presentation/message_rows/row_action_glyphs.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QPainter>
#include <QWidget>

namespace ostrel {

namespace {
constexpr qreal kPadLeft = 3;
constexpr qreal kPadRight = 5;
constexpr qreal kPadY = 3;
constexpr qreal kSeparatorW = 5; // 1 px line with 2 px either side
const QColor kDangerRed(0xC1, 0x3A, 0x3A);
} // namespace

VomoHoverActions::VomoHoverActions(Options options, const AppLocalizations &texts, VomoColorsPtr colors, bool dark)
    : _options(std::move(options)), _texts(&texts), _colors(std::move(colors)), _dark(dark)
{
    _opacity.onStep = [this] { requestRepaint(); };
    _danger.onStep = [this] { requestRepaint(); };
    // The connection has no receiver object that would end it, so its handle is kept and cut in
    // the destructor; otherwise a language change would call into a destroyed bar. The texts are
    // held by pointer because this handler swaps them.
    _languageLink = QObject::connect(&AppLocalizationScope::instance(), &AppLocalizationScope::changed, [this] {
        _texts = &AppLocalizationScope::instance().texts();
        requestRepaint();
    });
    _build();
}

VomoHoverActions::~VomoHoverActions()
{
    QObject::disconnect(_languageLink);
}

void VomoHoverActions::setOptions(Options options)
{
    _options = std::move(options);
    _build();
    requestRepaint();
}

void VomoHoverActions::setColors(VomoColorsPtr colors, bool dark)
{
    _colors = std::move(colors);
    _dark = dark;
    requestRepaint();
}

// Rebuilds the buttons from the options, in display order, and gives each its rectangle in bar
// coordinates. Hover is tracked by index, so the highlight stays with the slot under the pointer
// even if another button now fills it.
void VomoHoverActions::_build()
{
    const int keepHover = _hovered;
    _items.clear();
    for (const QString &e : vomoQuickReactions())
        _items.push_back({Kind::React, e, {}});
    _items.push_back({Kind::More, {}, {}});
    _items.push_back({Kind::Separator, {}, {}});
    _items.push_back({Kind::Reply, {}, {}});
    if (_options.canForward)
        _items.push_back({Kind::Forward, {}, {}});
    if (_options.canCopy)
        _items.push_back({Kind::Copy, {}, {}});
    if (_options.canEdit)
        _items.push_back({Kind::Edit, {}, {}});
    if (_options.canDelete)
        _items.push_back({Kind::Delete, {}, {}});
    qreal x = kPadLeft;
    for (Item &item : _items) {
        const qreal w = item.kind == Kind::Separator ? kSeparatorW : kButton;
        item.rect = QRectF(x, kPadY, w, kButton);
        x += w + kGap;
    }
    // The loop adds a gap after the last button too; it is taken off before the right padding goes
    // on.
    _size = QSizeF(x - kGap + kPadRight, kButton + 2 * kPadY);
    // Hover tweens are matched to items by index and only ever added. If a bar of 12 items shrinks
    // to 10, the 12 tweens remain and the last two rest at 0.
    while (_hover.size() < _items.size()) {
        _hover.push_back(std::make_unique<VomoTween>(200, 0));
        _hover.back()->onStep = [this] { requestRepaint(); };
    }
    // The values jump instead of animating, so rebuilding under a resting pointer does not make
    // the highlight fade in again.
    for (size_t i = 0; i < _hover.size(); ++i)
        _hover[i]->jumpTo(int(i) == keepHover && int(i) < int(_items.size()) ? 1 : 0);
    if (_hovered >= int(_items.size()))
        _hovered = -1;
    _danger.setTarget(_options.deleteArmed ? 1 : 0);
}

// The emoji matters only for React, which has one item per quick reaction. The result is in bar
// coordinates, and empty when the bar has no such button, as for Forward while canForward is
// false.
QRectF VomoHoverActions::itemRect(Kind kind, const QString &emoji) const
{
    for (const Item &item : _items)
        if (item.kind == kind && (kind != Kind::React || item.emoji == emoji))
            return item.rect;
    return {};
}

QString VomoHoverActions::tooltipFor(const Item &item) const
{
    switch (item.kind) {
    case Kind::React: return vomoPick(*_texts, "React", "Реакция", "Реакція");
    case Kind::More: return vomoPick(*_texts, "More reactions", "Ещё реакции", "Ще реакції");
    case Kind::Separator: return {};
    case Kind::Reply: return vomoPick(*_texts, "Reply", "Ответить", "Відповісти");
    case Kind::Forward: return vomoPick(*_texts, "Forward", "Переслать", "Переслати");
    case Kind::Copy: return vomoPick(*_texts, "Copy", "Копировать", "Копіювати");
    case Kind::Edit: return vomoPick(*_texts, "Edit", "Изменить", "Редагувати");
    case Kind::Delete:
        return _options.deleteArmed
                   ? vomoPick(*_texts, "Click again to delete", "Нажмите ещё раз, чтобы удалить",
                              "Натисніть ще раз, щоб видалити")
                   : vomoPick(*_texts, "Delete", "Удалить", "Видалити");
    }
    return {};
}

// Hiding also forgets the hover and a started press, so a release that arrives after the bar began
// to fade triggers nothing.
void VomoHoverActions::setShown(bool shown)
{
    _opacity.setTarget(shown ? 1 : 0);
    if (!shown) {
        _setHovered(-1);
        _pressed = -1;
    }
}

void VomoHoverActions::pointerLeft()
{
    _setHovered(-1);
}

// The rectangle is in host coordinates, so a bar point becomes global by adding the rectangle's
// corner and mapping through the host. Without a host or rectangle the previous mapping stays. The
// mapping holds the host weakly and returns the point unchanged once the host is gone.
void VomoHoverActions::placeInViewport(QWidget *host, const std::optional<QRectF> &rect)
{
    if (!host || !rect)
        return;
    const QPointer<QWidget> h(host);
    const QPointF origin = rect->topLeft();
    toGlobal = [h, origin](const QPointF &p) { return h ? QPointF(h->mapToGlobal(origin + p)) : p; };
    if (onHost)
        onHost(host);
}

// The offered width is ignored: the bar does not wrap, and its size was fixed when the buttons
// were built.
QSizeF VomoHoverActions::layout(qreal)
{
    return _size;
}

void VomoHoverActions::paint(QPainter &p, const QPointF &origin) const
{
    const qreal a = _opacity.value();
    if (a <= 0)
        return;
    const VomoColors &c = *_colors;
    p.save();
    // Multiplies with the opacity already on the painter, so a bar half faded in within a row
    // painted at 0.5 comes out at 0.25.
    p.setOpacity(p.opacity() * a);
    p.setRenderHint(QPainter::Antialiasing);
    paintVomoBox(p, QRectF(origin, _size), VomoBoxDecoration(c.surface, c.border, 1, 8, c.popupShadows(_dark)));
    for (size_t i = 0; i < _items.size(); ++i) {
        const Item &item = _items[i];
        const QRectF r = item.rect.translated(origin);
        const qreal h = _hover[i]->value();
        if (item.kind == Kind::Separator) {
            p.fillRect(QRectF(r.center().x() - 0.5, r.center().y() - 9, 1, 18), c.border);
            continue;
        }
        QColor fill = lerpColor(c.tintBg, c.selectedBg, h);
        QColor border = c.border;
        QColor icon = lerpColor(c.textSecondary, c.text, h);
        // An own reaction replaces the hover colours, so its button looks the same with or without
        // the pointer on it.
        if (item.kind == Kind::React && _options.myReactions.contains(item.emoji)) {
            fill = withAlpha(c.accent, 0.22);
            border = c.accent;
        }
        // Blends the hover colours towards red as the confirmation arms. At 0 the button looks
        // like the others; at 1 it has a red fill at 20 % alpha (0x33 of 0xFF) and a red border at
        // about 50 % (0x80).
        if (item.kind == Kind::Delete) {
            const qreal d = _danger.value();
            QColor dangerFill = kDangerRed;
            dangerFill.setAlpha(0x33);
            QColor dangerBorder = kDangerRed;
            dangerBorder.setAlpha(0x80);
            fill = lerpColor(fill, dangerFill, d);
            border = lerpColor(border, dangerBorder, d);
            icon = lerpColor(icon, c.danger, d);
        }
        p.setPen(QPen(border, 1));
        p.setBrush(fill);
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
        const QRectF glyph(r.center() - QPointF(7, 7), QSizeF(14, 14));
        switch (item.kind) {
        case Kind::React: ReactionGlyph{item.emoji, 14}.paint(p, glyph); break;
        case Kind::More: RowActionGlyphs::paint(p, QStringLiteral("smile-plus"), glyph, icon); break;
        case Kind::Reply: RowActionGlyphs::paint(p, QStringLiteral("reply"), glyph, icon); break;
        case Kind::Forward: RowActionGlyphs::paint(p, QStringLiteral("forward"), glyph, icon); break;
        case Kind::Copy: RowActionGlyphs::paint(p, QStringLiteral("copy"), glyph, icon); break;
        case Kind::Edit: RowActionGlyphs::paint(p, QStringLiteral("pencil"), glyph, icon); break;
        case Kind::Delete:
            RowActionGlyphs::paint(p, _options.deleteArmed ? QStringLiteral("x") : QStringLiteral("trash"), glyph, icon);
            break;
        case Kind::Separator: break;
        }
    }
    p.restore();
}

// Separators, gaps and padding give -1, and so does any position while the bar is not shown, so
// cursor, tooltip and clicks need no check of their own for that.
int VomoHoverActions::_itemAt(const QPointF &pos) const
{
    if (!shown())
        return -1;
    for (size_t i = 0; i < _items.size(); ++i)
        if (_items[i].kind != Kind::Separator && _items[i].rect.contains(pos))
            return int(i);
    return -1;
}

// Starts the old button's fade out and the new one's fade in. The index must be -1 or a valid item
// index, since only the old one is checked against the tween list.
void VomoHoverActions::_setHovered(int index)
{
    if (index == _hovered)
        return;
    if (_hovered >= 0 && _hovered < int(_hover.size()))
        _hover[size_t(_hovered)]->setTarget(0);
    _hovered = index;
    if (_hovered >= 0)
        _hover[size_t(_hovered)]->setTarget(1);
}

Qt::CursorShape VomoHoverActions::cursorAt(const QPointF &pos) const
{
    return _itemAt(pos) >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor;
}

QString VomoHoverActions::tooltipAt(const QPointF &pos) const
{
    const int i = _itemAt(pos);
    return i >= 0 ? tooltipFor(_items[size_t(i)]) : QString();
}

bool VomoHoverActions::mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers)
{
    if (!shown() || !QRectF(QPointF(), _size).contains(pos))
        return false;
    // A press anywhere on the bar belongs to the bar, so the row does not treat it as a tap on itself.
    _pressed = button == Qt::LeftButton ? _itemAt(pos) : -1;
    // One past the last index marks a press between buttons. With 10 items the buttons are 0 to 9
    // and the mark is 10: the press still counts as the bar's, but no button matches it on
    // release.
    if (_pressed < 0 && button == Qt::LeftButton)
        _pressed = int(_items.size()); // on the bar, not on a button
    // Kept for React, which reports where the press began and not where it was released.
    _pressGlobal = _global(pos);
    return true;
}

bool VomoHoverActions::mouseMove(const QPointF &pos, Qt::MouseButtons buttons)
{
    // Hover is frozen while the left button is held, so dragging across the bar does not light up
    // other buttons.
    if (!(buttons & Qt::LeftButton))
        _setHovered(_itemAt(pos));
    return _pressed >= 0;
}

bool VomoHoverActions::mouseRelease(const QPointF &pos, Qt::MouseButton button)
{
    if (button != Qt::LeftButton || _pressed < 0)
        return false;
    // The press is cleared before any handler runs, so a handler that re-enters the bar finds none
    // pending. A click counts only when press and release hit the same button; pressing Reply and
    // releasing on Copy does nothing, yet the release is still consumed.
    const int pressed = std::exchange(_pressed, -1);
    const int hit = _itemAt(pos);
    if (hit < 0 || hit != pressed)
        return true;
    // Handlers may rebuild the bar: copy what they need first.
    const Item item = _items[size_t(hit)];
    const Options o = _options;
    switch (item.kind) {
    case Kind::React:
        if (o.onReact)
            o.onReact(item.emoji, _pressGlobal);
        break;
    case Kind::More:
        // Only the corner is mapped to global coordinates; the anchor keeps the button's own size.
        if (o.onMore)
            o.onMore(QRectF(_global(item.rect.topLeft()), item.rect.size()));
        break;
    case Kind::Reply:
        if (o.onReply)
            o.onReply();
        break;
    case Kind::Forward:
        if (o.onForward)
            o.onForward();
        break;
    case Kind::Copy:
        if (o.onCopy)
            o.onCopy();
        break;
    case Kind::Edit:
        if (o.onEdit)
            o.onEdit();
        break;
    case Kind::Delete:
        if (o.onDelete)
            o.onDelete();
        break;
    case Kind::Separator: break;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------

VomoMessageRowActions::VomoMessageRowActions(QWidget *context, const AppLocalizations &texts)
    : _context(context), _texts(&texts)
{
    _languageLink = QObject::connect(&AppLocalizationScope::instance(), &AppLocalizationScope::changed,
                                     [this] { _texts = &AppLocalizationScope::instance().texts(); });
    // Without a context widget there is no theme to read, so the bar starts with the light
    // colours.
    _bar = std::make_unique<VomoHoverActions>(VomoHoverActions::Options{}, texts,
                                              context ? VomoContext::vomo(context) : VomoColors::light(),
                                              context && VomoContext::isDark(context));
    // When the actions were created without a widget, the first host the bar is placed in becomes
    // the context. Later hosts do not replace it.
    _bar->onHost = [this](QWidget *host) {
        if (!_context)
            _context = host;
    };
    _syncBar();
}

VomoMessageRowActions::~VomoMessageRowActions()
{
    QObject::disconnect(_languageLink);
    *_alive = false;
    // The alive flag is already false here, so if closing the picker runs its callbacks, they
    // leave this half-destroyed object alone. The callbacks share ownership of the flag and can
    // read it even after the object is gone.
    closeReactionPicker();
}

// Ownership, copyable text and own reactions decide which buttons appear and how they look, so a
// new message rebuilds the bar.
void VomoMessageRowActions::setMessage(const ChatMessage &message, bool room, QString chatTitle)
{
    _message = message;
    _room = room;
    _chatTitle = std::move(chatTitle);
    _syncBar();
}

// Forward and Copy exist only while their callbacks are set, so changing the callbacks rebuilds
// the bar as well.
void VomoMessageRowActions::setCallbacks(Callbacks callbacks)
{
    _callbacks = std::move(callbacks);
    _syncBar();
}

// Derives the whole bar from the current state. An incoming text message with onCopy set and
// onForward empty gets the quick reactions, More, Reply and Copy. The handlers may capture this
// directly because the bar is owned by this object.
void VomoMessageRowActions::_syncBar()
{
    VomoHoverActions::Options o;
    o.canForward = bool(_callbacks.onForward);
    o.canCopy = bool(_callbacks.onCopy) && copyableMessageText(_message).has_value();
    o.canEdit = _message.isOutgoing;
    o.canDelete = _message.isOutgoing;
    o.deleteArmed = _deleteArmed;
    o.myReactions = _message.myReactions();
    o.onReact = [this](const QString &e, const QPointF &at) { handleToggleReaction(e, at); };
    o.onMore = [this](const QRectF &anchor) { openReactionPicker(anchor); };
    o.onReply = [this] { reply(); };
    o.onForward = [this] { forward(); };
    o.onCopy = [this] { copy(); };
    o.onEdit = [this] { edit(); };
    o.onDelete = [this] { deletePressed(); };
    _bar->setOptions(std::move(o));
    _bar->setShown(_hovered && !_exiting && !_message.isRetracted);
    // Runs last, so a listener sees the bar already rebuilt and its visibility updated.
    if (onChanged)
        onChanged();
}

void VomoMessageRowActions::setHovered(bool hovered)
{
    // Tested before the check for an unchanged value, because the Delete key can arm the
    // confirmation while the row is not hovered. There _hovered is already false, and the early
    // return below would leave the confirmation armed.
    if (!hovered && _deleteArmed) {
        // Leaving the row always drops the confirmation.
        _hovered = false;
        _deleteArmed = false;
        _bar->pointerLeft();
        _syncBar();
        return;
    }
    if (_hovered == hovered)
        return;
    _hovered = hovered;
    if (!hovered) {
        _bar->pointerLeft();
        if (_deleteArmed) {
            _deleteArmed = false;
            _syncBar();
            return;
        }
    }
    // Only visibility changes here, so the buttons are not rebuilt and onChanged does not run.
    _bar->setShown(_hovered && !_exiting && !_message.isRetracted);
}

// Returns early when nothing is armed, which spares the other actions a needless rebuild and
// change notice.
void VomoMessageRowActions::closeActions()
{
    if (!_deleteArmed)
        return;
    _deleteArmed = false;
    _syncBar();
}

// The confirmation is dropped first, so choosing another action cancels a pending delete. The
// callback is copied before it runs, because it may replace the callbacks or destroy this object;
// nothing here is touched afterwards. An empty callback leaves just the disarming. Forward, copy
// and edit follow the same pattern.
void VomoMessageRowActions::reply()
{
    closeActions();
    if (const auto run = _callbacks.onReply)
        run();
}

void VomoMessageRowActions::forward()
{
    closeActions();
    if (const auto run = _callbacks.onForward)
        run();
}

void VomoMessageRowActions::copy()
{
    closeActions();
    if (const auto run = _callbacks.onCopy)
        run();
}

void VomoMessageRowActions::edit()
{
    closeActions();
    if (const auto run = _callbacks.onEdit)
        run();
}

void VomoMessageRowActions::deletePressed()
{
    // Only own messages that still stand can be retracted for everyone.
    if (!_message.isOutgoing || _message.isRetracted || _exiting)
        return;
    // The first press only arms: the bar is rebuilt with its red button and waits. The second
    // finds it armed, disarms and runs the callback, so a further press would start again from the
    // first step.
    if (!_deleteArmed) {
        _deleteArmed = true;
        _syncBar();
        return;
    }
    _deleteArmed = false;
    _syncBar();
    if (const auto run = _callbacks.onDelete)
        run();
}

// A press on the bar itself must not disarm, or the second click on Delete would find the
// confirmation gone and merely arm it again.
void VomoMessageRowActions::tapOutside()
{
    if (_bar->pointerDownInside())
        return;
    closeActions();
}

// One way: nothing here clears the flag again. It is set before the final sync, which therefore
// hides the bar, and from then on deletePressed and menuItems refuse to act.
void VomoMessageRowActions::startExiting()
{
    if (_exiting)
        return;
    _exiting = true;
    _hovered = false;
    _deleteArmed = false;
    closeReactionPicker();
    _syncBar();
}

void VomoMessageRowActions::handleToggleReaction(const QString &emoji, const QPointF &globalPos)
{
    // Read before the toggle, since the callback may update the message and turn the answer
    // around. Adding a reaction at a known position bursts; pressing the same one again finds it
    // already own and removes it without a burst.
    const bool wasMine = _message.myReactions().contains(emoji);
    const QPointer<QWidget> context = _context;
    const auto alive = _alive;
    // A reaction chosen anywhere (the picker, the row menu, a key, a pill) ends any picker left open.
    closeReactionPicker();
    closeVomoReactionPickers(context);
    if (const auto toggle = _callbacks.onToggleReaction)
        toggle(emoji);
    // Only an added reaction bursts; a toggle without a position (from the details sheet) never does.
    if (!wasMine && !globalPos.isNull() && context)
        showReactionBurst(context, globalPos, VomoContext::vomo(context)->accent);
}

// Key labels shown beside the menu entries. Quick reactions and the separator have none and give
// an empty string.
QString VomoMessageRowActions::keyFor(VomoHoverActions::Kind kind)
{
    using K = VomoHoverActions::Kind;
    switch (kind) {
    case K::More: return QStringLiteral("+");
    case K::Reply: return QStringLiteral("R");
    case K::Forward: return QStringLiteral("F");
    case K::Copy: return QStringLiteral("Ctrl+C");
    case K::Edit: return QStringLiteral("E");
    case K::Delete: return QStringLiteral("Del");
    default: return {};
    }
}

// Builds the row menu from the bar's own items, so both offer the same actions in the same order.
// Entries can be chosen after this object is gone, so each handler checks the shared alive flag
// first. An exiting row or a retracted message gives an empty list.
std::vector<VomoBlockMenuItem> VomoMessageRowActions::menuItems(const QRectF &anchorGlobal)
{
    using K = VomoHoverActions::Kind;
    std::vector<VomoBlockMenuItem> out;
    if (_exiting || _message.isRetracted)
        return out;
    const auto alive = _alive;
    for (const VomoHoverActions::Item &item : _bar->items()) {
        VomoBlockMenuItem entry;
        entry.shortcut = keyFor(item.kind);
        switch (item.kind) {
        case K::Separator: continue;
        case K::React:
            entry.label = vomoPick(*_texts, "React", "Реакция", "Реакція") + QLatin1Char(' ') + item.emoji;
            // A menu choice has no press position on the bar, so the burst starts from the centre
            // of the anchor. The emoji is copied because the bar may be rebuilt before the entry
            // runs.
            entry.run = [this, alive, emoji = item.emoji, anchorGlobal] {
                if (*alive)
                    handleToggleReaction(emoji, anchorGlobal.center());
            };
            break;
        case K::More:
            entry.label = vomoPick(*_texts, "More reactions", "Ещё реакции", "Ще реакції");
            // openReactionPicker toggles, so without the check this entry would close a picker
            // that is already open.
            entry.run = [this, alive, anchorGlobal] {
                if (*alive && !pickerOpen())
                    openReactionPicker(anchorGlobal);
            };
            break;
        case K::Delete:
            entry.label = vomoPick(*_texts, "Delete", "Удалить", "Видалити");
            // Choosing Delete in the menu does both steps at once. Unarmed, the first call arms
            // and the second deletes; already armed, only the second call runs. If deletePressed
            // refuses, nothing becomes armed and the second call is skipped.
            entry.run = [this, alive] {
                if (!*alive)
                    return;
                if (!_deleteArmed)
                    deletePressed();
                if (_deleteArmed)
                    deletePressed();
            };
            // The key keeps the two separate presses: one call per key press, and the announcement
            // comes only when that press armed the confirmation.
            entry.keyRun = [this, alive] {
                if (!*alive)
                    return;
                deletePressed();
                // Armed by the key: the second press is asked for aloud.
                if (_deleteArmed)
                    announceToScreenReader(_context, vomoPick(*_texts, "Press Delete again to delete",
                                                              "Нажмите Delete ещё раз, чтобы удалить",
                                                              "Натисніть Delete ще раз, щоб видалити"));
            };
            break;
        default:
            // Reply, Forward, Copy and Edit reuse the bar's tooltip as their label.
            entry.label = _bar->tooltipFor(item);
            entry.run = [this, alive, kind = item.kind] {
                if (!*alive)
                    return;
                switch (kind) {
                case K::Reply: reply(); break;
                case K::Forward: forward(); break;
                case K::Copy: copy(); break;
                case K::Edit: edit(); break;
                default: break;
                }
            };
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// Acts as a toggle: a second request while the picker is open closes it. The first callback clears
// the scroll subscription and the handle when the picker closes; the second routes a chosen emoji
// through handleToggleReaction like any other reaction.
void VomoMessageRowActions::openReactionPicker(const QRectF &anchorGlobal)
{
    if (pickerOpen()) {
        closeReactionPicker();
        return;
    }
    const auto alive = _alive;
    auto handle = showVomoReactionPicker(
        _context, _message.myReactions(),
        [this, alive] {
            if (!*alive)
                return;
            _stopListening();
            _picker.reset();
        },
        [this, alive](const QString &emoji, const QPointF &at) {
            if (*alive)
                handleToggleReaction(emoji, at);
        },
        anchorGlobal);
    // No handle means no picker was shown, so nothing is stored or subscribed.
    if (!handle)
        return;
    _picker = std::move(handle);
    // The anchor is a fixed global rectangle, so the picker is closed when the subscribed signal
    // fires instead of being moved along.
    if (_subscribe)
        _scrollConnection = _subscribe([this, alive] {
            if (*alive)
                closeReactionPicker();
        });
}

// Clears the stored connection as well, so a repeated call finds nothing to cut.
void VomoMessageRowActions::_stopListening()
{
    if (_scrollConnection)
        QObject::disconnect(_scrollConnection);
    _scrollConnection = {};
}

void VomoMessageRowActions::closeReactionPicker()
{
    _stopListening();
    // The handle is moved out before closing. If closing runs the picker's callback or leads back
    // here, the member is already empty and the picker is not closed twice.
    if (auto handle = std::move(_picker))
        handle->close();
}

bool VomoMessageRowActions::pickerOpen() const
{
    // A handle may still be stored for a picker that has closed, so having one is not enough.
    return _picker && _picker->isOpen();
}

VomoReactionDetailsSheet *VomoMessageRowActions::detailsSheet() const
{
    return _sheet;
}

void VomoMessageRowActions::showReactionDetails(const QString &emoji)
{
    closeReactionPicker();
    const auto alive = _alive;
    _sheet = showVomoReactionDetailsSheet(
        _context, emoji, _room, _message,
        [this, alive](const QString &e) {
            // The null position tells handleToggleReaction to skip the burst, since the sheet
            // covers no particular spot of the row.
            if (*alive)
                handleToggleReaction(e, QPointF());
        },
        _chatTitle, *_texts);
}

namespace {

// Forwards everything to the bar of the shared actions.
class HoverBarBlock : public VomoRowBlock {
public:
    explicit HoverBarBlock(std::shared_ptr<VomoMessageRowActions> actions) : _actions(std::move(actions))
    {
        // The newest block of the shared bar takes its repaints; one it replaced must not drop them.
        bar().onRepaint = [this, alive = std::weak_ptr<char>(_alive)] {
            // The shared bar can outlive this block and keep its callback. The callback holds the
            // token weakly, so it does nothing once the block is destroyed, and no destructor has
            // to unhook it.
            if (!alive.expired())
                requestRepaint();
        };
    }

    QSizeF layout(qreal maxWidth) override { return bar().layout(maxWidth); }
    [[nodiscard]] QSizeF size() const override { return _actions->hoverBar().size(); }
    void paint(QPainter &painter, const QPointF &origin) const override { _actions->hoverBar().paint(painter, origin); }
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &pos) const override { return _actions->hoverBar().cursorAt(pos); }
    [[nodiscard]] QString tooltipAt(const QPointF &pos) const override { return _actions->hoverBar().tooltipAt(pos); }
    bool mousePress(const QPointF &pos, Qt::MouseButton b, Qt::KeyboardModifiers m) override
    {
        return bar().mousePress(pos, b, m);
    }
    bool mouseMove(const QPointF &pos, Qt::MouseButtons b) override { return bar().mouseMove(pos, b); }
    bool mouseRelease(const QPointF &pos, Qt::MouseButton b) override
    {
        // The handlers may drop this block: keep the actions alive through the call.
        const auto keep = _actions;
        return keep->hoverBar().mouseRelease(pos, b);
    }
    void pointerLeft() override { bar().pointerLeft(); }
    void placeInViewport(QWidget *host, const std::optional<QRectF> &rect) override { bar().placeInViewport(host, rect); }

private:
    VomoHoverActions &bar() const { return _actions->hoverBar(); }
    std::shared_ptr<VomoMessageRowActions> _actions;
    std::shared_ptr<char> _alive = std::make_shared<char>(0);
};

// The reactions row that keeps the shared actions alive and follows its place in the viewport.
class ReactionsBlock : public VomoMessageReactionsRow {
public:
    // makeActions is static because it runs while the base class is being built, before this
    // block's own members exist. The add button takes its visibility from the hover state at
    // construction.
    ReactionsBlock(const std::shared_ptr<VomoMessageRowActions> &actions, VomoColorsPtr colors, bool dark)
        : VomoMessageReactionsRow(actions->message(), actions->room(), actions->chatTitle(),
                                  actions->texts(), makeActions(actions), std::move(colors), dark),
          _actions(actions)
    {
        setAddButtonVisible(actions->hovered());
    }

    bool mouseRelease(const QPointF &pos, Qt::MouseButton b) override
    {
        // A handler may drop this block and with it the last reference to the actions; the local
        // copy keeps them alive until the call returns.
        const auto keep = _actions;
        return VomoMessageReactionsRow::mouseRelease(pos, b);
    }
    void placeInViewport(QWidget *host, const std::optional<QRectF> &rect) override
    {
        // Without a host or rectangle the last mapping stays in use. As with the bar, the first
        // host becomes the actions' context if none is set.
        if (!host || !rect)
            return;
        const QPointer<QWidget> h(host);
        const QPointF origin = rect->topLeft();
        toGlobal = [h, origin](const QPointF &p) { return h ? QPointF(h->mapToGlobal(origin + p)) : p; };
        if (!_actions->context())
            _actions->setContext(host);
    }

private:
    static Actions makeActions(const std::shared_ptr<VomoMessageRowActions> &actions)
    {
        // The handlers hold the actions weakly, so a copy of them that outlives the block neither
        // keeps the actions alive nor calls into destroyed ones.
        const std::weak_ptr<VomoMessageRowActions> weak = actions;
        Actions a;
        a.toggle = [weak](const QString &e, const QPointF &at) {
            if (auto s = weak.lock())
                s->handleToggleReaction(e, at);
        };
        a.openPicker = [weak](const QRectF &anchor) {
            if (auto s = weak.lock())
                s->openReactionPicker(anchor);
        };
        a.details = [weak](const QString &e) {
            if (auto s = weak.lock())
                s->showReactionDetails(e);
        };
        return a;
    }
    std::shared_ptr<VomoMessageRowActions> _actions;
};

} // namespace

// The block shares ownership of the actions, so they live at least as long as the row that shows
// the bar.
std::unique_ptr<VomoRowBlock> makeHoverBarBlock(std::shared_ptr<VomoMessageRowActions> actions)
{
    return std::make_unique<HoverBarBlock>(std::move(actions));
}

std::unique_ptr<VomoRowBlock> makeReactionsBlock(const std::shared_ptr<VomoMessageRowActions> &actions,
                                                 VomoColorsPtr colors, bool dark)
{
    return std::make_unique<ReactionsBlock>(actions, std::move(colors), dark);
}

// Turns row actions into events for the bloc. The callbacks may outlive the bloc, so each one
// checks a weak pointer before dispatching. Delete, reply and edit also test the message again
// when they run, as it may have been retracted since the bar was built. onForward and onCopy are
// left empty, so the bar shows neither button unless the caller sets them.
VomoMessageRowActions::Callbacks chatBlocRowCallbacks(ChatBloc &bloc, const MessageRef &message)
{
    QPointer<ChatBloc> target(&bloc);
    VomoMessageRowActions::Callbacks c;
    c.onToggleReaction = [target, message](const QString &emoji) {
        if (target)
            target->dispatch(ToggleReaction{message, emoji});
    };
    c.onDelete = [target, message] {
        if (target && message && message->isOutgoing && !message->isRetracted)
            target->dispatch(DeleteMessage{message});
    };
    c.onReply = [target, message] {
        if (target && message && !message->isRetracted)
            target->dispatch(ReplyMessage{message});
    };
    c.onEdit = [target, message] {
        if (target && message && message->isOutgoing && !message->isRetracted)
            target->dispatch(StartEdit{message});
    };
    return c;
}

} // namespace ostrel
