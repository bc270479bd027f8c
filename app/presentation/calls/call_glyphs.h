// The call icons, painted on a 24-unit grid: receivers (answer, hung up, missed), call arrows, speaker,
// microphone, video, speech bubble and a smiley chip stand-in.
#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace ostrel::CallGlyphs {

// Known: "receiver", "call-end", "call-out", "call-in", "call-missed", "speaker-on", "speaker-off", "mic",
// "mic-off", "video", "bubble", "close", "minimize", "expand". Unknown names draw nothing.
void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color);
[[nodiscard]] bool has(const QString &name);

// A second-set smiley by name, drawn as a small face whose features follow the name, so that the four
// chips of a safety key differ visibly and the same name always looks the same.
void paintSmiley(QPainter &painter, const QString &name, const QRectF &square);

} // namespace ostrel::CallGlyphs
