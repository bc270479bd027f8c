#include "presentation/chat_pane/chat_pane_slot.h"

#include "presentation/shell/observable_counter.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QPainter>
#include <QResizeEvent>
#include <QTimer>

#include <utility>

namespace ostrel {

VomoChatPaneShellSlot::VomoChatPaneShellSlot(ChatPaneModel *model, VomoChatPaneOptions extra, QWidget *parent)
    : VomoChatPaneSlot(parent), _model(model), _extra(std::move(extra)), _find(new VomoCounter(this))
{
}

VomoChatPaneShellSlot::~VomoChatPaneShellSlot()
{
    // The pane unregisters its handlers while it goes; the tokens must still be known then.
    delete _pane;
    _pane = nullptr;
}

void VomoChatPaneShellSlot::_followFindRequests(ObservableCounter *counter)
{
    if (_shellFind == counter)
        return;
    disconnect(_findConnection);
    _shellFind = counter;
    if (counter)
        _findConnection = connect(counter, &ObservableCounter::changed, _find, [this] { _find->increment(); });
}

void VomoChatPaneShellSlot::setInputs(const ChatPaneInputs &inputs)
{
    _inputs = inputs;
    _followFindRequests(inputs.findRequests);
    if (_inputs.registerEscOverlay)
        for (const VomoEscHandler &h : std::exchange(_escWaiting, {}))
            _registerEsc(h);
    if (_hasInputs)
        return;
    _hasInputs = true;
    // The first inputs decide the enter animation and the demo flag; a pane made ahead is told them now.
    if (_pane)
        _pane->setShellFlags(inputs.skipEnterAnimation, inputs.showDemoChrome);
    else
        _startPane();
}

void VomoChatPaneShellSlot::buildAhead()
{
    if (!_pane)
        _startPane();
}

void VomoChatPaneShellSlot::_startPane()
{
    VomoChatPaneOptions o = _extra;
    o.onClose = [this] {
        if (_inputs.onClose)
            _inputs.onClose();
    };
    o.registerEscOverlay = [this](const VomoEscHandler &h) { _registerEsc(h); };
    o.unregisterEscOverlay = [this](const VomoEscHandler &h) {
        if (!h)
            return;
        _escWaiting.removeAll(h);
        const auto it = _escTokens.constFind(h.get());
        if (it == _escTokens.cend())
            return;
        const EscToken token = *it;
        _escTokens.erase(it);
        if (_inputs.unregisterEscOverlay)
            _inputs.unregisterEscOverlay(token);
    };
    o.skipEnterAnimation = _inputs.skipEnterAnimation;
    o.showDemoChrome = _inputs.showDemoChrome;
    o.findRequests = _find;
    _pane = new VomoChatPane(_model, std::move(o), this, VomoChatPane::InSteps{});
    // Hidden until complete, also when the slot is already shown; laid out at the slot's size meanwhile.
    _pane->hide();
    _pane->setGeometry(rect());
    _scheduleStep();
}

void VomoChatPaneShellSlot::_registerEsc(const VomoEscHandler &h)
{
    if (!h || _escTokens.contains(h.get()))
        return;
    if (!_inputs.registerEscOverlay) {
        if (!_escWaiting.contains(h))
            _escWaiting.append(h);
        return;
    }
    const VomoEscHandler keep = h;
    _escTokens.insert(h.get(), _inputs.registerEscOverlay([keep] { return (*keep)(); }));
}

void VomoChatPaneShellSlot::_scheduleStep()
{
    // Each step in a timer turn of its own: a posted call (a zero single shot) would run the next step in the
    // same pass of the loop, before the paints and timers that are due.
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, timer] {
        timer->deleteLater();
        _buildStep();
    });
    timer->start(_pane->buildWaits() ? 2 : 0);
}

void VomoChatPaneShellSlot::_buildStep()
{
    if (!_pane || _pane->built())
        return;
    if (!_pane->buildStep()) {
        _scheduleStep();
        return;
    }
    _pane->setGeometry(rect());
    _pane->show();
}

void VomoChatPaneShellSlot::paintEvent(QPaintEvent *)
{
    // Only seen while the pane is made: its own background.
    if (_pane && _pane->isVisible())
        return;
    QPainter p(this);
    p.fillRect(rect(), VomoContext::vomo(this)->headerBg);
}

void VomoChatPaneShellSlot::resizeEvent(QResizeEvent *event)
{
    VomoChatPaneSlot::resizeEvent(event);
    if (_pane)
        _pane->setGeometry(rect());
}

std::function<VomoChatPaneSlot *(QWidget *parent)> makeChatPaneSlotFactory(ChatPaneModel *model,
                                                                          std::function<VomoChatPaneOptions()> extra)
{
    return [model, extra = std::move(extra)](QWidget *parent) -> VomoChatPaneSlot * {
        return new VomoChatPaneShellSlot(model, extra ? extra() : VomoChatPaneOptions{}, parent);
    };
}

} // namespace ostrel
