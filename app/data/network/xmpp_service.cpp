/*
 * Serves as the entry point to one account's messaging: nearly every call is passed to one of the
 * parts it owns, which do the work and keep the state. Events come back through callbacks handed
 * to the parts at construction, which emit this object's signals. A few methods combine parts
 * themselves: installing end-to-end encryption, safety numbers, contact verification and the
 * focused chat. Many methods that return a task are plain functions handing on the part's task, so
 * the part is called at once. The methods that do wait hold a QPointer where they touch the
 * service afterwards.
 */
#include "data/network/xmpp_service.h"

#include "crypto/e2e/e2e_safety_number.h"
#include "data/local/chat_database.h"
#include "data/network/archive/archive_sync.h"
#include "data/network/call/call_signaling.h"
#include "data/network/connection/background_sync.h"
#include "data/network/connection/iq_channel.h"
#include "data/network/connection/server_time.h"
#include "data/network/connection/session_lifecycle.h"
#include "data/network/deletion/deletion_sync.h"
#include "data/network/e2e/e2e_intake_ops.h"
#include "data/network/e2e/e2e_layer_faces.h"
#include "data/network/e2e/e2e_service_ops.h"
#include "data/network/e2e/xmpp_service_e2e.h"
#include "data/network/host/push_bridge.h"
#include "data/network/incoming/incoming_pipeline.h"
#include "data/network/incoming/message_merge.h"
#include "data/network/outgoing/media_uploader.h"
#include "data/network/outgoing/message_actions.h"
#include "data/network/outgoing/outbox.h"
#include "data/network/outgoing/own_stamp.h"
#include "data/network/presence/presence_service.h"
#include "data/network/presence/user_directory.h"
#include "data/network/xmpp_service_parts.h"
#include "xmpp/xmpp_client.h"

#include <QPointer>
#include <QUuid>

