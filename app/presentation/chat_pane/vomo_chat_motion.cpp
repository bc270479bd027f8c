/*
 * Animates the chat area in three ways: a column fades as a whole, an active flag dims the roster
 * and gives the pane its shadow, and a single row grows in or collapses. The column fade and the
 * row reveal only turn a value given by the caller into opacity and geometry. The roster dim and
 * the shadow each own a VomoActiveFollower, which runs the timed animation and signals new values
 * to them. The graphics effects are taken off again at rest, so the widgets then paint directly.
 */
#include "presentation/chat_pane/vomo_chat_motion.h"

#include "presentation/chat_pane/send_handoff.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QEvent>
#include <QGraphicsEffect>
#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace ostrel {

VomoChatEnterMotion::VomoChatEnterMotion(QWidget *header, QWidget *viewport, QWidget *parent)
    : QWidget(parent), _header(header), _viewport(viewport)
{
    _header->setParent(this);
    _viewport->setParent(this);
    // A widget with this flag promises to cover all its pixels; cleared, what lies behind the
    // viewport is drawn too.
    _viewport->setAttribute(Qt::WA_OpaquePaintEvent, false);
}

// Below 1 the same effect is reused from call to call. At 1 it is taken off, and _fade must be
// cleared with it, or the next fade would write to a deleted object.
void VomoChatEnterMotion::setValue(qreal value)
{
    _value = std::clamp(value, 0.0, 1.0);
    if (_value >= 1) {
        if (_fade) {
            setGraphicsEffect(nullptr); // deletes the effect
            _fade = nullptr;
        }
        return;
    }
    if (!_fade) {
        _fade = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(_fade);
    }
    _fade->setOpacity(_value);
}

void VomoChatEnterMotion::resizeEvent(QResizeEvent *) { _layout(); }

void VomoChatEnterMotion::_layout()
{
    // The header gets its hint but no more than there is: with a hint of 60, a height of 600
    // leaves 540 for the viewport, and a height of 40 leaves 0.
    const int hh = std::min(height(), _header->sizeHint().height());
    _header->setGeometry(0, 0, width(), hh);
    _viewport->setGeometry(0, hh, width(), std::max(0, height() - hh));
}

// The three weights add up to 1, so each colour row does too and greys stay as they are. At s = 1
// this is the identity; at s = 0.92 the red row is about 0.937, 0.057, 0.006.
std::array<qreal, 20> saturationMatrix(qreal s)
{
    constexpr qreal r = 0.2126, g = 0.7152, b = 0.0722;
    const qreal i = 1 - s;
    return {r * i + s, g * i,     b * i,     0, 0, //
            r * i,     g * i + s, b * i,     0, 0, //
            r * i,     g * i,     b * i + s, 0, 0, //
            0,         0,         0,         1, 0};
}

VomoActiveFollower::VomoActiveFollower(bool active, QObject *parent)
    : QObject(parent), _value(active ? 1 : 0), _animation(new QVariantAnimation(this))
{
    _animation->setDuration(kDurationMs);
    _animation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        // Stored before the signal, as the elevation's slot reads value() rather than the
        // argument.
        _value = v.toReal();
        Q_EMIT valueChanged(_value);
    });
}

void VomoActiveFollower::setActive(bool active)
{
    const qreal target = active ? 1 : 0;
    _animation->stop();
    // qFuzzyCompare does not work against 0, hence the shift of both sides by 1.
    if (VomoMotion::reduced() || qFuzzyCompare(_value + 1, target + 1)) {
        if (_value != target) {
            _value = target;
            Q_EMIT valueChanged(_value);
        }
        return;
    }
    // Starts from the current value, so a flag flipped halfway turns back without a jump.
    _animation->setStartValue(_value);
    _animation->setEndValue(target);
    _animation->start();
}

namespace {

// Draws its widget through a saturation matrix and an opacity.
class DimEffect : public QGraphicsEffect {
public:
    using QGraphicsEffect::QGraphicsEffect;
    qreal saturation = 1;
    qreal opacity = 1;

protected:
    void draw(QPainter *painter) override
    {
        QPoint offset;
        const QPixmap pixmap = sourcePixmap(Qt::DeviceCoordinates, &offset, QGraphicsEffect::NoPad);
        if (pixmap.isNull())
            return;
        QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const auto m = saturationMatrix(saturation);
        for (int y = 0; y < image.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = line[x];
                const qreal R = qRed(p), G = qGreen(p), B = qBlue(p);
                // The matrix is linear, so it may work on premultiplied channels; the clamp to
                // alpha keeps them valid. At saturation 0.92 an opaque (200, 100, 50) becomes
                // (193, 101, 55).
                auto ch = [&](int row) {
                    return std::clamp(int(std::lround(m[row * 5] * R + m[row * 5 + 1] * G + m[row * 5 + 2] * B)), 0,
                                      qAlpha(p));
                };
                line[x] = qRgba(ch(0), ch(1), ch(2), qAlpha(p));
            }
        }
        const QTransform restore = painter->worldTransform();
        // The pixmap and its offset are in device coordinates already; the painter's own transform
        // would be applied twice.
        painter->setWorldTransform(QTransform());
        painter->setOpacity(opacity);
        painter->drawImage(offset, image);
        painter->setWorldTransform(restore);
    }
};

} // namespace

VomoTabletRosterDim::VomoTabletRosterDim(bool active, QWidget *roster, QWidget *parent)
    : QWidget(parent), _roster(roster), _follower(new VomoActiveFollower(active, this))
{
    _roster->setParent(this);
    connect(_follower, &VomoActiveFollower::valueChanged, this, &VomoTabletRosterDim::_apply);
    // The follower does not signal its first value, so it is applied by hand.
    _apply(_follower->value());
}

