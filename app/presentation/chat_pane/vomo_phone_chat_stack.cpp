/*
 * Slides the chat page over the roster. _value is the position, 0 for closed and 1 for open;
 * animation and finger both change it through _setValue(), which lays everything out again. A
 * swipe starts in the edge strip and ends in close() or in a slide back to 1. close() does not
 * clear _open but calls the owner's action; _open follows only from setOpen().
 */
#include "presentation/chat_pane/vomo_phone_chat_stack.h"

#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/widgets/vomo_slide_stack_parts.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>

namespace ostrel {

namespace {

// The strip along the left edge that turns horizontal drags into the swipe.
class EdgeStrip : public QWidget {
public:
    explicit EdgeStrip(VomoPhoneChatStack *stack) : QWidget(stack), _stack(stack)
    {
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void mousePressEvent(QMouseEvent *e) override
    {
        _lastX = e->globalPosition().x();
        _clock.start();
        _velocity = 0;
        _stack->swipeStart();
    }
    void mouseMoveEvent(QMouseEvent *e) override
    {
        const qreal x = e->globalPosition().x();
        // The floor of 1 ms avoids a division by zero when two moves arrive together. A move of 12
        // px after 16 ms gives 750 px per second.
        const qreal dt = std::max<qint64>(1, _clock.restart()) / 1000.0;
        _velocity = (x - _lastX) / dt;
        _stack->swipeUpdate(x - _lastX);
        _lastX = x;
    }
    void mouseReleaseEvent(QMouseEvent *) override
    {
        // A pause before the release means no fling.
        _stack->swipeEnd(_clock.elapsed() > 100 ? 0 : _velocity);
    }

private:
    VomoPhoneChatStack *_stack;
    qreal _lastX = 0;
    qreal _velocity = 0;
    QElapsedTimer _clock;
};

} // namespace

VomoPhoneChatStack::VomoPhoneChatStack(bool open, QWidget *main, QWidget *roster, std::function<void()> onClose,
                                       QWidget *parent)
    : QWidget(parent), _open(open), _roster(roster), _onClose(std::move(onClose)), _c(new QVariantAnimation(this)),
      _value(open ? 1 : 0)
{
    _roster->setParent(this);
    _dim = new VomoStackScrim([this] { close(); }, false, this);
    _mainHost = new VomoStackShadowHost(this);
    _edge = new EdgeStrip(this);
    // setMain() runs _layout(), which uses the scrim, the host and the strip, so all three are
    // made before it.
    setMain(main);
    connect(_c, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) { _setValue(v.toReal()); });
    _layout();
}

// Either is enough: the page was dragged far enough, or it was let go with a quick move to the
// right, whatever its position.
bool VomoPhoneChatStack::swipeCloses(qreal value, qreal velocityX)
{
    return value < kCloseBelow || velocityX > kFlingClose;
}

bool VomoPhoneChatStack::animating() const { return _c->state() == QAbstractAnimation::Running; }

void VomoPhoneChatStack::setMain(QWidget *main)
{
    // The old page is detached at once but deleted later, so it may be replaced from inside one of
    // its own handlers.
    if (_main && _main != main)
        _main->setParent(nullptr), _main->deleteLater();
    _main = main;
    if (main) {
        main->setParent(_mainHost);
        main->show();
    }
    _layout();
}

void VomoPhoneChatStack::setOpen(bool open)
{
    const bool was = _open;
    _open = open;
    if (open && !was) {
        _setValue(0);
        _animateTo(1);
    } else if (!open && was) {
        // A slide still running is left to finish; otherwise the page jumps to closed.
        if (!animating())
            _setValue(0);
    } else if (open && !animating() && _value <= 0) {
        // The page had slid out while the owner kept it open, so it is brought back in.
        _animateTo(1);
    }
    _layout();
}

void VomoPhoneChatStack::_animateTo(qreal target, std::function<void()> done)
{
    vomoSlideStackTo(_c, _value, target, kForwardMs, kReverseMs, [this](qreal v) { _setValue(v); }, this,
                     std::move(done));
}

void VomoPhoneChatStack::close()
{
    if (!canClose()) {
        // Without a slide to wait for, the action runs at once.
        if (_onClose)
            _onClose();
        return;
    }
    // The end of the slide may come after this widget is gone; the guarded pointer then skips the
    // action.
    QPointer<VomoPhoneChatStack> self(this);
    _animateTo(0, [self] {
        if (self && self->_onClose)
            self->_onClose();
    });
}

void VomoPhoneChatStack::swipeStart()
{
    if (_open) {
        // The drag takes over from wherever a running slide stands. While closed, _dragging stays
        // false and the other two swipe methods do nothing.
        _c->stop();
        _dragging = true;
    }
}

void VomoPhoneChatStack::swipeUpdate(qreal dx)
{
    if (!_dragging || width() <= 0)
        return;
    // A drag across the full width equals 1: at 400 px wide, 40 px to the right lowers the value
    // by 0.1.
    _setValue(std::clamp(_value - dx / width(), 0.0, 1.0));
}

void VomoPhoneChatStack::swipeEnd(qreal velocityX)
{
    if (!_dragging)
        return;
    _dragging = false;
    if (swipeCloses(_value, velocityX))
        close();
    else
        _animateTo(1);
}

void VomoPhoneChatStack::_setValue(qreal v)
{
    _value = std::clamp(v, 0.0, 1.0);
    _layout();
}

void VomoPhoneChatStack::resizeEvent(QResizeEvent *) { _layout(); }

void VomoPhoneChatStack::_layout()
{
    const bool shown = vomoLayoutSlideStack(this, _roster, static_cast<VomoStackScrim *>(_dim), _mainHost, _main,
                                            _value, _open, kRosterShift);
    _edge->setGeometry(0, 0, kEdgeWidth, height());
    _edge->setVisible(shown);
    // The strip has to lie above the page, or the page would get the presses at the edge.
    _edge->raise();
}

} // namespace ostrel
