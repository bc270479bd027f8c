/*
 * Holds the hand-painted widgets of the call views: the orb with its rings and sound meter, the
 * quality bars, the button, the safety key chips, and the two rows that put buttons together.
 * Setters store state and ask for a repaint, and each paintEvent derives its whole picture from
 * that state and the theme's current colours. Input by mouse, keyboard or accessibility ends in
 * callbacks handed in by the owner; the widgets do not change the call's state themselves.
 */
#include "presentation/calls/call_parts.h"

#include "presentation/calls/call_glyphs.h"
#include "presentation/calls/call_texts.h"
#include "presentation/calls/call_tones.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QAccessibleActionInterface>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QVariantAnimation>

#include <cmath>

namespace ostrel {

// --- orb

CallOrb::CallOrb(QString initial, bool ringing, bool live, qreal diameter, qreal fontSize, bool animationsDisabled,
                 QWidget *parent)
    : QWidget(parent), _initial(std::move(initial)), _ringing(ringing), _live(live), _diameter(diameter),
      _fontSize(fontSize), _noAnimations(animationsDisabled), _theme(new VomoThemeLink(this))
{
    // Room for the rings while they are still clearly visible, and for the meter below the disc.
    setFixedHeight(int(std::ceil(diameter * 1.45)));
    setMinimumWidth(int(std::ceil(diameter * 1.6)));
    // Clicks and drags on the orb go to whatever lies beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The ticker only asks for repaints, about 60 a second. The phase is read from the clock, so
    // late ticks make the motion coarser but not slower.
    _ticker.setInterval(16);
    connect(&_ticker, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    _clock.start();
    _sync();
}

void CallOrb::setState(const QString &initial, bool ringing, bool live, bool animationsDisabled)
{
    _initial = initial;
    _ringing = ringing;
    _live = live;
    _noAnimations = animationsDisabled;
    _sync();
    update();
}

// A set phase replaces the clock for rings and meter alike and stops the ticker, so the picture is
// repeatable. Passing nullopt returns to the clock, which has kept running meanwhile.
void CallOrb::freezeAt(std::optional<qreal> phase)
{
    _frozen = phase;
    _sync();
    update();
}

void CallOrb::_sync()
{
    // Ticks only while something moves, so a still orb costs no repaints. A running ticker is not
    // started again, because start() would restart its interval.
    const bool run = !_noAnimations && !_frozen && (_ringing || _live);
    if (run && !_ticker.isActive())
        _ticker.start();
    else if (!run)
        _ticker.stop();
}

// The result is in the range 0 to below 1 when it comes from the clock: with a period of 1000 ms,
// 2250 ms elapsed gives 0.25. A frozen phase is returned as it was set.
qreal CallOrb::_phase(int periodMs) const
{
    if (_frozen)
        return *_frozen;
    return qreal(_clock.elapsed() % periodMs) / periodMs;
}

// The ring grows from 0.85 to 1.9 times the disc while it fades. Opacity falls from 0.4125 to
// 0.033 at t = 0.78, then to 0 at t = 1. Both formulas give 0.033 at the joint, so changing one
// without the other makes the ring flicker there.
std::pair<qreal, qreal> CallOrb::ringAt(qreal t)
{
    const qreal scale = 0.85 + 1.05 * t;
    const qreal opacity = t < 0.78 ? 0.55 * (0.75 - 0.69 * t / 0.78) : 0.55 * 0.06 * (1 - (t - 0.78) / 0.22);
    return {scale, opacity};
}

// A triangle wave between 6 and 22, shifted for each bar; `i` must be 0 to 4. For i = 2 and v =
// 0.2 the fraction is 0.5, the peak, giving 22. For i = 4 and v = 0.6 the sum 1.2 wraps to 0.2,
// giving 6 + 16 * 0.4 = 12.4.
qreal CallOrb::barHeight(int i, qreal v)
{
    static constexpr qreal offsets[] = {0, 0.15, 0.3, 0.45, 0.6};
    const qreal x = v + offsets[i];
    const qreal frac = x - std::floor(x);
    return 6 + 16 * (1 - std::abs(2 * frac - 1));
}

void CallOrb::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 30 held back below the disc is the meter's gap of 8 plus its height of 22, used again
    // further down. With a diameter of 100 the widget is 145 high, the centre lies at 57.5, the
    // disc ends at 107.5 and the meter at 137.5.
    const QPointF centre(width() / 2.0, _diameter / 2.0 + (height() - _diameter - 30) / 2.0);
    const QRectF disc(centre.x() - _diameter / 2, centre.y() - _diameter / 2, _diameter, _diameter);
    if (_ringing && !_noAnimations) {
        const qreal t0 = _phase(kRingPeriodMs);
        for (const qreal shift : {0.0, 0.5}) {
            // The second ring runs half a period behind, wrapped into range: 0.7 + 0.5 becomes
            // 0.2. One ring is therefore growing while the other fades out.
            const qreal t = std::fmod(t0 + shift, 1.0);
            const auto [scale, opacity] = ringAt(t);
            p.setPen(QPen(withAlpha(c.accent, opacity), 2));
            p.setBrush(Qt::NoBrush);
            const qreal r = _diameter * scale / 2;
            p.drawEllipse(centre, r, r);
        }
    }
    p.setPen(Qt::NoPen);
    p.setBrush(QBrush(c.gradient()));
    p.drawEllipse(disc);
    QFont f = VomoType::sansStyle(_fontSize, 700).font();
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(disc, Qt::AlignCenter, _initial);
    if (_live) {
        // A phase of -1 stands for no animation, and each bar then rests at its lowest height of
        // 6.
        const qreal v = _noAnimations ? -1 : _phase(kBarsPeriodMs);
        // Five bars 4 wide with four gaps of 3 make 32; the step of 7 in the loop is one bar and
        // one gap.
        const qreal total = 5 * 4 + 4 * 3;
        const qreal left = centre.x() - total / 2;
        const qreal bottom = disc.bottom() + 8 + 22;
        p.setBrush(c.accent);
        for (int i = 0; i < 5; ++i) {
            const qreal h = v < 0 ? 6 : barHeight(i, v);
            p.drawRoundedRect(QRectF(left + i * 7, bottom - 11 - h / 2, 4, h), 2, 2);
        }
    }
}

// --- quality

CallQuality::CallQuality(int quality, QWidget *parent)
    : QWidget(parent), _quality(std::clamp(quality, 1, 4)), _theme(new VomoThemeLink(this))
{
    setFixedSize(sizeHint());
    setToolTip(CallTexts::text("quality"));
    setAccessibleName(CallTexts::text("quality"));
}

void CallQuality::setQuality(int quality)
{
    // Clamping keeps at least one bar lit: a quality of 0 or less is shown as 1, in the danger
    // colour, and anything above 4 as 4.
    _quality = std::clamp(quality, 1, 4);
    update();
}

void CallQuality::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    static constexpr qreal heights[] = {5, 8, 11, 14};
    const QColor lit = _quality == 1 ? c.danger : c.accent;
    for (int i = 0; i < 4; ++i) {
        p.setBrush(i < _quality ? lit : c.borderStrong);
        // Bars stand on the lower edge, 3 wide in steps of 5, which leaves gaps of 2.
        p.drawRoundedRect(QRectF(i * 5, height() - heights[i], 3, heights[i]), 1, 1);
    }
}

