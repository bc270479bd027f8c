// Alice's messaging service on a real store and a manual clock, with what the incoming merge publishes and
// starts recorded, and bob as a plain library client that sends raw stanzas through Prosody.
#pragma once

#include "data/local/chat_database.h"
#include "crypto/e2e/e2e_exception.h"
#include "data/network/incoming/incoming_pipeline.h"
#include "data/network/incoming/message_merge.h"
#include "data/network/outgoing/message_actions.h"
#include "support/idle_archive_sync.h"
#include "support/idle_deletion_sync.h"
#include "network/manual_clock.h"
#include "support/coro_helpers.h"
#include "support/prosody_fixture.h"
#include "support/service_home.h"
#include "xmpp/client_harness.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <memory>
#include <vector>

namespace ostrel::test {

// EXPECT is used because the function returns a value, which ASSERT does not allow. If the server
// is not running, the test is marked as failed with the server's error, but the reference is still
// returned.
inline ProsodyServer &incomingServer()
{
    auto &s = ProsodyServer::shared();
    EXPECT_TRUE(s.running()) << s.error().toStdString();
    return s;
}

// Device id 7; records the calls of the intake steps.
class OwnDeviceOps : public E2eServiceOps {
public:
    QCoro::Task<> ensureE2eBootstrapped() override { co_return; }
    void scheduleE2eDrain() override {}
    bool hasPendingResendRequests() const override { return false; }
    void scheduleResendFlush(std::chrono::milliseconds) override {}
    void retryUndecrypted() override {}
    void sessionLost() override {}
    std::optional<qint64> ownDeviceId() const override { return 7; }
    // Nothing is encrypted here: a send fails as it does before the worker is attached.
    QCoro::Task<QSet<qint64>> sendE2eEnvelope(QString, QString, QString, bool) override
    {
        throw E2eException(QString::fromLatin1(kE2eNotAttached));
        // Never reached, but it makes the function a coroutine. The exception is then kept in the
        // task and surfaces where the task is awaited; without a co_ keyword it would leave the
        // call itself.
        co_return {};
    }
    QCoro::Task<QList<PeerDevice>> syncPeerDevices(QString) override { co_return {}; }
    QCoro::Task<> ensurePeerE2eDevices(QString, std::optional<qint64>, bool) override { co_return; }
};

// Reads only the device-link elements of the encryption namespace; records what it is asked to do.
class LinkIntake : public E2eIntakeOps {
public:
    // The list is borrowed, not owned, so it has to outlive this object. IncomingRig passes its
    // own calls list.
    explicit LinkIntake(QStringList *calls) : _calls(calls) {}
    std::optional<E2eDeviceListUpdate> parseE2eDeviceListUpdate(const xmpp::Stanza &) const override { return {}; }
    std::optional<E2eDeviceLink> parseDeviceLink(const xmpp::XmlElement &stanza) const override
    {
        // Both the element name and the namespace have to match; a stanza without such a child is
        // reported as carrying no link.
        const auto *link = stanza.firstChild(u"link", u"urn:ostrel:e2e:0");
        if (!link)
            return std::nullopt;
        // A missing or non-numeric rid becomes 0, as toLongLong reports failure that way. For
        // example, eph='E' rid='9' with the text " abc " gives {"E", 9, "abc"}.
        return E2eDeviceLink{link->attribute(u"eph"), link->attribute(u"rid").toLongLong(), link->text().trimmed()};
    }
    std::optional<E2eLinkRequest> parseDeviceLinkRequest(const xmpp::XmlElement &stanza) const override
    {
        const auto *request = stanza.firstChild(u"link-request", u"urn:ostrel:e2e:0");
        if (!request)
            return std::nullopt;
        // The fields are filled by position, nid before rid. Both are parsed as integers, so
        // swapping them would still compile. The last field is left empty.
        return E2eLinkRequest{request->attribute(u"eph"), request->attribute(u"nid").toLongLong(),
                              request->attribute(u"rid").toLongLong(), {}};
    }
    // Reports no encrypted content for any stanza, so these tests see messages handled as plain
    // ones.
    std::optional<E2eStanzaContext> extractE2eContext(const xmpp::XmlElement &, const QString &) const override
    {
        return {};
    }
    QCoro::Task<bool> acceptDeviceLink(QString eph, QString) override
    {
        *_calls << QStringLiteral("acceptDeviceLink:") + eph;
        // Reports the link as accepted whatever its content; the call entry keeps just the eph
        // value.
        co_return true;
    }
    QCoro::Task<> onLinkRequest(QString eph, qint64, QString) override
    {
        *_calls << QStringLiteral("onLinkRequest:") + eph;
        co_return;
    }
    QCoro::Task<> ingestE2e(E2eStanzaContext) override { co_return; }
    E2eDeviceList parseDeviceListXml(const QString &) const override { return {}; }
    bool verifyDeviceList(const E2eDeviceList &) const override { return false; }
    void markPeerDevicesSynced(const QString &) override {}
    void scheduleE2eBackupSoon() override {}

private:
    QStringList *_calls;
};

// Message actions whose receipts and read markers are only recorded.
class RecordingActions : public MessageActions {
public:
    RecordingActions(MessageActionsContext context, std::function<void(const QString &)> note)
        : MessageActions(std::move(context)), _note(std::move(note))
    {
    }
    // Replaces the base method without calling it, so this call sends nothing itself. The entry
    // reads like "receipt:bob@localhost:m1". Passing both values to one arg call keeps a "%2"
    // inside the peer from being substituted.
    QCoro::Task<> sendReceipt(QString peer, QString id) override
    {
        _note(QStringLiteral("receipt:%1:%2").arg(peer, id));
        co_return;
    }
    QCoro::Task<> markRead(QString peer, QString id) override
    {
        _note(QStringLiteral("markRead:%1:%2").arg(peer, id));
        co_return;
    }

private:
    std::function<void(const QString &)> _note;
};

// The constructor prepares everything up to initialize() but does not go online; a test can seed
// the store first and then call connect().
struct IncomingRig : ServiceHome {
    // The manual clock starts at the real time, so rows from seedRow, stamped a minute before the
    // system time, lie in its past.
    explicit IncomingRig(const QString &user = QStringLiteral("alice")) : clock(QDateTime::currentMSecsSinceEpoch())
    {
        openStore(ChatDatabase::dbNameForJid(user + QStringLiteral("@localhost")));
        // The password is the user name followed by "pass", the same rule RawPeer uses for its
        // login.
        ServiceSetup setup{user + QStringLiteral("@localhost"), user + QStringLiteral("pass")};
        XmppServiceOptions &options = setup.options;
        options.clock = &clock;
        options.port = quint16(incomingServer().httpsPort());
        options.caCertificateFiles = {incomingServer().caFile()};
        options.logSink = [this](xmpp::LogLevel, const QString &line) { log << line; };
        options.makeDeletionSync = idleDeletionSync;
        // The catch-up of later features stays out of these tests.
        options.makeArchiveSync = idleArchiveSync;
        // The recorded actions write into the same calls list as LinkIntake, so one list shows
        // receipts, read markers and link steps in the order they happened.
        options.makeMessageActions = [this](MessageActionsContext context) {
            return std::make_unique<RecordingActions>(std::move(context),
                                                      [this](const QString &call) { calls << call; });
        };
        buildService(std::move(setup));
        service->setE2eOperations(std::make_unique<OwnDeviceOps>());
        service->setE2eIntake(std::make_unique<LinkIntake>(&calls));
        // The recording connections are made before initialize(), so events emitted from there on
        // are captured.
        QObject::connect(service.get(), &XmppService::events, service.get(),
                         [this](const XmppEvent &e) { events.push_back(e); });
        QObject::connect(service.get(), &XmppService::callSignals, service.get(),
                         [this](const IncomingCallSignal &s) { callSignalsSeen.push_back(s); });
        QObject::connect(service.get(), &XmppService::state, service.get(), [this](const XmppEvent &e) {
            if (typeOf(e) == XmppEventType::connected)
                ++connected;
        });
        service->initialize();
    }
    // The destructor body runs before the members are destroyed, so the clock and the recording
    // lists still exist while the store closes.
    ~IncomingRig() { closeStore(); }

