// The user-visible texts of the theme and common controls, in one place so that the localisation table
// can take them over.
#pragma once

#include <QKeySequence>
#include <QString>

namespace ostrel::VomoTexts {

// Accessibility label of the area outside a dialog, which closes it.
[[nodiscard]] QString dismiss();
// Accessibility label of the product logo.
[[nodiscard]] QString logoLabel();

// A key hint as the platform writes it ("Ctrl+K" here, "⌘K" on a Mac).
[[nodiscard]] QString keyHint(const QKeySequence &keys);
// The keys that open the command palette.
[[nodiscard]] QKeySequence paletteKeys();

} // namespace ostrel::VomoTexts
