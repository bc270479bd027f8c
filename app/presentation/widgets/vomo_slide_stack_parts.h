// Pieces shared by the narrow-window stacks that slide a pane in over the list: the standard easing, the scrim
// over the list and the host that paints the sliding pane's left shadow.
#pragma once

#include <QEasingCurve>
#include <QWidget>

class QVariantAnimation;

#include <functional>

namespace ostrel {

[[nodiscard]] const QEasingCurve &vomoStandardEasing();

// Tints the list under a sliding pane (18 % at full opacity); a tap runs `onTap`. With `swallowPresses` a press
// goes no further than the scrim.
class VomoStackScrim : public QWidget {
public:
    VomoStackScrim(std::function<void()> onTap, bool swallowPresses, QWidget *parent);
    qreal opacity = 0;

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;

private:
    std::function<void()> _onTap;
    bool _swallowPresses;
};

// Holds a sliding pane and paints its left shadow (offset -12 px, blur 32) into its margin of `kShadow`.
class VomoStackShadowHost : public QWidget {
public:
    static constexpr int kShadow = 44;
    explicit VomoStackShadowHost(QWidget *parent);

protected:
    void paintEvent(QPaintEvent *) override;
};

// Runs `slide` from `from` to `target` over the stack's full duration scaled by the distance (none with reduced
// motion); `done` runs once it ends. An earlier run and its `done` are dropped.
void vomoSlideStackTo(QVariantAnimation *slide, qreal from, qreal target, int forwardMs, int reverseMs,
                      const std::function<void(qreal)> &setValue, QObject *context, std::function<void()> done);

// Lays out a stack at slide progress `value` (0 closed, 1 open): the list moves left by `listShift` of the width,
// the scrim darkens over it and the pane's host slides in from the right with its shadow margin. Returns whether
// the pane shows (open, or still sliding).
bool vomoLayoutSlideStack(QWidget *stack, QWidget *list, VomoStackScrim *scrim, QWidget *host, QWidget *pane,
                          qreal value, bool open, qreal listShift);

} // namespace ostrel
