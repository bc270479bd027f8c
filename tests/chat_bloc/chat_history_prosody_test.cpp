// History paging of the open chat against the real Prosody: local pages first, then one archive page at a time,
// offline and then online, until the archive reports that nothing older exists.
#include "chat_prosody_rig.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "xmpp/xmpp_client.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <memory>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

class PagingBloc : public ChatBloc {
public:
    using ChatBloc::ChatBloc;
    bool hydrated() const { return _localHydrated; }
    bool exhausted() const { return _localExhausted; }
    bool busy() const { return _olderLoadInFlight || _serverFetchInFlight || _holeFillInFlight; }
};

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

// One device of an account on the system clock, with a store of its own.
struct Device : ChatProsodyDevice<PagingBloc> {
    explicit Device(const QString &user) : ChatProsodyDevice(user, quint16(server().httpsPort())) {}
    bool connect()
    {
        service->connect();
        return waitUntil([&] { return connected > 0 && service->sessionReady(); }, 15s);
    }
    void send(const QString &to, const QString &body)
    {
        (void)service->client()->sendRaw(
            QStringLiteral("<message to=\"%1\" type=\"chat\" id=\"%2\"><body>%3</body></message>")
                .arg(to, XmppService::newStanzaId(), body));
    }
    QList<ChatMessage> stored(const QString &chat)
    {
        return runTask(db->getMessages(chat, 1000)).value_or(QList<ChatMessage>());
    }
    qsizetype window() const { return bloc->state()->activeMessages.size(); }
    QSet<QString> bodies() const
    {
        QSet<QString> out;
        for (const MessageRef &m : bloc->state()->activeMessages)
            out.insert(m->body);
        return out;
    }
    QSet<QString> storedBodies(const QString &chat)
    {
        QSet<QString> out;
        for (const ChatMessage &m : stored(chat))
            out.insert(m.body);
        return out;
    }
    // One scroll to the top, and the wait for everything it started.
    void loadOlder()
    {
        bloc->dispatch(LoadOlderMessages{});
        EXPECT_TRUE(waitUntil([&] { return !bloc->busy() && db->writesInFlight() == 0 && !syncing; }, 30s));
        spinFor(200ms);
    }
};

