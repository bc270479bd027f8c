/*
 * Holds the animated jump-to-latest button and a wrapper that runs an action once its child is on
 * screen. The button follows the scroll controller: _setShown moves _t between 0 and 1, and
 * paintEvent turns _t into opacity and scale, reading the badge count afresh. The wrappers
 * register in a shared set until they fire or are destroyed; scheduleRecheck goes through that
 * set, and one scrolling flag holds back all of them.
 */
#include "presentation/chat_pane/vomo_scroll_to_bottom_button.h"

#include "presentation/chat_pane/chat_glyphs.h"
#include "presentation/chat_pane/message_list_scroll.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QPainter>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

VomoShadow jumpShadow(bool dark)
{
    return VomoShadow{QColor(0, 0, 0, dark ? 102 : 36), QPointF(0, 3), 10, 0};
}

// Room around the circle for its shadow (the circle sits kOverhang below the centre) and the badge.
int jumpMargin()
{
    const QMarginsF reach = vomoShadowExtent({jumpShadow(false)});
    // The circle sits 4 px low, so the shadow needs 4 px less above and 4 more below. With reaches
    // of 10 at the sides, 7 above and 13 below, the result is 13 + 4 = 17, plus 1 spare, making
    // the widget 40 + 2 * 18 = 76 px wide.
    const qreal side = std::max({reach.left(), reach.right(), reach.top() - VomoScrollToBottomButton::kOverhang,
                                 reach.bottom() + VomoScrollToBottomButton::kOverhang,
                                 qreal(VomoScrollToBottomButton::kOverhang)});
    return int(std::ceil(side)) + 1;
}

} // namespace

QString jumpBadgeText(qint64 count)
{
    if (count < 1)
        return {};
    return count >= 100 ? QStringLiteral("99+") : QString::number(count);
}

VomoScrollToBottomButton::VomoScrollToBottomButton(MessageListScrollController *controller,
                                                   std::function<void()> onTap, QWidget *parent)
    : QAbstractButton(parent), _controller(controller), _theme(new VomoThemeLink(this)),
      _animation(new QVariantAnimation(this))
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    resize(sizeHint());
    _animation->setDuration(kAnimationMs);
    _animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _t = v.toReal();
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] {
        if (onTap)
            onTap();
    });
    connect(controller, &MessageListScrollController::showJumpChanged, this, &VomoScrollToBottomButton::_setShown);
    connect(controller, &MessageListScrollController::newCountChanged, this, [this] { update(); });
    _setShown(controller->showJump());
    _t = _shown ? 1 : 0;
}

QSize VomoScrollToBottomButton::sizeHint() const
{
    // The box holds the whole shadow: a shadow cut at its edges would show as a square around the circle.
    static const int side = kSize + 2 * jumpMargin();
    return QSize(side, side);
}

QString VomoScrollToBottomButton::badgeText() const { return _controller ? jumpBadgeText(_controller->newCount()) : QString(); }

void VomoScrollToBottomButton::_setShown(bool shown)
{
    _shown = shown;
    // Takes effect at once, not at the end of the fade, so a button that is fading out no longer
    // catches clicks meant for the list under it.
    setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    setEnabled(shown);
    _animation->stop();
    // Starting from the current _t lets a change of direction in mid-fade continue without a jump.
    _animation->setStartValue(_t);
    _animation->setEndValue(shown ? 1.0 : 0.0);
    _animation->start();
}

bool VomoScrollToBottomButton::hitButton(const QPoint &pos) const
{
    // Must use the same shifted centre as paintEvent. In a 76 px box that is (38, 42), and presses
    // more than 20 px away, such as in the shadow's corners, do not count.
    const QPointF c(width() / 2.0, height() / 2.0 + kOverhang);
    return _shown && QLineF(c, pos).length() <= kSize / 2.0;
}

