// One account's messaging service with the real presence and deletion steps, on a real store, a memory
// secure store and a manual clock, against the shared Prosody; what it publishes and logs is recorded.
#pragma once

#include "data/local/chat_database.h"
#include "data/network/credentials/memory_secure_store.h"
#include "data/network/deletion/deletion_sync.h"
#include "data/network/xmpp_service_parts.h"
#include "network/manual_clock.h"
#include "support/coro_helpers.h"
#include "support/prosody_fixture.h"
#include "support/service_home.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <memory>
#include <vector>

namespace ostrel::test {

inline ProsodyServer &accountServer()
{
    auto &s = ProsodyServer::shared();
    EXPECT_TRUE(s.running()) << s.error().toStdString();
    return s;
}

// Creates an account "<user>@localhost" with the password "<user>pass" (once per server).
inline QString freshAccount(const QString &user)
{
    EXPECT_TRUE(accountServer().addUser(user, user + QStringLiteral("pass")));
    return user + QStringLiteral("@localhost");
}

struct AccountRig : ServiceHome {
    // Without a server the service is initialised but never connects.
    explicit AccountRig(const QString &user, bool withServer = true) : clock(QDateTime::currentMSecsSinceEpoch())
    {
        const QString jid = user + QStringLiteral("@localhost");
        // A store name of its own: two devices of one account may live side by side.
        openStore(ChatDatabase::dbNameForJid(XmppService::newStanzaId()));
        ServiceSetup setup{jid, user + QStringLiteral("pass"), QStringLiteral("localhost"), secure};
        XmppServiceOptions &options = setup.options;
        options.clock = &clock;
        if (withServer) {
            options.port = quint16(accountServer().httpsPort());
            options.caCertificateFiles = {accountServer().caFile()};
        }
        options.logSink = [this](xmpp::LogLevel, const QString &line) { log << line; };
        buildService(std::move(setup));
        QObject::connect(service.get(), &XmppService::events, service.get(),
                         [this](const XmppEvent &e) { events.push_back(e); });
        QObject::connect(service.get(), &XmppService::state, service.get(), [this](const XmppEvent &e) {
            if (typeOf(e) == XmppEventType::connected)
                ++connected;
        });
        service->initialize();
    }
    ~AccountRig() { closeStore(); }

    // Connects and waits until the session start has read the server's deletion list.
    bool connect()
    {
        service->connect();
        return waitUntil([&] { return connected > 0 && service->parts().deletionSync().serverDeletionsLoaded(); });
    }
    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            (void)waitUntil([&] { return db->writesInFlight() == 0; }, std::chrono::seconds(5));
            spinFor(std::chrono::milliseconds(60));
        }
    }
    std::optional<ChatSession> session(const QString &chat)
    {
        return runTask(db->getSession(chat)).value_or(std::nullopt);
    }
    std::optional<DeletedConversationMarker> tombstone(const QString &chat)
    {
        return runTask(db->getConversationDeleted(chat)).value_or(std::nullopt);
    }
    QList<ChatMessage> messages(const QString &chat)
    {
        return runTask(db->getMessages(chat, 500)).value_or(QList<ChatMessage>());
    }
    // A conversation row with one stored message from the peer at `at`.
    void seedChat(const QString &peer, qint64 at)
    {
        ChatMessage m;
        m.chatJid = peer;
        m.localId = XmppService::newStanzaId();
        m.fromJid = peer;
        m.toJid = service->ownBareJid();
        m.body = QStringLiteral("hello");
        m.timestamp = at;
        ASSERT_TRUE(runTask(db->upsertMessage(m)).has_value());
        ChatSession s;
        s.remoteJid = peer;
        s.lastActivityAt = at;
        ASSERT_TRUE(runTask(db->upsertSession(s)).has_value());
    }
    template <class Event>
    std::vector<Event> eventsOf() const
    {
        std::vector<Event> out;
        for (const XmppEvent &e : events) {
            if (const auto *of = std::get_if<Event>(&e))
                out.push_back(*of);
        }
        return out;
    }
    bool logged(const QString &fragment) const
    {
        return std::any_of(log.begin(), log.end(), [&](const QString &l) { return l.contains(fragment); });
    }

    ManualClock clock;
    std::shared_ptr<MemorySecureStore> secure = std::make_shared<MemorySecureStore>();
    std::vector<XmppEvent> events;
    QStringList log;
    int connected = 0;
};

} // namespace ostrel::test
