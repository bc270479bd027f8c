/*
 * Shows who reacted with one emoji in a sheet that slides up from the bottom of the window over a
 * scrim. The slide value and the drag distance together place the sheet, and painting and hit
 * testing derive their rectangles from that place. A press outside, a long enough downward drag,
 * Escape or a tap on an own row leads to dismiss, which slides the sheet out, and then to _finish,
 * which hides it, schedules its deletion and reports the close. The _closing and _finished flags
 * make each of these two stages happen once.
 */
#include "presentation/message_rows/reactions/vomo_reaction_details_sheet.h"

#include "presentation/common/vomo_chat_helpers.h"
#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/message_rows/row_action_glyphs.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>

namespace ostrel {

namespace {
constexpr qreal kPadX = 16;
constexpr qreal kPadTop = 12;
constexpr qreal kPadBottom = 8;
constexpr qreal kHeaderH = 24;
constexpr qreal kHeaderGap = 12;
constexpr qreal kAvatar = 28;
constexpr qreal kDragCloses = 80;
} // namespace

VomoReactionDetailsSheet::VomoReactionDetailsSheet(QWidget *window, QString emoji, QList<Reactor> reactors,
                                                   std::function<void(const QString &)> onRemoveOwn,
                                                   std::function<void()> onClosed)
    : QWidget(window), _emoji(std::move(emoji)), _reactors(std::move(reactors)), _onRemoveOwn(std::move(onRemoveOwn)),
      _onClosed(std::move(onClosed))
{
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    setGeometry(window->rect());
    _theme = new VomoThemeLink(this);
    _slide.onStep = [this] {
        update();
        // The _closing test keeps steps near 0 during the opening slide from ending the sheet.
        if (_closing && _slide.value() <= 0)
            _finish();
    };
    // The filter on the application sees Escape whichever widget has the focus; the one on the
    // window follows its resizes.
    qApp->installEventFilter(this);
    window->installEventFilter(this);
    raise();
    show();
    setFocus();
    _slide.setTarget(1);
}

VomoReactionDetailsSheet::~VomoReactionDetailsSheet()
{
    qApp->removeEventFilter(this);
    // If the window destroys the sheet before _finish has run, the close is still reported here.
    // The flag prevents a second report after a normal close.
    if (!_finished) {
        _finished = true;
        if (_onClosed)
            _onClosed();
    }
}

qreal VomoReactionDetailsSheet::_listHeight() const
{
    // Gaps lie only between rows, so three reactors take 3 row heights and 2 gaps. Beyond 45 % of
    // the sheet widget's height the list stops growing and scrolls.
    const qreal all = _reactors.isEmpty() ? 0 : _reactors.size() * kRowHeight + (_reactors.size() - 1) * kRowGap;
    return std::min(all, 0.45 * height());
}

qreal VomoReactionDetailsSheet::_contentHeight() const
{
    return kPadTop + kHeaderH + kHeaderGap + _listHeight() + kPadBottom;
}

QRectF VomoReactionDetailsSheet::sheetRect() const
{
    const qreal h = _contentHeight();
    const qreal shown = _slide.value();
    // At slide 0 the top is at the lower edge and the sheet is out of view. In a widget 800 high
    // with a sheet of 200, slide 0.5 gives a top of 700, and a drag of 30 lowers it to 730.
    const qreal top = height() - h * shown + _drag;
    return {0, top, qreal(width()), h};
}

QRectF VomoReactionDetailsSheet::rowRect(int index) const
{
    if (index < 0 || index >= _reactors.size())
        return {};
    const QRectF s = sheetRect();
    // The result follows slide, drag and scroll, and may lie outside the visible list; painting
    // relies on its clip for that.
    return {s.left() + kPadX, s.top() + kPadTop + kHeaderH + kHeaderGap + index * (kRowHeight + kRowGap) - _scroll,
            s.width() - 2 * kPadX, kRowHeight};
}

QRectF VomoReactionDetailsSheet::removeRect(int index) const
{
    const QRectF r = rowRect(index);
    if (r.isEmpty() || !_reactors[index].own)
        return {};
    // A square at the right end, as wide as the row is high. It places the cross only; the mouse
    // handlers accept the whole own row.
    return {r.right() - r.height(), r.top(), r.height(), r.height()};
}

void VomoReactionDetailsSheet::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor scrim = c.scrim;
    // The scrim fades with the slide, and the clamp keeps the factor within 0..1 so that the alpha
    // stays in range.
    scrim.setAlphaF(scrim.alphaF() * std::clamp(_slide.value(), 0.0, 1.0));
    p.fillRect(rect(), scrim);

