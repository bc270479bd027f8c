/*
 * Handles touch on a message row: swiping left to reply, the long-press action panel and the heart
 * reaction. VomoRowSwipe takes down(), then move() calls, then up() or cancel(); it turns the
 * travel into a reveal from 0 to 1, reports changes through onChanged and springs back afterwards.
 * VomoRowTouch opens the panel on a long press, passes the finger's later moves and release on to
 * it, and routes the chosen action to the row's callbacks. Its _alive and _disposing flags keep
 * late panel callbacks from reaching a destroyed row or reporting a change during teardown.
 */
#include "presentation/message_rows/row_touch.h"

#include "presentation/common/message_classification.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/composer/vomo_recording_bar.h"
#include "presentation/message_rows/reactions/reaction_effects.h"
#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/message_rows/row_action_glyphs.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QDateTime>
#include <QLineF>
#include <QPainter>
#include <QWidget>

#include <cmath>

namespace ostrel {

bool rowTouchMode()
{
    return VomoTargetPlatform::isTouch();
}

bool canSwipeReply(bool touchMode, bool exiting, const ChatMessage &message)
{
    if (!touchMode || exiting || message.isRetracted)
        return false;
    // A missing MIME type is passed as an empty string, so the check then has the address to go
    // by.
    return !(message.attachmentUrl && isVideoAttachment(*message.attachmentUrl, message.attachmentMime.value_or(QString())));
}

// Grows from 0.7 to 1.0 with the reveal, plus up to 0.15 more over the 16 px after the trigger
// distance. The extra growth shows that letting go will now reply.
qreal replyRevealScale(qreal reveal)
{
    const qreal k = std::clamp((reveal - VomoRowSwipe::kTriggerPx / VomoRowSwipe::kRevealPx) /
                                   (16.0 / VomoRowSwipe::kRevealPx),
                               0.0, 1.0);
    return 0.7 + 0.3 * reveal + 0.15 * k;
}

void paintReplyReveal(QPainter &p, const QRectF &rowRect, qreal reveal, const QColor &accent)
{
    if (reveal <= 0)
        return;
    const QRectF area(rowRect.right() - 56, rowRect.top(), 56, rowRect.height());
    // At reveal 0.5, before the trigger distance, the scale is 0.85 and the circle 34 wide; the
    // arrow takes half of that, 17.
    const qreal d = 40 * replyRevealScale(reveal);
    const QRectF circle(area.center() - QPointF(d / 2, d / 2), QSizeF(d, d));
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Multiplied into the current opacity, so a row that is already fading stays faded.
    p.setOpacity(p.opacity() * std::clamp(reveal, 0.0, 1.0));
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    p.drawEllipse(circle);
    const qreal g = 20 * d / 40;
    RowActionGlyphs::paint(p, QStringLiteral("reply"), QRectF(circle.center() - QPointF(g / 2, g / 2), QSizeF(g, g)),
                           Qt::white, 2.4);
    p.restore();
}

VomoRowSwipe::VomoRowSwipe()
{
    _spring.setInterval(16);
    QObject::connect(&_spring, &QTimer::timeout, [this] { _springTick(); });
}

// onChanged runs for real changes only, so repeated moves past either limit cause no extra
// repaints.
void VomoRowSwipe::_setReveal(qreal v)
{
    if (_reveal == v)
        return;
    _reveal = v;
    if (onChanged)
        onChanged();
}

// Leaves a running spring alone: the row keeps settling until a move proves to be horizontal.
void VomoRowSwipe::down()
{
    _dx = _dy = 0;
    _tracking = true;
    _decided = _horizontal = false;
}

void VomoRowSwipe::move(const QPointF &delta, bool panelOpen)
{
    if (!_tracking || panelOpen)
        return;
    _dx += delta.x();
    _dy += delta.y();
    if (!_decided) {
        // Small movements stay undecided, so a trembling finger does not start a swipe. The travel
        // still adds up until one axis reaches kDecidePx.
        if (std::abs(_dx) < kDecidePx && std::abs(_dy) < kDecidePx)
            return;
        _decided = true;
        // Settled once per touch. A tie counts as vertical, and a vertical touch cannot turn into
        // a swipe later.
        _horizontal = std::abs(_dx) > std::abs(_dy);
    }
    if (_horizontal) {
        _spring.stop();
        // Leftward travel is negative, hence the sign change; moving right gives 0, and travel
        // beyond kRevealPx stays at 1.
        _setReveal(std::clamp(-_dx, 0.0, kRevealPx) / kRevealPx);
    }
}

// Returns true when the touch should trigger a reply. The test uses the raw travel, copied before
// the reset, and needs more than kTriggerPx to the left with less vertical travel. The row springs
// back either way.
bool VomoRowSwipe::up(bool panelOpen)
{
    if (!_tracking)
        return false;
    _tracking = false;
    if (panelOpen) {
        _dx = _dy = 0;
        settle();
        return false;
    }
    const qreal dx = _dx, dy = _dy;
    _dx = _dy = 0;
    const bool trigger = dx < -kTriggerPx && std::abs(dx) > std::abs(dy);
    settle();
    return trigger;
}

void VomoRowSwipe::cancel()
{
    _tracking = false;
    _dx = _dy = 0;
    settle();
}

void VomoRowSwipe::settle()
{
    if (_reveal == 0)
        return;
    // With reduced motion the row jumps back at once.
    if (VomoMotion::reduced()) {
        _spring.stop();
        _setReveal(0);
        return;
    }
    // The spring starts from rest and does not take over the finger's speed.
    _velocity = 0;
    _spring.start();
}

void VomoRowSwipe::_springTick()
{
    // Semi-implicit Euler steps of a damped spring toward 0 (mass 1, stiffness 500, damping 45).
    constexpr qreal dt = 0.016, steps = 4, h = dt / steps;
    qreal x = _reveal;
    for (int i = 0; i < int(steps); ++i) {
        const qreal a = -500 * x - 45 * _velocity;
        _velocity += a * h;
        x += _velocity * h;
    }
    // Both position and speed must be small; the remainder is then set to exactly 0, the value
    // settle() tests for.
    if (std::abs(x) < 0.001 && std::abs(_velocity) < 0.01) {
        _spring.stop();
        x = 0;
    }
    _setReveal(std::max(0.0, x));
    if (x <= 0)
        _spring.stop();
}

// The first string of each entry is the id that runPanelAction() compares, the second the icon
// name; they differ for "edit" and "pencil". Reply and Select stay available for retracted
// messages.
QList<VomoMessageAction> vomoPanelActions(const ChatMessage &m, const AppLocalizations &t)
{
    QList<VomoMessageAction> out;
    out.push_back({QStringLiteral("reply"), QStringLiteral("reply"), vomoPick(t, "Reply", "Ответить", "Відповісти")});
    if (copyableMessageText(m))
        out.push_back({QStringLiteral("copy"), QStringLiteral("copy"), vomoPick(t, "Copy", "Копировать", "Копіювати")});
    if (!m.isRetracted)
        out.push_back(
            {QStringLiteral("forward"), QStringLiteral("forward"), vomoPick(t, "Forward", "Переслать", "Переслати")});
    if (m.isOutgoing && !m.isRetracted)
        out.push_back({QStringLiteral("edit"), QStringLiteral("pencil"), vomoPick(t, "Edit", "Изменить", "Редагувати")});
    // Retraction for everyone: only own messages that still stand.
    if (m.isOutgoing && !m.isRetracted)
        out.push_back(
            {QStringLiteral("delete"), QStringLiteral("trash"), vomoPick(t, "Remove", "Удалить", "Видалити"), true});
    out.push_back({QStringLiteral("select"), QStringLiteral("list-check"), vomoPick(t, "Select", "Выбрать", "Вибрати")});
    return out;
}

QString panelFooterName(const ChatMessage &m, bool room, const QString &chatTitle, const AppLocalizations &t)
{
    if (m.isOutgoing)
        return vomoPick(t, "You", "Вы", "Ви");
    return incomingSenderLabel(chatTitle, room, m);
}

// showToast gets a default here and can be replaced; runPanelAction() skips it when empty.
VomoRowTouch::VomoRowTouch(QWidget *context, VomoMessageRowActions &actions, const AppLocalizations &texts)
    : _context(context), _actions(actions), _texts(texts)
{
    showToast = [this](const QString &text) { showComposerToast(_context, text); };
}

VomoRowTouch::~VomoRowTouch()
{
    *_alive = false;
    // _alive is cleared before this, so callbacks fired while the panel closes return without
    // touching the row.
    dispose();
}

void VomoRowTouch::longPressStart(const QPointF &globalPos, const Content &content)
{
    // Set before the early returns, so that longPressMove() measures from this press even when no
    // panel opens.
    _start = globalPos;
    _dragged = false;
    if (_panelOpen || _actions.exiting())
        return;
    if (content.bubbleGlobal.isEmpty() || !_context || !_context->isVisible())
        return;
    _actions.closeActions();
    _actions.closeReactionPicker();
    const ChatMessage &m = _actions.message();
    VomoMessageActionPanel::Options o;
    o.actions = vomoPanelActions(m, _texts);
    o.bubbleGlobal = content.bubbleGlobal;
    o.liftedBubble = content.lifted;
    o.emojis = vomoReactionSet();
    o.ownReactions = m.myReactions();
    o.footerName = panelFooterName(m, _actions.room(), _actions.chatTitle(), _texts);
    o.footerTime = QDateTime::fromMSecsSinceEpoch(m.timestamp).toString(QStringLiteral("HH:mm"));
    o.hint = vomoPick(_texts, "Tag the message with a reaction for quick access later",
                      "Отметьте сообщение реакцией для быстрого доступа",
                      "Позначте повідомлення реакцією для швидкого доступу");
    // The panel's callbacks hold their own copy of the flag, so they can test it after the row is
    // gone.
    const auto alive = _alive;
    o.onAction = [this, alive](const VomoMessageAction &a) {
        if (*alive)
            runPanelAction(a);
    };
    o.onClosed = [this, alive] {
        if (!*alive)
            return;
        _panel.reset();
        if (_panelOpen && !_disposing) {
            _panelOpen = false;
            if (onPanelChanged)
                onPanelChanged();
        }
    };
    o.onReaction = [this, alive](const QString &emoji, const QPointF &at) {
        if (*alive)
            _actions.handleToggleReaction(emoji, at);
    };
    auto handle = VomoMessageActionPanel::show(_context, std::move(o));
    // Without a panel the state stays closed and no change is reported.
    if (!handle)
        return;
    _panel = std::move(handle);
    _panelOpen = true;
    if (onPanelChanged)
        onPanelChanged();
}

void VomoRowTouch::longPressMove(const QPointF &globalPos)
{
    // Once set, the flag holds until the next press, even if the finger returns to its start.
    if (QLineF(globalPos, _start).length() > kDragPx)
        _dragged = true;
    if (_panel)
        _panel->dragTo(globalPos);
}

void VomoRowTouch::longPressEnd(const QPointF &globalPos)
{
    if (_panel)
        _panel->release(globalPos, _dragged);
}

void VomoRowTouch::longPressCancel()
{
    if (_panel)
        _panel->cancel();
}

void VomoRowTouch::closePanel()
{
    // The handle is moved out first, so an onClosed call during close() finds _panel empty and
    // cannot destroy the object that is still closing.
    if (auto handle = std::move(_panel))
        handle->close();
    // If onClosed has already run, _panelOpen is false here, so the change is reported once.
    if (_panelOpen && !_disposing) {
        _panelOpen = false;
        if (onPanelChanged)
            onPanelChanged();
    }
}

void VomoRowTouch::dispose()
{
    _disposing = true;
    if (auto handle = std::move(_panel))
        handle->close();
}

void VomoRowTouch::runPanelAction(const VomoMessageAction &action)
{
    const auto &c = _actions.callbacks();
    const ChatMessage &m = _actions.message();
    // Holds a copy of the callback, so it stays valid if the call replaces the row's callbacks. An
    // unknown id leaves it empty and nothing runs.
    std::function<void()> run;
    if (action.id == QLatin1String("reply"))
        run = c.onReply;
    else if (action.id == QLatin1String("copy"))
        run = c.onCopy;
    else if (action.id == QLatin1String("forward"))
        run = c.onForward;
    else if (action.id == QLatin1String("edit"))
        run = c.onEdit;
    else if (action.id == QLatin1String("delete")) {
        // The panel's Remove retracts at once, and only what the hover bar would.
        if (m.isOutgoing && !m.isRetracted)
            run = c.onDelete;
    } else if (action.id == QLatin1String("select")) {
        if (showToast)
            showToast(vomoPick(_texts, "Selection is coming soon", "Выбор сообщений скоро появится",
                               "Вибір повідомлень скоро з'явиться"));
        return;
    }
    if (run)
        run();
}

void VomoRowTouch::heartReaction(const QPointF &bodyCenterGlobal)
{
    const ChatMessage &m = _actions.message();
    if (_actions.exiting() || m.isRetracted)
        return;
    // Read before the toggle, which may change the message. A heart that was already there is
    // being taken away, so it gets no effect.
    const bool wasMine = m.myReactions().contains(kReactionHeart);
    // The toggle may destroy the row or its widget. This local QPointer then turns null, and the
    // code after the toggle uses no members.
    const QPointer<QWidget> context = _context;
    if (const auto toggle = _actions.callbacks().onToggleReaction)
        toggle(kReactionHeart);
    if (wasMine || !context)
        return;
    showHeartPop(context, bodyCenterGlobal);
    showReactionBurst(context, bodyCenterGlobal, VomoContext::vomo(context)->accent);
}

} // namespace ostrel
