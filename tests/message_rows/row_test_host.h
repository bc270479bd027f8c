// A stand-in message row for the tests: a bubble, the hover bar at the top right and the reactions row
// under the bubble, with real pointer events routed to the blocks the way the list's rows route them.
#pragma once

#include "l10n/app_localizations.h"
#include "presentation/message_rows/reactions/vomo_message_reactions_row.h"
#include "presentation/message_rows/vomo_hover_actions.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QCoreApplication>
#include <QEnterEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolTip>
#include <QWidget>

#include <memory>

namespace ostrel::test {

// Builds messages with reactions and shows one of them in a widget that behaves like a list row,
// so tests can click, hover and screenshot it. Pointer events reach the row as ordinary Qt events
// and are handed to the hover bar or the reactions row in that block's own coordinates. Choices
// come back through callbacks that record them in string lists. A toggled reaction also changes
// the message one event loop turn later and rebuilds the reactions row, so a test has to spin the
// loop before it checks the new state.
inline const AppLocalizations &texts(const char *lang = "en")
{
    return lookupAppLocalizations(QString::fromLatin1(lang));
}

// Each message built here has the same id, chat and time, so two of them differ in direction, body
// and reactions alone.
inline ChatMessage reactedMessage(bool outgoing, const ReactionMap &reactions, const QString &body = QStringLiteral("Lunch at noon?"))
{
    ChatMessage m;
    m.localId = QStringLiteral("m1");
    m.chatJid = QStringLiteral("ann@example.org");
    m.fromJid = outgoing ? QStringLiteral("me@example.org") : QStringLiteral("ann@example.org");
    m.body = body;
    m.isOutgoing = outgoing;
    m.timestamp = 1773480000000;
    m.setReactions(reactions);
    return m;
}

class RowHost : public QWidget {
public:
    static constexpr qreal kBubbleLeft = 56;
    static constexpr qreal kBubbleTop = 12;

    explicit RowHost(const ChatMessage &message, bool room = false, const AppLocalizations &t = texts())
        : actions(this, t), _texts(t)
    {
        setMouseTracking(true);
        resize(560, 150);
        VomoMessageRowActions::Callbacks cb;
        cb.onToggleReaction = [this](const QString &emoji) {
            // The emoji is recorded at once while the message changes through a zero timer.
            // setMessage() replaces the reactions row, and doing that here could destroy the row
            // whose click handler is still running.
            toggled << emoji;
            // The chat state answers later with the changed message.
            QTimer::singleShot(0, this, [this, emoji] {
                ChatMessage m = actions.message();
                m.toggleMyReaction(emoji);
                setMessage(m);
            });
        };
        cb.onReply = [this] { ran << QStringLiteral("reply"); };
        cb.onForward = [this] { ran << QStringLiteral("forward"); };
        cb.onCopy = [this] { ran << QStringLiteral("copy"); };
        cb.onEdit = [this] { ran << QStringLiteral("edit"); };
        cb.onDelete = [this] { ran << QStringLiteral("delete"); };
        actions.setCallbacks(cb);
        actions.onChanged = [this] { update(); };
        actions.hoverBar().onRepaint = [this] { update(); };
        actions.hoverBar().toGlobal = [this](const QPointF &p) { return QPointF(mapToGlobal(barOrigin() + p)); };
        // Comes last because it creates `reactions`, which the event handlers use without a null
        // check, and uses the bar wired up above.
        setMessage(message, room);
    }

    void setMessage(const ChatMessage &m, std::optional<bool> room = std::nullopt)
    {
        // Without a value the room flag keeps its earlier setting, which is what the delayed
        // change after a toggle relies on.
        if (room)
            _room = *room;
        actions.setMessage(m, _room, QStringLiteral("Ann"));
        VomoMessageReactionsRow::Actions a;
        a.toggle = [this](const QString &e, const QPointF &at) { actions.handleToggleReaction(e, at); };
        a.openPicker = [this](const QRectF &anchor) { actions.openReactionPicker(anchor); };
        a.details = [this](const QString &e) { actions.showReactionDetails(e); };
        // A new row is built for each message, so pointers to the old one are invalid afterwards
        // and the repaint and position callbacks have to be set again.
        reactions = std::make_unique<VomoMessageReactionsRow>(m, _room, QStringLiteral("Ann"), _texts, a,
                                                              VomoContext::vomo(this), VomoContext::isDark(this));
        reactions->onRepaint = [this] { update(); };
        reactions->toGlobal = [this](const QPointF &p) { return QPointF(mapToGlobal(reactionsOrigin() + p)); };
        // At the initial width of 560 this leaves 560 - 56 - 60 = 444 px for the pills. The width
        // is read at this moment, so a host that is resized needs another setMessage() to lay them
        // out again.
        reactions->layout(width() - kBubbleLeft - 60);
        // Carries the hover state over to the new row, so a toggle made under the pointer does not
        // lose the add button.
        reactions->setAddButtonVisible(actions.hovered());
        update();
    }

