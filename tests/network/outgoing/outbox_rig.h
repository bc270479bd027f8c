// One account's messaging service on a real store and a manual clock against the shared Prosody; the service
// can be torn down and made again over the same store (an application restart).
#pragma once

#include "data/local/chat_database.h"
#include "data/network/outgoing/outbox.h"
#include "support/idle_archive_sync.h"
#include "support/idle_deletion_sync.h"
#include "network/manual_clock.h"
#include "support/coro_helpers.h"
#include "support/prosody_fixture.h"
#include "support/service_home.h"
#include "xmpp/client_harness.h"

#include <gtest/gtest.h>

#include <memory>

namespace ostrel::test {

inline ProsodyServer &outboxServer()
{
    auto &s = ProsodyServer::shared();
    EXPECT_TRUE(s.running()) << s.error().toStdString();
    return s;
}

// "<user>@localhost" with the password "<user>pass", created once per test program.
inline QString outboxAccount(const QString &user)
{
    static QSet<QString> made;
    if (!made.contains(user)) {
        EXPECT_TRUE(outboxServer().addUser(user, user + QStringLiteral("pass")));
        made.insert(user);
    }
    return user + QStringLiteral("@localhost");
}

struct OutboxRig : ServiceHome {
    explicit OutboxRig(const QString &user) : user(user), clock(QDateTime::currentMSecsSinceEpoch())
    {
        jid = outboxAccount(user);
        openStore(ChatDatabase::dbNameForJid(jid));
        makeService();
    }
    ~OutboxRig() { closeStore(); }
    void makeService()
    {
        ServiceSetup setup{jid, user + QStringLiteral("pass")};
        XmppServiceOptions &options = setup.options;
        options.clock = &clock;
        options.port = quint16(outboxServer().httpsPort());
        options.caCertificateFiles = {outboxServer().caFile()};
        options.logSink = [this](xmpp::LogLevel, const QString &line) { log << line; };
        // The archive and deletion catch-up stay out of these tests.
        options.makeDeletionSync = idleDeletionSync;
        options.makeArchiveSync = idleArchiveSync;
        connected = 0;
        buildService(std::move(setup));
        QObject::connect(service.get(), &XmppService::state, service.get(), [this](const XmppEvent &e) {
            if (typeOf(e) == XmppEventType::connected)
                ++connected;
        });
        service->initialize();
    }
    bool connect()
    {
        service->connect();
        return waitUntil([&] { return connected > 0 && service->sessionReady(); });
    }
    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            (void)waitUntil([&] { return db->writesInFlight() == 0; }, std::chrono::seconds(5));
            spinFor(std::chrono::milliseconds(60));
        }
    }
    std::optional<ChatMessage> row(const QString &localId)
    {
        return runTask(db->getByLocalId(localId)).value_or(std::nullopt);
    }
    // The row shows the single tick: the server acknowledged its stanza.
    bool becomesSent(const QString &localId)
    {
        return waitUntil([&] {
            const auto r = row(localId);
            return r && r->deliveryStatus >= 1;
        });
    }

    QString user;
    QString jid;
    ManualClock clock;
    QStringList log;
    int connected = 0;
};

// The feedback inbox as a plain library client that records what reaches it.
struct FeedbackInbox {
    FeedbackInbox()
        : rec(prosodySettings(outboxServer(), QStringLiteral("feedback"), QStringLiteral("feedbackpass")))
    {
        (void)outboxAccount(QStringLiteral("feedback"));
        EXPECT_TRUE(rec.connectAndWait());
        EXPECT_EQ(rec.client->sendRaw(QStringLiteral("<presence/>")), xmpp::SendResult::Sent);
        spinFor(std::chrono::milliseconds(200));
    }
    ~FeedbackInbox() { (void)runTask(rec.client->disconnect(), std::chrono::seconds(5)); }

    // Messages holding a child named `name` (any namespace).
    std::vector<xmpp::Stanza> with(QStringView name) const
    {
        std::vector<xmpp::Stanza> out;
        for (const auto &m : rec.messages) {
            if (m.element.firstChild(name))
                out.push_back(m);
        }
        return out;
    }
    bool waitFor(QStringView name, std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return waitUntil([&] { return with(name).size() >= count; }, timeout);
    }

    RecordedClient rec;
};

inline QStringList childNames(const xmpp::XmlElement &element)
{
    QStringList out;
    for (const auto &child : element.children())
        out << child.name();
    return out;
}

} // namespace ostrel::test
