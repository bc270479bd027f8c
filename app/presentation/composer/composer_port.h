// What the composer needs of the chat state manager and the messaging service, and the one-shot timers it
// runs (the "paused" timer); the defaults sit over ChatBloc and QTimer.
#pragma once

#include "presentation/chat_bloc/chat_event.h"
#include "presentation/chat_bloc/chat_state.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class ChatBloc;

// The part of the chat state the composer reads when it sends.
struct VomoComposerChat {
    std::optional<QString> activeChatJid;
    MessageRef replyingTo;
    MessageRef editingMessage;
};

class VomoComposerPort {
public:
    virtual ~VomoComposerPort() = default;
    [[nodiscard]] virtual VomoComposerChat chat() const = 0;
    virtual void dispatch(const ChatEvent &event) = 0;
    // Fails when the message could not be handed over, so that the text can be put back.
    virtual QCoro::Task<> submitMessage(QString text, std::optional<QString> replyToStanzaId) = 0;
    // Fire and forget: "active", "composing", "paused" or "gone".
    virtual void sendChatState(const QString &jid, const QString &state) = 0;
};

class ChatBlocComposerPort final : public VomoComposerPort {
public:
    explicit ChatBlocComposerPort(ChatBloc &bloc) : _bloc(bloc) {}
    [[nodiscard]] VomoComposerChat chat() const override;
    void dispatch(const ChatEvent &event) override;
    QCoro::Task<> submitMessage(QString text, std::optional<QString> replyToStanzaId) override;
    void sendChatState(const QString &jid, const QString &state) override;

private:
    ChatBloc &_bloc;
};

// A pending one-shot; destroying it cancels it.
class VomoOneShot {
public:
    virtual ~VomoOneShot() = default;
};

class VomoTimerSource {
public:
    virtual ~VomoTimerSource() = default;
    [[nodiscard]] virtual std::unique_ptr<VomoOneShot> start(std::chrono::milliseconds delay,
                                                            std::function<void()> fire) = 0;
    // The process-wide source over QTimer.
    [[nodiscard]] static VomoTimerSource &system();
};

} // namespace ostrel
