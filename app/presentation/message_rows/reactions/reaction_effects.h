// Short overlay animations that mark an added reaction: a burst of dots and a popping heart. Each lives in
// its own pointer-transparent layer over the window and removes itself; it outlives the row that started it.
#pragma once

#include <QColor>
#include <QPointF>
#include <QWidget>

namespace ostrel {

// One dot of a burst at elapsed milliseconds: its offset from the centre, diameter scale and opacity;
// visible false before the dot starts.
struct ReactionBurstDot {
    bool visible = false;
    QPointF offset;
    qreal scale = 1;
    qreal opacity = 1;
};
inline constexpr int kReactionBurstDots = 7;
inline constexpr int kReactionBurstMs = 540;
inline constexpr int kReactionBurstLifeMs = 700;
[[nodiscard]] ReactionBurstDot reactionBurstDot(int index, qreal elapsedMs, qreal travel);

// The heart pop at progress t in 0..1: opacity, scale and rise as a fraction of the heart's height.
struct HeartPopFrame {
    qreal opacity = 0;
    qreal scale = 1;
    qreal rise = 0;
};
inline constexpr int kHeartPopMs = 720;
[[nodiscard]] HeartPopFrame heartPopFrame(qreal t);

// Plays the burst at a global position in the window of context. Returns the layer, or null when nothing
// plays (reduced motion, no window).
QWidget *showReactionBurst(QWidget *context, const QPointF &globalPos, const QColor &color);
// Plays the heart pop centred on a global position. Returns the layer, or null when nothing plays.
QWidget *showHeartPop(QWidget *context, const QPointF &globalPos);

} // namespace ostrel
