// The application theme built from a token record: a palette and a generated style sheet for stock Qt
// widgets, the base font, and the token record itself as the theme's one extension.
#pragma once

#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_type.h"

#include <QFont>
#include <QPalette>
#include <QString>

#include <optional>

namespace ostrel {

// The theme extension that carries one token record.
class VomoTheme {
public:
    explicit VomoTheme(VomoColorsPtr colors);

    [[nodiscard]] const VomoColorsPtr &colors() const { return _colors; }
    // The receiver itself when other carries no record, else a new extension holding the two records
    // interpolated at t.
    [[nodiscard]] VomoTheme lerp(const VomoTheme *other, qreal t) const;

private:
    VomoColorsPtr _colors;
};

// The text styles of the theme (the stock "headline medium" .. "label small" roles).
struct VomoThemeTextStyles {
    VomoTextStyle headlineMedium, titleLarge, titleMedium, titleSmall;
    VomoTextStyle bodyLarge, bodyMedium, bodySmall;
    VomoTextStyle labelLarge, labelMedium, labelSmall;
};

struct VomoAppTheme {
    bool dark = false;
    QPalette palette;        // roles set from the tokens
    QString styleSheet;      // stock widgets: inputs, buttons, dividers, scrollbars, dialogs, progress
    QFont baseFont;          // "Tahoma" with its fallbacks, 13 px
    QColor canvas;           // window and canvas background
    VomoThemeTextStyles textStyles;
    std::optional<VomoTheme> extension;

    // The token record of the extension. A theme without one is a programming error.
    [[nodiscard]] const VomoColorsPtr &vomo() const;
};

// Builds the application theme of a token set.
[[nodiscard]] VomoAppTheme vomoTheme(const VomoColorsPtr &colors, bool dark);
// The palette and style sheet parts alone (the theme animation rebuilds these per frame).
[[nodiscard]] QPalette vomoPalette(const VomoColors &colors, bool dark);
[[nodiscard]] QString vomoStyleSheet(const VomoColors &colors, bool dark);
[[nodiscard]] QFont vomoBaseFont();

} // namespace ostrel
