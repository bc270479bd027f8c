// Writing call signals: the message stanza of a signal, the body of the encrypted fingerprint envelope, and
// the seam through which the call session sends both.
#pragma once

#include "data/network/call/call_signal.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace ostrel {

class XmppService;

// One message stanza of type "chat" carrying the signal; no declaration, no whitespace between elements.
[[nodiscard]] QString encodeCallSignal(const CallSignal &signal, const QString &fromBareJid, const QString &toBareJid);

// The self-closed "fingerprint" element that travels inside an encrypted envelope of kind call.
[[nodiscard]] QString callFingerprintElement(const QString &session, const QString &value);

// Parses an envelope body or a stanza text and applies CallSignaling::parse to its root; throws
// std::runtime_error with the parser's message for text that is not well formed.
[[nodiscard]] std::optional<CallSignal> parseCallSignalString(const QString &text);

// A signal as the call session builds it: fresh UUID id, the session, media "audio".
[[nodiscard]] CallSignal newCallSignal(CallSignalKind kind, const QString &session);

// How call signals leave this device: plain stanzas through the messaging service's raw send, the
// fingerprint through the encryption component.
struct CallSignalTransport {
    std::function<void(const QString &stanza)> sendSignal;
    std::function<QCoro::Task<>(const QString &peer, const QString &session, const QString &value)> sendCallFingerprint;
};

// Plain signals through the messaging service's raw send; the fingerprint through the given function, else
// the service's encrypted send.
[[nodiscard]] CallSignalTransport callSignalTransportFor(
    XmppService &service, decltype(CallSignalTransport::sendCallFingerprint) fingerprint = {});

// Runs a call task nobody waits for; its failure is logged with relay credentials redacted.
QCoro::Task<> runLoggedCallTask(QCoro::Task<> task, QString tag);

class CallSignalSender {
public:
    CallSignalSender(QString ownBareJid, CallSignalTransport transport);

    // Fire and forget; nothing waits for an acknowledgement. A fingerprint signal goes encrypted.
    void send(const CallSignal &signal, const QString &peerBareJid);
    QCoro::Task<> sendFingerprint(const QString &peerBareJid, const QString &session, const QString &value);

private:
    QString _ownBareJid;
    CallSignalTransport _transport;
};

} // namespace ostrel
