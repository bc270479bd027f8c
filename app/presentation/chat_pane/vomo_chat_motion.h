// Motion of the chat area: the pane's enter fade, the roster dim and chat elevation of the medium-width
// layout, and the tail reveal that grows an entering row in and collapses a leaving one.
#pragma once

#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>

class QGraphicsOpacityEffect;
class QPainter;
class QVariantAnimation;

namespace ostrel {

class SendHandoff;

// Header on top, viewport below taking the remaining height; the whole column fades by the value.
class VomoChatEnterMotion : public QWidget {
    Q_OBJECT
public:
    VomoChatEnterMotion(QWidget *header, QWidget *viewport, QWidget *parent = nullptr);
    void setValue(qreal value);
    [[nodiscard]] qreal value() const { return _value; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _layout();
    QWidget *_header;
    QWidget *_viewport;
    qreal _value = 1;
    QGraphicsOpacityEffect *_fade = nullptr;
};

// 4 × 5 colour matrix (rows red, green, blue, alpha over R, G, B, A, 1) that sets the saturation to s.
[[nodiscard]] std::array<qreal, 20> saturationMatrix(qreal s);

// A value that follows an active flag over 280 ms (at once with reduced motion; the first value is taken as is).
class VomoActiveFollower : public QObject {
    Q_OBJECT
public:
    static constexpr int kDurationMs = 280;
    explicit VomoActiveFollower(bool active, QObject *parent = nullptr);
    void setActive(bool active);
    [[nodiscard]] qreal value() const { return _value; }
Q_SIGNALS:
    void valueChanged(qreal value);

private:
    qreal _value;
    QVariantAnimation *_animation;
};

// The roster in the medium layout while a chat is open: desaturated by 8 % and faded by 12 % at full dim.
class VomoTabletRosterDim : public QWidget {
    Q_OBJECT
public:
    VomoTabletRosterDim(bool active, QWidget *roster, QWidget *parent = nullptr);
    void setActive(bool active);
    [[nodiscard]] qreal dim() const { return _follower->value(); }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _apply(qreal v);
    QWidget *_roster;
    VomoActiveFollower *_follower;
};

// The main pane in the medium layout casting a shadow to its left (over the roster).
class VomoTabletChatElevation : public QWidget {
    Q_OBJECT
public:
    static constexpr int kShadowReach = 32; // blur 24 plus the 8 px offset
    VomoTabletChatElevation(bool active, QWidget *main, QWidget *parent = nullptr);
    ~VomoTabletChatElevation() override;
    void setActive(bool active);
    [[nodiscard]] qreal elevation() const { return _follower->value(); }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    bool event(QEvent *event) override;

private:
    void _placeShadow();
    QWidget *_main;
    VomoActiveFollower *_follower;
    QPointer<QWidget> _shadow;
};

// The tail reveal of one row: its size, offset, clip and opacity at a progress.
struct MsgTailReveal {
    static constexpr qreal kSlidePx = 14;

    qreal shown = 1;
    const SendHandoff *handoff = nullptr;
    bool slide = false;
    bool clip = false;
    bool accelerateFade = false;

    [[nodiscard]] qreal progress() const;
    // The row's height for a child of this height (the hand-off floor included).
    [[nodiscard]] qreal height(qreal childHeight) const;
    [[nodiscard]] qreal childOffsetY() const;
    [[nodiscard]] qreal opacity() const;
    [[nodiscard]] int alpha() const;
    [[nodiscard]] bool paints() const { return shown > 0; }
    [[nodiscard]] bool takesPointer() const { return shown >= 0.99; }
    // Paints the child (drawn at the origin by paintChild) into a row box of the given width at the origin.
    void paint(QPainter &painter, qreal width, qreal childHeight, const std::function<void(QPainter &)> &paintChild) const;
};

// Entering row after a send: slides up into place, the hand-off floor keeps the composer's space.
[[nodiscard]] MsgTailReveal wrapMsgTailEnter(const SendHandoff *handoff, qreal value);
// Leaving row: clipped, collapsing, fading faster.
[[nodiscard]] MsgTailReveal wrapMsgTailExit(qreal value);

} // namespace ostrel
