/*
 * Paints a search box around a bare line editor that sits inside it. The editor's focus events
 * drive a factor between 0 and 1 that blends the border and the glow, while the inset shadow and
 * the outer ring switch at once with the focus. Restyling and resizing end in the same layout
 * step, which fits the editor into the box less its insets.
 */
#include "presentation/widgets/vomo_search_field.h"

#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_glyphs.h"
#include "presentation/widgets/vomo_input_decorations.h"
#include "presentation/widgets/vomo_inset_shadow.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>

namespace ostrel {

namespace {
constexpr qreal kBoxRadius = 6;
constexpr qreal kRingRadius = 10;
constexpr qreal kGlyphSize = 16;
constexpr qreal kGlyphLeft = 10;
} // namespace

VomoSearchField::VomoSearchField(const QString &hint, QWidget *parent) : VomoSearchField(hint, Options{}, parent) {}

VomoSearchField::VomoSearchField(const QString &hint, const Options &options, QWidget *parent)
    : QWidget(parent),
      _hint(hint),
      _options(options),
      _edit(VomoBareEditor::create(this)),
      _focusAnimation(new QVariantAnimation(this)),
      _theme(nullptr)
{
    if (_options.plain)
        _edit->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);

    _focusAnimation->setDuration(kFocusAnimationMs);
    connect(_focusAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _focusT = v.toReal();
        update();
    });
    _theme = new VomoThemeLink(this, [this] { _restyle(); });
    // _restyle() reads its colours through _theme, so this first call has to follow the assignment
    // above.
    _restyle();
}

QMarginsF VomoSearchField::contentInsets(qreal boxHeight, qreal textSize, qreal trailingReserve)
{
    // With the default height 34 and text size 13, v is 10.5, giving 11.5 above and 9.5 below. The
    // lower clamp of 1 keeps the bottom inset from going negative when the text is taller than the
    // box.
    const qreal v = std::clamp((boxHeight - textSize) / 2, 1.0, 24.0);
    return {32, v + 1, trailingReserve, v - 1};
}

bool VomoSearchField::isFocused() const { return _edit->hasFocus(); }

QRectF VomoSearchField::boxRect() const
{
    return QRectF(rect()).adjusted(kRingOutset, kRingOutset, -kRingOutset, -kRingOutset);
}

QSize VomoSearchField::sizeHint() const
{
    // The ring's room is added on both sides, so a 34 px box asks for a height of 42.
    return QSize(240 + 2 * kRingOutset, qCeil(_options.boxHeight) + 2 * kRingOutset);
}

QSize VomoSearchField::minimumSizeHint() const { return QSize(80, sizeHint().height()); }

void VomoSearchField::_restyle()
{
    const VomoColors &c = _theme->colors();
    VomoBareEditor::style(_edit, VomoType::sansStyle(_options.textSize, 400, std::nullopt, 1.0).font(), c.text, c);
    _layoutEditor();
}

void VomoSearchField::_layoutEditor()
{
    // The insets come from the configured box height, not the actual one, so a widget made taller
    // gives the extra height to the editor.
    const QMarginsF insets = contentInsets(_options.boxHeight, _options.textSize, _options.trailingReserve);
    VomoBareEditor::place(_edit, boxRect().marginsRemoved(insets));
}

void VomoSearchField::resizeEvent(QResizeEvent *) { _layoutEditor(); }

bool VomoSearchField::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        const qreal target = event->type() == QEvent::FocusIn ? 1.0 : 0.0;
        // Each run starts from the current factor, so a quick change of focus does not jump:
        // leaving at 0.6 animates from 0.6 to 0.
        _focusAnimation->stop();
        if (VomoMotion::reduced()) {
            _focusT = target;
        } else {
            _focusAnimation->setStartValue(_focusT);
            _focusAnimation->setEndValue(target);
            _focusAnimation->start();
        }
        update();
    }
    // Focus events are only observed here and still go on to the editor.
    return QWidget::eventFilter(watched, event);
}

void VomoSearchField::setHint(const QString &hint)
{
    if (hint == _hint)
        return;
    _hint = hint;
    update();
}

void VomoSearchField::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    const bool dark = _theme->dark();
    const bool focused = _edit->hasFocus();
    const QRectF box = boxRect();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const QColor glowColor = dark ? vomoArgb(0x6639FF14) : withAlpha(vomoArgb(0xFF78B818), 0.35);
    VomoShadows shadows;
    // The glow's own alpha is scaled by the factor: in the light theme 0.35 becomes 0.175 halfway.
    // At 0 no shadow is added.
    if (_focusT > 0)
        shadows.append({withAlpha(glowColor, glowColor.alphaF() * _focusT), QPointF(0, 0), 0, 2});
    paintVomoBox(p, box, {c.cardBg, lerpColor(c.panelBorder, c.accent, _focusT), 1, kBoxRadius, shadows});
    if (!focused)
        paintVomoInsetShadow(p, box, kBoxRadius, vomoInsetShadowColor(dark));

    VomoBareEditor::paintHint(p, _edit, _hint, _edit->font(), c.textMuted);

    const QRectF glyph(box.left() + kGlyphLeft, box.center().y() - kGlyphSize / 2, kGlyphSize, kGlyphSize);
    VomoGlyphs::paint(p, QStringLiteral("search"), glyph, c.textMuted, 1.75);

    if (focused) {
        // A 2 px ring whose outer edge is kRingOutset beyond the box.
        const QRectF ring = box.adjusted(-kRingOutset + 1, -kRingOutset + 1, kRingOutset - 1, kRingOutset - 1);
        // The pen is centred on its path, which lies 3 px outside the box, so the stroke covers 2
        // to 4 px. The path radius of 9 then gives an outer radius of 10.
        p.setPen(QPen(c.accent, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(ring, kRingRadius - 1, kRingRadius - 1);
    }
}

} // namespace ostrel
