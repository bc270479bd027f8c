// What a decrypted envelope becomes: a stored and published message, an applied edit, receipt, marker or
// reaction, a call signal, or a placeholder for what could not be read.
#pragma once

#include "crypto/e2e/e2e_envelope.h"
#include "crypto/e2e/e2e_inbox_drain.h"
#include "data/local/chat_message.h"
#include "data/local/inbound_ciphertext.h"
#include "data/network/e2e/e2e_layer_base.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class E2eResend;
struct IncomingCallSignal;

class E2eContents {
public:
    // What the contents start in the messaging service: the replies to a message read here, and the chat in view.
    struct Link {
        std::function<QCoro::Task<>(QString peer, QString id)> sendReceipt;
        std::function<QCoro::Task<>(QString peer, QString id)> markRead;
        std::function<std::optional<QString>()> activeConversation;
        std::function<void(const IncomingCallSignal &signal)> publishCallSignal;
    };

    E2eContents(E2eLayerBase base, E2eResend &resend, Link link);

    QCoro::Task<ChatMessage> _buildE2eMessage(InboundCiphertext row, E2eEnvelope envelope, QString plaintext);
    // The messages of several envelopes with one store read, each as `_buildE2eMessage` builds it.
    QCoro::Task<QList<E2eBuildResult>> _buildE2eMessages(QList<E2eBuildItem> items);
    [[nodiscard]] ChatMessage _buildE2ePlaceholder(const InboundCiphertext &row, const QString &decryptState) const;
    QCoro::Task<> _onE2eMessage(E2eEnvelope envelope, InboundCiphertext row, ChatMessage message);
    QCoro::Task<> _onE2eControl(E2eEnvelope envelope, InboundCiphertext row);
    QCoro::Task<> _onE2eSignal(E2eEnvelope envelope, InboundCiphertext row);

private:
    void _log(bool warning, const QString &line) const { _base.log(warning, line); }

    E2eLayerBase _base;
    Link _link;
    // Resend requests that arrive as control envelopes are answered there.
    E2eResend &_resend;
};

} // namespace ostrel