// --- button

CallButton::CallButton(Variant variant, QString glyph, QString tooltip, QWidget *parent)
    : QWidget(parent), _variant(variant), _glyph(std::move(glyph)), _hoverAnim(new QVariantAnimation(this)),
      _theme(new VomoThemeLink(this))
{
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    _hoverAnim->setDuration(120);
    // The animation writes _hover, from 0 to 1, and paintEvent mixes its colours by it.
    connect(_hoverAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _hover = v.toReal();
        update();
    });
    // Gives the button a shape and size at once; an owner replaces them with setRound or setWide.
    setRound(46, 20);
}

void CallButton::setRound(qreal diameter, qreal iconSize)
{
    _round = true;
    _size = diameter;
    _radius = diameter / 2;
    _iconSize = iconSize;
    setFixedSize(int(diameter), int(diameter));
    updateGeometry();
}

void CallButton::setWide(QString label, qreal height, qreal radius, qreal labelSize, qreal iconSize)
{
    _round = false;
    _label = std::move(label);
    _size = height;
    _radius = radius;
    _labelSize = labelSize;
    _iconSize = iconSize;
    // setRound, already called in the constructor, fixed both width and height. These limits must
    // be lifted before the height is fixed again, or the button could not stretch sideways.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setFixedHeight(int(height));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    updateGeometry();
}

