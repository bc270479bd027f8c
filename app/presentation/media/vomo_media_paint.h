// Small painting functions shared by the media blocks.
#pragma once

#include "presentation/theme/vomo_colors.h"

#include <QColor>
#include <QFont>
#include <QRectF>

#include <optional>

class QPainter;

namespace ostrel {

// Whether a colour record is a dark theme's.
[[nodiscard]] bool vomoIsDark(const VomoColors &colors);
// The border of an incoming bubble-like frame: bubbleInBorder in the dark theme, border in the light one;
// bubbleOutBorder for outgoing ones.
[[nodiscard]] QColor vomoFrameBorder(const VomoColors &colors, bool outgoing);
// The UI font at a pixel size and weight, optionally with tabular digits.
[[nodiscard]] QFont vomoMediaFont(qreal pixelSize, QFont::Weight weight = QFont::Normal, bool tabular = false);
// Outline icons of the media blocks on a 24-unit grid, stroked into `square`: "file", "download",
// "phone-missed", "phone-off", "phone-outgoing", "phone-incoming", "maximize", "external", "rotate",
// "chevron-left", "chevron-right", "minus", "reply", "x".
void paintMediaIcon(QPainter &painter, const QString &name, const QRectF &square, const QColor &color,
                    qreal strokeWidth);
// An indeterminate spinner arc at an angle (degrees), or a determinate ring of `value` in 0..1.
void paintSpinner(QPainter &painter, const QRectF &square, const QColor &color, qreal strokeWidth, qreal angle,
                  std::optional<qreal> value = std::nullopt);
// The accent orb (gradient disc with its glow).
void paintLimeOrb(QPainter &painter, const QRectF &circle, const VomoColors &colors);
// A glyph of `size` centred on an orb, optically balanced (the play triangle sits a little right).
void paintOrbGlyph(QPainter &painter, const QRectF &orb, const QString &glyph, qreal size, const QColor &color);
// The state of a picture that could not be loaded: a retry arrow and a short line over the chip colour.
void paintMediaRetry(QPainter &painter, const QRectF &box, const VomoColors &colors);
// Milliseconds of a clock shared by the spinners, for their angle.
[[nodiscard]] qreal spinnerAngleNow();

} // namespace ostrel
