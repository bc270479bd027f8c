// Draws a widget once into an image nobody sees, so that its first paint on screen finds the glyphs, icons and
// style pieces it needs already cached.
#pragma once

#include <QRegion>
#include <QWidget>

namespace ostrel {

// `area`: the part of the widget drawn (its bounding rectangle sizes the image); the whole widget when empty.
void vomoDrawAhead(QWidget *part, QWidget::RenderFlags flags = QWidget::DrawWindowBackground | QWidget::DrawChildren,
                   const QRect &area = {});
// Lays out a widget that is not shown yet and its children as drawing it would, drawing only its first pixel.
void vomoLayOutAhead(QWidget *part);

} // namespace ostrel