QSize CallButton::sizeHint() const
{
    if (_round)
        return {int(_size), int(_size)};
    const QFontMetricsF fm(VomoType::sansStyle(_labelSize, 600).font());
    // Icon, gap of 8, label and 32 of padding: an 18 icon with a label 50 wide asks for 108.
    return {int(std::ceil(_iconSize + 8 + fm.horizontalAdvance(_label) + 32)), int(_size)};
}

void CallButton::setHighlighted(bool highlighted)
{
    if (_highlighted == highlighted)
        return;
    _highlighted = highlighted;
    update();
}

void CallButton::setGlyph(const QString &glyph, const QString &tooltip)
{
    _glyph = glyph;
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    update();
}

// This is the button's own flag, not QWidget's enabled state, so mouse events still arrive and the
// handlers have to test it. Giving up the focus policy takes the button out of the tab order.
void CallButton::setButtonEnabled(bool enabled)
{
    _enabled = enabled;
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
    if (!enabled)
        _hover = 0;
    update();
}

void CallButton::_animateHover(bool on)
{
    if (!_enabled)
        return;
    _hoverAnim->stop();
    // Starting from the present value avoids a jump when the pointer turns back midway: leaving at
    // 0.4 fades from 0.4 to 0.
    _hoverAnim->setStartValue(_hover);
    _hoverAnim->setEndValue(on ? 1.0 : 0.0);
    _hoverAnim->start();
}

void CallButton::enterEvent(QEnterEvent *event)
{
    _animateHover(true);
    QWidget::enterEvent(event);
}

void CallButton::leaveEvent(QEvent *event)
{
    _animateHover(false);
    QWidget::leaveEvent(event);
}

void CallButton::mousePressEvent(QMouseEvent *event)
{
    // A disabled button lets the press through (the floating card is dragged from anywhere else).
    event->setAccepted(_enabled && event->button() == Qt::LeftButton);
}

// Fires on release, and only with the pointer still inside, so dragging off the button cancels the
// click.
void CallButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        trigger();
}

// Mouse, keys and accessibility actions all end here, so this one test keeps a disabled button
// from acting. The highlight does not change here; the owner sets it with setHighlighted.
void CallButton::trigger()
{
    if (_enabled && _action)
        _action();
}

void CallButton::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    // Auto-repeat is left out so that holding a key acts once; otherwise a held Space would keep
    // switching the microphone on and off.
    if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && !event->isAutoRepeat()) {
        trigger();
        return;
    }
    QWidget::keyPressEvent(event);
}

void CallButton::focusInEvent(QFocusEvent *) { update(); }
void CallButton::focusOutEvent(QFocusEvent *) { update(); }

QAccessible::State CallButton::accessibleState() const
{
    QAccessible::State s;
    s.checkable = _checkable;
    // The highlight counts as the checked state only for a checkable button.
    s.checked = _checkable && _highlighted;
    return s;
}

QStringList CallButton::accessibleActionNames() const
{
    // An empty list tells assistive tools that nothing can be done. A checkable button offers
    // press and toggle, and both do the same in doAccessibleAction.
    if (!_enabled)
        return {};
    return _checkable ? QStringList{QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::toggleAction()}
                      : QStringList{QAccessibleActionInterface::pressAction()};
}

void CallButton::doAccessibleAction(const QString &action)
{
    if (action == QAccessibleActionInterface::pressAction() || action == QAccessibleActionInterface::toggleAction())
        trigger();
}

