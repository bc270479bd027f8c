// The conversation list's presence follows the account's own connection, against the real Prosody: a contact
// online while the link is up is shown offline as soon as the link is cut, stays so while the server cannot be
// reached, and is shown online again once the account is back.
#include "chat_prosody_rig.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "xmpp/tcp_relay.h"

#include <gtest/gtest.h>

#include <memory>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

ProsodyServer &server()
{
    auto &s = ProsodyServer::shared();
    EXPECT_TRUE(s.running()) << s.error().toStdString();
    return s;
}

QString account(const QString &user)
{
    EXPECT_TRUE(server().addUser(user, user + QStringLiteral("pass")));
    return user + QStringLiteral("@localhost");
}

struct Device : ChatProsodyDevice<ChatBloc> {
    using ChatProsodyDevice::ChatProsodyDevice;
    void addContact(const QString &peer)
    {
        ChatSession s;
        s.remoteJid = peer;
        ASSERT_TRUE(runTask(db->upsertSession(s)).has_value());
        service->subscribePresence(peer);
    }
    [[nodiscard]] std::optional<bool> shownOnline(const QString &peer) const
    {
        if (!bloc)
            return std::nullopt;
        for (const SessionRef &s : bloc->state()->sessions)
            if (s->remoteJid == peer)
                return s->isOnline;
        return std::nullopt;
    }
    [[nodiscard]] bool storedOnline(const QString &peer) const
    {
        const auto s = runTask(db->getSession(peer)).value_or(std::nullopt);
        return s && s->isOnline;
    }
};

TEST(ChatPresenceProsody, NoContactIsShownOnlineWhileTheOwnConnectionIsDown)
{
    const QString dana = account(QStringLiteral("cpdana"));
    const QString erik = account(QStringLiteral("cperik"));
    TcpRelay relay(quint16(server().httpsPort()));
    ASSERT_TRUE(relay.listen());
    Device a(QStringLiteral("cpdana"), relay.port());
    Device b(QStringLiteral("cperik"), quint16(server().httpsPort()));
    a.bloc = std::make_unique<ChatBloc>(*a.db, *a.service);
    a.service->connect();
    b.service->connect();
    ASSERT_TRUE(waitUntil([&] { return a.connected > 0 && b.connected > 0; }, 20s));
    b.addContact(dana);
    spinFor(300ms);
    a.addContact(erik);
    ASSERT_TRUE(waitUntil([&] { return a.shownOnline(erik) == true; }, 20s));

    // The link is cut and the server cannot be reached again: erik is shown and stored offline.
    relay.setTargetPort(1);
    relay.cut();
    ASSERT_TRUE(waitUntil([&] { return a.bloc->state()->connectionStatus != ConnectionStatus::connected; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return a.shownOnline(erik) == false; }, 5s)) << "shown online while cut off";
    EXPECT_TRUE(waitUntil([&] { return !a.storedOnline(erik); }, 5s));
    spinFor(1s);
    EXPECT_EQ(a.shownOnline(erik), false);

    // Back online: his presence arrives again and shows.
    relay.setTargetPort(quint16(server().httpsPort()));
    a.service->retryConnect();
    ASSERT_TRUE(waitUntil([&] { return a.connected > 1; }, 30s));
    EXPECT_TRUE(waitUntil([&] { return a.shownOnline(erik) == true; }, 20s));
}

} // namespace
} // namespace ostrel::test
