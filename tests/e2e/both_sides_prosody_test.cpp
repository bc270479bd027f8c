// Two accounts on a real Prosody agree on what a chat holds: a forward keeps its panel on every device, an album
// the sender's order whatever order its uploads finish in, and messages written on both sides, with a device
// clock three minutes behind the server's and across an outage, stand in one order on both sides, also after a
// restart and the archive pass that follows it.
#include "crypto/e2e/e2e_envelope.h"
#include "data/network/connection/server_time.h"
#include "e2e_rig.h"
#include "network/manual_clock.h"
#include "presentation/media/chat_row_items.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Makes another device of the same user by copying the recovery phrase from the first keystore
// into the new one. The first must hold a phrase by then, and the caller still has to bootstrap
// the result. A missing phrase is recorded as a failure and an empty one is passed on, so nothing
// is dereferenced that is not there.
std::unique_ptr<E2eDevice> secondDeviceOf(E2eDevice &first)
{
    auto other = std::make_unique<E2eDevice>(first.user);
    const auto phrase = runTask(first.keystore().recoveryPhrase(first.jid())).value_or(std::nullopt);
    EXPECT_TRUE(phrase);
    runTask(other->keystore().setRecoveryPhrase(other->jid(), phrase.value_or(QString())));
    return other;
}

// The chat's messages as the device lists them, oldest first.
QList<ChatMessage> listed(E2eDevice &d, const QString &chat)
{
    // A failed read gives an empty list, which then shows up as a mismatch in the caller. At most
    // 200 messages are asked for.
    QList<ChatMessage> out = runTask(d.db->getMessages(chat, 200)).value_or(QList<ChatMessage>());
    // Sorted with the application's own comparator, so the tests check the order it defines and
    // not the order the query happens to return.
    std::sort(out.begin(), out.end(), ChatMessageCanonicalOrder::lessAsc);
    return out;
}

QStringList bodies(const QList<ChatMessage> &messages)
{
    QStringList out;
    for (const ChatMessage &m : messages)
        out << m.body;
    return out;
}

// Keyed by localId, which is the same on both sides for one message, so the maps of two devices
// can be compared directly.
QHash<QString, qint64> timesOf(const QList<ChatMessage> &messages)
{
    QHash<QString, qint64> out;
    for (const ChatMessage &m : messages)
        out.insert(m.localId, m.timestamp);
    return out;
}

// Text for failure output: body@timestamp/server timestamp, with -1 where the server's time is
// missing.
std::string show(const QList<ChatMessage> &messages)
{
    QStringList out;
    for (const ChatMessage &m : messages)
        out << QStringLiteral("%1@%2/%3").arg(m.body).arg(m.timestamp).arg(m.serverTimestamp.value_or(-1));
    return out.join(QStringLiteral(", ")).toStdString();
}

// Waits until the device has measured the server's time. Before that it has nothing to correct its
// own clock with.
bool clockMeasured(E2eDevice &d)
{
    return waitUntil([&] { return d.service->parts().serverTime().measured(); }, 20s);
}

} // namespace