void CallButton::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    const bool dark = _theme->dark();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!_enabled)
        p.setOpacity(0.4);
    // Half a pixel of inset keeps a border 1 wide inside the widget, with its edges on whole
    // pixels.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fg = c.text;
    VomoBoxDecoration deco;
    // A radius above half the box height is cut to a full round end: a 46 button has radius 23,
    // but its box is 45 high, so 22.5 is used.
    deco.radius = std::min(_radius, box.height() / 2);
    switch (_variant) {
    case Variant::plain: {
        QColor fill = _highlighted ? alphaBlend(withAlpha(c.accent, dark ? 0.28 : 0.18), c.cardBg) : c.chipBg;
        // Hover is mixed on top of the fill just chosen, so a highlighted button still reacts to
        // the pointer.
        fill = lerpColor(fill, alphaBlend(withAlpha(c.text, 0.08), fill), _hover);
        deco.fill = fill;
        deco.borderColor = _highlighted ? c.accentBorder : c.border;
        deco.borderWidth = 1;
        fg = _highlighted ? (dark ? c.accent : c.accentDeep) : c.text;
        break;
    }
    case Variant::end:
    case Variant::decline:
        deco.fill = lerpColor(c.danger, c.danger.darker(112), _hover);
        fg = Qt::white;
        break;
    case Variant::secondary:
        deco.fill = lerpColor(c.cardBg, alphaBlend(withAlpha(c.text, 0.06), c.cardBg), _hover);
        deco.borderColor = c.border;
        deco.borderWidth = 1;
        fg = c.text;
        break;
    case Variant::accept:
        deco.fill = QBrush(c.gradient());
        deco.borderColor = c.accentBorder;
        deco.borderWidth = 1;
        fg = c.onAccent;
        break;
    }
    paintVomoBox(p, box, deco);
    // The accept fill is a gradient, not one colour to mix, so hover lays a white film over it, up
    // to an alpha of 0.12.
    if (_variant == Variant::accept && _hover > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(Qt::white, 0.12 * _hover));
        p.drawRoundedRect(box, deco.radius, deco.radius);
    }
    if (hasFocus()) {
        // On a filled button a light ring inside its edge; on a plain one the theme's focus colour.
        const bool filled = _variant == Variant::accept || _variant == Variant::end || _variant == Variant::decline;
        QColor ring = filled ? QColor(Qt::white) : c.focusRing;
        // A theme opacity of 0 or less falls back to 0.35, so the focus ring stays visible.
        ring.setAlphaF(filled ? 0.9f : float(c.focusRingOpacity > 0 ? c.focusRingOpacity : 0.35));
        // The inset keeps the whole stroke inside the box: 3 wide at 1.5 covers 0 to 3 from the
        // edge, and 2 wide at 3.5 covers 2.5 to 4.5. The corner radius shrinks with it, but not
        // below 0.
        const qreal inset = filled ? 3.5 : 1.5;
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(ring, filled ? 2 : 3));
        p.drawRoundedRect(box.adjusted(inset, inset, -inset, -inset), std::max<qreal>(0, deco.radius - inset),
                          std::max<qreal>(0, deco.radius - inset));
    }
    // A wide button without a label is drawn like a round one, with its icon centred.
    if (_round || _label.isEmpty()) {
        const QRectF icon(box.center().x() - _iconSize / 2, box.center().y() - _iconSize / 2, _iconSize, _iconSize);
        CallGlyphs::paint(p, _glyph, icon, fg);
        return;
    }
    const QFont font = VomoType::sansStyle(_labelSize, 600).font();
    const QFontMetricsF fm(font);
    const qreal textW = fm.horizontalAdvance(_label);
    // Icon, gap and label are centred as one group. The label's rectangle gets 2 extra so that
    // rounding does not clip the last letter.
    const qreal total = _iconSize + 8 + textW;
    const qreal left = box.center().x() - total / 2;
    CallGlyphs::paint(p, _glyph, QRectF(left, box.center().y() - _iconSize / 2, _iconSize, _iconSize), fg);
    p.setFont(font);
    p.setPen(fg);
    p.drawText(QRectF(left + _iconSize + 8, box.top(), textW + 2, box.height()), Qt::AlignVCenter | Qt::AlignLeft,
               _label);
}

// --- safety key

namespace {

// A file that fails to load is cached as a null image, so it is tried once and paintEvent falls
// back to the drawn face. The reference points into the hash and may become invalid when another
// name is inserted, so use it before the next call. The cache has no lock: call this from the GUI
// thread only.
const QImage &zolImage(const QString &name)
{
    static QHash<QString, QImage> cache;
    auto it = cache.find(name);
    if (it == cache.end())
        it = cache.insert(name, QImage(callAssetPath(QStringLiteral("asset:///assets/smilyes/zol/%1.webp").arg(name))));
    return *it;
}

} // namespace

