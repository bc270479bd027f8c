// A messaging service on a real store and a manual clock, with what it publishes, logs and calls recorded.
#pragma once

#include "data/local/chat_database.h"
#include "data/network/archive/archive_sync.h"
#include "data/network/connection/iq_channel.h"
#include "data/network/connection/message_carbons.h"
#include "data/network/connection/server_time.h"
#include "data/network/e2e/e2e_service_ops.h"
#include "data/network/outgoing/outbox.h"
#include "data/network/deletion/deletion_sync.h"
#include "data/network/host/push_bridge.h"
#include "data/network/presence/presence_service.h"
#include "data/network/xmpp_service_parts.h"
#include "network/manual_clock.h"
#include "support/coro_helpers.h"
#include "support/prosody_fixture.h"
#include "support/service_home.h"
#include "xmpp/xmpp_client.h"

#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace ostrel::test {

// Encryption operations that only record that they were called.
class RecordingE2eOps : public E2eServiceOps {
public:
    // The list is borrowed, not copied, so it has to outlive this object. The recorders of one rig
    // all write to the same list, so the order of its entries is the order of calls across the
    // service's parts.
    explicit RecordingE2eOps(QStringList *trace) : _trace(trace) {}
    QCoro::Task<> ensureE2eBootstrapped() override
    {
        *_trace << QStringLiteral("e2eBootstrap");
        co_return;
    }
    void scheduleE2eDrain() override { *_trace << QStringLiteral("e2eDrain"); }
    bool hasPendingResendRequests() const override { return pendingResends; }
    void scheduleResendFlush(std::chrono::milliseconds delay) override
    {
        *_trace << QStringLiteral("resendFlush:%1").arg(delay.count());
    }
    void retryUndecrypted() override { *_trace << QStringLiteral("retryUndecrypted"); }
    void sessionLost() override { *_trace << QStringLiteral("e2eSessionLost"); }
    // No device id here, and below no reached devices and no peer devices: these empty answers
    // need neither keys nor a server.
    std::optional<qint64> ownDeviceId() const override { return std::nullopt; }
    QCoro::Task<QSet<qint64>> sendE2eEnvelope(QString, QString, QString, bool) override { co_return {}; }
    QCoro::Task<QList<PeerDevice>> syncPeerDevices(QString) override { co_return {}; }
    QCoro::Task<> ensurePeerE2eDevices(QString, std::optional<qint64>, bool) override { co_return; }

    bool pendingResends = false;

private:
    QStringList *_trace;
};

// The outbox with its session-start flush traced.
class TracingOutbox : public Outbox {
public:
    TracingOutbox(OutboxContext context, std::function<void(const QString &)> note)
        : Outbox(std::move(context)), _note(std::move(note))
    {
    }
    // Not a coroutine itself: it writes the note as soon as it is called and hands back the base's
    // task, so the entry marks the call, not the end of the flush.
    QCoro::Task<> flushPending() override
    {
        _note(QStringLiteral("flushPending"));
        return Outbox::flushPending();
    }

private:
    std::function<void(const QString &)> _note;
};

// The real presence, with its session-start steps traced.
class TracingPresence : public PresenceService {
public:
    using PresenceService::PresenceService;
    // trace is null until the rig has built the service and set it; a call made before that still
    // goes through to the base, only unrecorded.
    void sendInitialPresence() override
    {
        if (trace)
            *trace << QStringLiteral("initialPresence");
        PresenceService::sendInitialPresence();
    }
    QCoro::Task<> bootstrapSubscriptions() override
    {
        if (trace)
            *trace << QStringLiteral("subscriptions");
        return PresenceService::bootstrapSubscriptions();
    }

    QStringList *trace = nullptr;
};

// The real server clock measurement, traced.
class TracingServerTime : public ServerTime {
public:
    using ServerTime::ServerTime;
    QCoro::Task<> syncServerTime() override
    {
        if (trace)
            *trace << QStringLiteral("serverTime");
        return ServerTime::syncServerTime();
    }

    QStringList *trace = nullptr;
};