TEST(ChatHistoryProsodyTest, PagesGoLocalThenToTheArchiveOfflineAndOnline)
{
    const QString alice = account(QStringLiteral("chp_alice"));
    const QString bob = account(QStringLiteral("chp_bob"));
    Device phone(QStringLiteral("chp_alice"));
    Device b(QStringLiteral("chp_bob"));
    ASSERT_TRUE(phone.connect());
    ASSERT_TRUE(b.connect());

    // The archive stamps whole seconds: m1..m30, then m31 alone, then m32..m150, each in seconds of their own.
    for (int i = 1; i <= 30; ++i)
        b.send(alice, QStringLiteral("m%1").arg(i));
    ASSERT_TRUE(waitUntil([&] { return phone.stored(bob).size() == 30; }, 60s));
    spinFor(1100ms);
    b.send(alice, QStringLiteral("m31"));
    ASSERT_TRUE(waitUntil([&] { return phone.stored(bob).size() == 31; }, 60s));
    spinFor(1100ms);
    for (int i = 32; i <= 150; ++i)
        b.send(alice, QStringLiteral("m%1").arg(i));
    ASSERT_TRUE(waitUntil([&] { return phone.stored(bob).size() == 150; }, 60s));

    // A second device of alice holds the newest 120 and has not connected yet.
    Device desk(QStringLiteral("chp_alice"));
    QList<ArchiveUpsert> copies;
    const QList<ChatMessage> all = phone.stored(bob);
    for (qsizetype i = 0; i < 120; ++i) {
        ChatMessage copy = all[i];
        copy.id = ChatMessage::kAutoIncrement;
        copy.isRead = true;
        copies.append(ArchiveUpsert{copy, 0});
    }
    // A newer conversation keeps the session's own catch-up away from bob's older history: only paging reaches it.
    ChatMessage newer;
    newer.chatJid = QStringLiteral("chp_carol@localhost");
    newer.localId = XmppService::newStanzaId();
    newer.fromJid = newer.chatJid;
    newer.toJid = alice;
    newer.body = QStringLiteral("later");
    newer.timestamp = QDateTime::currentMSecsSinceEpoch() + 3'600'000;
    newer.isRead = true;
    copies.append(ArchiveUpsert{newer, 0});
    ASSERT_TRUE(runTask(desk.db->upsertArchiveBatch(copies)).has_value());
    ASSERT_EQ(desk.stored(bob).size(), 120);
    ASSERT_EQ(desk.stored(bob).last().body, QStringLiteral("m31"));

    desk.bloc = std::make_unique<PagingBloc>(*desk.db, *desk.service);
    desk.bloc->dispatch(SelectChat{bob});
    ASSERT_TRUE(waitUntil([&] { return desk.bloc->hydrated() && desk.window() == 50; }));
    desk.loadOlder();
    EXPECT_EQ(desk.window(), 90);
    desk.loadOlder();
    EXPECT_EQ(desk.window(), 120);
    EXPECT_TRUE(desk.bloc->state()->activeMessages.last()->body == QStringLiteral("m31"));
    EXPECT_TRUE(desk.bloc->canFetchOlderFromServer());

    // Offline: nothing is fetched and the archive stays open.
    desk.loadOlder();
    EXPECT_EQ(desk.window(), 120);
    EXPECT_TRUE(desk.bloc->canFetchOlderFromServer());

    // Online: one archive page stores m1..m30 and merges 25 of them; local pages follow again.
    ASSERT_TRUE(desk.connect());
    ASSERT_TRUE(waitUntil([&] { return !desk.syncing && desk.db->writesInFlight() == 0; }, 30s));
    spinFor(300ms);
    ASSERT_EQ(desk.stored(bob).size(), 120);
    desk.loadOlder();
    EXPECT_GE(desk.stored(bob).size(), 150);
    EXPECT_GT(desk.window(), 120);
    EXPECT_LE(desk.window(), 145) << "at most 25 of a server page join the window";
    EXPECT_FALSE(desk.bloc->exhausted());
    EXPECT_TRUE(desk.bloc->canLoadOlderHistory());
    desk.loadOlder();
    EXPECT_EQ(desk.bodies(), desk.storedBodies(bob));
    EXPECT_EQ(desk.bodies().size(), 150);

    // Nothing older: the archive says so, and that is remembered when the chat opens again.
    desk.loadOlder();
    EXPECT_EQ(desk.stored(bob).size(), 150);
    EXPECT_FALSE(desk.bloc->canFetchOlderFromServer());
    EXPECT_TRUE(runTask(desk.db->getMamCursor(bob)).value_or(MamCursor{}).archiveComplete);
    desk.bloc->dispatch(CloseChat{});
    desk.bloc->dispatch(SelectChat{bob});
    ASSERT_TRUE(waitUntil([&] { return desk.bloc->hydrated() && desk.window() >= 50; }));
    for (int i = 0; i < 10 && desk.bloc->canLoadOlderHistory(); ++i)
        desk.loadOlder();
    EXPECT_EQ(desk.bodies().size(), 150);
    EXPECT_FALSE(desk.bloc->canFetchOlderFromServer());
}