CallSafetyKey::CallSafetyKey(QStringList names, std::function<void()> onCompare, bool verified, bool fullScreen,
                             QWidget *parent)
    : QWidget(parent), _names(std::move(names)), _onCompare(std::move(onCompare)), _verified(verified),
      _fullScreen(fullScreen), _theme(new VomoThemeLink(this))
{
    // Without tracking, move events arrive only while a button is held, and chips would not light
    // up under the pointer.
    setMouseTracking(true);
    setFixedSize(sizeHint());
}

QSize CallSafetyKey::sizeHint() const
{
    // std::max keeps an empty list from giving a negative gap. With chips 40 wide, four need 4 *
    // 40 + 3 * 6 = 178, which is raised to 180. The height is chip, gap of 8 and caption line of
    // 14, as paintEvent lays them out.
    const qreal chips = _names.size() * _chip() + std::max<qsizetype>(0, _names.size() - 1) * 6;
    return {int(std::ceil(std::max<qreal>(chips, 180))), int(_chip() + 8 + 14)};
}

// Painting and hit testing both use this rectangle, so what is drawn and what can be clicked stay
// together.
QRectF CallSafetyKey::chipRect(int index) const
{
    const qreal total = _names.size() * _chip() + (_names.size() - 1) * 6;
    const qreal left = (width() - total) / 2;
    return {left + index * (_chip() + 6), 0, _chip(), _chip()};
}

int CallSafetyKey::_chipAt(QPointF pos) const
{
    for (int i = 0; i < _names.size(); ++i) {
        if (chipRect(i).contains(pos))
            return i;
    }
    // The gaps between chips and the caption count as no chip.
    return -1;
}

void CallSafetyKey::mouseMoveEvent(QMouseEvent *event)
{
    const int at = _chipAt(event->position());
    // Repaints only when the pointer crosses to another chip or off them, not for each move.
    if (at != _hovered) {
        _hovered = at;
        setCursor(at >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }
}

void CallSafetyKey::leaveEvent(QEvent *)
{
    _hovered = -1;
    update();
}

void CallSafetyKey::mousePressEvent(QMouseEvent *event)
{
    // A press beside the chips is refused and goes on to the parent widget.
    event->setAccepted(event->button() == Qt::LeftButton && _chipAt(event->position()) >= 0);
}

void CallSafetyKey::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && _chipAt(event->position()) >= 0 && _onCompare)
        _onCompare();
}