TEST(BothSides, AForwardShowsItsPanelOnEverySide)
{
    e2eAccount(QStringLiteral("fw_a"));
    e2eAccount(QStringLiteral("fw_b"));
    E2eDevice ada(QStringLiteral("fw_a"));
    E2eDevice bob(QStringLiteral("fw_b"));
    ASSERT_TRUE(ada.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    auto bob2 = secondDeviceOf(bob);
    ASSERT_TRUE(bob2->bootstrap());

    // Bob's own words come back to him forwarded by ada: every device labels them with their author.
    const ChatMessage original = runTask(bob.service->sendMessage(ada.jid(), QStringLiteral("worth passing on"))).value();
    ASSERT_TRUE(arrives(ada, original.localId)) << dump(ada);
    // The forward is made from ada's stored copy, in which the message is incoming, and not from
    // the object bob's send returned.
    const ChatMessage atAda = *stored(ada, original.localId);
    ASSERT_TRUE(runTask(ada.service->forwardMessage(bob.jid(), atAda, atAda.body, QString(), std::nullopt,
                                                    QStringLiteral("fw_b")),
                        30s));
    QString forwardId;
    // The result of the forward is only checked for success, so its id is looked up in ada's list.
    // Requiring an outgoing row with a forward name leaves out bob's original, which stands in the
    // same chat.
    ASSERT_TRUE(waitUntil([&] {
        for (const ChatMessage &m : listed(ada, bob.jid()))
            if (m.isOutgoing && m.forwardFromName)
                forwardId = m.localId;
        return !forwardId.isEmpty();
    }));
    EXPECT_EQ(stored(ada, forwardId)->forwardFromName, QStringLiteral("fw_b"));
    for (E2eDevice *d : {&bob, bob2.get()}) {
        ASSERT_TRUE(arrives(*d, forwardId)) << dump(*d);
        const ChatMessage m = *stored(*d, forwardId);
        EXPECT_EQ(m.forwardFromName, QStringLiteral("fw_b")) << d->jid().toStdString();
        EXPECT_EQ(m.body, QStringLiteral("worth passing on"));
        // Although the words are bob's own, the forward was sent by ada, so on his devices it is
        // an incoming message in the chat with her.
        EXPECT_FALSE(m.isOutgoing);
        EXPECT_EQ(m.chatJid, ada.jid());
    }
}

TEST(BothSides, OneOrderWithASkewedClockAndAnOutageThatLastsThroughRestartAndArchive)
{
    e2eAccount(QStringLiteral("ord_a"));
    e2eAccount(QStringLiteral("ord_b"));
    // Ada's device runs three minutes behind the server.
    SkewedClock behind(-180'000);
    // The clock is declared before the device that points to it and so outlives it. It is set
    // before restart() and bootstrap(), ahead of the first message.
    E2eDevice ada(QStringLiteral("ord_a"), {}, false);
    ada.otherClock = &behind;
    ada.restart();
    E2eDevice bob(QStringLiteral("ord_b"));
    ASSERT_TRUE(ada.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    // Both devices need the server's time before anything is written. With her raw clock, an
    // answer ada writes one second after the question would be stamped 179 seconds before it.
    ASSERT_TRUE(clockMeasured(ada));
    ASSERT_TRUE(clockMeasured(bob));

    // A question and its answer: the answer comes after it on both sides.
    const ChatMessage question = runTask(bob.service->sendMessage(ada.jid(), QStringLiteral("question?"))).value();
    ASSERT_TRUE(arrives(ada, question.localId)) << dump(ada);
    // Sent once the question has arrived, so this is a true reply and has one right place on both
    // sides.
    const ChatMessage answer = runTask(ada.service->sendMessage(bob.jid(), QStringLiteral("answer"))).value();
    ASSERT_TRUE(arrives(bob, answer.localId)) << dump(bob);
    const QStringList asked{QStringLiteral("question?"), QStringLiteral("answer")};
    EXPECT_EQ(bodies(listed(ada, bob.jid())), asked) << show(listed(ada, bob.jid()));
    EXPECT_EQ(bodies(listed(bob, ada.jid())), asked) << show(listed(bob, ada.jid()));

    // Both go offline; ada writes, then bob; they come back in the other order.
    ada.service->setActiveConversation(std::nullopt);
    (void)runTask(ada.service->disconnect(), 10s);
    (void)runTask(bob.service->disconnect(), 10s);
    OutgoingOptions stored0;
    // Both messages are written with delivery switched off while the devices are disconnected;
    // they go out after the restarts below.
    stored0.deliver = false;
    const ChatMessage fromAda = runTask(ada.service->sendMessage(bob.jid(), QStringLiteral("ada offline"), stored0)).value();
    // Puts more than a second between the two writing times, so that the expected order does not
    // hang on a tie.
    QTest::qWait(1200);
    const ChatMessage fromBob = runTask(bob.service->sendMessage(ada.jid(), QStringLiteral("bob offline"), stored0)).value();
    // Bob comes back first and ada 1.5 seconds later, so the server gets his message before hers.
    // Ordering by arrival would put "bob offline" first; the expected list keeps the order of
    // writing.
    bob.restart();
    ASSERT_TRUE(bob.connect());
    QTest::qWait(1500);
    ada.restart();
    ASSERT_TRUE(ada.connect());
    ASSERT_TRUE(arrives(bob, fromAda.localId, {}, 60s)) << dump(bob);
    ASSERT_TRUE(arrives(ada, fromBob.localId, {}, 60s)) << dump(ada);
    const QStringList all{QStringLiteral("question?"), QStringLiteral("answer"), QStringLiteral("ada offline"),
                          QStringLiteral("bob offline")};
    EXPECT_EQ(bodies(listed(ada, bob.jid())), all) << show(listed(ada, bob.jid()));
    EXPECT_EQ(bodies(listed(bob, ada.jid())), all) << show(listed(bob, ada.jid()));
    const auto adaTimes = timesOf(listed(ada, bob.jid()));
    const auto bobTimes = timesOf(listed(bob, ada.jid()));
    // The same order could hide different times, so the timestamps have to agree message by
    // message as well.
    EXPECT_EQ(adaTimes, bobTimes);

    // A restart and its archive pass change no place and no time shown.
    ada.restart();
    bob.restart();
    ASSERT_TRUE(ada.connect());
    ASSERT_TRUE(bob.connect());
    // Both archive passes must have finished, or the comparison would be made on lists still being
    // filled.
    ASSERT_TRUE(waitUntil([&] { return ada.service->archiveSyncDepth() == 0 && bob.service->archiveSyncDepth() == 0; },
                          30s));
    // The checks below expect that nothing changes, so there is no event to wait for; the pause
    // gives a late change time to show.
    QTest::qWait(2000);
    EXPECT_EQ(bodies(listed(ada, bob.jid())), all) << show(listed(ada, bob.jid()));
    EXPECT_EQ(bodies(listed(bob, ada.jid())), all) << show(listed(bob, ada.jid()));
    // Each device is compared with its own times from before the restart, which catches a shift
    // even if both sides moved alike.
    EXPECT_EQ(timesOf(listed(ada, bob.jid())), adaTimes);
    EXPECT_EQ(timesOf(listed(bob, ada.jid())), bobTimes);
}

TEST(BothSides, AnAlbumKeepsTheSendersOrderWhateverOrderItsUploadsFinish)
{
    e2eAccount(QStringLiteral("alb_a"));
    e2eAccount(QStringLiteral("alb_b"));
    E2eDevice ada(QStringLiteral("alb_a"));
    E2eDevice bob(QStringLiteral("alb_b"));
    ASSERT_TRUE(ada.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    TempDir work;
    // The first picture is by far the largest: its upload finishes last.
    QStringList ids;
    for (int i = 0; i < 5; ++i) {
        // 6 MiB for the first picture against 2 KiB for the other four. The buffer starts
        // uninitialised and is filled by the next line.
        QByteArray bytes(i == 0 ? 6 * 1024 * 1024 : 2048, Qt::Uninitialized);
        // The seed is the index plus one, which makes the contents differ between pictures and
        // repeat between runs. fillRange counts 32-bit words, hence the division by 4; both sizes
        // are multiples of 4, so no byte is left unset.
        QRandomGenerator(quint32(i + 1)).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        const QString path = work.path() + QStringLiteral("/album_%1.png").arg(i);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        // Closed before sendMedia() gets the path, so that the whole content is in the file when
        // it is read.
        f.close();
        const auto row = runTask(ada.service->sendMedia(bob.jid(), QByteArray(), QFileInfo(path).fileName(), path,
                                                        QStringLiteral("image/png")),
                                 30s);
        ASSERT_TRUE(row.has_value());
        // Collected in sending order. The loop goes on to the next picture without waiting for
        // this one to reach bob.
        ids << row->localId;
    }
    // A row may exist before its upload is done, so a picture counts as arrived once its
    // attachment has a wire URL.
    const auto uploaded = [](const ChatMessage &m) { return isWireAttachmentUrl(m.attachmentUrl); };
    for (const QString &id : ids)
        ASSERT_TRUE(arrives(bob, id, uploaded, 90s)) << dump(ada) << dump(bob);
    // Picks this test's pictures out of the chat by id and gives their names in listed order. A
    // picture without a name appears under its id, so it fails the comparison instead of dropping
    // out.
    const auto order = [&](E2eDevice &d, const QString &chat) {
        QStringList out;
        for (const ChatMessage &m : listed(d, chat))
            if (ids.contains(m.localId))
                out << m.attachmentName.value_or(m.localId);
        return out;
    };
    const QStringList sent{QStringLiteral("album_0.png"), QStringLiteral("album_1.png"), QStringLiteral("album_2.png"),
                           QStringLiteral("album_3.png"), QStringLiteral("album_4.png")};
    EXPECT_EQ(order(ada, bob.jid()), sent);
    EXPECT_EQ(order(bob, ada.jid()), sent) << show(listed(bob, ada.jid()));
    // Shown as one album there, oldest first.
    const QList<ChatRowItem> rows = collapseImageAlbums(runTask(bob.db->getMessages(ada.jid(), 50)).value());
    // Five messages have to collapse into a single row; an order broken up on bob's side could
    // split or rearrange them.
    ASSERT_EQ(rows.size(), 1);
    ASSERT_EQ(rows.front().imageNames.size(), 5);
    EXPECT_EQ(rows.front().imageNames.front(), std::optional<QString>(QStringLiteral("album_0.png")));
}

// The sender's time is taken even when it lies well before the server's, as 90 seconds here. A
// lead of 800 ms is accepted too, but one of an hour is replaced by the server's time, so a wrong
// clock cannot hold a message at the end of the chat. A missing time and 0 also give the server's.
TEST(BothSides, AMessageTakesItsSendersTimeUnlessThatLiesAfterTheServersCopy)
{
    constexpr qint64 server = 1'800'000'000'000;
    struct Case {
        const char *what;
        std::optional<qint64> sentAt;
        qint64 expected;
    };
    for (const Case &c : {Case{"the sender's time", server - 90'000, server - 90'000},
                          Case{"a little ahead of the server's second", server + 800, server + 800},
                          Case{"far in the future", server + 3'600'000, server},
                          Case{"no time", std::nullopt, server},
                          Case{"not a time", 0, server}})
        EXPECT_EQ(e2eOrderTime(c.sentAt, server), c.expected) << c.what;
    // The envelope carries it; a damaged value reads as none.
    EXPECT_EQ(parseEnvelope(buildEnvelope(QString(), QStringLiteral("a@x"), QStringLiteral("i"), E2eKind::msg,
                                          QStringLiteral("b@x"), 1234))
                  .meta.sentAt,
              std::optional<qint64>(1234));
    // Written by hand because buildEnvelope() is given its time as a number. The unreadable ts
    // leaves sentAt empty, which e2eOrderTime() then answers with the server's time.
    EXPECT_EQ(parseEnvelope(QStringLiteral("<envelope xmlns='urn:ostrel:e2e:0' v='1'><meta from='a@x' to='b@x' "
                                           "id='i' ts='soon' kind='msg'/><content/></envelope>"))
                  .meta.sentAt,
              std::nullopt);
}
