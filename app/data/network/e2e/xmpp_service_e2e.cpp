// The encryption layer's core: its parts put together, and the parse and verification of device lists for
// the message handler.
#include "data/network/e2e/xmpp_service_e2e.h"

#include "crypto/e2e/e2e_keystore.h"
#include "crypto/e2e/e2e_safety_number.h"
#include "crypto/e2e/e2e_secret_storage.h"
#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "data/network/connection/iq_channel.h"
#include "data/network/connection/service_clock.h"
#include "data/network/connection/session_lifecycle.h"
#include "data/network/incoming/message_merge.h"
#include "data/network/outgoing/message_actions.h"
#include "data/network/xmpp_service_parts.h"

#include <QTimer>
#include <QUuid>

namespace ostrel {

// Builds the encryption layer from its parts and forwards the service's calls to the part that
// does the work; the intake class at the end converts and checks device lists. The parts reach
// each other through pointers and callbacks that look up the worker, device id and keys at call
// time, since these may appear or change after construction. Members are built in declaration
// order, so `_bootstrap` receives addresses of parts that do not exist yet and must not use them
// while it is being constructed. Each part also gets the same `_alive` flag, which the destructor
// clears for coroutines still suspended.
XmppE2e::XmppE2e(XmppServiceParts &parts, E2eWorkerSpawner spawner)
    : _parts(parts),
      _faces(parts.e2eLayerFaces()),
      _bootstrap(E2eLayerBase{parts, _faces, _alive},
                 std::make_unique<E2eKeystore>(parts.account().secureStore, parts.account().options.instanceProfile),
                 std::move(spawner),
                 E2eBootstrapLink{&_peers, &_historyBackup, &_resend,
                                  [this](E2eWorker &worker) {
                                      // Without a message store no drain is created and `_drain`
                                      // stays null, so code using it has to allow for that even
                                      // once a worker exists.
                                      if (ChatDatabase *db = _parts.account().database) {
                                          // The drain keeps working with this store and worker.
                                          // `_drain` is declared after `_bootstrap`, so it is
                                          // destroyed before it.
                                          _drain = std::make_unique<E2eInboxDrain>(*db, worker,
                                                                                   [this] { return _now(); });
                                          // Scheduled only after `_drain` is set, because a drain
                                          // run needs the object created just above.
                                          scheduleE2eDrain();
                                      }
                                  }}),
      _peers(E2eLayerBase{parts, _faces, _alive},
             E2ePeerDevicesLink{[this] { return _bootstrap.ownMasterPublicKey(); },
                                [this] { return _bootstrap._republishOwnDeviceList(); }}),
      _sender(E2eLayerBase{parts, _faces, _alive},
              E2eSenderLink{&_peers, [this] { return _bootstrap.worker(); }, [this] { return _bootstrap.otkClient(); },
                            [this] { return _bootstrap.deviceId(); }, [this] { return _bootstrap.ownCurveCache(); },
                            [this](E2eWorker *worker) { return _bootstrap._ownCurve25519(worker); }}),
      _historyBackup(E2eLayerBase{parts, _faces, _alive},
                     E2eBackupLink{&_bootstrap.keystore(), [this]() -> E2eSecretStorageClient & {
                                       // Asked for on use rather than passed as a pointer, so the
                                       // backup part does not depend on the client existing when
                                       // the layer is built.
                                       return _bootstrap._secretStorageClient();
                                   }}),
      _deviceLinking(E2eLayerBase{parts, _faces, _alive},
                     E2eDeviceLinkingLink{
                         &_bootstrap.keystore(), &_historyBackup, [this] { return _bootstrap.worker(); },
                         [this] { return _bootstrap.deviceId(); },
                         [this](E2eWorker *worker, qint64 deviceId) {
                             // Linking publishes through the bootstrap part, so a linked device's
                             // keys and device list leave by the same code as those of a device
                             // set up normally.
                             return _bootstrap._publishBundleAndOtks(worker, deviceId);
                         },
                         [this](QString curve, qint64 deviceId, QString ed, E2eAccountKeys keys) {
                             return _bootstrap._publishOwnDeviceList(std::move(curve), deviceId, std::move(ed),
                                                                     std::move(keys));
                         },
                         [this] { _bootstrap.linked(); }, [this] { scheduleE2eDrain(); }}),
      _resend(E2eLayerBase{parts, _faces, _alive},
              E2eResendLink{[this] { return _bootstrap.worker(); }, [this] { return _bootstrap.otkClient(); },
                            [this] { return _bootstrap.deviceId(); },
                            [this](E2eWorker *worker) { return _bootstrap._ownCurve25519(worker); },
                            [this] { return _sender._e2eServerJid(); },
                            [this](QString envelope, QString stanzaId, QString peer, bool pushNone) {
                                // Repairs go out through the ordinary sender. `_resend` is
                                // declared after `_sender`, so the sender is already there and
                                // outlives it.
                                return _sender.sendE2eEnvelopeWithResync(std::move(envelope), std::move(stanzaId),
                                                                         std::move(peer), pushNone);
                            },
                            [this](QString peer) { return _peers.syncPeerDevices(std::move(peer)); }}),
      _contents(E2eLayerBase{parts, _faces, _alive}, _resend,
                {.sendReceipt = [&parts](QString peer, QString id) {
                     // Captures `parts` rather than `this`, so the service parts must outlive the
                     // contents part; `messageActions()` is looked up at each call.
                     return parts.messageActions().sendReceipt(std::move(peer), std::move(id));
                 },
                 .markRead = [&parts](QString peer, QString id) {
                     return parts.messageActions().markRead(std::move(peer), std::move(id));
                 },
                 .activeConversation = [&parts] { return parts.merge().activeConversation(); },
                 .publishCallSignal = _faces.callSignals})
{
    _setUpDrainTimers();
}

QCoro::Task<> XmppE2e::ensureE2eBootstrapped()
{
    // Like the other forwarders below, this returns the part's task directly instead of awaiting
    // it, so the layer adds no coroutine frame that could resume after its destruction.
    return _bootstrap.ensureE2eBootstrapped();
}

QCoro::Task<std::optional<QString>> XmppE2e::ownMasterPublicKey()
{
    return _bootstrap.ownMasterPublicKey();
}

QCoro::Task<QSet<qint64>> XmppE2e::sendE2eEnvelope(QString envelope, QString stanzaId, QString peer, bool pushNone)
{
    return _sender.sendE2eEnvelope(std::move(envelope), std::move(stanzaId), std::move(peer), pushNone);
}

QCoro::Task<QSet<qint64>> XmppE2e::sendE2eEnvelopeWithResync(QString envelope, QString stanzaId, QString peer,
                                                              bool pushNone)
{
    return _sender.sendE2eEnvelopeWithResync(std::move(envelope), std::move(stanzaId), std::move(peer), pushNone);
}

void XmppE2e::sendE2eSignal(QString peer, QString content, E2eKind kind)
{
    _sender.sendE2eSignal(std::move(peer), std::move(content), kind);
}

void XmppE2e::sessionLost()
{
    _peers.sessionLost();
}

void XmppE2e::ownListReplaced(QString foreignKey, bool pushed)
{
    _peers.ownListReplaced(std::move(foreignKey), pushed);
}

QCoro::Task<QList<PeerDevice>> XmppE2e::syncPeerDevices(QString peer)
{
    return _peers.syncPeerDevices(std::move(peer));
}

QCoro::Task<> XmppE2e::ensurePeerE2eDevices(QString peer, std::optional<qint64> deviceId, bool throttleRefresh)
{
    return _peers.ensurePeerE2eDevices(std::move(peer), deviceId, throttleRefresh);
}

QCoro::Task<bool> XmppE2e::peerHasE2eDevice(QString address, bool refresh)
{
    return _peers.peerHasE2eDevice(std::move(address), refresh);
}

bool XmppE2e::hasPendingResendRequests() const
{
    return _resend.hasPendingResendRequests();
}

void XmppE2e::scheduleResendFlush(std::chrono::milliseconds delay)
{
    _resend.scheduleResendFlush(delay);
}

void XmppE2e::retryUndecrypted()
{
    _resend.retryUndecrypted();
}

// The body runs before any member is destroyed, so the flag is already false while the parts go
// down. Coroutines hold their own shared pointer to it and can test it after a suspension without
// touching the layer; one that skips the test may use freed members.
XmppE2e::~XmppE2e()
{
    *_alive = false;
}

void XmppE2e::_log(bool warning, const QString &line) const
{
    _faces.log(warning ? xmpp::LogLevel::Warning : xmpp::LogLevel::Debug, line);
}

qint64 E2eLayerBase::now() const
{
    return parts.account().clock->nowMs();
}

QString E2eLayerBase::ownBareJid() const
{
    return parts.account().ownBareJid;
}

// Can be null when the account has no store. The pointer is read anew at each call, so a caller
// that suspends should not assume an earlier result is still current.
ChatDatabase *E2eLayerBase::database() const
{
    return parts.account().database;
}

bool E2eLayerBase::isInitialized() const
{
    return parts.lifecycle().initialized();
}

bool E2eLayerBase::sessionReady() const
{
    return parts.lifecycle().sessionReady();
}

// Only the argument is normalized; the account's own address is compared as it is stored. The
// match therefore relies on `ownBareJid` already being in the form `normalizeJid` produces.
bool E2eLayerBase::isSelf(const QString &address) const
{
    return parts.normalizeJid(address) == ownBareJid();
}

QString E2eLayerBase::normalizeJid(const QString &address) const
{
    return parts.normalizeJid(address);
}

bool E2eLayerBase::sendSignal(const QString &stanza) const
{
    return faces.sendSignal(stanza);
}

// Returns a callable rather than sending anything, so a client object can keep it and issue its
// own requests later.
IqFunction E2eLayerBase::sendIqXmlFunction() const
{
    return parts.iq().sendIqXmlFunction();
}

void E2eLayerBase::emitEvent(const XmppEvent &event) const
{
    faces.events(event);
}

void E2eLayerBase::emitState(const XmppEvent &event) const
{
    faces.state(event);
}

// A random UUID in its 36-character form without braces, so ids need no shared counter and do not
// repeat across restarts or devices in practice.
QString E2eLayerBase::newStanzaId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The same service clock as `E2eLayerBase::now()`, so times taken by the layer and by its parts
// can be compared.
qint64 XmppE2e::_now() const
{
    return _parts.account().clock->nowMs();
}

// --- intake

std::optional<E2eDeviceListUpdate> XmppE2eIntake::parseE2eDeviceListUpdate(const xmpp::Stanza &stanza) const
{
    // A resource means a client wrote the stanza; the account's own service sends from the bare address.
    if (!stanza.from.isBare())
        return std::nullopt;
    // The `ostrel::` prefix is required: this method has the same name and would hide the free
    // function. The bare sender address is passed along because the element alone does not carry
    // the checked address.
    const auto notice = ostrel::parseE2eDeviceListUpdate(stanza.element, stanza.from.bareString());
    if (!notice)
        return std::nullopt;
    return E2eDeviceListUpdate{notice->sender, notice->devicesXml};
}

// Converts the parser's result into the message handler's own list type. This only reads the
// fields; nothing here proves the signature, so `verifyDeviceList` has to be called before the
// list is relied on.
E2eDeviceList XmppE2eIntake::parseDeviceListXml(const QString &xml) const
{
    const E2eParsedDeviceList parsed = ostrel::parseDeviceListXml(xml);
    E2eDeviceList list;
    // Keeps the entries in the order of the XML; `verifyDeviceList` walks them in that order again
    // when it rebuilds the input of the check.
    for (const E2eDeviceEntry &e : parsed.entries)
        list.devices << E2eListedDevice{e.deviceId, e.curve25519, e.ed25519};
    list.mskPublic = parsed.mskPublic;
    list.revoked = parsed.revoked;
    list.signature = parsed.signature;
    list.version = parsed.version;
    return list;
}

// Reverses the conversion of `parseDeviceListXml` and checks the same values. A field added to one
// of the two conversions must be added to the other, or the check would see a different list from
// the one parsed.
bool XmppE2eIntake::verifyDeviceList(const E2eDeviceList &list) const
{
    QList<E2eDeviceEntry> entries;
    for (const E2eListedDevice &d : list.devices)
        entries << E2eDeviceEntry{d.deviceId, d.curve25519, d.ed25519};
    try {
        return ostrel::verifyDeviceList(entries, list.mskPublic, list.revoked, list.signature, list.version);
    } catch (const std::exception &) {
        // Input that makes the check throw counts as not verified, so callers have a single
        // failure result and no exception escapes into stanza handling.
        return false;
    }
}

} // namespace ostrel
