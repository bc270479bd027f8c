// Device linking: a provisioned device hands the account keys, the backup version and the newest history to a
// new device of the account over a channel agreed through a QR code. Either device may show the code; the
// secret in it never travels, and a link request must show that its sender read the code.
#include "data/network/e2e/xmpp_service_e2e_link.h"

#include "data/network/e2e/xmpp_service_e2e.h"
#include "xmpp/stanza_builders.h"

#include "crypto/e2e/e2e_bytes.h"
#include "crypto/e2e/e2e_device_list.h"
#include "crypto/e2e/e2e_keystore.h"
#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "xmpp/xmpp_client.h"

namespace ostrel {

namespace {

// Builders and parsers of both link stanzas share this constant, so what one device writes the
// other recognises.
constexpr auto kLinkNs = u"urn:ostrel:e2e:0";

// Tells a missing or malformed number from a real one: `" 7 "` gives 7, while an empty or
// non-numeric value gives no value and not 0, which could pass for a device id.
std::optional<qint64> integerAttribute(const xmpp::XmlElement &element, QStringView name)
{
    bool ok = false;
    const qint64 value = element.attribute(name).trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

// --- wire

std::optional<E2eDeviceLink> parseDeviceLinkElement(const xmpp::XmlElement &stanza)
{
    const xmpp::XmlElement *link = stanza.firstChild(u"link", kLinkNs);
    if (!link)
        return std::nullopt;
    // The presence of the element alone decides whether this is a link. A bad `rid` is passed on
    // as an empty value, so the caller has to check it before use.
    return E2eDeviceLink{link->attribute(u"eph"), integerAttribute(*link, u"rid"), link->text().trimmed()};
}

std::optional<E2eLinkRequest> parseDeviceLinkRequestElement(const xmpp::XmlElement &stanza)
{
    const xmpp::XmlElement *request = stanza.firstChild(u"link-request", kLinkNs);
    if (!request)
        return std::nullopt;
    return E2eLinkRequest{request->attribute(u"eph"), integerAttribute(*request, u"nid"),
                          integerAttribute(*request, u"rid"), request->attribute(u"proof")};
}

// The message goes to the account's own address, which its devices share, so `rid` names the
// device it is meant for. `eph` is the sender's public key, from which the receiver derives the
// key that opens `sealed`.
QString deviceLinkMessageXml(const QString &to, const QString &id, qint64 rid, const QString &eph,
                             const QString &sealed)
{
    xmpp::XmlElement link(QStringLiteral("link"), QStringView(kLinkNs).toString());
    link.setAttribute(QStringLiteral("rid"), QString::number(rid));
    link.setAttribute(QStringLiteral("eph"), eph);
    link.setText(sealed);
    xmpp::XmlElement message = xmpp::messageStanza(to, QStringLiteral("chat"), id);
    message.appendChild(std::move(link));
    return message.toString();
}

// Here `rid` is the device that showed the code and `nid` the new device that asks. The proof
// covers both ids and `eph`, so none of them can be changed on the way without making it invalid.
QString deviceLinkRequestXml(const QString &to, const QString &id, qint64 rid, qint64 nid, const QString &eph,
                             const QString &proof)
{
    xmpp::XmlElement request(QStringLiteral("link-request"), QStringView(kLinkNs).toString());
    request.setAttribute(QStringLiteral("rid"), QString::number(rid));
    request.setAttribute(QStringLiteral("nid"), QString::number(nid));
    request.setAttribute(QStringLiteral("eph"), eph);
    request.setAttribute(QStringLiteral("proof"), proof);
    xmpp::XmlElement message = xmpp::messageStanza(to, QStringLiteral("chat"), id);
    message.appendChild(std::move(request));
    return message.toString();
}

std::optional<E2eDeviceLink> XmppE2eIntake::parseDeviceLink(const xmpp::XmlElement &stanza) const
{
    return parseDeviceLinkElement(stanza);
}

std::optional<E2eLinkRequest> XmppE2eIntake::parseDeviceLinkRequest(const xmpp::XmlElement &stanza) const
{
    return parseDeviceLinkRequestElement(stanza);
}

QCoro::Task<bool> XmppE2eIntake::acceptDeviceLink(QString ephemeralKey, QString sealed)
{
    return _layer.deviceLinking().acceptDeviceLink(std::move(ephemeralKey), std::move(sealed));
}

QCoro::Task<> XmppE2eIntake::onLinkRequest(QString ephemeralKey, qint64 newDeviceId, QString proof)
{
    return _layer.deviceLinking()._onLinkRequest(std::move(ephemeralKey), newDeviceId, std::move(proof));
}

E2eDeviceLinking::E2eDeviceLinking(E2eLayerBase base, Link link) : _base(std::move(base)), _link(std::move(link)) {}

// --- state

void E2eDeviceLinking::_setLinkProgress(E2eLinkPhase phase, int done, int total, E2eLinkFailure failure)
{
    _linkProgress.set(E2eLinkProgress{phase, done, total, failure});
}

// At most one link is open. A new one replaces the old, whose private key is wiped first, so an
// answer to an earlier code can no longer be completed.
void E2eDeviceLinking::_setPendingLink(PendingLink link)
{
    if (_pendingLink)
        _pendingLink->ephemeral.wipe();
    _pendingLink = std::move(link);
}

// Hands the open link over and leaves none behind. The explicit reset is needed because an
// optional that was moved from still holds a value, and the checks for an open link would go on
// passing.
std::optional<E2eDeviceLinking::PendingLink> E2eDeviceLinking::_takePendingLink()
{
    std::optional<PendingLink> taken = std::move(_pendingLink);
    _pendingLink.reset();
    return taken;
}

// --- showing an offer

QCoro::Task<std::optional<LinkingOffer>> E2eDeviceLinking::startDeviceLink()
{
    // An offer names this device and carries its identity keys, so without a worker or a device id
    // there is nothing to show.
    E2eWorker *worker = _link.worker();
    if (!worker || !_link.deviceId())
        co_return std::nullopt;
    const qint64 deviceId = *_link.deviceId();
    _setLinkProgress(E2eLinkPhase::idle);
    LinkingEphemeral ephemeral = newLinkingEphemeral();
    LinkingOffer offer;
    offer.rid = deviceId;
    offer.eph = ephemeral.publicKeyB64();
    offer.s = ephemeral.secretB64();
    // The secret is kept beside the private key, because `_onLinkRequest` needs it to check the
    // proof and `acceptDeviceLink` to derive the channel key. Showing another code replaces this
    // entry.
    _setPendingLink(PendingLink{std::move(ephemeral), offer.s});

    const std::shared_ptr<bool> alive = _base.alive;
    auto identity = worker->identityKeys();
    const E2eIdentityKeys keys = co_await std::move(identity);
    if (!*alive)
        co_return std::nullopt;
    offer.c = keys.curve25519;
    offer.e = keys.ed25519;
    co_return offer;
}

// --- the new device asks

QCoro::Task<bool> E2eDeviceLinking::requestDeviceLink(LinkingOffer offer, LinkingEphemeral ephemeral)
{
    // The ephemeral key was passed by value and belongs to this call, so the early return has to
    // wipe it.
    if (!_link.deviceId()) {
        ephemeral.wipe();
        co_return false;
    }
    const qint64 nid = *_link.deviceId();
    // Read before the ephemeral is moved into the pending link below, since both the proof and the
    // request need the public key.
    const QString eph = ephemeral.publicKeyB64();
    const QString proof = linkRequestProof(offer.s, offer.rid, nid, eph);
    // Stored before the request goes out, because `acceptDeviceLink` refuses an answer for which
    // no link is open.
    _setPendingLink(PendingLink{std::move(ephemeral), offer.s});
    _setLinkProgress(E2eLinkPhase::restoring);
    const QString bare = _base.ownBareJid();
    if (!_base.sendSignal(deviceLinkRequestXml(bare, E2eLayerBase::newStanzaId(), offer.rid, nid, eph, proof))) {
        _log(true, QStringLiteral("[e2e] link request could not be sent"));
        _setLinkProgress(E2eLinkPhase::failed);
        co_return false;
    }
    ++linkRequestsSent;
    _log(false, QStringLiteral("[e2e] link request sent to device %1").arg(offer.rid));
    // True only means that the request was sent. The keys arrive later in a link message, and
    // until then the progress stays at `restoring`.
    co_return true;
}

// --- the device that showed its offer answers

QCoro::Task<> E2eDeviceLinking::_onLinkRequest(QString ephemeralKey, qint64 newDeviceId, QString proof)
{
    // Without a code on offer there is no secret to check against, so the request is dropped
    // without an answer.
    if (!_pendingLink || !_link.deviceId())
        co_return;
    // Only the device that read the code knows the secret; anyone else gets nothing, and the offer stays
    // open for the device that did read it.
    if (!linkRequestProofValid(_pendingLink->secretB64, *_link.deviceId(), newDeviceId, ephemeralKey, proof)) {
        _log(true, QStringLiteral("[e2e] link request from device %1 ignored: it does not prove the shown code")
                       .arg(newDeviceId));
        co_return;
    }
    // Taken only after the proof held, and before the first await, so a repeated request finds no
    // open link and the keys are sent once per shown code.
    std::optional<PendingLink> pending = _takePendingLink();
    // Turns the roles round: the request is made to look like an offer from the new device, with
    // its id and public key and the secret this device showed. `completeDeviceLink` then works the
    // same whichever side displayed the code.
    LinkingOffer offer;
    offer.rid = newDeviceId;
    offer.eph = ephemeralKey;
    offer.s = pending->secretB64;
    try {
        auto complete = completeDeviceLink(std::move(offer), std::move(pending->ephemeral));
        (void)co_await std::move(complete);
    } catch (const std::exception &e) {
        _log(true, QStringLiteral("[e2e] device link failed: %1").arg(QString::fromUtf8(e.what())));
        _setLinkProgress(E2eLinkPhase::failed);
    }
}

// --- completing a link (provisioned device)

QCoro::Task<bool> E2eDeviceLinking::completeDeviceLink(LinkingOffer offer, LinkingEphemeral own)
{
    // Until the channel key is derived, each early exit has to wipe `own`, the private half of the
    // exchange that this call received by value.
    const std::shared_ptr<bool> alive = _base.alive;
    const QString bare = _base.ownBareJid();
    ChatDatabase *db = _base.database();
    auto readMsk = _link.keystore->msk(bare);
    std::optional<QString> msk = co_await std::move(readMsk);
    if (!*alive) {
        own.wipe();
        co_return false;
    }
    auto readBk = _link.keystore->backupKey(bare);
    std::optional<QString> bk = co_await std::move(readBk);
    if (!*alive) {
        own.wipe();
        co_return false;
    }
    // Both account keys and the database are needed. A device that was never provisioned itself
    // cannot pass anything on and reports the failure.
    if (!msk || !bk || !db) {
        _log(true, QStringLiteral("[e2e] device link not completed: this device holds no account keys"));
        _setLinkProgress(E2eLinkPhase::failed);
        own.wipe();
        co_return false;
    }
    _setLinkProgress(E2eLinkPhase::preparing);

    // The newest backup first, so the new device can restore everything but the tail from it.
    const std::weak_ptr<bool> watch = alive;
    // The callback holds only a weak reference to the flag and tests it on each report, so
    // progress that arrives after the object is gone is ignored.
    auto upload = _link.backup->backupHistoryToServer(*bk, [this, watch](int done, int total) {
        if (const auto a = watch.lock(); a && *a)
            _setLinkProgress(E2eLinkPhase::preparing, done, total);
    });
    const quint64 version = co_await std::move(upload);
    if (!*alive) {
        own.wipe();
        co_return false;
    }

    // The public key follows from the seed; the stored identity is not trusted over it.
    const QString mskPublic = masterPublicKeyFromSeed(*msk);
    // The channel key and the public key are both taken while the ephemeral is intact; right after
    // that it is wiped, and from here on `channelKey` is the secret that an early exit has to
    // clear.
    QByteArray channelKey = deriveLinkingChannelKey(own, offer.s, offer.eph);
    const QString ownEph = own.publicKeyB64();
    own.wipe();

    // Exported after the backup, so the tail also holds what was stored while the upload ran.
    // `kLinkingHistoryTail` bounds it, and the rest reaches the new device through the backup
    // version named in the payload.
    auto exporting = db->exportBackupJson(kLinkingHistoryTail);
    const QByteArray tail = co_await std::move(exporting);
    if (!*alive) {
        wipeBytes(channelKey);
        co_return false;
    }
    LinkingPayload payload;
    payload.mskPublicB64 = mskPublic;
    payload.mskSecretB64 = *msk;
    payload.backupKeyB64 = *bk;
    payload.backupVersion = qint64(version);
    payload.historyJson = QString::fromUtf8(tail);
    wipeText(*msk);
    wipeText(*bk);
    auto seal = sealLinkingPayload(std::move(channelKey), std::move(payload));
    const QString sealed = co_await std::move(seal);
    if (!*alive)
        co_return false;

    // This device's own public key travels with the sealed payload; without it the new device
    // could not derive the same channel key.
    if (!_base.sendSignal(deviceLinkMessageXml(bare, E2eLayerBase::newStanzaId(), offer.rid, ownEph, sealed))) {
        _log(true, QStringLiteral("[e2e] device link could not be sent to device %1").arg(offer.rid));
        _setLinkProgress(E2eLinkPhase::failed);
        co_return false;
    }
    ++linkMessagesSent;
    _log(false, QStringLiteral("[e2e] device link sent to device %1 (backup v%2)").arg(offer.rid).arg(version));
    // Done means that the link message was handed over for sending. Whether the new device accepts
    // it is not known here.
    _setLinkProgress(E2eLinkPhase::done);
    co_return true;
}

// --- accepting a link (new device)

QCoro::Task<bool> E2eDeviceLinking::acceptDeviceLink(QString ephemeralKey, QString sealed)
{
    E2eWorker *worker = _link.worker();
    // A link message that this device did not prepare for is refused before anything is decrypted,
    // so nobody can push account keys onto it unasked.
    if (!_pendingLink || !_link.deviceId() || !worker)
        co_return false;
    // The open link is used up by the first answer, even if that answer turns out to be
    // unreadable. Another attempt needs a new code or request.
    std::optional<PendingLink> pending = _takePendingLink();
    const qint64 deviceId = *_link.deviceId();
    const QString bare = _base.ownBareJid();
    const std::shared_ptr<bool> alive = _base.alive;
    _setLinkProgress(E2eLinkPhase::restoring);

    E2eAccountKeys keys;
    qint64 backupVersion = 0;
    try {
        // The mirror image of the derivation in `completeDeviceLink`: own private key, shared
        // secret and the other side's public key. The private key is not needed afterwards and is
        // wiped before the first await.
        QByteArray channelKey = deriveLinkingChannelKey(pending->ephemeral, pending->secretB64, ephemeralKey);
        pending->ephemeral.wipe();
        auto open = openLinkingPayload(std::move(channelKey), sealed);
        LinkingPayload payload = co_await std::move(open);
        if (!*alive)
            co_return false;
        // The public key is computed from the received seed and only compared with the one sent.
        // An absent public key is accepted, a different one ends the link before anything has been
        // stored.
        const QString derivedPublic = masterPublicKeyFromSeed(payload.mskSecretB64);
        if (!payload.mskPublicB64.trimmed().isEmpty() && payload.mskPublicB64.trimmed() != derivedPublic)
            throw E2eException(QStringLiteral("E2E: linked master public key does not match its seed"));
        // Measured on the decoded bytes, not on the Base64 text. The check comes before both
        // keystore writes, so a malformed key leaves the stored keys as they were.
        if (decodeBase64Text(payload.backupKeyB64, "backup key").size() != 32)
            throw E2eException(QStringLiteral("E2E: linked backup key is not 32 bytes"));
        keys = E2eAccountKeys{derivedPublic, payload.mskSecretB64, payload.backupKeyB64};
        backupVersion = payload.backupVersion;

        auto storeMsk = _link.keystore->setMsk(bare, keys.msk);
        co_await std::move(storeMsk);
        if (!*alive)
            co_return false;
        auto storeBk = _link.keystore->setBackupKey(bare, keys.bk);
        co_await std::move(storeBk);
        if (!*alive)
            co_return false;

        if (payload.historyJson) {
            // The history tail has its own handler, because a failed import must not undo a link
            // whose keys are already stored. It is logged and the linking goes on.
            try {
                auto import = _base.database()->importBackupJson(payload.historyJson->toUtf8());
                const int rows = co_await std::move(import);
                if (!*alive)
                    co_return false;
                _log(false, QStringLiteral("[e2e] link tail imported %1 rows").arg(rows));
            } catch (const std::exception &e) {
                if (!*alive)
                    co_return false;
                _log(true, QStringLiteral("[e2e] link tail import failed: %1").arg(QString::fromUtf8(e.what())));
            }
        }

        auto identity = worker->identityKeys();
        const E2eIdentityKeys own = co_await std::move(identity);
        if (!*alive)
            co_return false;
        // The key bundle is published before the device list names this device. The other way
        // round, a peer could learn of the device while there were no keys to start a session
        // with.
        auto publishKeys = _link.publishBundleAndOtks(worker, deviceId);
        co_await std::move(publishKeys);
        if (!*alive)
            co_return false;
        auto publishList = _link.publishOwnDeviceList(own.curve25519, deviceId, own.ed25519, keys);
        // False is no failure of the link: the keys are in place, so only a warning is logged.
        const bool listed = co_await std::move(publishList);
        if (!*alive)
            co_return false;
        if (!listed)
            _log(true, QStringLiteral("[e2e] device link accepted, but the device-list publish was deferred — "
                                      "retrying on the next connect"));
    } catch (const std::exception &e) {
        if (!*alive)
            co_return false;
        // Covers an exception thrown by the key derivation itself, which would skip the wipe that
        // follows it in the try block.
        if (pending)
            pending->ephemeral.wipe();
        _log(true, QStringLiteral("[e2e] device link failed: %1").arg(QString::fromUtf8(e.what())));
        _setLinkProgress(E2eLinkPhase::failed);
        co_return false;
    }

    // From here the account keys are stored and the device is linked, so later errors change only
    // the progress shown, not the result.
    _link.scheduleDrain();

    E2eLinkFailure failure = E2eLinkFailure::none;
    try {
        // The version comes from the payload as a signed number. Values below 1 are turned into 0
        // before the cast, as -1 would otherwise become a huge unsigned version; 7 stays 7.
        auto restore = _link.backup->restoreHistoryFromServer(keys.bk, backupVersion >= 1 ? quint64(backupVersion) : 0);
        const E2eHistoryRestore restored = co_await std::move(restore);
        if (!*alive)
            co_return false;
        failure = restored.failure;
        if (restored.rows > 0)
            _log(false, QStringLiteral("[e2e] restored %1 history rows").arg(restored.rows));
    } catch (const std::exception &e) {
        if (!*alive)
            co_return false;
        _log(true, QStringLiteral("[e2e] device link history restore failed: %1").arg(QString::fromUtf8(e.what())));
        // An exception is reported as this kind whatever raised it, while a failure that the
        // restore returns keeps its own kind.
        failure = E2eLinkFailure::decrypt;
    }

    // Runs even when the history could not be restored, because being linked depends on the keys
    // and not on old messages.
    _link.linked();
    // The device now holds the account keys: it keeps the server backup up to date like any other.
    _link.backup->_scheduleE2eBackups();
    // An incomplete history ends in the failed phase with its reason, yet the method still returns
    // true, since the keys were accepted. Callers that care about the history must look at the
    // progress.
    if (failure == E2eLinkFailure::none)
        _setLinkProgress(E2eLinkPhase::done);
    else
        _setLinkProgress(E2eLinkPhase::failed, 0, 0, failure);
    // Wiped only now, because the history restore above still needed the backup key.
    wipeText(keys.msk);
    wipeText(keys.bk);
    _base.emitState(E2eLinkedEvent{});
    co_return true;
}

} // namespace ostrel
