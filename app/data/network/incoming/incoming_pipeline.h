// The message handler: a received message stanza passes its stages in order (forged wrappers dropped, call
// signals, the encryption layer's claims, the copy check) and what is left is merged.
#pragma once

#include "data/network/call/call_signal.h"
#include "data/network/e2e/e2e_intake_ops.h"
#include "data/network/e2e/e2e_service_ops.h"
#include "xmpp/stanza.h"
#include "xmpp/xml_element.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class MessageMerge;

struct IncomingPipelineLink {
    QString ownBareJid;
    MessageMerge *merge = nullptr;
    std::function<QString(const QString &address)> normalizeJid;
    // The encryption operations installed now.
    std::function<E2eServiceOps &()> e2e;
    std::function<QCoro::Task<>(QString peer, QString devicesXml)> applyDeviceListUpdate;
    xmpp::LogSink log;
};

class IncomingPipeline : public QObject {
    Q_OBJECT
public:
    using Link = IncomingPipelineLink;

    explicit IncomingPipeline(Link link);

    // Starts the stanza's way through the stages without waiting.
    void onMessageStanza(const xmpp::Stanza &stanza);

    // The encryption layer's side of the handler; unattached claims nothing.
    void setE2eIntake(std::unique_ptr<E2eIntakeOps> intake);
    [[nodiscard]] E2eIntakeOps &e2eIntake() { return *_e2eIntake; }

    // A signal with an empty sender is consumed without effect.
    [[nodiscard]] std::optional<IncomingCallSignal> parseCallSignal(const xmpp::Stanza &stanza) const;
    // The id a stored copy of the message has, if any (retractions have none).
    [[nodiscard]] static std::optional<QString> rawMessageIdentity(const xmpp::Stanza &stanza);
    [[nodiscard]] static std::optional<QString> forwardedIdentity(const xmpp::XmlElement &element);
    [[nodiscard]] static bool isRetractionStanza(const xmpp::XmlElement &element);

Q_SIGNALS:
    void callSignals(const ostrel::IncomingCallSignal &signal);

private:
    [[nodiscard]] bool forgedWrapper(const xmpp::Stanza &stanza) const;
    [[nodiscard]] std::optional<IncomingCallSignal> parseCallSignalIn(const xmpp::Stanza &stanza) const;
    // True when the encryption layer took the stanza; what it does with it runs on without waiting.
    bool claimedByE2e(const xmpp::Stanza &stanza);
    void spawn(QCoro::Task<> task, const QString &tag);
    void log(xmpp::LogLevel level, const QString &line) const;

    Link _link;
    std::unique_ptr<E2eIntakeOps> _e2eIntake = std::make_unique<E2eUnattachedIntake>();
};

} // namespace ostrel