    const QRectF s = sheetRect();
    QPainterPath shape;
    // The path runs from bottom left over the two rounded top corners to bottom right and is left
    // open, so the fill covers the sheet but no border is drawn along the bottom.
    shape.moveTo(s.bottomLeft());
    shape.lineTo(s.left(), s.top() + 12);
    shape.quadTo(s.topLeft(), QPointF(s.left() + 12, s.top()));
    shape.lineTo(s.right() - 12, s.top());
    shape.quadTo(s.topRight(), QPointF(s.right(), s.top() + 12));
    shape.lineTo(s.bottomRight());
    p.setPen(QPen(c.border, 1));
    p.setBrush(c.cardBg);
    p.drawPath(shape);

    // Header: the glyph and the number of reactors.
    const QRectF head(s.left() + kPadX, s.top() + kPadTop, s.width() - 2 * kPadX, kHeaderH);
    ReactionGlyph{_emoji, 20}.paint(p, QRectF(head.left(), head.top() + 2, 20, 20));
    p.setFont(VomoType::sansStyle(13, 600).font());
    p.setPen(c.text);
    p.drawText(QRectF(head.left() + 28, head.top(), head.width() - 28, head.height()), Qt::AlignLeft | Qt::AlignVCenter,
               QString::number(_reactors.size()));

    const QRectF list(s.left(), head.bottom() + kHeaderGap, s.width(), _listHeight());
    p.save();
    p.setClipRect(list);
    const QFont initialFont = VomoType::sansStyle(13, 600).font();
    const QFont labelFont = VomoType::sansStyle(13, 500).font();
    for (int i = 0; i < _reactors.size(); ++i) {
        const QRectF r = rowRect(i);
        if (!r.intersects(list))
            continue;
        const Reactor &who = _reactors[i];
        const QRectF avatar(r.left(), r.center().y() - kAvatar / 2, kAvatar, kAvatar);
        p.setPen(Qt::NoPen);
        p.setBrush(c.raisedBg);
        p.drawEllipse(avatar);
        p.setFont(initialFont);
        p.setPen(c.textSecondary);
        p.drawText(avatar, Qt::AlignCenter, initialOf(who.label));
        p.setFont(labelFont);
        p.setPen(who.own ? c.ownName : c.text);
        // An own row gives up a further r.height() on the right, so a long name is elided before
        // it reaches the cross.
        const QRectF label(avatar.right() + 12, r.top(), r.width() - kAvatar - 12 - (who.own ? r.height() : 0), r.height());
        p.drawText(label, Qt::AlignLeft | Qt::AlignVCenter,
                   p.fontMetrics().elidedText(who.label, Qt::ElideRight, int(label.width())));
        if (who.own) {
            const QRectF x = removeRect(i);
            RowActionGlyphs::paint(p, QStringLiteral("x"), QRectF(x.center() - QPointF(8, 8), QSizeF(16, 16)),
                                   c.textSecondary, 2);
        }
    }
    p.restore();
}

void VomoReactionDetailsSheet::mousePressEvent(QMouseEvent *event)
{
    if (_closing)
        return;
    const QPointF pos = event->position();
    if (!sheetRect().contains(pos)) {
        dismiss();
        return;
    }
    // The press is remembered as being on an own row, so a release there counts as a tap only if
    // it also began there.
    _pressOnOwn = false;
    for (int i = 0; i < _reactors.size(); ++i)
        if (_reactors[i].own && rowRect(i).contains(pos))
            _pressOnOwn = true;
    _dragFrom = event->position();
}

