/*
 * Draws the notification queue over a child widget. The host listens to the queue's changed
 * signal, and _sync keeps one card widget per active card, keyed by serial. Cards animate
 * themselves in and out and emit moved on each step, on which the host stacks them again from the
 * bottom right upwards. Presses go back to the queue as dismiss calls, which lead to the next
 * sync; one outside the close button also reports the chat key through onTap.
 */
#include "presentation/shell/notifications/notification_overlay_host.h"

#include "presentation/shell/archive_alert_signal.h"
#include "presentation/shell/invite_requests_signal.h"
#include "presentation/shell/shadow_cache.h"
#include "presentation/shell/shell_icons.h"
#include "presentation/shell/shell_texts.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QVariantAnimation>

namespace ostrel {

namespace {

constexpr int kPad = 12;
constexpr int kAvatar = 40;
constexpr int kClose = 22;
// Size 12 text at a line spacing of 1.45 gives 17.4 per line; cardHeight and paintEvent both count
// with it.
constexpr qreal kBodyLine = 12 * 1.45;

// These two fixed keys mark notices and not conversations; _sync shows their body even when
// previews are off.
bool isNotice(const QString &chatKey)
{
    return chatKey == QLatin1String(kInviteRequestsKey) || chatKey == QLatin1String(kArchiveAlertKey);
}

// Up to two lines of text at width, the last one elided.
QStringList wrapLines(const QString &text, const QFont &font, qreal width, int maxLines)
{
    QStringList out;
    QTextLayout layout(text, font);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width decides where the line breaks, so it must be set before the start and length
        // are read.
        line.setLineWidth(width);
        // The last allowed line takes all the remaining text, so that an ellipsis shows when
        // something is cut off. simplified turns line breaks into spaces, which keeps it on one
        // line.
        if (out.size() == maxLines - 1) {
            out.append(QFontMetricsF(font).elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width));
            break;
        }
        out.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return out;
}

// Acts on the press, not on the release. The width is measured once, from the label at
// construction plus 24 for the sides.
class HideAllButton : public QWidget {
public:
    HideAllButton(QWidget *parent, std::function<void()> action)
        : QWidget(parent), _action(std::move(action)), _theme(new VomoThemeLink(this))
    {
        setObjectName(QStringLiteral("hide-all"));
        setCursor(Qt::PointingHandCursor);
        setMouseTracking(true);
        const QFont f = VomoType::sansStyle(12, 600).font();
        setFixedSize(int(QFontMetricsF(f).horizontalAdvance(text()) + 24), 26);
    }
    static QString text() { return pickText("Hide all", "Скрыть все", "Сховати все"); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(c.panelBorder, 1));
        p.setBrush(_hovered ? c.hoverBg : c.panelBg);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        p.setFont(VomoType::sansStyle(12, 600).font());
        p.setPen(c.textSecondary);
        p.drawText(rect(), Qt::AlignCenter, text());
    }
    void enterEvent(QEnterEvent *) override { _hovered = true, update(); }
    void leaveEvent(QEvent *) override { _hovered = false, update(); }
    void mousePressEvent(QMouseEvent *e) override
    {
        // Accepting keeps the press from going on to the host behind the button.
        e->accept();
        if (_action)
            _action();
    }

private:
    std::function<void()> _action;
    bool _hovered = false;
    VomoThemeLink *_theme;
};

} // namespace

// Cuts by grapheme and not by code unit, so an emoji or a letter with combining marks stays whole.
// " anna" gives "A", and a blank title gives "?".
QString cardInitial(const QString &title)
{
    const QString t = title.trimmed();
    if (t.isEmpty())
        return QStringLiteral("?");
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, t);
    const qsizetype end = finder.toNextBoundary();
    return t.left(end > 0 ? end : 1).toUpper();
}

// --- NotificationCard

NotificationCard::NotificationCard(const InAppNotification &card, InAppNotifications *queue,
                                   std::function<void(QString)> onTap, bool showBody, QWidget *parent)
    : QWidget(parent), _card(card), _queue(queue), _onTap(std::move(onTap)), _showBody(showBody),
      _animation(new QVariantAnimation(this)), _theme(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("notificationCard"));
    setCursor(Qt::PointingHandCursor);
    setMouseTracking(true);
    setAttribute(Qt::WA_TranslucentBackground);
    _animation->setDuration(kAnimationMs);
    _animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        // _t runs from 0, invisible, to 1, fully shown; paintEvent takes both the opacity and the
        // vertical shift from it.
        _t = v.toReal();
        Q_EMIT moved();
        // The call is qualified because the class has its own update with other parameters, which
        // hides the one of QWidget.
        QWidget::update();
    });
    // With reduced motion the card stands in its final state from the first paint.
    if (VomoMotion::reduced()) {
        _t = 1;
    } else {
        _animation->setStartValue(0.0);
        _animation->setEndValue(1.0);
        _animation->start();
    }
}

