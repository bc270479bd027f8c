// The history backup on a real Prosody with the encryption component: devices of one account merging into
// one backup, chunked uploads, the restore outcomes, uploads that must not happen, and the recovery phrase.
#include "crypto/e2e/e2e_backup.h"
#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_pep.h"
#include "e2e_rig.h"
#include "xmpp/client_harness.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const QString kPal = QStringLiteral("pal@localhost");

std::string logOf(const E2eDevice &d)
{
    return d.log.join(QLatin1Char('\n')).toStdString();
}

QString backupKey(E2eDevice &d)
{
    return runTask(d.keystore().backupKey(d.jid())).value_or(std::nullopt).value_or(QString());
}

QString phraseOf(E2eDevice &d)
{
    return runTask(d.keystore().recoveryPhrase(d.jid())).value_or(std::nullopt).value_or(QString());
}

// A plain "ok" message of this device's history with the pal; `size` characters of body.
void addMessage(E2eDevice &d, const QString &localId, qint64 time, bool outgoing = true, int size = 20)
{
    ChatMessage m;
    m.chatJid = kPal;
    m.localId = localId;
    m.fromJid = outgoing ? d.jid() : kPal;
    m.toJid = outgoing ? kPal : d.jid();
    m.body = localId + QLatin1Char(' ') + QString(size, QLatin1Char('x'));
    m.timestamp = time;
    m.isOutgoing = outgoing;
    m.isRead = true;
    m.deliveryStatus = outgoing ? 2 : 0;
    ASSERT_TRUE(runTask(d.db->upsertMessage(m)));
}

qint64 countOf(E2eDevice &d)
{
    return runTask(d.db->messageCount(kPal)).value_or(-1);
}

QSet<QString> idsIn(E2eDevice &d)
{
    QSet<QString> ids;
    for (const ChatMessage &m : runTask(d.db->getMessages(kPal, 1000)).value_or(QList<ChatMessage>()))
        ids.insert(m.localId);
    return ids;
}

E2eBackupClient clientOf(E2eDevice &d)
{
    return E2eBackupClient(d.service->parts().iq().sendIqXmlFunction());
}

E2eStoredBlob serverBlob(E2eDevice &d)
{
    return runTask(clientOf(d).get(newE2eIqId(), d.jid())).value_or(E2eStoredBlob{});
}

// Local ids of the messages in the server's backup, opened with the device's key.
QSet<QString> idsOnServer(E2eDevice &d)
{
    const E2eStoredBlob stored = serverBlob(d);
    const E2eOpenedBackup opened = openBackupNow(backupKey(d), stored.blob);
    QSet<QString> ids;
    const QJsonArray rows = QJsonDocument::fromJson(opened.payloadJson).object().value(u"rows").toArray();
    for (const auto &row : rows)
        ids.insert(row.toObject().value(u"localId").toString());
    return ids;
}

quint64 upload(E2eDevice &d, std::function<void(int, int)> progress = {})
{
    return runTask(d.layer->backup().backupHistoryToServer(backupKey(d), std::move(progress)), 60s).value_or(0);
}

// A device that bootstrapped and whose timers stay out of the test's way.
bool ready(E2eDevice &d)
{
    if (!d.bootstrap() || !d.logged(QStringLiteral("[e2e] bootstrap done")))
        return false;
    d.layer->backup().stopE2eBackups();
    return true;
}

// A second device of the account that knows the recovery phrase (as after entering it).
std::unique_ptr<E2eDevice> deviceWithPhrase(E2eDevice &first)
{
    auto other = std::make_unique<E2eDevice>(first.user);
    runTask(other->keystore().setRecoveryPhrase(other->jid(), phraseOf(first)));
    return other;
}

} // namespace

TEST(E2eBackup, TwoDevicesMergeIntoOneBackupWithRisingVersions)
{
    e2eAccount(QStringLiteral("bk_merge"));
    E2eDevice a(QStringLiteral("bk_merge"));
    ASSERT_TRUE(a.bootstrap()) << logOf(a);
    // The bootstrap starts the periodic upload and arms the early one.
    EXPECT_TRUE(a.layer->backup().backupPeriodicArmed());
    const auto soon = a.layer->backup().backupSoonRemaining();
    ASSERT_TRUE(soon);
    EXPECT_GT(*soon, 15s);
    EXPECT_LE(*soon, 21s); // a coarse timer may run a little late
    a.layer->backup().stopE2eBackups();

    // An empty server: version 1, no merge.
    addMessage(a, QStringLiteral("a1"), 1000);
    addMessage(a, QStringLiteral("a2"), 2000, false);
    EXPECT_EQ(upload(a), 1u) << logOf(a);
    EXPECT_FALSE(a.logged(QStringLiteral("merge-before-backup")));
    EXPECT_EQ(serverBlob(a).version, 1);

    // The second device restores it during its bootstrap.
    auto b = deviceWithPhrase(a);
    ASSERT_TRUE(ready(*b)) << logOf(*b);
    EXPECT_TRUE(b->logged(QStringLiteral("[e2e] restored 2 history rows"))) << logOf(*b);
    EXPECT_EQ(idsIn(*b), (QSet<QString>{QStringLiteral("a1"), QStringLiteral("a2")}));

    // Each device adds its own; every upload merges first, so nothing of the other device is lost.
    addMessage(*b, QStringLiteral("b1"), 3000);
    EXPECT_EQ(upload(*b), 2u) << logOf(*b);
    addMessage(a, QStringLiteral("a3"), 4000);
    EXPECT_EQ(upload(a), 3u) << logOf(a);
    EXPECT_EQ(idsIn(a), (QSet<QString>{QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("b1"), QStringLiteral("a3")}));
    EXPECT_EQ(idsOnServer(a), idsIn(a));
    EXPECT_EQ(serverBlob(a).version, 3);

    const auto restored = runTask(b->layer->backup().restoreHistoryFromServer(backupKey(*b), 3));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->failure, E2eLinkFailure::none);
    EXPECT_EQ(restored->rows, 1); // a3; the rows b already holds are not written again
    EXPECT_EQ(idsIn(*b), idsIn(a));
}

