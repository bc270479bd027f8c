#include "presentation/calls/call_detail_slot.h"

#include "presentation/calls/vomo_calls_list.h"

#include <QVBoxLayout>

namespace ostrel {

VomoCallDetailSlot::VomoCallDetailSlot(QWidget *parent)
    : VomoDetailSlot(parent),
      // The callbacks read the latest inputs, so one detail serves every selection.
      _detail(new VomoCallDetail(std::nullopt, [this] {
          if (_inputs.onClose)
              _inputs.onClose();
      }))
{
    setObjectName(QStringLiteral("callDetailSlot"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_detail);
}

void VomoCallDetailSlot::setCallInputs(const CallDetailInputs &inputs)
{
    // The shell passes inputs on every rebuild, also from a click on one of the detail's buttons: rebuild the
    // detail (which replaces its buttons) only when what it shows changes.
    const bool same = _detail->entry() == inputs.entry && bool(_inputs.onCallBack) == bool(inputs.onCallBack) &&
                      bool(_inputs.onMessage) == bool(inputs.onMessage);
    const bool first = !_shown;
    _inputs = inputs;
    _shown = true;
    if (same && !first)
        return;
    std::function<void()> callBack;
    std::function<void()> message;
    if (_inputs.onCallBack)
        callBack = [this] {
            if (_inputs.onCallBack)
                _inputs.onCallBack();
        };
    if (_inputs.onMessage)
        message = [this] {
            if (_inputs.onMessage)
                _inputs.onMessage();
        };
    _detail->setEntry(_inputs.entry, std::move(callBack), std::move(message));
}

std::function<VomoDetailSlot *(QWidget *)> vomoCallDetailFactory()
{
    return [](QWidget *parent) { return new VomoCallDetailSlot(parent); };
}

} // namespace ostrel