void VomoReactionDetailsSheet::mouseMoveEvent(QMouseEvent *event)
{
    // Without an active drag a move only picks the cursor: a hand over an own row, which can be
    // tapped.
    if (!_dragFrom || _closing || !(event->buttons() & Qt::LeftButton)) {
        bool overOwn = false;
        for (int i = 0; i < _reactors.size(); ++i)
            if (_reactors[i].own && rowRect(i).contains(event->position()))
                overOwn = true;
        setCursor(overOwn ? Qt::PointingHandCursor : Qt::ArrowCursor);
        return;
    }
    // Upward movement is clamped to 0, so the sheet never rises above its resting place.
    _drag = std::max(0.0, event->position().y() - _dragFrom->y());
    update();
}

void VomoReactionDetailsSheet::mouseReleaseEvent(QMouseEvent *event)
{
    if (_closing || !_dragFrom)
        return;
    const qreal dragged = _drag;
    _dragFrom.reset();
    // Past 80 the sheet closes, and _drag is kept so that it slides out from where it was let go.
    // At exactly 80 it returns to its place.
    if (dragged > kDragCloses) {
        dismiss();
        return;
    }
    // The drag must be cleared before the hit test below, because rowRect includes it.
    _drag = 0;
    update();
    if (dragged > 4 || !_pressOnOwn)
        return;
    for (int i = 0; i < _reactors.size(); ++i) {
        if (_reactors[i].own && rowRect(i).contains(event->position())) {
            // The emoji and callback are copied first: with reduced motion, dismiss finishes at
            // once and runs the close callback before remove is called.
            const QString emoji = _emoji;
            auto remove = _onRemoveOwn;
            dismiss();
            if (remove)
                remove(emoji);
            return;
        }
    }
}

void VomoReactionDetailsSheet::wheelEvent(QWheelEvent *event)
{
    const qreal all = _reactors.size() * kRowHeight + std::max<qsizetype>(0, _reactors.size() - 1) * kRowGap;
    // The range is 0 when the whole list fits, which pins the scroll at 0. A usual wheel notch of
    // 120 moves the list by 30.
    const qreal range = std::max(0.0, all - _listHeight());
    _scroll = std::clamp(_scroll - event->angleDelta().y() / 4.0, 0.0, range);
    update();
}

bool VomoReactionDetailsSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        return false;
    }
    if (!_closing && (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape) {
            // Accepting the override keeps Escape from triggering a shortcut and lets it arrive as
            // a key press; only that press dismisses. Both events are swallowed.
            if (event->type() == QEvent::KeyPress)
                dismiss();
            event->accept();
            return true;
        }
    }
    return false;
}

void VomoReactionDetailsSheet::dismiss()
{
    if (_closing)
        return;
    // The flag is set first because the slide's step handler reads it to know when to finish. From
    // here Escape and the mouse pass to what lies beneath while the sheet slides out.
    _closing = true;
    qApp->removeEventFilter(this);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (_slide.value() <= 0 || VomoMotion::reduced()) {
        _finish();
        return;
    }
    _slide.setTarget(0);
}

void VomoReactionDetailsSheet::_finish()
{
    if (_finished)
        return;
    _finished = true;
    hide();
    // Deletion is deferred because this can run inside the sheet's own event handler or tween
    // step.
    deleteLater();
    if (auto closed = std::move(_onClosed))
        closed();
}

VomoReactionDetailsSheet *showVomoReactionDetailsSheet(QWidget *context, const QString &emoji, bool room,
                                                       const ChatMessage &message,
                                                       std::function<void(const QString &)> onRemoveOwn,
                                                       const QString &chatTitle, const AppLocalizations &texts,
                                                       std::function<void()> onClosed)
{
    if (!context)
        return nullptr;
    QList<VomoReactionDetailsSheet::Reactor> reactors;
    for (const auto &[e, ids] : message.reactions()) {
        if (e != emoji)
            continue;
        // Empty ids are skipped as in the row's sortedReactions, so the number in the header
        // agrees with the pill's count.
        for (const QString &id : ids)
            if (!id.isEmpty())
                reactors.push_back({id, reactionReactorName(id, room, texts, chatTitle), id == ChatMessage::kMe});
    }
    // The sheet becomes a child of the top-level window, so it covers the whole window and not
    // just the row. An emoji without a match opens it with a count of 0.
    return new VomoReactionDetailsSheet(context->window(), emoji, reactors, std::move(onRemoveOwn),
                                        std::move(onClosed));
}

} // namespace ostrel