    bool connect()
    {
        service->connect();
        // Waits for the connected event first and for the ready session second; if the first wait
        // fails, the second is skipped. The counter is never reset here, so on a later call only
        // sessionReady() still decides.
        return waitUntil([&] { return connected > 0; }) && waitUntil([&] { return service->sessionReady(); });
    }
    static bool carriesMarker(const XmppEvent &event, const QString &marker)
    {
        // The requires checks are resolved at compile time for each event type, so types with a
        // body, a messageId, both or neither all compile. A type with neither never matches.
        return std::visit(
            [&](const auto &e) {
                bool found = false;
                if constexpr (requires { e.body; })
                    found = e.body == marker;
                if constexpr (requires { e.messageId; })
                    found = found || e.messageId == marker;
                return found;
            },
            event);
    }
    // Waits for an event whose body (or message id) is the marker text, then for the store to go quiet.
    bool waitForMarker(const QString &marker, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        // Searches all events since the rig was built, so a marker has to be unique within a test:
        // an earlier event with the same text would end the wait at once.
        const bool seen = waitUntil(
            [&] {
                return std::any_of(events.begin(), events.end(),
                                   [&](const XmppEvent &e) { return carriesMarker(e, marker); });
            },
            timeout);
        // Runs even when the marker was not seen, so checks that follow a failed wait also read a
        // settled store.
        settle();
        return seen;
    }
    void settle()
    {
        // One pass is not enough, because work handled during the 60 ms spin may start new writes.
        // A quiet store costs about 180 ms in total. A pass that reaches its 5 second limit is not
        // reported as a failure.
        for (int i = 0; i < 3; ++i) {
            (void)waitUntil([&] { return db->writesInFlight() == 0; }, std::chrono::seconds(5));
            spinFor(std::chrono::milliseconds(60));
        }
    }
    // As in the helpers below, a failed read looks the same as no data: nullopt here and for
    // session, an empty list for messages.
    std::optional<ChatMessage> row(const QString &localId) { return runTask(db->getByLocalId(localId)).value_or(std::nullopt); }
    QList<ChatMessage> messages(const QString &chat) { return runTask(db->getMessages(chat, 500)).value_or(QList<ChatMessage>()); }
    std::optional<ChatSession> session(const QString &chat) { return runTask(db->getSession(chat)).value_or(std::nullopt); }
    // Counts over the rig's whole life; to check a single step, compare the counts before and
    // after it.
    int countEvents(XmppEventType type) const
    {
        return int(std::count_if(events.begin(), events.end(), [&](const XmppEvent &e) { return typeOf(e) == type; }));
    }

