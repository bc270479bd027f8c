// The call detail as the shell's detail pane: the selected call log entry with its close, call-back and message
// actions.
#pragma once

#include "presentation/shell/shell_slots.h"

#include <functional>

namespace ostrel {

class VomoCallDetail;

class VomoCallDetailSlot : public VomoDetailSlot {
    Q_OBJECT
public:
    explicit VomoCallDetailSlot(QWidget *parent = nullptr);

    void setCallInputs(const CallDetailInputs &inputs) override;
    [[nodiscard]] VomoCallDetail *detail() const { return _detail; }

private:
    CallDetailInputs _inputs;
    bool _shown = false;
    VomoCallDetail *_detail;
};

// For ShellSlotFactories::callDetail.
std::function<VomoDetailSlot *(QWidget *)> vomoCallDetailFactory();

} // namespace ostrel
