// The decoration of floating panels (composer and roster panels that float above content).
#pragma once

#include "presentation/theme/vomo_box.h"

class QWidget;

namespace ostrel {

namespace VomoPhoneFloating {

// Fill fieldBg, 1 px inputBorder, the radius, one shadow: black at 0.38 (dark) or 0.10 (light), offset
// (0, 4), blur 18.
[[nodiscard]] VomoBoxDecoration decoration(const VomoColors &colors, bool dark, qreal radius);
// The same for the theme at the widget's place.
[[nodiscard]] VomoBoxDecoration decoration(const QWidget *position, qreal radius);

} // namespace VomoPhoneFloating

} // namespace ostrel
