#include "data/network/xmpp_service.h"
#include "xmpp/xml_element.h"

#include "data/local/chat_database.h"
#include "data/network/connection/background_sync.h"
#include "data/network/connection/liveness_watch.h"
#include "data/network/connection/message_carbons.h"
#include "data/network/connection/reconnect_policy.h"
#include "data/network/connection/server_time.h"
#include "data/network/connection/spawn_logged.h"
#include "data/network/credentials/secure_store.h"
#include "data/network/deletion/deletion_sync.h"
#include "data/network/host/push_bridge.h"
#include "data/network/presence/presence_service.h"

#include <QDebug>
#include <QUuid>

namespace ostrel {

namespace {

void defaultLog(xmpp::LogLevel level, const QString &line)
{
    switch (level) {
    case xmpp::LogLevel::Debug: qDebug().noquote() << line; break;
    case xmpp::LogLevel::Info: qInfo().noquote() << line; break;
    case xmpp::LogLevel::Warning: qWarning().noquote() << line; break;
    case xmpp::LogLevel::Error: qCritical().noquote() << line; break;
    }
}

// The bare form the address parser gives, else the text up to its first "/".
QString bareOf(const QString &trimmed)
{
    if (const auto jid = xmpp::Jid::parse(trimmed))
        return jid->bareString();
    const qsizetype slash = trimmed.indexOf(QLatin1Char('/'));
    return slash < 0 ? trimmed : trimmed.left(slash);
}

} // namespace

XmppService::XmppService(ChatDatabase *database, std::shared_ptr<SecureStore> secureStore, QString host,
                         QString dataDirectory, QString jid, QString password, XmppServiceOptions options,
                         QObject *parent)
    : QObject(parent)
    , _database(database)
    , _secureStore(std::move(secureStore))
    , _host(std::move(host))
    , _dataDirectory(std::move(dataDirectory))
    , _jid(std::move(jid))
    , _password(std::move(password))
    , _options(std::move(options))
    , _clock(_options.clock ? _options.clock : &ServiceClock::system())
    , _e2e(std::make_unique<E2eUnattachedOps>())
    , _sessionWaiter(std::make_shared<ServiceWaiter<bool>>())
{
    if (!_options.logSink)
        _options.logSink = defaultLog;
    _ownBareJid = bareOf(_jid.trimmed());
    const qsizetype at = _ownBareJid.lastIndexOf(QLatin1Char('@'));
    _ownDomain = at < 0 ? _ownBareJid : _ownBareJid.mid(at + 1);
    _iq = std::make_unique<IqChannel>(IqChannel::Link{
        .clock = _clock,
        .client = [this] { return _client.get(); },
        .active = [this] { return _initialized; },
        .log = _options.logSink,
    });
    ServerTimeLink serverTime{.iq = _iq.get(), .clock = _clock, .domain = _ownDomain, .log = _options.logSink};
    _serverTime = _options.makeServerTime ? _options.makeServerTime(std::move(serverTime))
                                          : std::make_unique<ServerTime>(std::move(serverTime));
    DeletionSyncLink deletion{
        .database = _database,
        .iq = _iq.get(),
        .clock = _clock,
        .active = [this] { return _initialized; },
        .normalizeJid = [this](const QString &address) { return normalizeJid(address); },
        .ownBareJid = _ownBareJid,
        .peerFromDeleted = [this](const QString &conversationId,
                                  const QString &fallback) { return conversationPeerFromDeleted(conversationId, fallback); },
        .wipeConversation = [this](QString peer, qint64 at,
                                   std::optional<qint64> revision) { return _wipeConversation(std::move(peer), at, revision); },
        .log = _options.logSink,
    };
    _deletionSync = _options.makeDeletionSync ? _options.makeDeletionSync(std::move(deletion))
                                              : std::make_unique<DeletionSync>(std::move(deletion));
    PushBridgeLink push{
        .database = _database,
        .iq = _iq.get(),
        .clock = _clock,
        .active = [this] { return _initialized; },
        .normalizeJid = [this](const QString &address) { return normalizeJid(address); },
        .ownBareJid = _ownBareJid,
        .ownDeviceId = [this] { return _e2e->ownDeviceId(); },
        .startE2eBootstrap = [this] { _spawn(ensureE2eBootstrapped(), QStringLiteral("[push]")); },
        .ingestE2e = [this](QString stanza, QString id) { return _e2e->ingestPushE2e(std::move(stanza), std::move(id)); },
        .activeConversation = [this] { return _activeConversation; },
        .applyOwnRead = [this](QString chat) { return _applyOwnRead(std::move(chat)); },
        .log = _options.logSink,
    };
    _push = _options.makePushBridge ? _options.makePushBridge(std::move(push))
                                    : std::make_unique<PushBridge>(std::move(push));
    _backgroundSync = std::make_unique<BackgroundSync>(BackgroundSyncLink{
        .iq = _iq.get(),
        .clock = _clock,
        .database = _database,
        .active = [this] { return _initialized; },
        .wake =
            [this] {
                _skipSessionFlush = true;
                _reconnect->startWatched();
            },
        .syncDeletions = [this] { return _deletionSync->syncDeletedConversationsFromServer(); },
        .catchUp =
            [this](std::optional<QString> since) {
                HistoryRequest request;
                request.since = std::move(since);
                return requestHistory(std::move(request));
            },
        .settle = [this] { _afterBackgroundSync(); },
        .log = _options.logSink,
    });
    PresenceLink presence{
        .database = _database,
        .client = [this] { return _client.get(); },
        .active = [this] { return _initialized; },
        .normalizeJid = [this](const QString &address) { return normalizeJid(address); },
        .ownBareJid = _ownBareJid,
        .log = _options.logSink,
    };
    _presence = _options.makePresence ? _options.makePresence(std::move(presence))
                                      : std::make_unique<PresenceService>(std::move(presence));
    QObject::connect(_presence.get(), &PresenceService::published, this,
                     [this](const XmppEvent &event) { Q_EMIT events(event); });
    _directory = std::make_unique<UserDirectory>([this] { return _client.get(); }, _ownDomain, kRawIqTimeout);
    CarbonsLink carbons{.iq = _iq.get(), .log = _options.logSink};
    _carbons = _options.makeCarbons ? _options.makeCarbons(std::move(carbons))
                                    : std::make_unique<MessageCarbons>(std::move(carbons));
    _reconnect = std::make_unique<ReconnectPolicy>(ReconnectLink{
        .clock = _clock,
        .stopped = [this] { return _stopped; },
        .initialized = [this] { return _initialized; },
        .sessionReady = [this] { return _sessionReady; },
        .startAttempt =
            [this] {
                if (!_client)
                    return false;
                _client->connect();
                return true;
            },
        .announceReconnecting = [this] { _publishState(XmppEventType::reconnecting); },
        .log = _options.logSink,
    });
    _liveness = std::make_unique<LivenessWatch>(LivenessLink{
        .clock = _clock,
        .watching = [this] { return _initialized && !_stopped && _sessionReady; },
        .inboundSilenceMs =
            [this] {
                if (_options.inboundSilenceMs)
                    return _options.inboundSilenceMs();
                return _client ? _client->msSinceLastInbound() : qint64(-1);
            },
        .onSilent =
            [this] {
                _sessionLost(QStringLiteral("[reconnect] no inbound for 75s — session down"));
                _reconnect->forceReconnectNow();
            },
    });
    _ownStampSeed = std::make_shared<ServiceWaiter<bool>>();
    if (_database)
        _spawn(_seedOwnStamp(), QStringLiteral("[send] "));
    else
        _ownStampSeed->complete(true);
    if (_database) {
        // Messages that came while the disk was full were not stored: the archive has them.
        QObject::connect(_database, &ChatDatabase::storageFullChanged, this, [this](bool full) {
            if (!full && _sessionReady)
                _spawn(_syncHistory(), QStringLiteral("[syncHistory] "));
        });
    }
}

XmppService::~XmppService()
{
    // The client's signals must not reach a half-destroyed service.
    if (_client)
        QObject::disconnect(_client.get(), nullptr, this, nullptr);
}

QString XmppService::normalizeJid(const QString &address) const
{
    const QString trimmed = address.trimmed();
    if (trimmed.isEmpty())
        return {};
    QString bare = bareOf(trimmed);
    if (!bare.contains(QLatin1Char('@')))
        bare += QLatin1Char('@') + _ownDomain;
    return bare;
}

bool XmppService::isSelf(const QString &address) const
{
    return normalizeJid(address) == _ownBareJid;
}

qint64 XmppService::serverNowMs() const
{
    return _serverTime->serverNowMs();
}

qint64 XmppService::serverClockOffsetMs() const
{
    return _serverTime->offsetMs();
}

bool XmppService::serverClockMeasured() const
{
    return _serverTime->measured();
}

QString XmppService::newStanzaId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void XmppService::_publishState(XmppEventType type)
{
    Q_EMIT state(XmppEvent(type));
}

void XmppService::_log(xmpp::LogLevel level, const QString &line) const
{
    _options.logSink(level, line);
}

void XmppService::_spawn(QCoro::Task<> task, const QString &tag)
{
    spawnLogged(std::move(task), tag, _options.logSink);
}

QCoro::Task<std::optional<xmpp::XmlElement>> XmppService::sendIqXml(QString iq, QString id)
{
    return _iq->sendIqXml(std::move(iq), std::move(id));
}

IqChannel::IqSend XmppService::sendIqXmlFunction()
{
    return _iq->sendIqXmlFunction();
}

void XmppService::addIqRequestHandler(const QString &name, const QString &ns, IqRequestHandler handler)
{
    _iq->addIqRequestHandler(name, ns, std::move(handler));
}

QCoro::Task<QList<SearchResult>> XmppService::searchUsers(QString query)
{
    return _directory->searchUsers(std::move(query));
}

void XmppService::subscribePresence(const QString &address)
{
    _presence->subscribePresence(address);
}

bool XmppService::knowsPeer(const QString &bareJid) const
{
    return _presence->knowsPeer(bareJid);
}

void XmppService::broadcastStatus(std::optional<QString> show, std::optional<QString> standardId,
                                  std::optional<QString> statusText, std::optional<qint64> ts, bool birthday,
                                  std::optional<QString> description, std::optional<QString> xstatusId)
{
    _presence->broadcastStatus(std::move(show), std::move(standardId), std::move(statusText), ts, birthday,
                               std::move(description), std::move(xstatusId));
}

QCoro::Task<> XmppService::deleteConversation(QString jid)
{
    return _deletionSync->deleteConversation(std::move(jid));
}

QCoro::Task<> XmppService::reconcileLocalDeletion(QString jid)
{
    return _deletionSync->reconcileLocalDeletion(std::move(jid));
}

void XmppService::registerPushToken(const QString &token, bool sandbox)
{
    _push->registerPushToken(token, sandbox);
}

QCoro::Task<> XmppService::unregisterPushToken()
{
    return _push->unregisterPushToken();
}

QCoro::Task<> XmppService::ingestPushInbox()
{
    return _push->ingestPushInbox();
}

QCoro::Task<> XmppService::applyRemoteRead(QString chatKey)
{
    return _push->applyRemoteRead(std::move(chatKey));
}

QCoro::Task<> XmppService::syncNseSnapshot()
{
    return _push->syncNseSnapshot();
}

QCoro::Task<> XmppService::backgroundSync()
{
    return _backgroundSync->backgroundSync();
}

bool XmppService::inBackgroundSync() const
{
    return _backgroundSync->running();
}

void XmppService::setE2eOperations(std::unique_ptr<E2eServiceOps> ops)
{
    _e2e = ops ? std::move(ops) : std::make_unique<E2eUnattachedOps>();
}

QCoro::Task<> XmppService::ensureE2eBootstrapped()
{
    const auto sink = _options.logSink;
    try {
        co_await _e2e->ensureE2eBootstrapped();
    } catch (const std::exception &e) {
        sink(xmpp::LogLevel::Warning, QStringLiteral("[e2e] bootstrap failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

} // namespace ostrel