TEST(E2eBackup, PeriodicRunUploadsOnlyAfterAChange)
{
    e2eAccount(QStringLiteral("bk_marker"));
    E2eDevice a(QStringLiteral("bk_marker"));
    ASSERT_TRUE(ready(a)) << logOf(a);
    addMessage(a, QStringLiteral("m1"), 1000);

    // The first run uploads; a run with nothing new sends nothing.
    ASSERT_TRUE(runTask(a.layer->backup()._runE2eBackup(), 30s));
    EXPECT_EQ(serverBlob(a).version, 1) << logOf(a);
    const QString first = serverBlob(a).blob;
    ASSERT_TRUE(runTask(a.layer->backup()._runE2eBackup(), 30s));
    EXPECT_EQ(a.layer->backup().backupRunsSkipped, 1);
    EXPECT_EQ(serverBlob(a).blob, first);
    EXPECT_TRUE(a.logged(QStringLiteral("[e2e] backup unchanged since v1")));

    // A stored message is a change.
    addMessage(a, QStringLiteral("m2"), 2000);
    ASSERT_TRUE(runTask(a.layer->backup()._runE2eBackup(), 30s));
    EXPECT_EQ(serverBlob(a).version, 2);
    EXPECT_EQ(a.layer->backup().backupRunsSkipped, 1);

    // Another device's upload does not make this one upload again: only its own history counts, and the
    // device-list writes that the other device's arrival caused are not history.
    auto b = deviceWithPhrase(a);
    ASSERT_TRUE(ready(*b)) << logOf(*b);
    addMessage(*b, QStringLiteral("b1"), 3000);
    EXPECT_EQ(upload(*b), 3u);
    ASSERT_TRUE(runTask(a.layer->backup()._runE2eBackup(), 30s));
    EXPECT_EQ(a.layer->backup().backupRunsSkipped, 2);
    EXPECT_EQ(serverBlob(a).version, 3);

    // An explicit upload (device linking) always runs and merges.
    EXPECT_EQ(upload(a), 4u);
    EXPECT_TRUE(idsIn(a).contains(QStringLiteral("b1")));

    // Without a backup key (a device not provisioned) a run does nothing.
    runTask(a.keystore().setBackupKey(a.jid(), QString()));
    ASSERT_TRUE(runTask(a.layer->backup()._runE2eBackup(), 30s));
    EXPECT_EQ(serverBlob(a).version, 4);

    // The intake's hook re-arms the early upload.
    a.service->e2eIntake().scheduleE2eBackupSoon();
    const auto soon = a.layer->backup().backupSoonRemaining();
    ASSERT_TRUE(soon);
    EXPECT_GT(*soon, 15s);
    a.layer->backup().stopE2eBackups();
}