void VomoScrollToBottomButton::paintEvent(QPaintEvent *)
{
    if (_t <= 0.001)
        return;
    const auto &c = _theme->colors();
    const bool dark = _theme->dark();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(_t);
    const QPointF centre(width() / 2.0, height() / 2.0 + kOverhang);
    // With the origin at the circle's centre, scaling grows the button from its middle; at _t =
    // 0.5 the scale is 0.8.
    p.translate(centre);
    const qreal scale = 0.6 + 0.4 * _t;
    p.scale(scale, scale);
    const QRectF circle(-kSize / 2.0, -kSize / 2.0, kSize, kSize);
    const QColor fill = dark ? c.raisedBg : c.surface;
    paintVomoBox(p, circle, VomoBoxDecoration(fill, c.border, 1, kSize / 2.0, {jumpShadow(dark)}));
    ChatGlyphs::paint(p, QStringLiteral("chevron-down"), QRectF(-10, -10, 20, 20), c.accent, 2.4);
    const QString badge = badgeText();
    if (!badge.isEmpty()) {
        QFont f = VomoType::sansStyle(10, 700).font();
        p.setFont(f);
        const qreal tw = QFontMetricsF(f).horizontalAdvance(badge);
        const qreal w = std::max(18.0, tw + 10);
        // The right edge stays at 24 and the pill grows leftwards: text 20 px wide gives a width
        // of 30, from -6 to 24.
        const QRectF pill(kSize / 2.0 + kOverhang - w, -kSize / 2.0 - kOverhang, w, 18);
        p.setPen(QPen(fill, 1.5));
        p.setBrush(c.danger);
        p.drawRoundedRect(pill, 9, 9);
        p.setPen(Qt::white);
        p.drawText(pill, Qt::AlignCenter, badge);
    }
}

namespace {

QSet<VomoWhenVisible *> &waiting()
{
    static QSet<VomoWhenVisible *> set;
    return set;
}
bool g_recheckScheduled = false;
bool g_scrolling = false;

} // namespace

VomoWhenVisible::VomoWhenVisible(std::function<void()> onVisible, QWidget *child, int margin, QWidget *parent)
    : QWidget(parent), _onVisible(std::move(onVisible)), _child(child), _margin(margin)
{
    child->setParent(this);
    waiting().insert(this);
    // Deferred one event-loop turn so that the caller can place and show the widget first;
    // destroying it cancels the check.
    QTimer::singleShot(0, this, [this] { _check(); });
}

VomoWhenVisible::~VomoWhenVisible() { waiting().remove(this); }

// Stores the flag without checking anything, so the end of a scroll also needs scheduleRecheck.
void VomoWhenVisible::setScrolling(bool scrolling) { g_scrolling = scrolling; }

void VomoWhenVisible::scheduleRecheck()
{
    if (g_recheckScheduled)
        return;
    g_recheckScheduled = true;
    QTimer::singleShot(0, [] {
        // Reset before the loop, so an action run by a check can schedule another round.
        g_recheckScheduled = false;
        // Iterates over a copy because checks remove entries. An action may also delete other
        // wrappers, hence the lookup before each pointer is used.
        const auto copy = waiting().values();
        for (VomoWhenVisible *w : copy) {
            if (waiting().contains(w))
                w->_check();
        }
    });
}

bool VomoWhenVisible::intersectsScreen(qreal top, qreal height, qreal screenHeight, int margin)
{
    // The margin widens the screen at both ends. For a 50 px box, margin 100 and screen height
    // 800, tops from -149 to 899 count, while -150 and 900 do not.
    return top + height + margin > 0 && top - margin < screenHeight;
}

void VomoWhenVisible::resizeEvent(QResizeEvent *) { _child->setGeometry(rect()); }

void VomoWhenVisible::_check()
{
    if (_fired || g_scrolling || !isVisible())
        return;
    const qreal top = mapToGlobal(QPoint(0, 0)).y();
    const QScreen *screen = this->screen();
    const qreal screenH = screen ? screen->geometry().height() : window()->height();
    if (!intersectsScreen(top, height(), screenH, _margin))
        return;
    // Marked and unregistered before the action runs, so a check triggered from inside it cannot
    // fire a second time.
    _fired = true;
    waiting().remove(this);
    if (_onVisible)
        _onVisible();
}

} // namespace ostrel