bool CallSafetyKey::event(QEvent *event)
{
    // The tooltip belongs to the chips alone, so the event is handled here in full and a tip still
    // showing is hidden when the pointer rests elsewhere.
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        if (_chipAt(help->pos()) >= 0)
            QToolTip::showText(help->globalPos(), CallTexts::text("compareKey"), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

QString CallSafetyKey::caption() const
{
    // Only a key that came end to end and matches the media's vouches for the call.
    return CallTexts::text(_verified ? "e2e" : "e2eUnconfirmed");
}

void CallSafetyKey::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal smiley = _fullScreen ? 26 : 22;
    for (int i = 0; i < _names.size(); ++i) {
        const QRectF chip = chipRect(i).adjusted(0.5, 0.5, -0.5, -0.5);
        paintVomoBox(p, chip, VomoBoxDecoration(c.chipBg, i == _hovered ? c.accent : c.border, 1, 9));
        const QRectF inner(chip.center().x() - smiley / 2, chip.center().y() - smiley / 2, smiley, smiley);
        const QImage &image = zolImage(_names[i]);
        if (!image.isNull()) {
            // Pixel art: no smoothing, fitted without cropping.
            const QSizeF fitted = QSizeF(image.size()).scaled(inner.size(), Qt::KeepAspectRatio);
            // The image is scaled to touch the square on its longer side and centred: 20 by 10
            // becomes 22 by 11 in a square of 22.
            p.drawImage(QRectF(inner.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted), image);
        } else {
            CallGlyphs::paintSmiley(p, _names[i], inner);
        }
    }
    QFont font = VomoType::sansStyle(10, 600, std::nullopt, std::nullopt, false, false, 0.6).font();
    p.setFont(font);
    // Capitals are wider, so the text is changed before it is measured.
    const QString caption = this->caption().toUpper();
    const QFontMetricsF fm(font);
    const QString check = QStringLiteral(" ✓");
    // The check mark counts towards the width only when it is drawn, which keeps the line centred
    // in both cases.
    const qreal w = fm.horizontalAdvance(caption) + (_verified ? fm.horizontalAdvance(check) : 0);
    const qreal top = _chip() + 8;
    qreal x = (width() - w) / 2;
    p.setPen(c.textMuted);
    p.drawText(QRectF(x, top, fm.horizontalAdvance(caption) + 1, 14), Qt::AlignLeft | Qt::AlignVCenter, caption);
    if (_verified) {
        // The mark is drawn separately, in the accent colour, starting where the measured caption
        // ends.
        x += fm.horizontalAdvance(caption);
        p.setPen(c.accent);
        p.drawText(QRectF(x, top, fm.horizontalAdvance(check) + 2, 14), Qt::AlignLeft | Qt::AlignVCenter, check);
    }
}

// --- rows

CallControlRow::CallControlRow(bool speakerOn, bool muted, std::function<void()> onSpeaker,
                               std::function<void()> onMute, std::function<void()> onEnd, bool fullScreen,
                               QWidget *parent)
    : QWidget(parent)
{
    const qreal d = fullScreen ? 54 : 46;
    const qreal icon = fullScreen ? 22 : 20;
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addStretch();
    _speaker = new CallButton(CallButton::Variant::plain, speakerOn ? "speaker-on" : "speaker-off",
                              CallTexts::text(speakerOn ? "speakerOn" : "speakerOff"), this);
    _speaker->setHighlighted(speakerOn);
    _speaker->setCheckable(true);
    _speaker->setObjectName(QStringLiteral("callSpeaker"));
    _speaker->setAction(std::move(onSpeaker));
    _mute = new CallButton(CallButton::Variant::plain, muted ? "mic-off" : "mic",
                           CallTexts::text(muted ? "unmute" : "mute"), this);
    _mute->setHighlighted(muted);
    _mute->setCheckable(true);
    _mute->setObjectName(QStringLiteral("callMute"));
    _mute->setAction(std::move(onMute));
    _video = new CallButton(CallButton::Variant::plain, QStringLiteral("video"), CallTexts::text("video"), this);
    _video->setObjectName(QStringLiteral("callVideo"));
    // Video has no action and is shown dimmed; a press on it passes through to the parent.
    _video->setButtonEnabled(false);
    _end = new CallButton(CallButton::Variant::end, QStringLiteral("call-end"), CallTexts::text("endCall"), this);
    _end->setObjectName(QStringLiteral("callEnd"));
    _end->setAction(std::move(onEnd));
    // Replaces the default size from the button's constructor. The stretch on either side of the
    // buttons keeps them together in the middle.
    for (CallButton *b : {_speaker, _mute, _video, _end}) {
        b->setRound(d, icon);
        row->addWidget(b);
    }
    row->addStretch();
}

// Both buttons are wide ones, with the label also serving as tooltip and accessible name. The
// callbacks are moved into the buttons, so the row itself keeps none.
CallAnswerRow::CallAnswerRow(std::function<void()> onDecline, std::function<void()> onAnswer, bool fullScreen,
                             QWidget *parent)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    const qreal h = fullScreen ? 56 : 46;
    const qreal r = fullScreen ? 18 : 14;
    const qreal label = fullScreen ? 14 : 12.5;
    const qreal icon = fullScreen ? 22 : 18;
    _decline = new CallButton(CallButton::Variant::decline, QStringLiteral("call-end"), CallTexts::text("decline"), this);
    _decline->setWide(CallTexts::text("decline"), h, r, label, icon);
    _decline->setObjectName(QStringLiteral("callDecline"));
    _decline->setAction(std::move(onDecline));
    _answer = new CallButton(CallButton::Variant::accept, QStringLiteral("receiver"), CallTexts::text("answer"), this);
    _answer->setWide(CallTexts::text("answer"), h, r, label, icon);
    _answer->setObjectName(QStringLiteral("callAnswer"));
    _answer->setAction(std::move(onAnswer));
    // Equal stretch shares the width evenly whatever the label lengths: in a row 300 wide with a
    // gap of 12, each button gets 144.
    row->addWidget(_decline, 1);
    row->addWidget(_answer, 1);
}

} // namespace ostrel