TEST(E2eBackup, OverlappingUploadsRunOneAfterTheOther)
{
    e2eAccount(QStringLiteral("bk_overlap"));
    E2eDevice a(QStringLiteral("bk_overlap"));
    ASSERT_TRUE(ready(a)) << logOf(a);
    // Enough history for several chunks per upload.
    for (int i = 0; i < 120; ++i)
        addMessage(a, QStringLiteral("o%1").arg(i), 1000 + i, i % 2 == 0, 400);
    const QString key = backupKey(a);

    std::vector<std::pair<int, int>> progressFirst;
    std::vector<std::pair<int, int>> progressSecond;
    std::optional<quint64> first;
    std::optional<quint64> second;
    bool periodicDone = false;
    auto runFirst = [&]() -> QCoro::Task<> {
        auto task = a.layer->backup().backupHistoryToServer(key, [&](int d, int t) { progressFirst.emplace_back(d, t); });
        first = co_await std::move(task);
    };
    auto runSecond = [&]() -> QCoro::Task<> {
        auto task = a.layer->backup().backupHistoryToServer(key, [&](int d, int t) { progressSecond.emplace_back(d, t); });
        second = co_await std::move(task);
    };
    auto runPeriodic = [&]() -> QCoro::Task<> {
        auto task = a.layer->backup()._runE2eBackup();
        co_await std::move(task);
        periodicDone = true;
    };
    auto t1 = runFirst();
    auto t2 = runSecond();
    auto t3 = runPeriodic();
    EXPECT_TRUE(a.layer->backup().backupRunning());
    ASSERT_TRUE(waitUntil([&] { return first && second && periodicDone; }, 90s)) << logOf(a);

    // The first ran alone; the second waited for it and uploaded the next version; the timer run then found
    // nothing new. Chunks of two sealings never mixed: the server's backup opens.
    EXPECT_EQ(*first, 1u) << logOf(a);
    EXPECT_EQ(*second, 2u) << logOf(a);
    EXPECT_EQ(a.layer->backup().backupRunsSkipped, 1);
    EXPECT_FALSE(a.layer->backup().backupRunning());
    ASSERT_GE(progressFirst.size(), 3u);
    const int chunks = progressFirst.back().second;
    EXPECT_GE(chunks, 2);
    EXPECT_EQ(progressFirst.front(), std::make_pair(0, chunks));
    EXPECT_EQ(progressFirst.back(), std::make_pair(chunks, chunks));
    EXPECT_EQ(progressSecond.back(), std::make_pair(chunks, chunks));
    const E2eStoredBlob stored = serverBlob(a);
    EXPECT_EQ(stored.version, 2);
    EXPECT_EQ(openBackupNow(key, stored.blob).version, 2u);
    EXPECT_EQ(idsOnServer(a).size(), 120);
}

TEST(E2eBackup, ChunkedUploadsAgainstTheComponent)
{
    e2eAccount(QStringLiteral("bk_chunks"));
    E2eDevice a(QStringLiteral("bk_chunks"));
    ASSERT_TRUE(ready(a)) << logOf(a);

    // Every request the client sends, as the component receives it.
    std::vector<QString> sent;
    const E2eIqSend real = a.service->parts().iq().sendIqXmlFunction();
    E2eBackupClient client([&sent, real](QString iq, QString id) {
        sent.push_back(iq);
        return real(std::move(iq), std::move(id));
    });
    auto chunkRequests = [&] {
        return std::count_if(sent.begin(), sent.end(), [](const QString &s) { return s.contains(u"<backup-chunk "); });
    };

    struct Case {
        qsizetype length;
        qint64 version;
        long chunks; // chunk requests; 0: one whole put
    };
    for (const Case &c : {Case{32768, 10, 0}, Case{32769, 11, 2}, Case{3 * 32768 + 7, 12, 4}}) {
        sent.clear();
        QString blob;
        for (qsizetype i = 0; i < c.length; ++i)
            blob += QLatin1Char("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"[i % 32]);
        const auto ok = runTask(client.putChunked(blob, newE2eIqId(), {}, a.jid(), c.version), 30s);
        EXPECT_EQ(ok, std::optional<bool>(true)) << c.length;
        EXPECT_EQ(chunkRequests(), c.chunks) << c.length;
        if (c.chunks == 2) {
            // The second chunk is one character long and the last.
            EXPECT_TRUE(sent.back().contains(u"seq=\"1\" total=\"2\" last=\"1\">A</backup-chunk>")) << sent.back().toStdString();
        }
        const E2eStoredBlob stored = runTask(client.get(newE2eIqId(), a.jid())).value_or(E2eStoredBlob{});
        EXPECT_EQ(stored.version, c.version) << c.length;
        EXPECT_EQ(stored.blob, blob) << c.length;
    }

    // An interrupted upload: the component reports what it holds; the complete backup stays readable.
    ASSERT_EQ(runTask(client.putChunk(QStringLiteral("AAAA"), newE2eIqId(), false, 0, a.jid(), 3, 13)),
              std::optional<bool>(true));
    EXPECT_EQ(runTask(client.status(newE2eIqId(), a.jid())), std::optional<E2eBackupStatus>(E2eBackupStatus{1, 3, 13}));
    EXPECT_EQ(runTask(client.get(newE2eIqId(), a.jid())).value_or(E2eStoredBlob{}).version, 12);
    // A malformed chunk is refused and ends the upload.
    EXPECT_EQ(runTask(client.putChunk(QStringLiteral("A"), newE2eIqId(), false, 5, a.jid(), 3, 13)),
              std::optional<bool>(false));
}