// Takes over new data for the same card. Only the change from staying to leaving starts the way
// out, so later syncs do not restart the animation.
void NotificationCard::update(const InAppNotification &card, bool showBody)
{
    const bool startLeaving = card.dismissing && !_card.dismissing;
    _card = card;
    _showBody = showBody;
    if (startLeaving) {
        if (VomoMotion::reduced()) {
            // The card turns invisible at once, but its widget stays until the queue drops the
            // card.
            _t = 0;
        } else {
            _animation->stop();
            // Starting from the current value lets a card dismissed during its entrance turn back
            // without a jump: at 0.6 it fades from 0.6 to 0.
            _animation->setStartValue(_t);
            _animation->setEndValue(0.0);
            _animation->start();
        }
    }
    QWidget::update();
}

// The avatar sets the least height. Without a body, or with one line of it (18 + 2 + 18 = 38, less
// than 40), the result is 24 + 40 = 64. Two lines take 35, so the text needs 55 and the card 79.
int NotificationCard::cardHeight() const
{
    const QFont body = VomoType::sansStyle(12).font();
    // Must equal the text width in paintEvent, kWidth less 100 in both, or the lines counted here
    // could differ from those drawn.
    const int textWidth = kWidth - 2 * kPad - kAvatar - 10 - 4 - kClose;
    const int lines = _showBody && !_card.body.isEmpty() ? int(wrapLines(_card.body, body, textWidth, 2).size()) : 0;
    const int textHeight = 18 + (lines ? 2 + int(std::ceil(lines * kBodyLine)) : 0);
    return 2 * kPad + std::max(kAvatar, textHeight);
}

// Given in panel coordinates. The mouse handlers shift it by kSideRoom and kGapInside to compare
// it with positions in the widget.
QRect NotificationCard::closeButtonRect() const { return QRect(kWidth - kPad - kClose, kPad, kClose, kClose); }

