// The chat pane as the shell's chat slot: the shell's inputs (close action, Escape stack, find requests,
// enter animation and demo flags) are turned into the pane's options. The pane is made on the first inputs,
// since whether it animates in is known only then; later inputs replace the callbacks it calls.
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

    // None until the first inputs arrive.
    [[nodiscard]] VomoChatPane *pane() const { return _pane; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _followFindRequests(ObservableCounter *counter);

    ChatPaneModel *_model;
    VomoChatPaneOptions _extra;
    ChatPaneInputs _inputs;
    VomoChatPane *_pane = nullptr;
    VomoCounter *_find;
    QPointer<ObservableCounter> _shellFind;
    QMetaObject::Connection _findConnection;
    // Pane handlers on the shell's stack, by identity.
    QHash<const std::function<bool()> *, EscToken> _escTokens;
};

// The factory the application root hands to ShellSlotFactories::chatPane. The model must outlive every pane
// the factory makes.
[[nodiscard]] std::function<VomoChatPaneSlot *(QWidget *parent)>
makeChatPaneSlotFactory(ChatPaneModel *model, std::function<VomoChatPaneOptions()> extra = {});

} // namespace ostrel