    [[nodiscard]] QPointF barOrigin() const
    {
        // Derived from the bar's current width, so its right edge stays 8 px from the row's: a 120
        // px bar in a 560 px row starts at 432.
        return {width() - 8 - actions.hoverBar().size().width(), 4};
    }
    [[nodiscard]] QRectF bubbleRect() const { return {kBubbleLeft, kBubbleTop, 260, 44}; }
    [[nodiscard]] QPointF reactionsOrigin() const { return {kBubbleLeft, bubbleRect().bottom()}; }
    // Centre of a bar item / a pill / the add button in widget coordinates.
    [[nodiscard]] QPoint barPoint(VomoHoverActions::Kind kind, const QString &emoji = {}) const
    {
        return (actions.hoverBar().itemRect(kind, emoji).center() + barOrigin()).toPoint();
    }
    [[nodiscard]] QPoint pillPoint(int index) const { return (reactions->pillRect(index).center() + reactionsOrigin()).toPoint(); }
    [[nodiscard]] QPoint addPoint() const { return (reactions->addButtonRect().center() + reactionsOrigin()).toPoint(); }

    void hoverIn()
    {
        QEnterEvent e(QPointF(10, 10), QPointF(10, 10), mapToGlobal(QPointF(10, 10)));
        QCoreApplication::sendEvent(this, &e);
    }
    void hoverOut()
    {
        QEvent e(QEvent::Leave);
        QCoreApplication::sendEvent(this, &e);
    }

    VomoMessageRowActions actions;
    std::unique_ptr<VomoMessageReactionsRow> reactions;
    QStringList toggled;
    QStringList ran;
    int rowTaps = 0;

protected:
    void enterEvent(QEnterEvent *) override
    {
        actions.setHovered(true);
        reactions->setAddButtonVisible(true);
        update();
    }
    void leaveEvent(QEvent *) override
    {
        actions.setHovered(false);
        reactions->setAddButtonVisible(false);
        reactions->pointerLeft();
        update();
    }
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = *VomoContext::vomo(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), actions.hovered() ? c.surfaceAlt : c.surface);
        p.setPen(QPen(c.bubbleInBorder, 1));
        p.setBrush(c.bubbleInBg);
        p.drawRoundedRect(bubbleRect(), 8, 8);
        p.setPen(c.text);
        p.drawText(bubbleRect().adjusted(10, 6, -10, -8), Qt::AlignLeft | Qt::AlignVCenter, actions.message().body);
        p.setPen(Qt::NoPen);
        p.setBrush(c.raisedBg);
        p.drawEllipse(QRectF(8, kBubbleTop, 36, 36));
        reactions->paint(p, reactionsOrigin());
        actions.hoverBar().paint(p, barOrigin());
    }
    void mousePressEvent(QMouseEvent *e) override
    {
        const QPointF pos = e->position();
        _grab = None;
        // The bar is asked before the reactions row, so where they overlap the bar gets the press.
        // A press neither takes counts as a tap on the row, already on press and whatever the
        // button.
        if (actions.hoverBar().mousePress(pos - barOrigin(), e->button(), e->modifiers()))
            _grab = Bar;
        else if (reactions->mousePress(pos - reactionsOrigin(), e->button(), e->modifiers()))
            _grab = Reactions;
        else
            ++rowTaps;
    }
    void mouseMoveEvent(QMouseEvent *e) override
    {
        const QPointF pos = e->position();
        // With the left button down, moves go to the block that took the press, even outside its
        // area. Without it both blocks get them, so each can update its hover state.
        if (_grab == Bar || !(e->buttons() & Qt::LeftButton))
            actions.hoverBar().mouseMove(pos - barOrigin(), e->buttons());
        if (_grab == Reactions || !(e->buttons() & Qt::LeftButton))
            reactions->mouseMove(pos - reactionsOrigin(), e->buttons());
    }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        const QPointF pos = e->position();
        // The grab is cleared before the block's handler runs, so whatever the handler triggers
        // already sees the press as finished.
        const Grab g = std::exchange(_grab, None);
        if (g == Bar)
            actions.hoverBar().mouseRelease(pos - barOrigin(), e->button());
        else if (g == Reactions)
            reactions->mouseRelease(pos - reactionsOrigin(), e->button());
    }
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::ToolTip) {
            auto *help = static_cast<QHelpEvent *>(e);
            QString tip = actions.hoverBar().tooltipAt(help->pos() - barOrigin());
            if (tip.isEmpty())
                tip = reactions->tooltipAt(help->pos() - reactionsOrigin());
            if (tip.isEmpty())
                QToolTip::hideText();
            else
                QToolTip::showText(help->globalPos(), tip, this);
            return true;
        }
        return QWidget::event(e);
    }

private:
    enum Grab { None, Bar, Reactions };
    const AppLocalizations &_texts;
    bool _room = false;
    Grab _grab = None;
};

} // namespace ostrel::test