void NotificationCard::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(_t);
    const int h = cardHeight();
    // The card rises into place from 40% of its height below: with h at 64 and _t at 0.5, it is
    // drawn 12.8 too low.
    const qreal dy = (1 - _t) * 0.4 * h;
    // From here on the origin is the panel's top left corner, set inside the widget to leave room
    // for the shadow.
    p.translate(kSideRoom, dy + kGapInside);
    const QRectF panel(0, 0, kWidth, h);
    // The soft shadow is kept within the room around the card, so it never covers a neighbour.
    VomoShadowCache::paint(p, panel, 10, {VomoShadow{QColor(0, 0, 0, 38), QPointF(0, 2), 6, 0}});
    p.setPen(QPen(c.panelBorder, 1));
    p.setBrush(c.panelBg);
    // The inset of 0.5 keeps the border, 1 wide, fully inside the panel.
    p.drawRoundedRect(panel.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    const QRectF avatar(kPad, kPad, kAvatar, kAvatar);
    QLinearGradient g(avatar.topLeft(), avatar.bottomLeft());
    g.setColorAt(0, c.gradientTop);
    g.setColorAt(1, c.gradientBottom);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(avatar);
    p.setFont(VomoType::sansStyle(18, 600).font());
    p.setPen(Qt::white);
    p.drawText(avatar, Qt::AlignCenter, cardInitial(_card.title));
    const qreal x = kPad + kAvatar + 10;
    const qreal textWidth = kWidth - x - 4 - kClose - kPad;
    const QFont titleFont = VomoType::sansStyle(13, 700).font();
    p.setFont(titleFont);
    p.setPen(c.text);
    p.drawText(QRectF(x, kPad, textWidth, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(titleFont).elidedText(_card.title, Qt::ElideRight, textWidth));
    if (_showBody && !_card.body.isEmpty()) {
        const QFont bodyFont = VomoType::sansStyle(12).font();
        p.setFont(bodyFont);
        p.setPen(c.textSecondary);
        // The body starts 2 below the title row, which is 18 high; cardHeight counts the same
        // figures, so change them together.
        qreal y = kPad + 18 + 2;
        for (const QString &line : wrapLines(_card.body, bodyFont, textWidth, 2)) {
            p.drawText(QRectF(x, y, textWidth, kBodyLine), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += kBodyLine;
        }
    }
    const QRectF close = closeButtonRect();
    if (_closeHovered) {
        p.setPen(Qt::NoPen);
        p.setBrush(c.hoverBg);
        p.drawEllipse(close);
    }
    // Half of 13 is 6.5, which centres the icon in the button.
    ShellIcons::paint(p, QStringLiteral("close"), QRectF(close.center() - QPointF(6.5, 6.5), QSizeF(13, 13)),
                      c.textSecondary, 2);
}

void NotificationCard::mouseMoveEvent(QMouseEvent *event)
{
    const bool over = closeButtonRect().translated(kSideRoom, kGapInside).contains(event->position().toPoint());
    // Repaints only when the hover state flips, not on each mouse move.
    if (over != _closeHovered) {
        _closeHovered = over;
        QWidget::update();
    }
}

void NotificationCard::leaveEvent(QEvent *)
{
    // No move event follows once the pointer has left the card, so the highlight has to be cleared
    // here.
    if (_closeHovered) {
        _closeHovered = false;
        QWidget::update();
    }
}

void NotificationCard::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    // What is needed later is copied first, because dismiss runs the listeners of changed before
    // it returns, and members are not touched after that.
    const QString id = _card.id, key = _card.chatKey;
    const bool onClose = closeButtonRect().translated(kSideRoom, kGapInside).contains(event->position().toPoint());
    QPointer<InAppNotifications> queue = _queue;
    auto onTap = _onTap;
    if (queue)
        queue->dismiss(id);
    // Either kind of press dismisses the card; this one also passes on its chat key, after the
    // dismissal has begun.
    if (!onClose && onTap)
        onTap(key);
}

// --- NotificationOverlayHost

NotificationOverlayHost::NotificationOverlayHost(QWidget *child, std::function<void(QString)> onTap,
                                                 NotificationCorner, InAppNotifications *queue, QWidget *parent)
    : QWidget(parent), _child(child), _onTap(std::move(onTap)),
      _queue(queue ? queue : &InAppNotifications::instance())
{
    setObjectName(QStringLiteral("NotificationOverlayHost"));
    // The child moves under this host, which then owns it and gives it the whole area in relayout.
    if (_child)
        _child->setParent(this);
    // Guarded, since a queue passed in may be destroyed before the host and its button.
    QPointer<InAppNotifications> q = _queue;
    _hideAll = new HideAllButton(this, [q] {
        if (q)
            q->dismissAll();
    });
    _hideAll->hide();
    connect(_queue, &InAppNotifications::changed, this, &NotificationOverlayHost::_sync);
    // The queue may already hold cards, which would otherwise not appear before its next change.
    _sync();
}

// Follows the queue's order, oldest first, and leaves out cards that have no widget yet. relayout
// relies on this order.
QList<NotificationCard *> NotificationOverlayHost::cards() const
{
    QList<NotificationCard *> out;
    if (!_queue)
        return out;
    for (const auto &card : _queue->active())
        if (auto *w = _cards.value(card.serial))
            out.append(w);
    return out;
}

// Brings the widgets in line with the queue: known cards are updated, new ones get a widget, and
// widgets of cards no longer active are removed.
void NotificationOverlayHost::_sync()
{
    if (!_queue)
        return;
    const auto active = _queue->active();
    QSet<quint64> live;
    for (const auto &card : active) {
        live.insert(card.serial);
        // Notices show their body in any case. For other cards showPreview decides, and without
        // that callback the body is shown.
        const bool body = isNotice(card.chatKey) || !showPreview || showPreview();
        // The lookup goes by serial and not by id, so a card shown again under the same id gets
        // its own widget and entrance.
        if (auto *w = _cards.value(card.serial)) {
            w->update(card, body);
            continue;
        }
        auto *w = new NotificationCard(card, _queue, _onTap, body, this);
        connect(w, &NotificationCard::moved, this, &NotificationOverlayHost::relayout);
        _cards.insert(card.serial, w);
        // A child added to a parent that is already visible stays hidden until it is shown
        // explicitly.
        w->show();
    }
    for (auto it = _cards.begin(); it != _cards.end();) {
        if (!live.contains(it.key())) {
            it.value()->hide();
            // Deletion waits for the event loop, so a card is not destroyed while one of its own
            // handlers may still be running.
            it.value()->deleteLater();
            it = _cards.erase(it);
        } else {
            ++it;
        }
    }
    // Cards on their way out still count here, so the button may stay until they are removed.
    _hideAll->setVisible(active.size() > 1 || !_queue->queued().isEmpty());
    relayout();
}

// Stacks the cards upwards with the newest at the bottom. The top of each becomes the bottom of
// the next older one: a bottom of 500 and a height of 80 give a top of 420. It runs on each
// animation step too, through moved.
void NotificationOverlayHost::relayout()
{
    if (_child)
        _child->setGeometry(rect());
    qreal bottom = height() - kMargin;
    const auto list = cards();
    for (auto it = list.crbegin(); it != list.crend(); ++it) {
        NotificationCard *w = *it;
        // Each widget includes kGapInside above and below its panel, so neighbouring panels stand
        // twice that apart although the widgets touch.
        const int h = w->cardHeight() + 2 * NotificationCard::kGapInside;
        const int top = int(std::round(bottom - h));
        // The extra kSideRoom on the left offsets the room inside the widget, so the panel itself
        // ends kMargin from the host's right edge.
        w->setGeometry(width() - kMargin - NotificationCard::kWidth - NotificationCard::kSideRoom, top,
                       NotificationCard::kWidth + 2 * NotificationCard::kSideRoom, h);
        // Keeps the card above the child, which fills the host.
        w->raise();
        bottom = top;
    }
    if (_hideAll->isVisible()) {
        // After the loop bottom is the top of the oldest card, so the button sits 4 above the
        // stack.
        _hideAll->move(width() - kMargin - _hideAll->width(), int(bottom) - _hideAll->height() - 4);
        _hideAll->raise();
    }
}

void NotificationOverlayHost::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

} // namespace ostrel
