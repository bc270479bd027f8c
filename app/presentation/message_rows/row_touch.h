// Touch mode of a message row: swipe left to reply, long press to the action panel, double tap for a heart.
// Only a touch target platform runs it; a desktop build stays in pointer mode.
#pragma once

#include "data/local/chat_message.h"
#include "presentation/message_rows/vomo_hover_actions.h"
#include "presentation/message_rows/vomo_message_action_panel.h"

#include <QPixmap>
#include <QPointF>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

class QPainter;
class QWidget;

namespace ostrel {

class AppLocalizations;

// Whether rows run touch mode (the theme's target platform is a touch one).
[[nodiscard]] bool rowTouchMode();

// Whether a row can be swiped to reply: touch mode, not exiting, not retracted, not a video.
[[nodiscard]] bool canSwipeReply(bool touchMode, bool exiting, const ChatMessage &message);

// The reply reveal's circle scale at a reveal value: it grows an extra 15 % past the trigger distance.
[[nodiscard]] qreal replyRevealScale(qreal reveal);

// Paints the reply reveal at the right edge of rowRect: a 56 px area centring a 40 px accent circle with a
// white reply arrow, faded and scaled by the reveal; nothing at reveal 0.
void paintReplyReveal(QPainter &painter, const QRectF &rowRect, qreal reveal, const QColor &accent);

// The swipe-to-reply tracker: pointer deltas in, reveal (0..1) and the reply decision out.
class VomoRowSwipe {
public:
    static constexpr qreal kRevealPx = 72;
    static constexpr qreal kTriggerPx = 56;
    static constexpr qreal kDecidePx = 8;

    VomoRowSwipe();

    void down();
    void move(const QPointF &delta, bool panelOpen = false);
    // True when the release replies (dx below −56 and mostly horizontal).
    bool up(bool panelOpen = false);
    void cancel();

    [[nodiscard]] qreal reveal() const { return _reveal; }
    [[nodiscard]] qreal slide() const { return _reveal * kRevealPx; }
    [[nodiscard]] bool tracking() const { return _tracking; }
    [[nodiscard]] bool decided() const { return _decided; }
    [[nodiscard]] bool horizontal() const { return _horizontal; }
    [[nodiscard]] bool settling() const { return _spring.isActive(); }
    // Springs the reveal back to 0 (mass 1, stiffness 500, damping 45); at once with reduced motion.
    void settle();

    std::function<void()> onChanged;

private:
    void _setReveal(qreal v);
    void _springTick();

    qreal _dx = 0, _dy = 0;
    bool _tracking = false, _decided = false, _horizontal = false;
    qreal _reveal = 0;
    qreal _velocity = 0;
    QTimer _spring;
};

// The action panel's entries for a message, in menu order. "Pin" is left out: nothing here can pin.
[[nodiscard]] QList<VomoMessageAction> vomoPanelActions(const ChatMessage &message, const AppLocalizations &texts);
// The footer name: the localised "You" for own messages, else the incoming sender label.
[[nodiscard]] QString panelFooterName(const ChatMessage &message, bool room, const QString &chatTitle,
                                      const AppLocalizations &texts);

// The row's touch side: long press to the panel, running a chosen action, the heart on double tap.
class VomoRowTouch {
public:
    static constexpr qreal kDragPx = 16;

    VomoRowTouch(QWidget *context, VomoMessageRowActions &actions, const AppLocalizations &texts);
    ~VomoRowTouch();

    // What the panel shows of the row, measured when the press starts.
    struct Content {
        QRectF bubbleGlobal; // the row's content (avatar and bubble) in global coordinates
        QPixmap lifted;      // the bubble in its lifted look
    };

    // Long press start: opens the panel unless it is open or the row is exiting or unmeasured.
    void longPressStart(const QPointF &globalPos, const Content &content);
    void longPressMove(const QPointF &globalPos);
    void longPressEnd(const QPointF &globalPos);
    void longPressCancel();
    [[nodiscard]] bool dragged() const { return _dragged; }

    [[nodiscard]] bool panelOpen() const { return _panelOpen; }
    [[nodiscard]] const std::shared_ptr<VomoMessageActionPanelHandle> &panel() const { return _panel; }
    void closePanel();
    // The row is going away (no more panel-open changes reach it).
    void dispose();

    void runPanelAction(const VomoMessageAction &action);
    // Double tap on the text: toggles the heart; the pop and the burst play only when adding.
    void heartReaction(const QPointF &bodyCenterGlobal);

    // Shows a short notice (defaults to the composer's toast in the row's window).
    std::function<void(const QString &)> showToast;
    // Runs when panel-open changes (the row hides while the panel is open).
    std::function<void()> onPanelChanged;

private:
    QPointer<QWidget> _context;
    VomoMessageRowActions &_actions;
    const AppLocalizations &_texts;
    std::shared_ptr<VomoMessageActionPanelHandle> _panel;
    bool _panelOpen = false;
    bool _disposing = false;
    QPointF _start;
    bool _dragged = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace ostrel