namespace ostrel {

XmppService::XmppService(ChatDatabase *database, std::shared_ptr<SecureStore> secureStore, QString host,
                         QString dataDirectory, QString jid, QString password, XmppServiceOptions options,
                         QObject *parent)
    : QObject(parent)
{
    XmppServiceParts::Account account;
    account.database = database;
    account.secureStore = std::move(secureStore);
    account.host = std::move(host);
    account.dataDirectory = std::move(dataDirectory);
    account.options = std::move(options);
    // The lambdas capture this, so they are valid only while the service lives; the service owns
    // the parts that hold them. The signal is emitted within the part's own call, so directly
    // connected slots run before the part goes on.
    XmppServiceParts::Outlets outlets{
        .owner = this,
        .events = [this](const XmppEvent &event) { Q_EMIT events(event); },
        .state = [this](const XmppEvent &event) { Q_EMIT state(event); },
        .callSignals = [this](const IncomingCallSignal &signal) { Q_EMIT callSignals(signal); },
        .archiveSyncing = [this](bool syncing) { Q_EMIT archiveSyncing(syncing); },
    };
    _parts = std::make_unique<XmppServiceParts>(std::move(account), std::move(jid), std::move(password),
                                                std::move(outlets));
}

// Members are destroyed after this body, so the parts, and with them the client lookup, still work
// here.
XmppService::~XmppService()
{
    // The client's signals must not reach a half-destroyed service.
    if (client())
        QObject::disconnect(client(), nullptr, this, nullptr);
}

QString XmppService::ownBareJid() const
{
    return _parts->account().ownBareJid;
}

QString XmppService::normalizeJid(const QString &address) const
{
    return _parts->normalizeJid(address);
}

// Only the given address is normalized; the own one is compared as stored, so it has to be in
// normalized form already.
bool XmppService::isSelf(const QString &address) const
{
    return normalizeJid(address) == ownBareJid();
}

qint64 XmppService::serverNowMs() const
{
    return _parts->serverTime().serverNowMs();
}

// A random UUID in its 36-character form without braces, so ids need no counter or shared state.
QString XmppService::newStanzaId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QCoro::Task<QList<SearchResult>> XmppService::searchUsers(QString query)
{
    return _parts->directory().searchUsers(std::move(query));
}

void XmppService::initialize()
{
    _parts->lifecycle().initialize();
}

void XmppService::connect()
{
    _parts->lifecycle().connect();
}

// Not a coroutine itself: the server time is stopped during the call, before the lifecycle is
// asked to disconnect, even if the caller never awaits the returned task.
QCoro::Task<> XmppService::disconnect()
{
    _parts->serverTime().stop();
    return _parts->lifecycle().disconnect();
}

void XmppService::retryConnect()
{
    _parts->lifecycle().retryConnect();
}

void XmppService::onSystemResume()
{
    _parts->lifecycle().onSystemResume();
}

void XmppService::onNetworkChanged(bool satisfied, const QString &interfaceName)
{
    _parts->lifecycle().onNetworkChanged(satisfied, interfaceName);
}

QCoro::Task<> XmppService::backgroundSync()
{
    return _parts->backgroundSync().backgroundSync();
}

bool XmppService::sessionReady() const
{
    return _parts->lifecycle().sessionReady();
}

xmpp::XmppClient *XmppService::client() const
{
    return _parts->lifecycle().client();
}

const QString &XmppService::host() const
{
    return _parts->account().host;
}

const XmppServiceOptions &XmppService::options() const
{
    return _parts->account().options;
}

bool XmppService::isInitialized() const
{
    return _parts->lifecycle().initialized();
}

bool XmppService::isStopped() const
{
    return _parts->lifecycle().stopped();
}

bool XmppService::inBackgroundSync() const
{
    return _parts->backgroundSync().running();
}

int XmppService::archiveSyncDepth() const
{
    return _parts->archiveSync().archiveSyncDepth();
}

std::optional<qint64> XmppService::sessionReadyAt() const
{
    return _parts->lifecycle().sessionReadyAt();
}

void XmppService::setE2eOperations(std::unique_ptr<E2eServiceOps> ops)
{
    _parts->setE2eOperations(std::move(ops));
}

E2eServiceOps &XmppService::e2e()
{
    return _parts->e2e();
}

QCoro::Task<> XmppService::ensureE2eBootstrapped()
{
    return _parts->ensureE2eBootstrapped();
}

bool XmppService::sendSignal(const QString &stanza)
{
    return _parts->sendSignal(stanza);
}

// The reference is taken before the move because the unique_ptr is empty afterwards, while the
// object itself stays where it is. The intake works on the same layer through that reference, so
// replacing the operations later without also replacing the intake would leave it on the old
// layer. The caller only borrows the result and must not use it once the layer is gone.
XmppE2e &installE2eLayer(XmppService &service, E2eWorkerSpawner spawner)
{
    XmppServiceParts &parts = service.parts();
    auto layer = std::make_unique<XmppE2e>(parts, std::move(spawner));
    XmppE2e &ref = *layer;
    parts.setE2eOperations(std::move(layer));
    parts.incoming().setE2eIntake(std::make_unique<XmppE2eIntake>(ref));
    return ref;
}

// Finishes once the element is handed to the encryption layer, so the end of this task does not
// say that the peer received the fingerprint.
QCoro::Task<> XmppService::sendCallFingerprint(QString peer, QString session, QString value)
{
    _parts->e2e().sendE2eSignal(normalizeJid(peer), callFingerprintElement(session, value), E2eKind::call);
    co_return;
}

// An empty address and the own account answer true at once, without asking the encryption layer
// and whatever refresh says. True is therefore not proof that a device was found.
QCoro::Task<bool> XmppService::peerHasE2eDevice(QString address, bool refresh)
{
    const QString jid = normalizeJid(address);
    if (jid.isEmpty() || isSelf(jid))
        co_return true;
    auto ask = _parts->e2e().peerHasE2eDevice(jid, refresh);
    const bool has = co_await std::move(ask);
    co_return has;
}

// Combines the own master public key with the one stored for the peer, and gives none when either
// is missing or empty. The peer's key is read from the chat database, so a contact without a
// stored identity has no number.
QCoro::Task<std::optional<QString>> XmppService::safetyNumberFor(QString peer)
{
    QPointer<XmppService> self(this);
    const QString jid = normalizeJid(peer);
    auto readOwn = _parts->e2e().ownMasterPublicKey();
    const std::optional<QString> own = co_await std::move(readOwn);
    // The service may be destroyed during the wait, so self is tested first: database() reads a
    // member, and the short circuit keeps it from being called on a dead object.
    if (!self || !own || own->isEmpty() || !database() || jid.isEmpty())
        co_return std::nullopt;
    auto readTheirs = database()->getAccountIdentity(jid);
    const std::optional<AccountIdentity> theirs = co_await std::move(readTheirs);
    if (!self || !theirs || theirs->mskPublic.isEmpty())
        co_return std::nullopt;
    co_return computeSafetyNumber(*own, theirs->mskPublic);
}

QCoro::Task<> XmppService::verifyContact(QString peer)
{
    QPointer<XmppService> self(this);
    const QString jid = normalizeJid(peer);
    if (!database() || jid.isEmpty())
        co_return;
    // The explicit scope is needed because inside this class the plain name finds the member
    // function, not the free one. The flush further down is spawned, not awaited, so this task can
    // end before the held messages have left; for the own account it is skipped.
    auto verify = ::ostrel::verifyContact(*database(), jid);
    co_await std::move(verify);
    // Messages held while the key change was not accepted leave now.
    if (self && !isSelf(jid))
        _parts->spawn(_parts->outbox().flushPendingForPeer(jid, true), QStringLiteral("[send]"));
}

void XmppService::setHooks(XmppServiceHooks hooks)
{
    _parts->account().hooks = std::move(hooks);
}

const XmppServiceHooks &XmppService::hooks() const
{
    return _parts->account().hooks;
}

void XmppService::registerPushToken(const QString &token, bool sandbox)
{
    _parts->push().registerPushToken(token, sandbox);
}

QCoro::Task<> XmppService::unregisterPushToken()
{
    return _parts->push().unregisterPushToken();
}

QCoro::Task<> XmppService::ingestPushInbox()
{
    return _parts->push().ingestPushInbox();
}

QCoro::Task<> XmppService::applyRemoteRead(QString chatKey)
{
    return _parts->push().applyRemoteRead(std::move(chatKey));
}

QCoro::Task<> XmppService::syncNseSnapshot()
{
    return _parts->push().syncNseSnapshot();
}

// Replaces the intake alone, whereas installE2eLayer sets it together with the operations so that
// both use one layer.
void XmppService::setE2eIntake(std::unique_ptr<E2eIntakeOps> intake)
{
    _parts->incoming().setE2eIntake(std::move(intake));
}

E2eIntakeOps &XmppService::e2eIntake()
{
    return _parts->incoming().e2eIntake();
}

std::optional<QString> XmppService::activeConversation() const
{
    return _parts->merge().activeConversation();
}

std::optional<qint64> XmppService::archiveTailTsFor(const QString &peer) const
{
    return _parts->merge().archiveTailTsFor(peer);
}

QCoro::Task<> XmppService::sendReceipt(QString peer, QString id)
{
    return _parts->messageActions().sendReceipt(std::move(peer), std::move(id));
}

QCoro::Task<> XmppService::markRead(QString peer, QString id)
{
    return _parts->messageActions().markRead(std::move(peer), std::move(id));
}

void XmppService::subscribePresence(const QString &address)
{
    _parts->presence().subscribePresence(address);
}

// The set of known peers is searched for exactly this text and nothing is normalized on the way,
// so the caller has to pass the bare JID in the form the presence part stored.
bool XmppService::knowsPeer(const QString &bareJid) const
{
    return _parts->presence().knowsPeer(bareJid);
}

void XmppService::broadcastStatus(std::optional<QString> show, std::optional<QString> standardId,
                                  std::optional<QString> statusText, std::optional<qint64> ts, bool birthday,
                                  std::optional<QString> description, std::optional<QString> xstatusId)
{
    _parts->presence().broadcastStatus(std::move(show), std::move(standardId), std::move(statusText), ts, birthday,
                                       std::move(description), std::move(xstatusId));
}

QCoro::Task<> XmppService::deleteConversation(QString jid)
{
    return _parts->deletionSync().deleteConversation(std::move(jid));
}

QCoro::Task<> XmppService::reconcileLocalDeletion(QString jid)
{
    return _parts->deletionSync().reconcileLocalDeletion(std::move(jid));
}

// Arguments are taken by value and moved on because sending may continue after this call returns,
// when references to the caller's strings could already be dangling.
QCoro::Task<ChatMessage> XmppService::sendMessage(QString peer, QString body, OutgoingOptions options)
{
    return _parts->outbox().sendMessage(std::move(peer), std::move(body), std::move(options));
}

QCoro::Task<> XmppService::forwardMessage(QString target, ChatMessage message, QString fallbackBody, QString comment,
                                          std::optional<QString> forwardFromChat,
                                          std::optional<QString> forwardFromName)
{
    return _parts->outbox().forwardMessage(std::move(target), std::move(message), std::move(fallbackBody),
                                           std::move(comment), std::move(forwardFromChat),
                                           std::move(forwardFromName));
}

QCoro::Task<> XmppService::resendMessage(ChatMessage message)
{
    return _parts->outbox().resendMessage(std::move(message));
}

QCoro::Task<int> XmppService::flushPendingOutbound(std::chrono::milliseconds timeout)
{
    return _parts->outbox().flushPendingOutbound(timeout);
}

QCoro::Task<ChatMessage> XmppService::sendMedia(QString peer, QByteArray bytes, QString fileName,
                                                std::optional<QString> localPath, QString mime,
                                                std::optional<QString> body, bool deleteLocalAfterUpload,
                                                std::optional<QString> replyToStanzaId)
{
    return _parts->mediaUploader().sendMedia(std::move(peer), std::move(bytes), std::move(fileName),
                                             std::move(localPath), std::move(mime), std::move(body),
                                             deleteLocalAfterUpload, std::move(replyToStanzaId));
}

QCoro::Task<std::optional<ChatMessage>> XmppService::sendVoiceMessage(QString peer, QString filePath)
{
    return _parts->mediaUploader().sendVoiceMessage(std::move(peer), std::move(filePath));
}

QCoro::Task<> XmppService::editMessage(QString peer, QString newBody, QString wireId, QString localId)
{
    return _parts->messageActions().editMessage(std::move(peer), std::move(newBody), std::move(wireId),
                                                std::move(localId));
}

QCoro::Task<> XmppService::deleteMessage(QString peer, ChatMessage message)
{
    return _parts->messageActions().deleteMessage(std::move(peer), std::move(message));
}

// Returns no task, unlike the other message actions here, so the caller cannot wait for the
// reaction to go out.
void XmppService::sendReaction(QString peer, QString wireId, QStringList emojis)
{
    _parts->messageActions().sendReaction(std::move(peer), std::move(wireId), std::move(emojis));
}

QCoro::Task<> XmppService::fanoutRead(QString peer)
{
    return _parts->messageActions().fanoutRead(std::move(peer));
}

QCoro::Task<> XmppService::sendChatState(QString peer, QString state)
{
    return _parts->messageActions().sendChatState(std::move(peer), std::move(state));
}

// None, an empty text and a blank one such as "  " all clear the focus; anything else is
// normalized first. The previous chat is copied before the change because the last test compares
// old and new: going from chat A to none calls focusCleared, while going from A to B, or from none
// to none, does not.
void XmppService::setActiveConversation(std::optional<QString> chat)
{
    MessageMerge &merge = _parts->merge();
    const std::optional<QString> previous = merge.activeConversation();
    if (chat && !chat->trimmed().isEmpty())
        merge.setActiveConversation(normalizeJid(*chat));
    else
        merge.setActiveConversation(std::nullopt);
    // Leaving the focused chat runs an all-chats catch-up that waited for it.
    if (previous && !merge.activeConversation())
        _parts->archiveSync().focusCleared();
}

// May be null, so the methods above that use it for keys and verification test it first.
ChatDatabase *XmppService::database() const
{
    return _parts->account().database;
}

const std::shared_ptr<SecureStore> &XmppService::secureStore() const
{
    return _parts->account().secureStore;
}

// Hands out a reference, so the account has to hold a clock whenever this is called.
ServiceClock &XmppService::clock() const
{
    return *_parts->account().clock;
}

QCoro::Task<bool> XmppService::requestChatHistory(HistoryRequest request)
{
    return _parts->archiveSync().requestHistory(std::move(request));
}

// Passes the peer on as given and with false, whereas verifyContact normalizes the address and
// passes true after the user has accepted the contact's key.
QCoro::Task<> XmppService::flushPendingFor(QString peer)
{
    return _parts->outbox().flushPendingForPeer(std::move(peer), false);
}

} // namespace ostrel