TEST(E2eBackup, ABackupAboveTheFrameLimitIsReadInRangesAndTheAccountStaysConnected)
{
    e2eAccount(QStringLiteral("bk_large"));
    e2eAccount(QStringLiteral("bk_large_pal"));
    E2eDevice a(QStringLiteral("bk_large"));
    ASSERT_TRUE(ready(a)) << logOf(a);
    // About 850 characters of backup per message: 2700 of them make a blob of more than 2 MiB.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QList<ArchiveUpsert> rows;
    for (int i = 0; i < 2700; ++i) {
        ChatMessage m;
        m.chatJid = kPal;
        m.localId = QStringLiteral("large-%1").arg(i);
        m.fromJid = kPal;
        m.toJid = a.jid();
        m.body = QString(300, QLatin1Char('x'));
        m.timestamp = now - 4'000'000 + i;
        m.isRead = true;
        m.deliveryStatus = 1;
        rows.append(ArchiveUpsert{m, 0});
    }
    ASSERT_TRUE(runTask(a.db->upsertArchiveBatch(rows), 60s));
    // The component rewrites its whole record for every chunk: a large upload takes a while on a busy machine.
    const auto uploadLarge = [&] {
        return runTask(a.layer->backup().backupHistoryToServer(backupKey(a), {}), 300s).value_or(0);
    };
    const quint64 first = uploadLarge();
    ASSERT_GT(first, 0u) << logOf(a);
    const int connected = a.countStates(XmppEventType::connected);

    // Read back in ranges, each far below the frame limit.
    std::vector<QString> replies;
    const E2eIqSend real = a.service->parts().iq().sendIqXmlFunction();
    E2eBackupClient client([&replies, real](QString iq, QString id) -> QCoro::Task<std::optional<xmpp::XmlElement>> {
        auto reply = co_await real(std::move(iq), std::move(id));
        if (reply)
            replies.push_back(reply->toString());
        co_return reply;
    });
    const E2eStoredBlob stored = runTask(client.get(newE2eIqId(), a.jid()), 180s).value_or(E2eStoredBlob{});
    EXPECT_GT(stored.blob.size(), 2 * 1024 * 1024);
    EXPECT_EQ(qint64(stored.version), qint64(first));
    EXPECT_EQ(openBackupNow(backupKey(a), stored.blob).version, first);
    EXPECT_GE(qsizetype(replies.size()), backupChunkCount(stored.blob.size()));
    for (const QString &reply : replies)
        EXPECT_LT(reply.size(), 2 * kBackupChunkChars);

    // The merge before the next upload reads it too (as the restore at bootstrap does); the session stays up
    // for a minute and messages keep arriving.
    EXPECT_GT(uploadLarge(), first) << logOf(a);
    RecordedClient pal(prosodySettings(e2eServer(), QStringLiteral("bk_large_pal"), QStringLiteral("bk_large_palpass")));
    ASSERT_TRUE(pal.connectAndWait());
    QElapsedTimer up;
    up.start();
    for (int i = 0; up.elapsed() < 60'000; ++i) {
        const QString id = QStringLiteral("after-large-%1").arg(i);
        (void)pal.client->sendRaw(QStringLiteral("<message to=\"%1\" type=\"chat\" id=\"%2\"><body>still here</body>"
                                                 "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"%2\"/></message>")
                                      .arg(a.jid(), id));
        ASSERT_TRUE(waitUntil([&] { return runTask(a.db->getByLocalId(id)).value_or(std::nullopt).has_value(); }, 20s))
            << id.toStdString() << "\n" << logOf(a);
        spinFor(5s);
    }
    EXPECT_EQ(a.countStates(XmppEventType::connected), connected) << logOf(a);
    EXPECT_FALSE(a.logged(QStringLiteral("refused"))) << logOf(a);
    (void)runTask(pal.client->disconnect(), 5s);
}

