// Construction options of the messaging service.
#pragma once

#include "data/network/archive/history_request.h"
#include "xmpp/xmpp_log.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class ArchiveSync;
class DeletionSync;
class MessageActions;
class MessageCarbons;
class Outbox;
class PresenceService;
class PushBridge;
class ServerTime;
class ServiceClock;
struct ArchiveSyncLink;
struct CarbonsLink;
struct DeletionSyncLink;
struct MessageActionsContext;
struct OutboxContext;
struct PresenceLink;
struct PushBridgeLink;
struct ServerTimeLink;

// What differs from the product's fixed connection: a loopback server in tests, a test CA, a clock.
struct XmppServiceOptions {
    ServiceClock *clock = nullptr; // the system clock when none
    quint16 port = 443;
    QString path = QStringLiteral("/xmpp-websocket");
    bool tls = true;
    QStringList caCertificateFiles;
    // Where the service's and the client library's lines go; Qt's debug output (kept by the feedback log)
    // when empty.
    xmpp::LogSink logSink;
    // Address of the server's HTTP upload component; "upload." + the server host when empty.
    QString uploadService;
    // Results asked for per archive page; 0 takes `ArchiveSync::kArchivePageSize`.
    int archivePageSize = 0;
    // The instance profile whose encryption secrets this service keeps; the default profile when empty.
    QString instanceProfile;
    // Makes the outbox from what it is given; a plain `Outbox` when empty.
    std::function<std::unique_ptr<Outbox>(OutboxContext context)> makeOutbox;
    // Makes the message actions (corrections, retractions, reactions, receipts, chat states); plain ones when
    // empty.
    std::function<std::unique_ptr<MessageActions>(MessageActionsContext context)> makeMessageActions;
    // Makers of the service's parts from what the service hands them; the real part when unset.
    std::function<std::unique_ptr<PresenceService>(PresenceLink)> makePresence;
    std::function<std::unique_ptr<ServerTime>(ServerTimeLink)> makeServerTime;
    std::function<std::unique_ptr<DeletionSync>(DeletionSyncLink)> makeDeletionSync;
    std::function<std::unique_ptr<PushBridge>(PushBridgeLink)> makePushBridge;
    std::function<std::unique_ptr<MessageCarbons>(CarbonsLink)> makeCarbons;
    std::function<std::unique_ptr<ArchiveSync>(ArchiveSyncLink)> makeArchiveSync;
    // Takes what `XmppService::sendSignal` writes in place of the connection's client; false: refused.
    std::function<bool(const QString &stanza)> sendRaw;
    // Milliseconds since the link last received anything (negative when never); the client library's own
    // measure when unset.
    std::function<qint64()> inboundSilenceMs;
};

} // namespace ostrel
