// The line icons of the settings: one per tab, plus the title bar's gear, the back chevron and the QR and
// scanner marks of the link sheet; drawn on a 24-unit grid with round caps and joins.
#pragma once

#include "presentation/shell/settings_contract.h"

#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QString>

class QPainter;

namespace ostrel::SettingsGlyphs {

// Known: "wrench", "palette", "bell", "picture", "eyeOff", "phone", "shieldCheck", "history", "plug",
// "download", "cog", "personCircle", "users", "envelope", "waves", "server", "drive", "gear", "chevronLeft",
// "qr", "scan". Empty for any other name.
[[nodiscard]] QPainterPath outline(const QString &name);
[[nodiscard]] QString forTab(VomoSettingsTab tab);
void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color, qreal strokeWidth);

} // namespace ostrel::SettingsGlyphs