TEST(E2eBackup, RestoreOutcomesLeaveTheStoreAlone)
{
    e2eAccount(QStringLiteral("bk_restore"));
    E2eDevice a(QStringLiteral("bk_restore"));
    ASSERT_TRUE(a.bootstrap()) << logOf(a);
    const QString key = backupKey(a);
    ASSERT_FALSE(key.isEmpty());

    // Nothing on the server yet.
    auto none = runTask(a.layer->backup().restoreHistoryFromServer(key));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (E2eHistoryRestore{E2eLinkFailure::noBackup, 0}));

    // The early upload armed by the bootstrap stores the first version when its 20 s are up.
    addMessage(a, QStringLiteral("r1"), 1000);
    ASSERT_TRUE(waitUntil([&] { return a.logged(QStringLiteral("[e2e] history backup v1 uploaded")); }, 30s)) << logOf(a);
    a.layer->backup().stopE2eBackups();
    for (int v = 2; v <= 4; ++v) {
        addMessage(a, QStringLiteral("r%1").arg(v), 1000 * v);
        ASSERT_EQ(upload(a), quint64(v)) << logOf(a);
    }

    // A fresh store of the same account meets each outcome; only the last one writes.
    E2eDevice c(QStringLiteral("bk_restore"));
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(waitUntil([&] { return c.layer->bootstrap().linkRequired(); }, 30s)) << logOf(c);
    struct Case {
        const char *name;
        QString key;
        quint64 minVersion;
        E2eHistoryRestore expected;
        QString line;
    };
    const QString wrongKey = QString::fromLatin1(QByteArray(32, 'w').toBase64());
    const std::vector<Case> cases = {
        {"stale", key, 5, {E2eLinkFailure::stale, 0},
         QStringLiteral("[e2e] history restore: server blob v4 is older than the expected v5 — rejecting")},
        {"wrong key", wrongKey, 0, {E2eLinkFailure::decrypt, 0},
         QStringLiteral("[e2e] history restore: decrypt failed: E2E: backup authentication failed")},
        {"current", key, 4, {E2eLinkFailure::none, 4}, QString()},
    };
    for (const auto &cs : cases) {
        const auto result = runTask(c.layer->backup().restoreHistoryFromServer(cs.key, cs.minVersion));
        ASSERT_TRUE(result) << cs.name;
        EXPECT_EQ(*result, cs.expected) << cs.name;
        if (!cs.line.isEmpty()) {
            EXPECT_TRUE(c.logged(cs.line)) << cs.name << "\n" << logOf(c);
        }
        if (cs.expected.failure != E2eLinkFailure::none) {
            EXPECT_EQ(countOf(c), 0) << cs.name;
        }
    }
    EXPECT_EQ(countOf(c), 4);

    // A backup that this device cannot open is never overwritten.
    const E2eStoredBlob before = serverBlob(a);
    EXPECT_EQ(runTask(a.layer->backup().backupHistoryToServer(wrongKey), 30s), std::optional<quint64>(0));
    EXPECT_TRUE(a.logged(QStringLiteral("[e2e] merge-before-backup failed (E2E: backup authentication failed) — "
                                        "skipping upload to avoid clobbering the server backup")))
        << logOf(a);
    EXPECT_EQ(serverBlob(a), before);
    // Nor is one that is unreadable as an export.
    const QString garbage = sealBackupNow(key, QByteArrayLiteral("not an export"), 9);
    ASSERT_EQ(runTask(clientOf(a).put(garbage, newE2eIqId(), a.jid(), 9)), std::optional<bool>(true));
    EXPECT_EQ(upload(a), 0u);
    EXPECT_EQ(serverBlob(a).blob, garbage);
    const auto broken = [&] { return runTask(c.layer->backup().restoreHistoryFromServer(key)); };
    EXPECT_ANY_THROW(broken());
    EXPECT_EQ(countOf(c), 4);

    // Nor is one the device could not read at all (no session: no answer).
    ASSERT_TRUE(runTask(clientOf(a).put(before.blob, newE2eIqId(), a.jid(), before.version)).value_or(false));
    (void)runTask(a.service->disconnect(), 5s);
    EXPECT_EQ(runTask(a.layer->backup().backupHistoryToServer(key), 30s), std::optional<quint64>(0));
    EXPECT_TRUE(a.logged(QStringLiteral("[e2e] backup read failed — skipping upload"))) << logOf(a);
    EXPECT_EQ(serverBlob(c), before);
}

TEST(E2eBackup, RecoveryPhraseRestoresTheHistory)
{
    e2eAccount(QStringLiteral("bk_phrase"));
    E2eDevice a(QStringLiteral("bk_phrase"));
    ASSERT_TRUE(ready(a)) << logOf(a);
    for (int i = 0; i < 5; ++i)
        addMessage(a, QStringLiteral("p%1").arg(i), 1000 + i);
    ASSERT_EQ(upload(a), 1u);
    const QString phrase = phraseOf(a);
    ASSERT_FALSE(phrase.isEmpty());

    E2eDevice b(QStringLiteral("bk_phrase"));
    ASSERT_TRUE(b.bootstrap());
    ASSERT_TRUE(b.layer->bootstrap().linkRequired());
    auto keychainEmpty = [&] {
        const auto ks = b.keystore();
        return !runTask(ks.recoveryPhrase(b.jid())).value_or(std::nullopt)
               && !runTask(ks.backupKey(b.jid())).value_or(std::nullopt) && !runTask(ks.msk(b.jid())).value_or(std::nullopt);
    };

    // A wrong phrase is an error for the history restore and a refusal for provisioning; nothing is kept.
    const QString wrong = QStringLiteral("ABCD-EFGH-IJKL-MNOP-QRST-UVWX");
    EXPECT_THROW((void)runTask(b.layer->backup().restoreFromRecoveryPhrase(wrong), 30s), E2eException);
    EXPECT_EQ(runTask(b.layer->bootstrap().submitRecoveryPhrase(wrong), 30s), std::optional<bool>(false));
    EXPECT_TRUE(b.logged(QStringLiteral("[e2e] recovery phrase rejected: ")));
    EXPECT_TRUE(keychainEmpty());
    EXPECT_EQ(countOf(b), 0);

    // The right phrase, typed in lower case with spaces for the dashes, restores the history and still stores
    // nothing.
    const QString typed = QStringLiteral(" ") + phrase.toLower().replace(QLatin1Char('-'), QLatin1Char(' '));
    EXPECT_EQ(runTask(b.layer->backup().restoreFromRecoveryPhrase(typed), 30s), std::optional<qint64>(5));
    EXPECT_EQ(countOf(b), 5);
    EXPECT_TRUE(keychainEmpty());
    EXPECT_TRUE(b.layer->bootstrap().linkRequired());

    // Provisioning with it: the device joins, and its bootstrap restores what was added since.
    addMessage(a, QStringLiteral("p5"), 2000);
    ASSERT_EQ(upload(a), 2u);
    EXPECT_EQ(runTask(b.layer->bootstrap().submitRecoveryPhrase(QStringLiteral("  ") + phrase.toLower()), 60s),
              std::optional<bool>(true))
        << logOf(b);
    EXPECT_EQ(phraseOf(b), phrase) << "kept as the phrase itself";
    EXPECT_FALSE(b.layer->bootstrap().linkRequired());
    EXPECT_EQ(backupKey(b), backupKey(a));
    EXPECT_TRUE(b.logged(QStringLiteral("[e2e] restored 1 history rows"))) << logOf(b);
    EXPECT_EQ(idsIn(b), idsIn(a));
    EXPECT_TRUE(b.layer->backup().backupPeriodicArmed());
    b.layer->backup().stopE2eBackups();
}