TEST(ChatHistoryProsodyTest, AnArchivePageForAChatTheUserLeftIsDropped)
{
    const QString alice = account(QStringLiteral("chs_alice"));
    const QString bob = account(QStringLiteral("chs_bob"));
    const QString carol = QStringLiteral("chs_carol@localhost");
    Device phone(QStringLiteral("chs_alice"));
    Device b(QStringLiteral("chs_bob"));
    ASSERT_TRUE(phone.connect());
    ASSERT_TRUE(b.connect());
    // The archive stamps whole seconds: m1..m30, then m31 alone, then m32..m120, each in seconds of their own.
    for (int i = 1; i <= 30; ++i)
        b.send(alice, QStringLiteral("m%1").arg(i));
    ASSERT_TRUE(waitUntil([&] { return phone.stored(bob).size() == 30; }, 60s));
    spinFor(1100ms);
    b.send(alice, QStringLiteral("m31"));
    ASSERT_TRUE(waitUntil([&] { return phone.stored(bob).size() == 31; }, 60s));
    spinFor(1100ms);
    for (int i = 32; i <= 120; ++i)
        b.send(alice, QStringLiteral("m%1").arg(i));
    ASSERT_TRUE(waitUntil([&] { return phone.stored(bob).size() == 120; }, 60s));

    // The second device holds the newest 90 of bob's messages and one newer message of carol.
    Device desk(QStringLiteral("chs_alice"));
    QList<ArchiveUpsert> copies;
    const QList<ChatMessage> all = phone.stored(bob);
    for (qsizetype i = 0; i < 90; ++i) {
        ChatMessage copy = all[i];
        copy.id = ChatMessage::kAutoIncrement;
        copy.isRead = true;
        copies.append(ArchiveUpsert{copy, 0});
    }
    ChatMessage fromCarol;
    fromCarol.chatJid = carol;
    fromCarol.localId = XmppService::newStanzaId();
    fromCarol.fromJid = carol;
    fromCarol.toJid = alice;
    fromCarol.body = QStringLiteral("later");
    fromCarol.timestamp = QDateTime::currentMSecsSinceEpoch() + 3'600'000;
    fromCarol.isRead = true;
    copies.append(ArchiveUpsert{fromCarol, 0});
    ASSERT_TRUE(runTask(desk.db->upsertArchiveBatch(copies)).has_value());
    ASSERT_TRUE(desk.connect());
    ASSERT_TRUE(waitUntil([&] { return !desk.syncing && desk.db->writesInFlight() == 0; }, 30s));

    desk.bloc = std::make_unique<PagingBloc>(*desk.db, *desk.service);
    desk.bloc->dispatch(SelectChat{bob});
    ASSERT_TRUE(waitUntil([&] { return desk.bloc->hydrated() && desk.window() == 50; }));
    // The open's own catch-up and gap scan have finished and stored the cursor.
    ASSERT_TRUE(waitUntil([&] {
        return !runTask(desk.db->getMamCursor(bob)).value_or(MamCursor{}).covered.empty() && !desk.bloc->busy()
            && !desk.syncing;
    }));
    spinFor(300ms);
    for (int i = 0; i < 5 && desk.bloc->canLoadOlderHistory(); ++i)
        desk.loadOlder();
    const qsizetype storedBefore = desk.stored(bob).size();
    ASSERT_EQ(desk.window(), storedBefore);
    ASSERT_EQ(storedBefore, 90);
    ASSERT_TRUE(desk.bloc->canFetchOlderFromServer());
    const MamCursor cursorBefore = runTask(desk.db->getMamCursor(bob)).value_or(MamCursor{});

    // The user opens another chat while bob's archive page is on the wire.
    bool left = false;
    QObject::connect(desk.service.get(), &XmppService::archiveSyncing, desk.bloc.get(), [&](bool on) {
        if (on && !left) {
            left = true;
            desk.bloc->dispatch(SelectChat{carol});
        }
    });
    std::vector<ChatStatePtr> after;
    QObject::connect(desk.bloc.get(), &ChatBloc::stateChanged, desk.bloc.get(), [&](const ChatStatePtr &s) {
        if (left)
            after.push_back(s);
    });
    desk.loadOlder();
    ASSERT_TRUE(left) << "no archive page was asked for";
    ASSERT_TRUE(waitUntil([&] { return desk.bloc->hydrated() && desk.bloc->state()->activeChatJid == carol; }));
    desk.loadOlder();
    EXPECT_GT(desk.stored(bob).size(), storedBefore) << "the page itself is stored";
    EXPECT_EQ(desk.bodies(), QSet<QString>{QStringLiteral("later")});
    for (const ChatStatePtr &s : after) {
        for (const MessageRef &m : s->activeMessages)
            EXPECT_EQ(m->chatJid, s->activeChatJid.value_or(QString())) << m->body.toStdString();
    }
    EXPECT_EQ(runTask(desk.db->getMamCursor(bob)).value_or(MamCursor{}), cursorBefore);

    // Bob's chat, opened again, pages through what the page stored.
    desk.bloc->dispatch(SelectChat{bob});
    ASSERT_TRUE(waitUntil([&] { return desk.bloc->hydrated() && desk.window() == 50; }));
    for (int i = 0; i < 10 && desk.bloc->canLoadOlderHistory(); ++i)
        desk.loadOlder();
    EXPECT_EQ(desk.bodies(), desk.storedBodies(bob));
}

} // namespace
} // namespace ostrel::test
