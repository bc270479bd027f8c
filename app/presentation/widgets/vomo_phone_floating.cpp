/*
 * Builds the decoration of floating panels from a set of colours, or from a widget whose theme
 * supplies them.
 */
#include "presentation/widgets/vomo_phone_floating.h"

#include "presentation/theme/vomo_theme_controller.h"

namespace ostrel::VomoPhoneFloating {

VomoBoxDecoration decoration(const VomoColors &c, bool dark, qreal radius)
{
    return {c.fieldBg, c.inputBorder, 1, radius, {{withAlpha(Qt::black, dark ? 0.38 : 0.10), QPointF(0, 4), 18, 0}}};
}

VomoBoxDecoration decoration(const QWidget *position, qreal radius)
{
    // The theme is read during the call, so ask again after it changes.
    const VomoThemeController *theme = VomoThemeController::of(position);
    return decoration(*theme->vomo(), theme->isDark(), radius);
}

} // namespace ostrel::VomoPhoneFloating