TEST(E2eBackup, AStreamedBackupRestoresTheSameHistoryAndAFailedChunkPublishesNothing)
{
    e2eAccount(QStringLiteral("bk_stream"));
    E2eDevice a(QStringLiteral("bk_stream"));
    ASSERT_TRUE(ready(a)) << logOf(a);
    const QString key = backupKey(a);
    ASSERT_FALSE(key.isEmpty());
    const auto sealedFiles = [&] {
        return QDir(a.db->directory()).entryList({QStringLiteral("*.sealed")}, QDir::Files);
    };

    // A history of several chunks in two chats, with every field the backup carries in use.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QList<ArchiveUpsert> rows;
    for (int i = 0; i < 600; ++i) {
        ChatMessage m;
        m.chatJid = i % 3 ? kPal : QStringLiteral("other@localhost");
        m.localId = QStringLiteral("st-%1").arg(i);
        m.stanzaId = QStringLiteral("arch-st-%1").arg(i);
        m.isOutgoing = i % 4 == 0;
        m.fromJid = m.isOutgoing ? a.jid() : m.chatJid;
        m.toJid = m.isOutgoing ? m.chatJid : a.jid();
        m.body = QStringLiteral("%1 «привет» ✓ \"quoted\" \\ ").arg(i) + QString(100 + i % 200, QLatin1Char('z'));
        m.timestamp = now - 1'000'000 + i;
        m.serverTimestamp = m.timestamp + 5;
        m.isEdited = i % 7 == 0;
        if (i % 5 == 0)
            m.reactionsRaw = {QStringLiteral("👍:pal@localhost"), QStringLiteral("❤:%1").arg(a.jid())};
        if (i % 11 == 0) {
            m.replyToStanzaId = QStringLiteral("arch-st-%1").arg(i - 1);
            m.attachmentUrl = QStringLiteral("https://localhost/f/%1.jpg").arg(i);
            m.attachmentMime = QStringLiteral("image/jpeg");
            m.attachmentKey = QStringLiteral("a2V5");
            m.attachmentNonce = QStringLiteral("bm9uY2U=");
            m.attachmentSha256 = QStringLiteral("c2hh");
            m.attachmentName = QStringLiteral("photo %1.jpg").arg(i);
            m.attachmentSize = 1000 + i;
        }
        m.isRead = true;
        m.deliveryStatus = m.isOutgoing ? 2 : 0;
        rows.append(ArchiveUpsert{m, 0});
    }
    ASSERT_TRUE(runTask(a.db->upsertArchiveBatch(rows), 60s));

    std::vector<std::pair<int, int>> progress;
    ASSERT_EQ(upload(a, [&](int done, int total) { progress.emplace_back(done, total); }), 1u) << logOf(a);
    ASSERT_FALSE(progress.empty());
    EXPECT_GT(progress.back().second, 3);
    EXPECT_EQ(progress.back().first, progress.back().second);
    EXPECT_TRUE(sealedFiles().isEmpty());
    const E2eStoredBlob v1 = serverBlob(a);
    EXPECT_EQ(v1.version, 1);

    // A fresh store of the account restores exactly the history that was exported.
    E2eDevice c(QStringLiteral("bk_stream"));
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(waitUntil([&] { return c.layer->bootstrap().linkRequired(); }, 30s)) << logOf(c);
    const auto restored = runTask(c.layer->backup().restoreHistoryFromServer(key), 60s);
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, (E2eHistoryRestore{E2eLinkFailure::none, 600}));
    const QByteArray exportedA = runTask(a.db->exportBackupJson()).value_or(QByteArray());
    const QByteArray exportedC = runTask(c.db->exportBackupJson()).value_or(QByteArray());
    ASSERT_FALSE(exportedA.isEmpty());
    EXPECT_EQ(exportedC, exportedA);

    // The component loses the partial upload after the first chunk (another upload began): the last chunk is
    // refused, the upload reports failure and the server still holds version 1 as it was.
    addMessage(a, QStringLiteral("late"), now);
    std::optional<QCoro::Task<bool>> intruder;
    const auto interrupt = [&](int done, int) {
        if (done == 1 && !intruder)
            intruder.emplace(clientOf(a).putChunk(QStringLiteral("AAAA"), newE2eIqId(), false, 0, a.jid(), 2, 99));
    };
    EXPECT_EQ(upload(a, interrupt), 0u) << logOf(a);
    ASSERT_TRUE(intruder);
    EXPECT_EQ(runTask(std::move(*intruder)), std::optional<bool>(true));
    EXPECT_TRUE(a.logged(QStringLiteral("[e2e] backup upload of v2 failed"))) << logOf(a);
    EXPECT_EQ(serverBlob(a), v1);
    EXPECT_TRUE(sealedFiles().isEmpty());

    // Nothing was noted as uploaded: the next periodic run uploads the change instead of skipping it.
    const int skipped = a.layer->backup().backupRunsSkipped;
    ASSERT_TRUE(runTask(a.layer->backup()._runE2eBackup(), 60s));
    EXPECT_EQ(a.layer->backup().backupRunsSkipped, skipped);
    EXPECT_EQ(serverBlob(a).version, 2) << logOf(a);
    EXPECT_TRUE(idsOnServer(a).contains(QStringLiteral("late")));
    const auto again = runTask(c.layer->backup().restoreHistoryFromServer(key, 2), 60s);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (E2eHistoryRestore{E2eLinkFailure::none, 1}));
}

