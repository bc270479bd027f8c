// The chat pane as the shell's chat slot: the shell's inputs (close action, Escape stack, find requests,
// enter animation and demo flags) are turned into the pane's options; later inputs replace the callbacks it
// calls. The pane is made part by part over event-loop turns, ahead of the first open (buildAhead) or on the
// first inputs, and shown once complete; until then the slot shows the pane's empty background.
#pragma once

#include "presentation/chat_pane/vomo_chat_pane.h"
#include "presentation/shell/shell_slots.h"

#include <QHash>
#include <QPointer>

#include <functional>
#include <memory>

namespace ostrel {

class VomoChatPaneShellSlot : public VomoChatPaneSlot {
    Q_OBJECT
public:
    // `extra` supplies what the shell does not (composer, list, panels, staging); its shell-side fields are
    // overwritten from the inputs.
    VomoChatPaneShellSlot(ChatPaneModel *model, VomoChatPaneOptions extra, QWidget *parent = nullptr);
    ~VomoChatPaneShellSlot() override;

    void setInputs(const ChatPaneInputs &inputs) override;
    // Starts making the pane in idle turns, before any chat is open.
    void buildAhead() override;

    // None until the pane is complete.
    [[nodiscard]] VomoChatPane *pane() const { return _pane && _pane->built() ? _pane : nullptr; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _followFindRequests(ObservableCounter *counter);
    void _startPane();
    void _scheduleStep();
    void _buildStep();

    ChatPaneModel *_model;
    VomoChatPaneOptions _extra;
    ChatPaneInputs _inputs;
    VomoChatPane *_pane = nullptr;
    // The shell has given its inputs: the pane is for an open chat.
    bool _hasInputs = false;
    VomoCounter *_find;
    QPointer<ObservableCounter> _shellFind;
    QMetaObject::Connection _findConnection;
    void _registerEsc(const VomoEscHandler &handler);

    // Pane handlers on the shell's stack, by identity.
    QHash<const std::function<bool()> *, EscToken> _escTokens;
    // Handlers of a pane made ahead, before the shell gave its stack: pushed onto it with the first inputs.
    QList<VomoEscHandler> _escWaiting;
};

// The factory the application root hands to ShellSlotFactories::chatPane. The model must outlive every pane
// the factory makes.
[[nodiscard]] std::function<VomoChatPaneSlot *(QWidget *parent)>
makeChatPaneSlotFactory(ChatPaneModel *model, std::function<VomoChatPaneOptions()> extra = {});

} // namespace ostrel
