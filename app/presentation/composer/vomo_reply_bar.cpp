/*
 * Paints two small composer widgets: a titled box with an optional second line and a close button,
 * and a typing line with hopping dots. The box is passive: setContent stores the texts, asks for a
 * new layout if its height changes, and repaints. The typing line is driven by two animations, an
 * endless cycle for the dots and a short fade, whose signals store the progress that paintEvent
 * reads. setLabel starts and stops both when a label appears or goes.
 */
#include "presentation/composer/vomo_reply_bar.h"

#include "presentation/composer/vomo_composer_icon_button.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <cmath>

namespace ostrel {

namespace {
constexpr int kCloseSize = 24;
constexpr int kFontPx = 12;
} // namespace

// _close is declared before _theme, so the button exists by the time the theme callback that
// recolours it is set up.
VomoContextBar::VomoContextBar(QWidget *parent)
    : QWidget(parent), _close(new VomoComposerIconButton(QStringLiteral("x"), QString(), {}, kCloseSize, 16, this)),
      _theme(new VomoThemeLink(this, [this] { _close->setColor(_theme->colors().textSecondary); }))
{
    _close->setColor(_theme->colors().textSecondary);
    // _onClose is looked up at the tap, so setOnClose may be called later or again; without a
    // callback the tap does nothing.
    _close->setOnTap([this] {
        if (_onClose)
            _onClose();
    });
}

void VomoContextBar::setContent(const QString &title, const QString &preview)
{
    // True in both directions, when the preview line appears and when it goes: sizeHint switches
    // between 30 and 46 px, and the layout has to ask for it again.
    const bool grew = preview.isEmpty() != _preview.isEmpty();
    _title = title;
    _preview = preview;
    // Painted: assistive technology reads the title and the quoted text from these.
    setAccessibleName(title);
    setAccessibleDescription(preview);
    if (grew)
        updateGeometry();
    update();
}

QSize VomoContextBar::sizeHint() const { return {240, _preview.isEmpty() ? 30 : 46}; }

void VomoContextBar::resizeEvent(QResizeEvent *)
{
    _close->move(width() - kCloseSize - 4, (height() - kCloseSize) / 2);
}

void VomoContextBar::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), 8, 8);
    p.fillPath(box, c.chipBg);
    p.save();
    // The clip makes the 2 px accent edge follow the rounded corners; restore() lifts it again
    // before the text is drawn.
    p.setClipPath(box);
    p.fillRect(QRectF(0, 0, 2, height()), c.accent);
    p.restore();
    const int textLeft = 12;
    // Keeps the text clear of the close button: at a width of 240 it gets 192 px and ends at 204,
    // while the button starts at 212. The max() guards against a negative width in a very narrow
    // bar.
    const int textWidth = std::max(0, width() - textLeft - kCloseSize - 12);
    QFont f = VomoType::sansStyle(kFontPx, 600).font();
    p.setFont(f);
    p.setPen(c.accent);
    const QFontMetrics fm(f);
    const int line = fm.height();
    // Centres the title alone, or both lines with 2 px between them: with a 15 px line in a 46 px
    // bar the block starts at 7.
    const int top = _preview.isEmpty() ? (height() - line) / 2 : (height() - 2 * line - 2) / 2;
    p.drawText(QRect(textLeft, top, textWidth, line), Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(_title, Qt::ElideRight, textWidth));
    if (!_preview.isEmpty()) {
        QFont pf = VomoType::sansStyle(kFontPx).font();
        p.setFont(pf);
        p.setPen(c.textSecondary);
        const QFontMetrics pfm(pf);
        QString oneLine = _preview;
        // The preview has room for one line, so line breaks become spaces before it is elided.
        oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
        p.drawText(QRect(textLeft, top + line + 2, textWidth, line), Qt::AlignLeft | Qt::AlignVCenter,
                   pfm.elidedText(oneLine, Qt::ElideRight, textWidth));
    }
}

VomoComposerTyping::VomoComposerTyping(QWidget *parent)
    : QWidget(parent), _cycle(new QVariantAnimation(this)), _fade(new QVariantAnimation(this)),
      _theme(new VomoThemeLink(this))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The height is the same with or without a label, so the widgets around do not shift when
    // typing starts.
    setFixedHeight(20);
    _cycle->setStartValue(0.0);
    _cycle->setEndValue(1.0);
    _cycle->setDuration(1200);
    _cycle->setLoopCount(-1);
    connect(_cycle, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _t = v.toReal();
        update();
    });
    _fade->setDuration(150);
    connect(_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _opacity = v.toReal();
        update();
    });
}

// Acts on the change between no label and a label; replacing one text by another leaves the
// running animations alone.
void VomoComposerTyping::setLabel(const std::optional<QString> &label)
{
    const bool was = _label.has_value();
    _label = label;
    if (label && !was) {
        _cycle->start();
        _fade->stop();
        // Starting from the present opacity lets a fade that is cut short turn round without a
        // jump.
        _fade->setStartValue(_opacity);
        _fade->setEndValue(1.0);
        _fade->start();
    } else if (!label && was) {
        _cycle->stop();
        // At 0 the three dots are at rest, so they fade out without hopping.
        _t = 0;
        _fade->stop();
        _fade->setStartValue(_opacity);
        _fade->setEndValue(0.0);
        _fade->start();
    }
    update();
}

// Dot i runs 0.15 of the cycle (180 ms) behind the one before. It rises for a fifth of the cycle,
// falls for a fifth and rests for the remainder: at t = 0.25 dot 1 has p = 0.1 and a lift of 0.5.
qreal VomoComposerTyping::dotLift(qreal t, int i)
{
    qreal p = std::fmod(t - 0.15 * i, 1.0);
    // fmod keeps the sign: t = 0.1 for dot 1 gives -0.05, which wraps to 0.95, the resting part.
    if (p < 0)
        p += 1.0;
    if (p < 0.2)
        return p / 0.2;
    if (p < 0.4)
        return (0.4 - p) / 0.2;
    return 0;
}

void VomoComposerTyping::paintEvent(QPaintEvent *)
{
    if (_opacity <= 0)
        return;
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(_opacity);
    const QFont f = VomoType::sansStyle(11).font();
    p.setFont(f);
    p.setPen(c.textMuted);
    const QString text = _label.value_or(QString());
    const QFontMetrics fm(f);
    const int w = fm.horizontalAdvance(text);
    p.drawText(QRect(4, 0, w + 2, height()), Qt::AlignLeft | Qt::AlignVCenter, text);
    p.setPen(Qt::NoPen);
    p.setBrush(c.textMuted);
    // The dots are 3 px wide, 6 px apart: after a 60 px label they start at 68, 74 and 80. A full
    // lift raises a dot by 3 px.
    const qreal x0 = 4 + w + 4;
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QRectF(x0 + i * 6, height() / 2.0 + 1 - 3 * dotLift(_t, i), 3, 3));
}

} // namespace ostrel
