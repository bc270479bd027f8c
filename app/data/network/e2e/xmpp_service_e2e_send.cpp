// The encrypted send path: one envelope encrypted per recipient device (the peer's and the account's other
// devices), one-time keys claimed for devices without a session, every advanced session stored before the
// stanza goes out, and one outer stanza. Also the control signals, the call fingerprint and the raw stanza send.
#include "data/network/e2e/xmpp_service_e2e_send.h"

#include "data/network/e2e/xmpp_service_e2e.h"
#include "data/network/e2e/xmpp_service_e2e_peers.h"
#include "xmpp/message_reply.h"
#include "xmpp/receipts.h"
#include "xmpp/stanza_builders.h"
#include "xmpp/xml_element.h"

#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "data/local/olm_session_write.h"
#include "data/network/call/call_signaling.h"

#include <QCoroTimer>
#include <QUrl>

#include <vector>

namespace ostrel {

namespace {

QString deviceKey(const QString &jid, qint64 deviceId)
{
    return jid + QLatin1Char('/') + QString::number(deviceId);
}

bool isStateError(const std::exception &e)
{
    return dynamic_cast<const E2eSendStateError *>(&e) != nullptr;
}

// A fan-out to more devices than this hands their sessions to the store in parts of kSessionPart while the rest
// are encrypted, so that only the last kLastRows are written after the last device.
constexpr qsizetype kPartsAbove = 8;
constexpr qsizetype kSessionPart = 4;
constexpr qsizetype kLastRows = 2;

// A fan-out's results and the write of the sessions it advanced, which may still be running.
struct Handed {
    E2eWorkerFanout fanout;
    std::shared_ptr<OlmSessionWrite> write;
};

// One fan-out whose advanced sessions the worker hands to the store as it answers: it commits them in place on
// the store's session connection right after its reply (or queues them behind the store's jobs), so the reply's
// wake-up and the stanza's build overlap the write; `awaitStored` waits for it and raises its error. On a
// worker failure the write is ended here and the error raised. `devices` are the targets' devices, in the
// targets' order.
QCoro::Task<Handed> encryptAndHand(E2eWorker *worker, ChatDatabase *db, QList<PeerDevice> devices,
                                   QList<E2eWorkerTarget> targets, QString envelope, bool skipWithoutSession,
                                   qint64 now)
{
    const std::shared_ptr<OlmSessionWrite> write = db->beginOlmSessionWrite();
    // The results from `from` on as session rows; their pickles are moved out. On the worker thread.
    const auto rowsOf = [devices, now](E2eWorkerFanout &fanout, qsizetype from) {
        QList<OlmSession> rows;
        rows.reserve(fanout.encrypted.size() - from);
        for (qsizetype i = from; i < fanout.encrypted.size(); ++i) {
            E2eWorkerEncrypted &encrypted = fanout.encrypted[i];
            if (encrypted.needsKey)
                continue;
            OlmSession row;
            row.bareJid = devices[i].bareJid;
            row.deviceId = devices[i].deviceId;
            row.sessionId = encrypted.sessionId;
            row.sessionPickleEnc = std::move(encrypted.pickle);
            row.lastUsed = now;
            rows << std::move(row);
        }
        return rows;
    };
    // Results up to here are with the store already.
    const auto handedOver = std::make_shared<qsizetype>(0);
    E2eSessionPart part;
    const bool inParts = targets.size() > kPartsAbove;
    if (inParts) {
        part = [write, rowsOf, handedOver, total = targets.size()](E2eWorkerFanout &fanout,
                                                                    const E2eCallerWake &wake) {
            const qsizetype size = fanout.encrypted.size();
            const qsizetype left = total - size;
            // The last devices are left to the sink, which ends the write after the parts.
            if (left < kLastRows || (size - *handedOver < kSessionPart && left != kLastRows))
                return;
            // The store's thread, awake for the parts, wakes the caller ahead of the last devices.
            write->postPart(rowsOf(fanout, *handedOver), left == kLastRows ? wake : E2eCallerWake());
            *handedOver = size;
        };
    }
    E2eSessionSink sink = [write, rowsOf, handedOver](E2eWorkerFanout &fanout, std::function<void()> stored) {
        write->postEarly(rowsOf(fanout, *handedOver), std::move(stored));
    };
    Handed handed;
    std::exception_ptr failure;
    try {
        auto encrypt = worker->encryptToDevices(std::move(targets), std::move(envelope), skipWithoutSession,
                                                std::move(sink), std::move(part));
        // The request is on its way: the store's thread wakes while the first devices are encrypted.
        if (inParts)
            write->expectParts();
        handed.fanout = co_await std::move(encrypt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        write->finish();
        std::rethrow_exception(failure);
    }
    handed.write = write;
    co_return handed;
}

// Waits until the handed sessions are stored and ends the write; raises the store's error when the rows could
// not be stored.
QCoro::Task<> awaitStored(std::shared_ptr<OlmSessionWrite> write)
{
    if (!write)
        co_return;
    co_await write->written();
    write->finish();
}

} // namespace

E2eSender::E2eSender(E2eLayerBase base, Link link) : _base(std::move(base)), _link(std::move(link)) {}

QString E2eSender::_e2eServerJid() const
{
    const QString bare = _base.ownBareJid();
    const qsizetype at = bare.lastIndexOf(QLatin1Char('@'));
    return at < 0 ? bare : bare.mid(at + 1);
}

QCoro::Task<QSet<qint64>> E2eSender::sendE2eEnvelope(QString envelope, QString stanzaId, QString to, bool pushNone)
{
    if (!_link.worker() || !_link.otkClient() || !_link.deviceId())
        throw E2eSendStateError(QString::fromLatin1(kE2eNotAttached));
    // The crypto thread wakes while the recipients are read.
    _link.worker()->nudge();
    const std::shared_ptr<bool> alive = _base.alive;
    ChatDatabase *db = _base.database();
    const QString own = _base.ownBareJid();
    const qint64 ownDevice = *_link.deviceId();
    const QString peer = to.section(QLatin1Char('/'), 0, 0);

    auto ensure = _link.peers->ensurePeerE2eDevices(peer, std::nullopt, false);
    co_await std::move(ensure);
    if (!*alive)
        throw E2eException(QStringLiteral("E2E: service gone"));
    // The peer's identity and both device lists in one store job (none once they are in memory).
    std::optional<SendTargets> read;
    std::optional<QString> readError;
    try {
        auto readTargets = db->readSendTargets(peer, own);
        read = co_await std::move(readTargets);
    } catch (const std::exception &e) {
        readError = QString::fromUtf8(e.what());
    }
    if (!*alive)
        throw E2eException(QStringLiteral("E2E: service gone"));
    if (readError)
        throw E2eException(QStringLiteral("E2E: the recipients of %1 could not be read: %2").arg(peer, *readError));
    if (peer != own) {
        const std::optional<AccountIdentity> &identity = read->peerIdentity;
        if (identity && identity->verified && identity->changedAt)
            throw E2eKeyChangeHold(
                QStringLiteral("E2E: the master key of %1 changed after it was verified; held until the new key is "
                               "accepted")
                    .arg(peer));
    }
    const QList<PeerDevice> &peerDevices = read->peerDevices;
    const QList<PeerDevice> &ownDevices = read->ownDevices;
    if (!_link.worker())
        throw E2eException(QStringLiteral("E2E: service gone"));

    QList<PeerDevice> recipients;
    QSet<QString> listed;
    for (const QList<PeerDevice> *group : {&peerDevices, &ownDevices})
        for (const PeerDevice &d : *group) {
            const QString key = deviceKey(d.bareJid, d.deviceId);
            if ((d.bareJid == own && d.deviceId == ownDevice) || listed.contains(key))
                continue;
            listed.insert(key);
            recipients << d;
        }
    if (peer != own && peerDevices.isEmpty())
        throw E2eSendStateError(QStringLiteral("E2E: %1 has no MSK-signed device").arg(peer));
    if (recipients.isEmpty())
        throw E2eSendStateError(QStringLiteral("E2E: no recipient devices"));

    E2eWorker *worker = _link.worker();
    const qint64 now = _base.now();
    // One payload slot per recipient, filled in recipient order whichever request encrypted it.
    std::vector<std::optional<E2ePayload>> filled(std::size_t(recipients.size()));
    auto take = [&](const QList<qsizetype> &indexes, E2eWorkerFanout &fanout, QList<qsizetype> *needKey) {
        for (qsizetype i = 0; i < fanout.encrypted.size(); ++i) {
            E2eWorkerEncrypted &encrypted = fanout.encrypted[i];
            if (encrypted.needsKey) {
                if (needKey)
                    *needKey << indexes[i];
                continue;
            }
            filled[std::size_t(indexes[i])] =
                E2ePayload{std::move(encrypted.message), recipients[indexes[i]].deviceId, encrypted.type};
        }
    };

    // One request encrypts for every device that holds a session; the others come back needing a key.
    QList<E2eWorkerTarget> targets;
    QList<qsizetype> indexes;
    targets.reserve(recipients.size());
    indexes.reserve(recipients.size());
    for (qsizetype i = 0; i < recipients.size(); ++i) {
        const PeerDevice &d = recipients[i];
        targets << E2eWorkerTarget{d.bareJid, d.deviceId, d.curve25519, std::nullopt};
        indexes << i;
    }
    // Its sessions are written before the worker takes its next request, so a send that meanwhile advances
    // the same sessions (or waits on a claim) stores its newer pickles after these.
    auto encrypt = encryptAndHand(worker, db, recipients, targets, envelope, true, now);
    Handed first = co_await std::move(encrypt);
    QList<qsizetype> needKey;
    take(indexes, first.fanout, &needKey);
    std::optional<QString> failed = first.fanout.error;
    // Ended once the stanza is built, or before anything else waits.
    std::shared_ptr<OlmSessionWrite> pending = std::move(first.write);
    if (failed || !needKey.isEmpty() || !*alive) {
        auto stored = awaitStored(std::exchange(pending, {}));
        co_await std::move(stored);
    }
    if (!*alive)
        throw E2eException(QStringLiteral("E2E: service gone"));

    if (!failed && !needKey.isEmpty()) {
        QList<QPair<QString, QString>> toClaim;
        for (const qsizetype i : needKey)
            toClaim << qMakePair(recipients[i].bareJid, QString::number(recipients[i].deviceId));
        auto claim = _link.otkClient()->claim(newE2eIqId(), toClaim, _e2eServerJid());
        const QList<E2eClaimedKey> keys = co_await std::move(claim);
        if (!*alive || !_link.worker())
            throw E2eException(QStringLiteral("E2E: service gone"));
        QHash<QString, E2eClaimedKey> claimed;
        for (const E2eClaimedKey &k : keys)
            claimed.insert(k.jid + QLatin1Char('/') + k.rid, k);
        targets.clear();
        indexes.clear();
        QList<PeerDevice> claimedDevices;
        for (const qsizetype i : needKey) {
            const PeerDevice &d = recipients[i];
            const QString key = deviceKey(d.bareJid, d.deviceId);
            std::optional<QString> otk;
            const auto it = claimed.constFind(key);
            // A claimed key must carry the device's own signature; anything else is not that device's key.
            if (it != claimed.constEnd() && !verifyDeviceSignature(d.ed25519, it->key, it->sig)) {
                _log(true, QStringLiteral("[e2e] claimed key of %1 fails its signature — skipped").arg(key));
            } else if (it != claimed.constEnd()) {
                otk = it->key;
            }
            if (!otk) {
                _log(true, QStringLiteral("[e2e] skip unreachable device %1 (no session, no OTK)").arg(key));
                continue;
            }
            targets << E2eWorkerTarget{d.bareJid, d.deviceId, d.curve25519, otk};
            indexes << i;
            claimedDevices << d;
        }
        if (!targets.isEmpty()) {
            auto encryptClaimed = encryptAndHand(_link.worker(), db, claimedDevices, targets, envelope, false, now);
            Handed second = co_await std::move(encryptClaimed);
            take(indexes, second.fanout, nullptr);
            failed = second.fanout.error;
            auto stored = awaitStored(std::move(second.write));
            co_await std::move(stored);
            if (!*alive)
                throw E2eException(QStringLiteral("E2E: service gone"));
        }
    }
    // Only `pending` may still be in flight; a device that failed sends nothing.
    if (failed)
        throw E2eWorkerException(*failed);
    QList<E2ePayload> payloads;
    payloads.reserve(recipients.size());
    QSet<qint64> reached;
    for (qsizetype i = 0; i < recipients.size(); ++i) {
        if (!filled[std::size_t(i)])
            continue;
        payloads << std::move(*filled[std::size_t(i)]);
        if (recipients[i].bareJid == peer)
            reached.insert(recipients[i].deviceId);
    }
    if (payloads.isEmpty()) {
        auto stored = awaitStored(std::exchange(pending, {}));
        co_await std::move(stored);
        throw E2eSendStateError(QStringLiteral("E2E: no reachable recipient devices"));
    }
    QString ownCurve = _link.ownCurveCache();
    if (ownCurve.isEmpty()) {
        auto stored = awaitStored(std::exchange(pending, {}));
        co_await std::move(stored);
        auto curve = _link.ownCurve25519(worker);
        ownCurve = co_await std::move(curve);
    }
    const QString stanza =
        buildE2eMessageStanza(buildEncryptedElement(payloads, ownCurve, ownDevice), stanzaId, pushNone, to);
    // Every advanced session is durable before the stanza leaves.
    auto stored = awaitStored(std::exchange(pending, {}));
    co_await std::move(stored);
    if (!*alive)
        throw E2eException(QStringLiteral("E2E: service gone"));
    if (!_base.sendSignal(stanza))
        throw E2eException(QStringLiteral("E2E: the connection refused the stanza"));
    co_return reached;
}

QCoro::Task<QSet<qint64>> E2eSender::sendE2eEnvelopeWithResync(QString envelope, QString stanzaId, QString to,
                                                              bool pushNone)
{
    const std::shared_ptr<bool> alive = _base.alive;
    std::optional<QString> stateError;
    try {
        auto first = sendE2eEnvelope(envelope, stanzaId, to, pushNone);
        QSet<qint64> reached = co_await std::move(first);
        co_return reached;
    } catch (const std::exception &e) {
        if (!isStateError(e))
            throw;
        stateError = QString::fromUtf8(e.what());
    }
    if (!*alive)
        throw E2eException(QStringLiteral("E2E: service gone"));
    // A control signal to a peer whose server said a moment ago that it has no list: asking again per
    // receipt changes nothing. A chat message still asks, so a contact's first device is found.
    if (pushNone && _link.peers->knownWithoutDeviceList(to.section(QLatin1Char('/'), 0, 0)))
        throw E2eSendStateError(*stateError);
    _log(true, QStringLiteral("[e2e] send %1 failed (%2) — resyncing devices").arg(to, *stateError));
    auto sync = _link.peers->syncPeerDevices(to.section(QLatin1Char('/'), 0, 0));
    (void)co_await std::move(sync);
    if (!*alive)
        throw E2eException(QStringLiteral("E2E: service gone"));
    auto second = sendE2eEnvelope(envelope, stanzaId, to, pushNone);
    QSet<qint64> reached = co_await std::move(second);
    co_return reached;
}

void E2eSender::sendE2eSignal(QString peer, QString content, E2eKind kind)
{
    if (!_base.isInitialized() || !_base.sessionReady())
        return;
    const QString id = newE2eIqId();
    const QString envelope = buildEnvelope(content, _base.ownBareJid(), id, kind, peer, _base.now());
    auto run = [](E2eSender *self, std::shared_ptr<bool> alive, QString envelope, QString id, QString peer,
                  E2eKind kind) -> QCoro::Task<> {
        const auto dropped = [self, kind, peer] {
            self->_log(false, QStringLiteral("[e2e] %1 to %2 dropped: it has no encryption device")
                                  .arg(e2eKindName(kind), peer));
        };
        if (self->_link.peers->knownWithoutDeviceList(peer.section(QLatin1Char('/'), 0, 0))) {
            dropped();
            co_return;
        }
        try {
            auto send = self->sendE2eEnvelopeWithResync(envelope, id, peer, true);
            (void)co_await std::move(send);
        } catch (const std::exception &e) {
            if (!*alive)
                co_return;
            // A peer without encryption devices (a standard client): the signal is dropped, with this one line.
            if (isStateError(e) && self->_link.peers->knownWithoutDeviceList(peer.section(QLatin1Char('/'), 0, 0)))
                dropped();
            else
                self->_log(true, QStringLiteral("[e2e] signal %1 to %2 failed: %3")
                                     .arg(e2eKindName(kind), peer, QString::fromUtf8(e.what())));
        }
    };
    auto task = run(this, _base.alive, envelope, id, peer, kind);
    _base.faces.spawn(std::move(task), QStringLiteral("[e2e]"));
}

bool E2eSender::sendMissedCurrentDevices(const QSet<qint64> &reached, const QList<PeerDevice> &current)
{
    QSet<qint64> ids;
    for (const PeerDevice &d : current)
        ids.insert(d.deviceId);
    if (ids.isEmpty())
        return false;
    return !reached.intersects(ids);
}

std::optional<std::pair<QString, QString>> E2eSender::e2eReceiptTarget(const ChatMessage &message)
{
    if (message.isOutgoing || !message.chatJid.contains(QLatin1Char('@')))
        return std::nullopt;
    const QString id = message.localId.isEmpty() ? message.stanzaId.value_or(QString()) : message.localId;
    if (id.isEmpty())
        return std::nullopt;
    return std::pair<QString, QString>{message.chatJid, id};
}

QString e2eMessageContent(const QString &peer, const ChatMessage &m)
{
    QString out;
    const bool forward = m.forwardPayloadXml && !m.forwardPayloadXml->isEmpty();
    if (!forward && m.attachmentUrl && !m.attachmentUrl->isEmpty()) {
        const QString &url = *m.attachmentUrl;
        const bool image = m.attachmentMime && m.attachmentMime->startsWith(QLatin1String("image/"));
        xmpp::XmlElement media(image ? QStringLiteral("image") : QStringLiteral("file"));
        media.setAttribute(QStringLiteral("url"), url);
        media.setAttribute(QStringLiteral("xmlns"), QStringLiteral("ostrel:media"));
        if (m.attachmentMime)
            media.setAttribute(QStringLiteral("mime"), *m.attachmentMime);
        if (m.attachmentWidth && *m.attachmentWidth > 0)
            media.setAttribute(QStringLiteral("width"), QString::number(*m.attachmentWidth));
        if (m.attachmentHeight && *m.attachmentHeight > 0)
            media.setAttribute(QStringLiteral("height"), QString::number(*m.attachmentHeight));
        if (!image) {
            const QString segment = QUrl(url).isValid() ? QUrl(url).path().section(QLatin1Char('/'), -1) : QString();
            media.setAttribute(QStringLiteral("name"), segment.isEmpty() ? url : segment);
        }
        if (m.attachmentKey && !m.attachmentKey->isEmpty()) {
            media.setAttribute(QStringLiteral("key"), *m.attachmentKey);
            media.setAttribute(QStringLiteral("nonce"), m.attachmentNonce.value_or(QString()));
            media.setAttribute(QStringLiteral("sha256"), m.attachmentSha256.value_or(QString()));
        }
        if (m.attachmentName)
            media.setAttribute(QStringLiteral("fname"), *m.attachmentName);
        if (m.attachmentSize)
            media.setAttribute(QStringLiteral("fsize"), QString::number(*m.attachmentSize));
        out += media.toString();
    }
    if (!forward && !m.body.isEmpty()) {
        xmpp::XmlElement body(QStringLiteral("body"));
        body.setText(m.body);
        out += body.toString();
    }
    if (forward)
        out += *m.forwardPayloadXml;
    if (!forward && m.replyToStanzaId && !m.replyToStanzaId->isEmpty())
        out += xmpp::reply::build(peer, *m.replyToStanzaId).toString();
    out += xmpp::receipts::request().toString();
    return out;
}

} // namespace ostrel
