// The crypto worker with a real SQLite store: an account and its sessions survive a restart as pickles.
#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"

#include "support/coro_helpers.h"
#include "worker_test_support.h"
#include "support/temp_dir.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const QString kAlice = QStringLiteral("alice@example.org");
const QString kBob = QStringLiteral("bob@example.org");
constexpr qint64 kAliceDevice = 11;
constexpr qint64 kBobDevice = 7;

} // namespace

// A restart: the account and its session come back from their pickles, kept in a real store.
TEST(E2eWorkerStore, SessionsSurviveARestartThroughTheStore)
{
    ostrel::test::TempDir dir;
    auto db = runTask(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(kAlice)));
    ASSERT_TRUE(db.has_value() && *db);
    auto alice = spawnWorker();
    auto bob = spawnWorker();
    ASSERT_TRUE(alice && bob);
    const auto aliceKeys = runTask(alice->createAccount());
    const auto bobKeys = runTask(bob->createAccount());
    const auto bobPublished = runTask(bob->publishKeys());
    ASSERT_TRUE(aliceKeys && bobKeys && bobPublished);

    const auto first = runTask(alice->encryptToDevice(kBob, kBobDevice, bobKeys->curve25519,
                                                        bobPublished->oneTimeKeys.first().key, QStringLiteral("one")));
    ASSERT_TRUE(first.has_value());
    const auto sessionPickle = runTask(alice->persistSession(kBob, kBobDevice, first->sessionId));
    const auto accountPickle = runTask(alice->persistAccount());
    ASSERT_TRUE(sessionPickle && accountPickle);
    EXPECT_FALSE(sessionPickle->contains(kWorkerPickleKey));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    OlmSession row;
    row.bareJid = kBob;
    row.deviceId = kBobDevice;
    row.sessionId = first->sessionId;
    row.sessionPickleEnc = *sessionPickle;
    row.lastUsed = now;
    ASSERT_TRUE(runTask((*db)->saveOlmSession(row)));
    alice.reset();

    auto restarted = spawnWorker();
    ASSERT_NE(restarted, nullptr);
    EXPECT_EQ(runTask(restarted->restoreAccount(*accountPickle)), aliceKeys);
    const auto rows = runTask((*db)->getAllOlmSessions());
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1);
    const OlmSession &stored = rows->first();
    const auto restored = runTask(restarted->restoreSession(stored.bareJid, stored.deviceId,
                                                            stored.sessionPickleEnc, stored.lastUsed,
                                                            stored.lastDecryptedAt));
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(*restored, (E2eWorkerSession{kBob, kBobDevice, first->sessionId}));
    EXPECT_EQ(runTask(restarted->hasSendSession(kBob, kBobDevice)), true);

    const auto second = runTask(
        restarted->encryptToDevice(kBob, kBobDevice, bobKeys->curve25519, std::nullopt, QStringLiteral("two")));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->sessionId, first->sessionId);
    for (const auto &[message, text] : {std::pair{*first, QStringLiteral("one")}, std::pair{*second, QStringLiteral("two")}}) {
        const auto read =
            runTask(bob->decryptInbound(kAlice, kAliceDevice, aliceKeys->curve25519, message.type, message.message));
        ASSERT_TRUE(read.has_value() && read->has_value());
        EXPECT_EQ((*read)->plaintext, text);
    }
    runTask((*db)->close());
}
