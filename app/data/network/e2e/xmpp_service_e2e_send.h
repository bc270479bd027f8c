// The encrypted send path: one envelope encrypted per recipient device (the peer's and the account's other
// devices), one-time keys claimed for devices without a session, every advanced session stored before the
// stanza goes out, and one outer stanza. Also the control signals.
#pragma once

#include "crypto/e2e/e2e_envelope.h"
#include "crypto/e2e/e2e_exception.h"
#include "data/local/chat_message.h"
#include "data/local/crypto_records.h"
#include "data/network/e2e/e2e_layer_base.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace ostrel {

class E2eOtkClient;
class E2ePeerDevices;
class E2eWorker;

// A state error of the send path: the envelope reached nobody; one device-list re-sync may help.
class E2eSendStateError : public E2eException {
public:
    using E2eException::E2eException;
};

// The peer was verified and its master key changed since: nothing goes to the new key's devices until the
// user accepts it.
class E2eKeyChangeHold : public E2eException {
public:
    using E2eException::E2eException;
};

// What the send path takes from the rest of the layer.
struct E2eSenderLink {
    E2ePeerDevices *peers = nullptr;
    std::function<E2eWorker *()> worker;
    std::function<E2eOtkClient *()> otkClient;
    std::function<std::optional<qint64>()> deviceId;
    // This device's identity key as last read; empty until read.
    std::function<QString()> ownCurveCache;
    std::function<QCoro::Task<QString>(E2eWorker *worker)> ownCurve25519;
};

class E2eSender {
public:
    using Link = E2eSenderLink;

    E2eSender(E2eLayerBase base, Link link);

    // The peer's device ids reached. Throws E2eException on failure.
    QCoro::Task<QSet<qint64>> sendE2eEnvelope(QString envelope, QString stanzaId, QString peer, bool pushNone);
    // `sendE2eEnvelope`, with one device-list re-sync and a second attempt after a state error.
    QCoro::Task<QSet<qint64>> sendE2eEnvelopeWithResync(QString envelope, QString stanzaId, QString peer,
                                                         bool pushNone);
    // Encrypts a control envelope for the peer and sends it in the background with the no-push hint.
    void sendE2eSignal(QString peer, QString content, E2eKind kind);
    [[nodiscard]] static bool sendMissedCurrentDevices(const QSet<qint64> &reached, const QList<PeerDevice> &current);
    // (chat address, message id) a receipt for a stored incoming message goes to; none for an outgoing
    // message, a chat address without "@", or no id.
    [[nodiscard]] static std::optional<std::pair<QString, QString>> e2eReceiptTarget(const ChatMessage &message);
    [[nodiscard]] QString _e2eServerJid() const;

private:
    void _log(bool warning, const QString &line) const { _base.log(warning, line); }

    E2eLayerBase _base;
    Link _link;
};

} // namespace ostrel
