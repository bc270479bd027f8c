/*
 * Slides a detail pane over a roster, driven by one progress value from 0 (closed) to 1 (open).
 * Animation steps go through _setValue, which stores the value and lays out the children again;
 * resizing reuses the stored value. _open holds the requested end state and can differ from _value
 * during a slide.
 */
#include "presentation/settings/vomo_phone_settings_stack.h"

#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/widgets/vomo_slide_stack_parts.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>

namespace ostrel {

// The value starts at its end position, so a stack created open appears without a slide. The
// detail may be null.
VomoPhoneSettingsStack::VomoPhoneSettingsStack(bool detailOpen, QWidget *roster, QWidget *detail,
                                               std::function<void()> onDetailClosed, QWidget *parent)
    : QWidget(parent), _open(detailOpen), _roster(roster), _detail(detail), _onDetailClosed(std::move(onDetailClosed)),
      _c(new QVariantAnimation(this)), _value(detailOpen ? 1 : 0)
{
    _roster->setParent(this);
    _roster->show();
    _scrim = new VomoStackScrim([this] { closeDetail(); }, true, this);
    _detailHost = new VomoStackShadowHost(this);
    if (_detail) {
        _detail->setParent(_detailHost);
        _detail->show();
    }
    _c->setEasingCurve(QEasingCurve::Linear);
    connect(_c, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) { _setValue(v.toReal()); });
    // Must come last, since the layout uses the scrim and the host created above.
    _layout();
}

bool VomoPhoneSettingsStack::animating() const { return _c->state() == QAbstractAnimation::Running; }

void VomoPhoneSettingsStack::setDetailOpen(bool open)
{
    if (open == _open)
        return;
    _open = open;
    _animateTo(open ? 1 : 0);
}

// Unlike setDetailOpen(false), this also reports the close through _onDetailClosed.
void VomoPhoneSettingsStack::closeDetail()
{
    if (!_open && _value <= 0 && !animating()) {
        if (_onDetailClosed)
            _onDetailClosed();
        return;
    }
    QPointer<VomoPhoneSettingsStack> self(this);
    _open = false;
    _animateTo(0, [self] {
        // Skips the callback if the stack was deleted or hidden before the slide ended.
        if (self && self->isVisible() && self->_onDetailClosed)
            self->_onDetailClosed();
    });
}

void VomoPhoneSettingsStack::_animateTo(qreal target, std::function<void()> done)
{
    vomoSlideStackTo(_c, _value, target, kForwardMs, kReverseMs, [this](qreal v) { _setValue(v); }, this,
                     std::move(done));
}

void VomoPhoneSettingsStack::_setValue(qreal v)
{
    // Keeps the value in range: 1.02 becomes 1.
    _value = std::clamp(v, 0.0, 1.0);
    _layout();
}

void VomoPhoneSettingsStack::resizeEvent(QResizeEvent *) { _layout(); }

void VomoPhoneSettingsStack::_layout()
{
    vomoLayoutSlideStack(this, _roster, static_cast<VomoStackScrim *>(_scrim), _detailHost, _detail, _value, _open,
                         kRosterShift);
}

} // namespace ostrel