TEST(E2eBackup, AServerBackupThatIsDamagedOrBreaksPartWayImportsNothing)
{
    e2eAccount(QStringLiteral("bk_damaged"));
    E2eDevice a(QStringLiteral("bk_damaged"));
    ASSERT_TRUE(ready(a)) << logOf(a);
    // A blob of several chunks.
    for (int i = 0; i < 300; ++i)
        addMessage(a, QStringLiteral("d%1").arg(i), 1000 + i, i % 2 == 0, 300);
    ASSERT_EQ(upload(a), 1u) << logOf(a);
    const QString key = backupKey(a);
    const E2eStoredBlob good = serverBlob(a);
    const qsizetype chunks = backupChunkCount(good.blob.size());
    ASSERT_GE(chunks, 3);

    // A fresh store of the same account, which must stay empty.
    E2eDevice c(QStringLiteral("bk_damaged"));
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(waitUntil([&] { return c.layer->bootstrap().linkRequired(); }, 30s)) << logOf(c);

    QString damaged = good.blob;
    const qsizetype inLast = (chunks - 1) * kBackupChunkChars + 10;
    damaged[inLast] = damaged[inLast] == u'A' ? u'B' : u'A';
    // Sealed and authentic, but the export breaks after all its rows.
    QByteArray brokenExport = *runTask(a.db->exportBackupJson());
    const qsizetype rowsEnd = brokenExport.indexOf("],\"sessions\"");
    ASSERT_GT(rowsEnd, 0);
    brokenExport.insert(rowsEnd, R"(,{"chat":"pal@localhost","from":"x","to":"y","body":"","ts":1,"out":false})");
    const QString authFailed = QStringLiteral("E2E: backup authentication failed");
    struct Case {
        const char *name;
        QString blob;
        QString error; // of the merge
        bool decryptFails;
    };
    const std::vector<Case> cases = {
        {"last chunk damaged", damaged, authFailed, true},
        {"last chunk missing", good.blob.left((chunks - 1) * kBackupChunkChars), authFailed, true},
        {"export breaks after its rows", sealBackupNow(key, brokenExport, 2),
         QStringLiteral("[store] history import: missing or malformed \"localId\""), false},
    };
    for (const Case &cs : cases) {
        ASSERT_EQ(runTask(clientOf(a).putChunked(cs.blob, newE2eIqId(), {}, a.jid(), 2), 60s), std::optional<bool>(true))
            << cs.name;
        const E2eStoredBlob stored = serverBlob(a);
        ASSERT_EQ(stored.blob, cs.blob) << cs.name;

        // The restore: a failure, and not one row.
        if (cs.decryptFails) {
            const auto restored = runTask(c.layer->backup().restoreHistoryFromServer(key), 60s);
            ASSERT_TRUE(restored) << cs.name;
            EXPECT_EQ(*restored, (E2eHistoryRestore{E2eLinkFailure::decrypt, 0})) << cs.name;
        } else {
            EXPECT_ANY_THROW((void)runTask(c.layer->backup().restoreHistoryFromServer(key), 60s)) << cs.name;
        }
        EXPECT_EQ(countOf(c), 0) << cs.name;

        // The merge before an upload: nothing imported, no upload, the server's backup unchanged.
        EXPECT_EQ(runTask(c.layer->backup().backupHistoryToServer(key), 60s), std::optional<quint64>(0)) << cs.name;
        EXPECT_TRUE(c.logged(QStringLiteral("[e2e] merge-before-backup failed (%1) — skipping upload").arg(cs.error)))
            << cs.name << "\n" << logOf(c);
        EXPECT_EQ(countOf(c), 0) << cs.name;
        EXPECT_EQ(serverBlob(a), stored) << cs.name;
    }

    // The intact backup again: it restores whole and merges into the next version.
    ASSERT_EQ(runTask(clientOf(a).putChunked(good.blob, newE2eIqId(), {}, a.jid(), 2), 60s), std::optional<bool>(true));
    const auto restored = runTask(c.layer->backup().restoreHistoryFromServer(key, 1), 60s);
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, (E2eHistoryRestore{E2eLinkFailure::none, 300}));
    EXPECT_EQ(idsIn(c), idsIn(a));
    addMessage(c, QStringLiteral("c1"), 5000);
    EXPECT_EQ(runTask(c.layer->backup().backupHistoryToServer(key), 60s), std::optional<quint64>(3)) << logOf(c);
    EXPECT_EQ(idsOnServer(a), idsIn(c));
    EXPECT_EQ(idsOnServer(a).size(), 301);
}

