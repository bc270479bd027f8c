// The single-pane layout: the chat slides in over the roster from the right and closes with a swipe from the
// left edge (or a tap on the dim layer).
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

#include <functional>

class QVariantAnimation;

namespace ostrel {

class VomoPhoneChatStack : public QWidget {
    Q_OBJECT
public:
    static constexpr int kForwardMs = 200;
    static constexpr int kReverseMs = 170;
    static constexpr int kEdgeWidth = 44;
    static constexpr qreal kCloseBelow = 0.55;
    static constexpr qreal kFlingClose = 700;  // px/s
    static constexpr qreal kRosterShift = 0.3; // of the width

    VomoPhoneChatStack(bool open, QWidget *main, QWidget *roster, std::function<void()> onClose,
                       QWidget *parent = nullptr);

    // Whether a released swipe at this value and horizontal velocity closes the chat.
    [[nodiscard]] static bool swipeCloses(qreal value, qreal velocityX);

    void setOpen(bool open);
    void setMain(QWidget *main);
    [[nodiscard]] bool isOpen() const { return _open; }
    [[nodiscard]] qreal value() const { return _value; }
    [[nodiscard]] bool animating() const;
    [[nodiscard]] bool canClose() const { return _open && _value > 0; }
    // Animates away, then runs onClose (at once when nothing is shown).
    void close();

    // Swipe handling, also driven by the edge strip's mouse and touch events.
    void swipeStart();
    void swipeUpdate(qreal dx);
    void swipeEnd(qreal velocityX);
    [[nodiscard]] bool dragging() const { return _dragging; }
    [[nodiscard]] QWidget *dimLayer() const { return _dim; }
    [[nodiscard]] QWidget *edgeStrip() const { return _edge; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _setValue(qreal v);
    void _animateTo(qreal target, std::function<void()> done = {});
    void _layout();

    bool _open;
    QPointer<QWidget> _main;
    QWidget *_roster;
    std::function<void()> _onClose;
    QWidget *_dim;
    QWidget *_mainHost;
    QWidget *_edge;
    QVariantAnimation *_c;
    qreal _value;
    bool _dragging = false;
    bool _closing = false;
};

} // namespace ostrel
