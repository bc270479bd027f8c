// The messaging service's parts, built and wired together here: each owns its state and reaches the others
// through the link it was built with. The service itself only forwards its operations to them.
#pragma once

#include "data/network/call/call_signal.h"
#include "data/network/xmpp_event.h"
#include "data/network/xmpp_service_hooks.h"
#include "data/network/xmpp_service_options.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace ostrel {

class ArchiveIntake;
class ArchiveSync;
class BackgroundSync;
class ChatDatabase;
class ChatStates;
class DeletionSync;
class E2eDeviceListPush;
class E2eServiceOps;
class IncomingPipeline;
class IqChannel;
class MediaUploader;
class MessageActions;
class MessageCarbons;
class MessageMerge;
class Outbox;
class OwnStamp;
class PresenceService;
class PushBridge;
class SecureStore;
class ServerTime;
class ServiceClock;
class SessionLifecycle;
class UserDirectory;
struct ArchiveIntakeLink;
struct E2eLayerFaces;
struct MediaUploaderContext;
struct MessageActionsContext;
struct OutboxContext;

class XmppServiceParts {
public:
    // The account the parts serve and what it was set up with.
    struct Account {
        ChatDatabase *database = nullptr;
        std::shared_ptr<SecureStore> secureStore;
        QString host;
        QString dataDirectory;
        XmppServiceOptions options;
        ServiceClock *clock = nullptr;
        QString ownBareJid;
        QString ownDomain;
        XmppServiceHooks hooks;
    };
    // Where the parts publish: the service's four streams, and the object their connections live on.
    struct Outlets {
        QObject *owner = nullptr;
        std::function<void(const XmppEvent &)> events;
        std::function<void(const XmppEvent &)> state;
        std::function<void(const IncomingCallSignal &)> callSignals;
        std::function<void(bool)> archiveSyncing;
    };

    XmppServiceParts(Account setup, QString jid, QString password, Outlets outlets);
    ~XmppServiceParts();
    XmppServiceParts(const XmppServiceParts &) = delete;
    XmppServiceParts &operator=(const XmppServiceParts &) = delete;

    [[nodiscard]] Account &account() { return _account; }
    [[nodiscard]] const Account &account() const { return _account; }
    // Trimmed, bare, and completed with the own domain when it has no "@"; empty stays empty.
    [[nodiscard]] QString normalizeJid(const QString &address) const;
    // Starts a task without waiting; an exception it ends with is logged under `tag`.
    void spawn(QCoro::Task<> task, const QString &tag);
    void log(xmpp::LogLevel level, const QString &line) const;

    // The encryption operations; unattached until the encryption layer installs its own.
    [[nodiscard]] E2eServiceOps &e2e() const { return *_e2e; }
    void setE2eOperations(std::unique_ptr<E2eServiceOps> ops);
    // The encryption bootstrap; a failure is logged, not thrown.
    QCoro::Task<> ensureE2eBootstrapped();
    // What the encryption layer uses of the service besides the parts.
    [[nodiscard]] E2eLayerFaces e2eLayerFaces();
    // Sends a stanza as it is (through the options' sender when they have one); false when refused.
    bool sendSignal(const QString &stanza);

    [[nodiscard]] SessionLifecycle &lifecycle() const { return *_lifecycle; }
    [[nodiscard]] IqChannel &iq() const { return *_iq; }
    [[nodiscard]] ServerTime &serverTime() const { return *_serverTime; }
    [[nodiscard]] MessageCarbons &carbons() const { return *_carbons; }
    [[nodiscard]] BackgroundSync &backgroundSync() const { return *_backgroundSync; }
    [[nodiscard]] PushBridge &push() const { return *_push; }
    [[nodiscard]] IncomingPipeline &incoming() const { return *_incoming; }
    [[nodiscard]] MessageMerge &merge() const { return *_merge; }
    [[nodiscard]] ArchiveIntake &archiveIntake() const { return *_archiveIntake; }
    [[nodiscard]] ArchiveSync &archiveSync() const { return *_archiveSync; }
    [[nodiscard]] PresenceService &presence() const { return *_presence; }
    [[nodiscard]] UserDirectory &directory() const { return *_directory; }
    [[nodiscard]] DeletionSync &deletionSync() const { return *_deletionSync; }
    [[nodiscard]] Outbox &outbox() const { return *_outbox; }
    [[nodiscard]] OwnStamp &ownStamp() const { return *_ownStamp; }
    [[nodiscard]] MediaUploader &mediaUploader() const { return *_mediaUploader; }
    [[nodiscard]] MessageActions &messageActions() const { return *_messageActions; }

private:
    [[nodiscard]] OutboxContext _outboxContext();
    [[nodiscard]] MessageActionsContext _messageActionsContext();
    [[nodiscard]] MediaUploaderContext _mediaUploaderContext();
    // What the incoming merge hands the archive intake.
    [[nodiscard]] ArchiveIntakeLink _archiveIntakeLink();

    Account _account;
    Outlets _outlets;

    std::unique_ptr<SessionLifecycle> _lifecycle;
    std::unique_ptr<E2eServiceOps> _e2e;
    std::unique_ptr<ChatStates> _chatStates;
    std::unique_ptr<MessageMerge> _merge;
    std::unique_ptr<IncomingPipeline> _incoming;
    std::unique_ptr<E2eDeviceListPush> _deviceListPush;
    std::unique_ptr<Outbox> _outbox;
    std::unique_ptr<MessageActions> _messageActions;
    std::unique_ptr<MediaUploader> _mediaUploader;
    std::unique_ptr<IqChannel> _iq;
    std::unique_ptr<ServerTime> _serverTime;
    // The time of the newest message made or stored here (outgoing/own_stamp.h).
    std::unique_ptr<OwnStamp> _ownStamp;
    std::unique_ptr<BackgroundSync> _backgroundSync;
    std::unique_ptr<MessageCarbons> _carbons;
    std::unique_ptr<PresenceService> _presence;
    std::unique_ptr<UserDirectory> _directory;
    std::unique_ptr<DeletionSync> _deletionSync;
    std::unique_ptr<PushBridge> _push;
    std::unique_ptr<ArchiveIntake> _archiveIntake;
    std::unique_ptr<ArchiveSync> _archiveSync;
};

} // namespace ostrel