// A new device restored from the recovery code shows a conversation that really went over the server as it
// was: the same order and times, no edited mark, and no message announced again as new.
TEST(E2eBackup, RestoreOnANewDeviceKeepsOrderTimesAndMarksAndAnnouncesNothing)
{
    const QString user = QStringLiteral("bkr") + XmppService::newStanzaId().left(8).toLower();
    const QString palUser = QStringLiteral("bkq") + XmppService::newStanzaId().left(8).toLower();
    e2eAccount(user);
    e2eAccount(palUser);
    E2eDevice a(user);
    ASSERT_TRUE(ready(a)) << logOf(a);
    E2eDevice pal(palUser);
    ASSERT_TRUE(pal.bootstrap()) << logOf(pal);
    QStringList ids;
    for (int i = 0; i < 3; ++i) {
        const ChatMessage in = runTask(pal.service->sendMessage(a.jid(), QStringLiteral("in %1").arg(i))).value();
        ASSERT_TRUE(arrives(a, in.localId)) << logOf(pal) << logOf(a);
        ids << in.localId;
        spinFor(1100ms);
        const ChatMessage out = runTask(a.service->sendMessage(pal.jid(), QStringLiteral("out %1").arg(i))).value();
        ASSERT_TRUE(arrives(pal, out.localId)) << logOf(a) << logOf(pal);
        ids << out.localId;
        spinFor(1100ms);
    }
    const auto history = [&](E2eDevice &d) {
        QList<ChatMessage> rows = runTask(d.db->getMessages(pal.jid(), 100)).value_or(QList<ChatMessage>());
        std::sort(rows.begin(), rows.end(), [](const ChatMessage &x, const ChatMessage &y) {
            return x.timestamp < y.timestamp || (x.timestamp == y.timestamp && x.id < y.id);
        });
        return rows;
    };
    const QList<ChatMessage> before = history(a);
    ASSERT_EQ(before.size(), 6);
    ASSERT_GE(upload(a), 1u);
    const QString phrase = phraseOf(a);

    // The new device signs in, waits for a link a while, then takes the code as typed.
    E2eDevice b(user);
    ASSERT_TRUE(b.bootstrap());
    ASSERT_TRUE(b.layer->bootstrap().linkRequired());
    spinFor(2s);
    const QString typed = phrase.toLower().replace(QLatin1Char('-'), QLatin1Char(' '));
    ASSERT_EQ(runTask(b.layer->bootstrap().submitRecoveryPhrase(typed), 60s), std::optional<bool>(true)) << logOf(b);
    ASSERT_TRUE(waitUntil([&] { return history(b).size() == 6; }, 20s)) << logOf(b);
    spinFor(3s);
    const QList<ChatMessage> after = history(b);
    ASSERT_EQ(after.size(), before.size());
    for (qsizetype i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(before[i].body.toStdString());
        EXPECT_EQ(after[i].localId, before[i].localId);
        EXPECT_EQ(after[i].body, before[i].body);
        EXPECT_EQ(after[i].timestamp, before[i].timestamp);
        EXPECT_FALSE(after[i].isEdited);
        EXPECT_EQ(after[i].decryptState, QStringLiteral("ok"));
    }
    for (const XmppEvent &any : b.events) {
        const auto *e = std::get_if<MessageEvent>(&any);
        if (e && !e->fromArchive && !e->outgoing)
            ADD_FAILURE() << "announced as new: " << e->body.toStdString() << " " << e->originId.toStdString();
    }
}