void VomoTabletRosterDim::setActive(bool active) { _follower->setActive(active); }

void VomoTabletRosterDim::resizeEvent(QResizeEvent *) { _roster->setGeometry(rect()); }

void VomoTabletRosterDim::_apply(qreal v)
{
    if (v <= 0) {
        _roster->setGraphicsEffect(nullptr);
        return;
    }
    // The cast gives null for no effect as well as for one of another type; both are replaced. At
    // v = 0.5 the saturation is 0.96 and the opacity 0.94.
    auto *effect = dynamic_cast<DimEffect *>(_roster->graphicsEffect());
    if (!effect) {
        effect = new DimEffect(_roster);
        _roster->setGraphicsEffect(effect);
    }
    effect->saturation = 1 - 0.08 * v;
    effect->opacity = 1 - 0.12 * v;
    effect->update();
}

namespace {

// The shadow the elevated pane casts on its left; a sibling so that the pane itself paints unchanged.
class ChatShadowStrip : public QWidget {
public:
    explicit ChatShadowStrip(QWidget *parent) : QWidget(parent)
    {
        // The strip lies over the roster, so clicks must go through it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }
    qreal strength = 0;

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (strength <= 0)
            return;
        QPainter p(this);
        // Offset 8 px to the left and blur 24: the shade fades out over the strip towards the left.
        QLinearGradient g(width(), 0, 0, 0);
        QColor c(0, 30, 20);
        c.setAlphaF(0.12 * strength);
        g.setColorAt(0, c);
        c.setAlphaF(0.06 * strength);
        g.setColorAt(0.45, c);
        c.setAlphaF(0);
        g.setColorAt(1, c);
        p.fillRect(rect(), g);
    }
};

} // namespace

VomoTabletChatElevation::VomoTabletChatElevation(bool active, QWidget *main, QWidget *parent)
    : QWidget(parent), _main(main), _follower(new VomoActiveFollower(active, this))
{
    _main->setParent(this);
    connect(_follower, &VomoActiveFollower::valueChanged, this, [this] { _placeShadow(); });
}

// The shadow lives in the parent: it goes with the pane.
VomoTabletChatElevation::~VomoTabletChatElevation() { delete _shadow; }

void VomoTabletChatElevation::setActive(bool active) { _follower->setActive(active); }

void VomoTabletChatElevation::resizeEvent(QResizeEvent *)
{
    _main->setGeometry(rect());
    _placeShadow();
}

void VomoTabletChatElevation::moveEvent(QMoveEvent *) { _placeShadow(); }

bool VomoTabletChatElevation::event(QEvent *event)
{
    if (event->type() == QEvent::ParentChange) {
        // The strip is a child of the old parent. Deleting it clears the QPointer, so
        // _placeShadow() makes a new one in the new parent.
        delete _shadow;
        _placeShadow();
    }
    return QWidget::event(event);
}

void VomoTabletChatElevation::_placeShadow()
{
    if (!parentWidget())
        return;
    if (!_shadow)
        _shadow = new ChatShadowStrip(parentWidget());
    auto *strip = static_cast<ChatShadowStrip *>(_shadow.data());
    strip->strength = _follower->value();
    // The strip ends where the pane begins: a pane at x = 300 has it from 268 to 300.
    strip->setGeometry(x() - kShadowReach, y(), kShadowReach, height());
    strip->setVisible(strip->strength > 0 && isVisible());
    strip->raise();
    strip->update();
}

qreal MsgTailReveal::progress() const { return std::clamp(shown, 0.0, 1.0); }

qreal MsgTailReveal::height(qreal childHeight) const
{
    const qreal p = progress();
    qreal h = childHeight * p;
    // A leaving row drops its last sliver at once: 60 px at 0.01 would be 0.6 px and becomes 0.
    if (clip && accelerateFade && p > 0 && p < 0.02)
        h = 0;
    // Applied last, so the floor wins over the progress.
    if (handoff)
        h = std::max(h, handoff->floorHeight());
    return h;
}

qreal MsgTailReveal::childOffsetY() const { return slide ? (1 - progress()) * kSlidePx : 0; }

qreal MsgTailReveal::opacity() const
{
    const qreal p = progress();
    return accelerateFade ? p * p : p;
}

int MsgTailReveal::alpha() const { return std::clamp(int(std::lround(opacity() * 255)), 0, 255); }

void MsgTailReveal::paint(QPainter &painter, qreal width, qreal childHeight,
                          const std::function<void(QPainter &)> &paintChild) const
{
    if (!paints())
        return;
    painter.save();
    // Clipped before the translation, so the clip stays on the row box while the child moves.
    if (clip)
        painter.setClipRect(QRectF(0, 0, width, height(childHeight)), Qt::IntersectClip);
    const int a = alpha();
    // Multiplied into the painter's opacity, so a fade set by the caller still counts.
    if (a < 255)
        painter.setOpacity(painter.opacity() * a / 255.0);
    painter.translate(0, childOffsetY());
    paintChild(painter);
    painter.restore();
}

MsgTailReveal wrapMsgTailEnter(const SendHandoff *handoff, qreal value)
{
    // Filled by position: the order of the fields in MsgTailReveal matters here and in
    // wrapMsgTailExit().
    return MsgTailReveal{value, handoff, true, false, false};
}

MsgTailReveal wrapMsgTailExit(qreal value) { return MsgTailReveal{value, nullptr, false, true, true}; }

} // namespace ostrel
