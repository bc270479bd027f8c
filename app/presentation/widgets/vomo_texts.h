// The user-visible texts of the theme and common controls, in one place so that the localisation table
// can take them over.
#pragma once

#include <QString>

namespace ostrel::VomoTexts {

// Accessibility label of the area outside a dialog, which closes it.
[[nodiscard]] QString dismiss();
// Accessibility label of the product logo.
[[nodiscard]] QString logoLabel();

} // namespace ostrel::VomoTexts
