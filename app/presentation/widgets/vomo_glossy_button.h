// The glossy push button: accent gradient, glossy highlight and a soft drop shadow, 28 high; it shrinks
// to 0.97 while pressed with a slight overshoot. clicked() is its tap action.
#pragma once

#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_type.h"

#include <QAbstractButton>
#include <QMarginsF>

class QVariantAnimation;

namespace ostrel {

class VomoThemeLink;

// The metrics and colours of a gradient push button.
struct VomoGradientButtonStyle {
    qreal height = 28;
    qreal minWidth = 0;
    qreal horizontalInset = 14;
    qreal radius = 12;
    VomoTextStyle label = VomoType::sansStyle(12, 700, std::nullopt, 1.0);
    // Label colour: onAccent on dark themes, heading on light ones when true; always onAccent when false.
    bool headingLabelOnLight = true;
    QColor dropShadow = vomoArgb(0x38285A32); // the third shadow, offset (0, 2), blur 6
    qreal pressedScale = 0.97;                // 1: no press animation

    [[nodiscard]] VomoShadows shadows(const VomoColors &colors) const;
    // The feedback guide's button: 32 high, at least 88 wide, insets 16, radius 8, 13/700 onAccent.
    [[nodiscard]] static VomoGradientButtonStyle feedbackGuide();
};

class VomoGlossyButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kHeight = 28;
    static constexpr int kPressMs = 120;
    static constexpr qreal kPressedScale = 0.97;

    explicit VomoGlossyButton(const QString &label, QWidget *parent = nullptr);
    VomoGlossyButton(const QString &label, const VomoGradientButtonStyle &style, QWidget *parent = nullptr);

    // The state's pressed flag (a pointer down on the button).
    [[nodiscard]] bool pressedFlag() const { return _pressed; }
    // The scale the button is drawn at now.
    [[nodiscard]] qreal scale() const { return _scale; }
    // The box within the widget (the rest is room for the shadows).
    [[nodiscard]] QRectF boxRect() const;
    // The room around the box that the shadows take inside the widget.
    [[nodiscard]] QMarginsF shadowRoom() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _setPressed(bool pressed);

    VomoGradientButtonStyle _style;
    bool _pressed = false;
    qreal _scale = 1.0;
    QVariantAnimation *_scaleAnimation;
    VomoThemeLink *_theme;
};

} // namespace ostrel