// A deletion sync that only traces and takes the time the test gives it (on the service clock).
class TracingDeletionSync : public DeletionSync {
public:
    // The base gets a copy of the link, so link.clock is still intact when it is read for _clock
    // after the base is built.
    explicit TracingDeletionSync(DeletionSyncLink link) : DeletionSync(link), _clock(link.clock) {}
    // A coroutine that replaces the base's work and brackets a simulated duration with two
    // entries. With takes at 5 s, "deletionSync" is recorded first and "deletionSyncDone" once the
    // service clock has moved 5 s; with 0 the second follows without a wait.
    QCoro::Task<> syncDeletedConversationsFromServer() override
    {
        if (trace)
            *trace << QStringLiteral("deletionSync");
        if (takes && takes->count() > 0) {
            // Nobody ever completes this waiter, so its wait can end only by running out of time
            // on the service clock. The result carries no information and is dropped.
            auto never = std::make_shared<ServiceWaiter<bool>>();
            (void)co_await never->wait(*_clock, *takes);
        }
        if (trace)
            *trace << QStringLiteral("deletionSyncDone");
    }

    QStringList *trace = nullptr;
    // Points at the probe's value, so that a test can set the duration after the rig is built; it
    // is read at each call.
    const std::chrono::milliseconds *takes = nullptr;

private:
    ServiceClock *_clock;
};

// A push bridge whose inbox intake only traces.
class TracingPushBridge : public PushBridge {
public:
    using PushBridge::PushBridge;
    QCoro::Task<> ingestPushInbox() override
    {
        if (trace)
            *trace << QStringLiteral("pushInbox");
        co_return;
    }

    QStringList *trace = nullptr;
};

// The real carbons request, traced.
class TracingCarbons : public MessageCarbons {
public:
    using MessageCarbons::MessageCarbons;
    void enable() override
    {
        if (trace)
            *trace << QStringLiteral("carbons");
        MessageCarbons::enable();
    }

    QStringList *trace = nullptr;
};

// The session-start archive steps, traced and not run.
class TracingArchiveSync : public ArchiveSync {
public:
    using ArchiveSync::ArchiveSync;
    QCoro::Task<> syncHistory() override
    {
        if (trace)
            *trace << QStringLiteral("syncHistory");
        // Two checks: the pointer is null until the rig sets it, and the function behind it is
        // empty unless a test supplies one; calling an empty std::function throws.
        if (onSyncHistory && *onSyncHistory)
            (*onSyncHistory)();
        co_return;
    }
    QCoro::Task<> resendReadMarkersOnReconnect() override
    {
        if (trace)
            *trace << QStringLiteral("readMarkers");
        co_return;
    }
    QCoro::Task<> repairOrderingOnce() override
    {
        if (trace)
            *trace << QStringLiteral("orderRepair");
        co_return;
    }

    QStringList *trace = nullptr;
    std::function<void()> *onSyncHistory = nullptr;
};

// What the rig's traced objects record and take from the test, kept beside the service.
struct ServiceProbe {
    // Simulated silence of the link (a black hole is silent for minutes; tests cannot wait that long).
    std::optional<qint64> fakeSilenceMs;
    QStringList trace;
    // How long (on the service clock) the deletion sync takes.
    std::chrono::milliseconds deletionSyncTakes{0};
    std::function<void()> onSyncHistory;
};

struct RigOptions {
    QString user = QStringLiteral("alice");
    QString password = QStringLiteral("alicepass");
    QString host = QStringLiteral("localhost");
    quint16 port = 0;
    QStringList caFiles;
    // Taken anew from the wall clock for each RigOptions; a test can shift it to make the
    // service's clock wrong, as ServerClockOffsetIsMeasured does.
    qint64 clockStartMs = QDateTime::currentMSecsSinceEpoch();
};

