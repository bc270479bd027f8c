/*
 * Places the composer in the chat pane and keeps it fed. The pane's inputs are translated into the
 * composer's own struct once at construction and again on each composerInputsChanged, while
 * callbacks in that struct lead back to the pane. Outgoing actions go through a port that the host
 * owns and the composer refers to, which fixes the order of destruction.
 */
#include "presentation/composer/composer_pane_host.h"

#include "presentation/chat_bloc/chat_bloc.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/composer/composer_port.h"
#include "presentation/composer/vomo_attach_controller.h"
#include "presentation/composer/vomo_composer.h"

#include <QPointer>
#include <QVBoxLayout>

namespace ostrel {

namespace {

VomoComposerInputs composerInputsFor(VomoChatPane &pane, const ChatComposerInputs &in)
{
    VomoComposerInputs out;
    out.attachController = pane.attachController();
    out.chatJid = in.jid;
    out.replyingTo = in.replyingTo;
    out.editingMessage = in.editingMessage;
    out.peerName = in.displayName;
    out.isSelfChat = in.isSelf;
    out.typingLabel = in.typingText;
    out.showDemoChrome = in.showDemoChrome;
    out.composerSeed = in.composerSeed;
    // The callbacks may outlive the pane, so they hold a guarded pointer and do nothing once it is
    // gone.
    QPointer<VomoChatPane> p = &pane;
    out.registerEscOverlay = [p](const VomoComposerEscHandler &h) {
        if (p)
            p->registerEscOverlay(h);
    };
    out.unregisterEscOverlay = [p](const VomoComposerEscHandler &h) {
        if (p)
            p->unregisterEscOverlay(h);
    };
    out.onSeedConsumed = [p] {
        if (p && p->model())
            p->model()->dispatch(ClearComposerSeed{});
    };
    return out;
}

} // namespace

VomoComposerPaneHost::VomoComposerPaneHost(VomoChatPane &pane, ChatBloc &bloc, QWidget *parent)
    : QWidget(parent), _pane(pane), _port(std::make_unique<ChatBlocComposerPort>(bloc))
{
    setObjectName(QStringLiteral("composerHost"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _composer = new VomoComposer(*_port, composerInputsFor(pane, pane.composerInputs()), this);
    layout->addWidget(_composer);
    // Connected last, because _apply uses _composer without a null check.
    connect(&pane, &VomoChatPane::composerInputsChanged, this, &VomoComposerPaneHost::_apply);
}

// Left to QWidget, the child would be deleted in the base destructor, after the members and so
// after _port.
VomoComposerPaneHost::~VomoComposerPaneHost()
{
    // The composer says "gone" through the port as it goes: it must go before the port.
    delete _composer;
}

void VomoComposerPaneHost::_apply(const ChatComposerInputs &inputs)
{
    _composer->setInputs(composerInputsFor(_pane, inputs));
}

std::function<QWidget *(VomoChatPane &)> vomoComposerFactory(ChatBloc *bloc)
{
    // The guard covers the time until the factory runs. After that the port holds a plain
    // reference, so the bloc must outlive the host.
    QPointer<ChatBloc> guard = bloc;
    return [guard](VomoChatPane &pane) -> QWidget * {
        if (!guard)
            return nullptr;
        return new VomoComposerPaneHost(pane, *guard);
    };
}

} // namespace ostrel