    ManualClock clock;
    // What the intake steps and the message actions were asked to do.
    QStringList calls;
    std::vector<XmppEvent> events;
    std::vector<IncomingCallSignal> callSignalsSeen;
    QStringList log;
    int connected = 0;
};

// A plain library client for bob (or another device of alice) that sends raw stanzas.
struct RawPeer {
    // The settings are completed in a lambda because rec is built from them in the initializer
    // list. A resource "phone" appends "/phone" to the JID; an empty one leaves it unchanged.
    explicit RawPeer(const QString &user, const QString &resource = {})
        : rec([&] {
            auto s = prosodySettings(incomingServer(), user, user + QStringLiteral("pass"));
            if (!resource.isEmpty())
                s.jid += QLatin1Char('/') + resource;
            return s;
        }())
    {
        EXPECT_TRUE(rec.connectAndWait());
        // Initial presence makes this resource available, which a server requires before it
        // delivers messages addressed to the bare JID.
        EXPECT_EQ(rec.client->sendRaw(QStringLiteral("<presence/>")), xmpp::SendResult::Sent);
    }
    ~RawPeer() { (void)runTask(rec.client->disconnect(), std::chrono::seconds(5)); }
    // Sent covers handing the stanza to the client's connection, not its arrival at alice; a test
    // still has to wait for the effect, for instance with waitForMarker.
    void send(const QString &xml) { EXPECT_EQ(rec.client->sendRaw(xml), xmpp::SendResult::Sent) << xml.toStdString(); }

    RecordedClient rec;
};

// A message row as the store would hold it for seeding.
inline ChatMessage seedRow(const QString &localId, const QString &chat, bool outgoing, const QString &body,
                           const QString &own = QStringLiteral("alice@localhost"))
{
    ChatMessage m;
    m.localId = localId;
    m.chatJid = chat;
    // The direction decides both addresses: outgoing runs from own to chat, incoming the other way
    // round. A rig for a user other than alice has to pass its own address.
    m.fromJid = outgoing ? own : chat;
    m.toJid = outgoing ? chat : own;
    m.body = body;
    m.isOutgoing = outgoing;
    m.timestamp = QDateTime::currentMSecsSinceEpoch() - 60000;
    m.deliveryStatus = outgoing ? 0 : 1;
    return m;
}

} // namespace ostrel::test
