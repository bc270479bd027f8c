// The composer as the chat pane's composer strip: follows the pane's composer inputs and talks to the chat
// state manager through ChatBlocComposerPort.
#pragma once

#include "presentation/chat_pane/vomo_chat_pane.h"

#include <QWidget>

#include <functional>
#include <memory>

namespace ostrel {

class ChatBloc;
class ChatBlocComposerPort;
class VomoAttachController;
class VomoComposer;

class VomoComposerPaneHost : public QWidget {
    Q_OBJECT
public:
    VomoComposerPaneHost(VomoChatPane &pane, ChatBloc &bloc, QWidget *parent = nullptr);
    ~VomoComposerPaneHost() override;

    [[nodiscard]] VomoComposer *composer() const { return _composer; }
    // The pane's staged attachments (dropped files and the feedback log are staged there too).
    [[nodiscard]] VomoAttachController *attachController() const { return _pane.attachController(); }

private:
    void _apply(const ChatComposerInputs &inputs);

    VomoChatPane &_pane;
    std::unique_ptr<ChatBlocComposerPort> _port;
    VomoComposer *_composer = nullptr;
};

// For VomoChatPaneOptions::composerFactory.
std::function<QWidget *(VomoChatPane &)> vomoComposerFactory(ChatBloc *bloc);

} // namespace ostrel