// Owns store, clock and service; counts connection attempts and records the state stream and the log.
struct ServiceRig : ServiceHome {
    // The order matters: the service is built with the tracing factories, then each part gets its
    // pointers and the state signal is connected, and only then does initialize() run. Lambdas
    // here capture this and the parts hold addresses inside probe, so a rig must stay where it was
    // built.
    explicit ServiceRig(const RigOptions &o) : clock(o.clockStartMs)
    {
        // A name of its own: two rigs of one account may live side by side.
        openStore(ChatDatabase::dbNameForJid(XmppService::newStanzaId()));
        ServiceSetup setup{o.user + QStringLiteral("@localhost"), o.password, o.host};
        XmppServiceOptions &options = setup.options;
        options.clock = &clock;
        options.port = o.port;
        options.caCertificateFiles = o.caFiles;
        options.logSink = [this](xmpp::LogLevel, const QString &line) { log << line; };
        options.makeOutbox = [this](OutboxContext context) {
            return std::make_unique<TracingOutbox>(std::move(context),
                                                   [this](const QString &step) { probe.trace << step; });
        };
        options.makePresence = [](PresenceLink link) { return std::make_unique<TracingPresence>(std::move(link)); };
        options.makeServerTime = [](ServerTimeLink link) { return std::make_unique<TracingServerTime>(std::move(link)); };
        options.makeDeletionSync = [](DeletionSyncLink link) {
            return std::make_unique<TracingDeletionSync>(std::move(link));
        };
        options.makePushBridge = [](PushBridgeLink link) { return std::make_unique<TracingPushBridge>(std::move(link)); };
        options.makeCarbons = [](CarbonsLink link) { return std::make_unique<TracingCarbons>(std::move(link)); };
        options.makeArchiveSync = [](ArchiveSyncLink link) {
            return std::make_unique<TracingArchiveSync>(std::move(link));
        };
        // A faked silence wins over the measured one. Without a service or client the answer is
        // -1, a value no measured silence can have.
        options.inboundSilenceMs = [this] {
            if (probe.fakeSilenceMs)
                return *probe.fakeSilenceMs;
            return service && service->client() ? service->client()->msSinceLastInbound() : qint64(-1);
        };
        buildService(std::move(setup));
        service->setE2eOperations(std::make_unique<RecordingE2eOps>(&probe.trace));
        QObject::connect(&service->parts().iq(), &IqChannel::sessionReported, service.get(), [this](bool ready) {
            probe.trace << (ready ? QStringLiteral("sessionReady") : QStringLiteral("sessionNotReady"));
        });
        // These downcasts hold only because the factories above made exactly these types; removing
        // or changing a factory there makes the matching cast undefined behaviour.
        static_cast<TracingPresence &>(service->parts().presence()).trace = &probe.trace;
        static_cast<TracingServerTime &>(service->parts().serverTime()).trace = &probe.trace;
        auto &deletion = static_cast<TracingDeletionSync &>(service->parts().deletionSync());
        deletion.trace = &probe.trace;
        deletion.takes = &probe.deletionSyncTakes;
        static_cast<TracingPushBridge &>(service->parts().push()).trace = &probe.trace;
        static_cast<TracingCarbons &>(service->parts().carbons()).trace = &probe.trace;
        auto &archive = static_cast<TracingArchiveSync &>(service->parts().archiveSync());
        archive.trace = &probe.trace;
        archive.onSyncHistory = &probe.onSyncHistory;
        // Each state goes both into states, for counting, and into the trace, where it stands in
        // order among the session-start steps.
        QObject::connect(service.get(), &XmppService::state, service.get(), [this](const XmppEvent &e) {
            states.push_back(typeOf(e));
            probe.trace << QStringLiteral("state:%1").arg(QLatin1String(xmppEventTypeName(typeOf(e))));
        });
        service->initialize();
        // client() is used only after initialize(). One entry into Connecting counts as one
        // attempt, whether or not it later succeeds.
        QObject::connect(service->client(), &xmpp::XmppClient::transportStateChanged, service.get(),
                         [this](xmpp::TransportState s) {
                             if (s == xmpp::TransportState::Connecting)
                                 ++attempts;
                         });
    }
    // Runs while clock, probe and log still exist; they are destroyed before the members of the
    // ServiceHome base.
    ~ServiceRig() { closeStore(); }

    int count(XmppEventType type) const { return int(std::count(states.begin(), states.end(), type)); }
    // The count is cumulative over the rig's life: a second session is awaited with
    // connectedCount(2), and a count already reached is enough even if the link has dropped since.
    bool connectedCount(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return waitUntil([&] { return count(XmppEventType::connected) >= n; }, timeout);
    }
    // Looks through every line since the rig was built, so an expectation that something was not
    // logged has to come before the first time it is.
    bool logged(const QString &fragment) const
    {
        return std::any_of(log.begin(), log.end(), [&](const QString &l) { return l.contains(fragment); });
    }

    ManualClock clock;
    ServiceProbe probe;
    std::vector<XmppEventType> states;
    QStringList log;
    int attempts = 0;
};

inline RigOptions prosodyRig(const ProsodyServer &server, const QString &user = QStringLiteral("alice"),
                             const QString &password = {})
{
    RigOptions o;
    o.user = user;
    // An empty password means the user name plus "pass", so bob gets "bobpass". A wrong password
    // has to be passed explicitly and cannot be the empty one.
    o.password = password.isEmpty() ? user + QStringLiteral("pass") : password;
    o.port = quint16(server.httpsPort());
    o.caFiles = {server.caFile()};
    return o;
}

} // namespace ostrel::test
