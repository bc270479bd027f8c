// The shared store: its keys and matching rules, concurrent writers, and the wipe against a real keyring.
#include "host/ostrel_nse_store.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>

#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::host;
using namespace ostrel::test;

namespace {

// Points XDG_DATA_HOME at a fresh temporary directory for each test, so the store's files start
// out absent and nothing carries over. Processes started by a test inherit the variable, which is
// how the writer helper reaches the same file.
class NseStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        _previous = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", _data.path().toUtf8());
    }
    void TearDown() override
    {
        // A variable that was unset before comes back as an empty one, which the XDG base
        // directory rules treat the same way.
        qputenv("XDG_DATA_HOME", _previous);
        // The hooks are static and may hold lambdas pointing into a Screen local to the finished
        // test; dropping them keeps the next test from calling into a dead object.
        OstrelNseStore::delivered = {};
    }

    // Reads the JSON from disk without going through the store, so the tests can check what was
    // really written. A missing or unparsable file gives an empty object.
    static QJsonObject file()
    {
        QFile f(OstrelNseStore::storeFile());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    // Replaces the whole file with the given object. It returns void because ASSERT_TRUE needs
    // that, and a failed assertion leaves only this helper, not the calling test.
    static void writeFile(const QJsonObject &object)
    {
        // Opening a file for writing does not create its folder, and in a fresh data directory
        // that folder does not exist yet.
        QDir().mkpath(OstrelNseStore::groupDir());
        QFile f(OstrelNseStore::storeFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(object).toJson());
    }

    TempDir _data;
    QByteArray _previous;
};

// Fills the struct by position, so the order here has to follow its declaration. The first value
// is the request identifier by which Screen removes entries; the fourth field stays empty.
OstrelDeliveredNotification notification(const QString &id, const QString &thread, const QVariantMap &info = {},
                                         const QString &title = QStringLiteral("Alice"),
                                         const QString &body = QStringLiteral("hi"))
{
    return {id, thread, title, {}, body, info};
}

// The notifications on screen, as the notification layer would list and withdraw them.
struct Screen {
    QList<OstrelDeliveredNotification> shown;
    // Both hooks capture this, so the Screen must stay in place for as long as they can be called.
    // The list is handed out by value, so a caller can walk it while removals change the original.
    // Assigning to shown later needs no second install.
    void install()
    {
        OstrelNseStore::delivered.list = [this] { return shown; };
        OstrelNseStore::delivered.remove = [this](const QStringList &ids) {
            shown.removeIf([&](const OstrelDeliveredNotification &n) { return ids.contains(n.requestId); });
        };
    }
    QStringList ids() const
    {
        QStringList out;
        for (const auto &n : shown)
            out << n.requestId;
        return out;
    }
};

bool secretServiceAvailable()
{
    // The interface pointer is null when there is no session bus. Only a service already running
    // counts; one that could merely be started on demand does not.
    auto *bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
}

QCoro::Task<QKeychain::Error> runKeychainJob(QKeychain::Job *job)
{
    // Without auto-delete the job outlives its finished signal, so its error can still be read
    // after the wait; the coroutine then schedules the deletion itself.
    job->setAutoDelete(false);
    // With no usable keyring the job must fail rather than fall back to plain-text storage, or the
    // result would say nothing about the real keyring.
    job->setInsecureFallback(false);
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
    const QKeychain::Error error = job->error();
    job->deleteLater();
    co_return error;
}

QKeychain::Error writeSecret(const QString &service, const QString &key)
{
    auto *job = new QKeychain::WritePasswordJob(service);
    job->setKey(key);
    job->setTextData(QStringLiteral("secret"));
    // If the task yields no value, the caller gets OtherError, so such a run can never pass for
    // NoError.
    return runTask(runKeychainJob(job)).value_or(QKeychain::OtherError);
}

// Returns only the status and drops the text: EntryNotFound means the item is gone, NoError that
// it is still there.
QKeychain::Error readSecret(const QString &service, const QString &key)
{
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(key);
    return runTask(runKeychainJob(job)).value_or(QKeychain::OtherError);
}
} // namespace

TEST(NseStoreRules, BareJid)
{
    // The expected result is the first non-empty part between slashes, in lower case: "//a@b//c"
    // skips two empty parts and gives "a@b". Where no such part exists, as in "/", the input comes
    // back unchanged.
    const std::pair<const char *, const char *> cases[] = {
        {"Alice@Example.org/Phone", "alice@example.org"},
        {"bob@example.org", "bob@example.org"},
        {"/res/x", "res"},
        {"//a@b//c", "a@b"},
        {"/", "/"},
        {"", ""},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(OstrelNseStore::bareJid(QString::fromLatin1(in)), QString::fromLatin1(out)) << in;
}

TEST(NseStoreRules, MatchingAndReadGhosts)
{
    const QVariantMap fromOtherResource{{QStringLiteral("from"), QStringLiteral("alice@example.org/laptop")}};
    const QVariantMap readCmd{{QStringLiteral("cmd"), QStringLiteral("read")}};
    // The number 42 is tested against the chat "42" below: a value that is not text must not be
    // converted and then match.
    const QVariantMap nonText{{QStringLiteral("jid"), 42}};
    struct Case {
        const char *name;
        OstrelDeliveredNotification n;
        const char *chat;
        bool matches;
        bool ghost;
    };
    // The two answers differ on purpose. An empty chat matches everything but makes nothing a
    // ghost by itself, while a read command or blank content makes a ghost even where the chat
    // does not match. The blank case uses U+200B, which Qt does not count as white space, so plain
    // trimming would not be enough.
    const Case cases[] = {
        {"thread", notification("1", "alice@example.org"), "Alice@Example.org/Phone", true, true},
        {"from with resource", notification("2", "x", fromOtherResource), "alice@example.org", true, true},
        {"other chat", notification("3", "bob@example.org"), "alice@example.org", false, false},
        {"empty chat matches all", notification("4", "bob@example.org"), "", true, false},
        {"cmd read", notification("5", "bob@example.org", readCmd), "", true, true},
        {"blank content",
         notification("6", "bob@example.org", {}, QStringLiteral(" \u200B\n"), QStringLiteral("\u200B")),
         "alice@example.org", false, true},
        {"non-text user info", notification("7", "bob@example.org", nonText), "42", false, false},
    };
    for (const Case &c : cases) {
        const QString chat = QString::fromUtf8(c.chat);
        EXPECT_EQ(OstrelNseStore::notificationMatches(c.n, chat), c.matches) << c.name;
        EXPECT_EQ(OstrelNseStore::isReadGhost(c.n, chat), c.ghost) << c.name;
    }
}

TEST_F(NseStore, RemoveDeliveredAndReadGhostsWithdrawTheRightNotifications)
{
    Screen screen;
    screen.shown = {notification(QStringLiteral("a1"), QStringLiteral("alice@example.org")),
                    notification(QStringLiteral("a2"), QStringLiteral("x"),
                                 {{QStringLiteral("from"), QStringLiteral("Alice@example.org/laptop")}}),
                    notification(QStringLiteral("b1"), QStringLiteral("bob@example.org")),
                    notification(QStringLiteral("g1"), QStringLiteral("carol@example.org"), {}, QString(), QString()),
                    notification(QStringLiteral("r1"), QStringLiteral("dave@example.org"),
                                 {{QStringLiteral("cmd"), QStringLiteral("read")}})};
    screen.install();

    bool done = false;
    OstrelNseStore::removeDelivered(QStringLiteral("ALICE@example.org/phone"), [&] { done = true; });
    EXPECT_FALSE(done) << "the completion runs later, on the event loop";
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(screen.ids(), (QStringList{QStringLiteral("b1"), QStringLiteral("g1"), QStringLiteral("r1")}));

    // With no chat only the ghosts go; the extra identifiers go too.
    OstrelNseStore::removeReadGhosts(QString(), {QStringLiteral("b1")});
    // Checked without running the event loop, so the withdrawal has to be done by the time the
    // call returns.
    EXPECT_TRUE(screen.ids().isEmpty());

    screen.shown = {notification(QStringLiteral("b2"), QStringLiteral("bob@example.org")),
                    notification(QStringLiteral("e1"), QStringLiteral("erin@example.org"))};
    OstrelNseStore::removeDelivered(QString());
    EXPECT_TRUE(screen.ids().isEmpty()) << "the empty chat withdraws everything";
}

TEST_F(NseStore, RemoteReadsAreKeptOnceAndTakenOnce)
{
    OstrelNseStore::addRemoteRead(QStringLiteral("Alice@Example.org"));
    // Same bare address as the entry before, so it must not add a second one.
    OstrelNseStore::addRemoteRead(QStringLiteral("alice@example.org/phone"));
    OstrelNseStore::addRemoteRead(QStringLiteral("bob@example.org"));
    // An empty address is ignored; otherwise the list below would have a third entry.
    OstrelNseStore::addRemoteRead(QString());
    EXPECT_EQ(OstrelNseStore::takeRemoteReads(),
              (QStringList{QStringLiteral("alice@example.org"), QStringLiteral("bob@example.org")}));
    EXPECT_TRUE(OstrelNseStore::takeRemoteReads().isEmpty());
    // Taking the reads leaves an empty array under the key, unlike the push inbox, whose key is
    // removed.
    EXPECT_EQ(file().value(OstrelNseStore::kRemoteReads), QJsonValue(QJsonArray()));

    // The file and its folder are the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(OstrelNseStore::storeFile()).constData(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(OstrelNseStore::groupDir()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NseStore, PushInboxIsTakenWholeAndAMalformedOneIsDiscarded)
{
    QJsonObject payload{{QStringLiteral("id"), QStringLiteral("m1")},
                        {QStringLiteral("from"), QStringLiteral("alice@example.org")},
                        {QStringLiteral("body"), QStringLiteral("hi")},
                        {QStringLiteral("ts"), 1765000000123LL},
                        {QStringLiteral("e2e"), QStringLiteral("c2VhbGVk")}};
    writeFile({{OstrelNseStore::kPushInbox, QJsonArray{payload}}});
    const QVariantList taken = OstrelNseStore::takePushInbox();
    ASSERT_EQ(taken.size(), 1);
    const QVariantMap first = taken.first().toMap();
    EXPECT_EQ(first.value(QStringLiteral("id")).toString(), QStringLiteral("m1"));
    // The timestamp does not fit in 32 bits, so this also shows that it passes through JSON
    // without losing digits.
    EXPECT_EQ(first.value(QStringLiteral("ts")).toLongLong(), 1765000000123LL);
    EXPECT_FALSE(file().contains(OstrelNseStore::kPushInbox));
    EXPECT_TRUE(OstrelNseStore::takePushInbox().isEmpty());

    // One value is not an array at all; the other holds a good payload next to a number. A single
    // bad element discards the whole inbox, and the key goes too, so the same bad data is not met
    // again on the next take.
    for (const QJsonValue &bad : {QJsonValue(QStringLiteral("text")), QJsonValue(QJsonArray{payload, 5})}) {
        writeFile({{OstrelNseStore::kPushInbox, bad}});
        EXPECT_TRUE(OstrelNseStore::takePushInbox().isEmpty());
        EXPECT_FALSE(file().contains(OstrelNseStore::kPushInbox));
    }
}

TEST_F(NseStore, ClearKeepsReadsAndActiveFlagWipeRemovesEverything)
{
    // The two index arrays name further top-level keys: p.1, p.2 and s.1. Clearing has to follow
    // them and remove those entries as well, while "unrelated" stays because no index lists it.
    writeFile({{OstrelNseStore::kRemoteReads, QJsonArray{QStringLiteral("alice@example.org")}},
               {OstrelNseStore::kAppActive, true},
               {OstrelNseStore::kUnreadCount, 7},
               {OstrelNseStore::kPushInbox, QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("m1")}}}},
               {OstrelNseStore::kE2eSnapshot, QStringLiteral("blob")},
               {OstrelNseStore::kE2eSnapshotMeta, 1},
               {OstrelNseStore::kE2eSnapshotPIndex, QJsonArray{QStringLiteral("p.1"), QStringLiteral("p.2")}},
               {OstrelNseStore::kE2eSnapshotSIndex, QJsonArray{QStringLiteral("s.1")}},
               {QStringLiteral("p.1"), 1},
               {QStringLiteral("p.2"), 2},
               {QStringLiteral("s.1"), 3},
               {QStringLiteral("unrelated"), 4}});
    OstrelNseStore::clear();
    const QJsonObject after = file();
    // QJsonObject returns its keys sorted, so the expected list is in alphabetical order, not in
    // the order of insertion.
    EXPECT_EQ(after.keys(), (QStringList{OstrelNseStore::kAppActive, OstrelNseStore::kRemoteReads,
                                         OstrelNseStore::kUnreadCount, QStringLiteral("unrelated")}));
    // The default of -1 tells a stored 0 from a missing or non-numeric value. The count was 7, so
    // it is reset rather than kept.
    EXPECT_EQ(after.value(OstrelNseStore::kUnreadCount).toInt(-1), 0);

    // A dot file that the store did not write: plain directory listings leave such names out, and
    // a folder that still holds one cannot be removed.
    QFile extra(OstrelNseStore::groupDir() + QStringLiteral("/.hidden-cache"));
    ASSERT_TRUE(extra.open(QIODevice::WriteOnly));
    extra.close();
    OstrelNseStore::wipeAll();
    EXPECT_FALSE(QFileInfo::exists(OstrelNseStore::groupDir()));
    EXPECT_TRUE(OstrelNseStore::takeRemoteReads().isEmpty());
    EXPECT_TRUE(OstrelNseStore::value(OstrelNseStore::kAppActive).isUndefined());
}

TEST_F(NseStore, ACorruptFileIsSetAsideAndWritingGoesOn)
{
    QDir().mkpath(OstrelNseStore::groupDir());
    QFile corrupt(OstrelNseStore::storeFile());
    ASSERT_TRUE(corrupt.open(QIODevice::WriteOnly));
    // The text breaks off inside a string, as after an interrupted write, so it cannot be parsed.
    corrupt.write("{\"ostrel.remoteReads\": [\"alice@exa");
    corrupt.close();
    EXPECT_TRUE(OstrelNseStore::takeRemoteReads().isEmpty());
    OstrelNseStore::addRemoteRead(QStringLiteral("bob@example.org"));
    EXPECT_EQ(OstrelNseStore::takeRemoteReads(), QStringList{QStringLiteral("bob@example.org")});
    QFile aside(OstrelNseStore::storeFile() + QStringLiteral(".corrupt"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_TRUE(aside.readAll().contains("alice@exa")) << "the unreadable content is kept, not overwritten";
}

TEST_F(NseStore, TwoWriterProcessesLoseNothing)
{
    constexpr int kPerWriter = 60;
    QList<QProcess *> writers;
    for (const char *prefix : {"one", "two"}) {
        auto *p = new QProcess;
        // Starting does not wait for the child, so both writers can overlap with each other and
        // with the loop below. Each update reads, changes and rewrites the shared file; without
        // locking, one process would overwrite another's additions.
        p->start(QStringLiteral(OSTREL_HOST_HELPER),
                 {QStringLiteral("nse-writer"), QString::fromLatin1(prefix), QString::number(kPerWriter)});
        writers << p;
    }
    // This process writes at the same time.
    for (int i = 0; i < kPerWriter; ++i)
        OstrelNseStore::addRemoteRead(QStringLiteral("three-%1@example.org").arg(i));
    for (QProcess *p : writers) {
        ASSERT_TRUE(p->waitForFinished(60000));
        // The helper exits with 2 when an inbox update fails and 64 when it does not accept its
        // arguments.
        EXPECT_EQ(p->exitCode(), 0);
        delete p;
    }
    const QStringList reads = OstrelNseStore::takeRemoteReads();
    // Three writers with 60 addresses each make 180. The size shows that none was lost or doubled,
    // and the set below that all are distinct.
    EXPECT_EQ(reads.size(), 3 * kPerWriter);
    EXPECT_EQ(QSet<QString>(reads.begin(), reads.end()).size(), 3 * kPerWriter);
    const QVariantList inbox = OstrelNseStore::takePushInbox();
    QSet<QString> ids;
    for (const QVariant &v : inbox)
        ids << v.toMap().value(QStringLiteral("id")).toString();
    // Only the two helper processes add payloads, so 120 identifiers are expected, numbered 0 to
    // 59 for each prefix.
    EXPECT_EQ(ids.size(), 2 * kPerWriter);
    EXPECT_TRUE(ids.contains(QStringLiteral("one-0")) && ids.contains(QStringLiteral("two-59")));
}

TEST_F(NseStore, WipeDeletesTheSecureStoreItemsOfTheServiceOnly)
{
    if (!secretServiceAvailable())
        GTEST_SKIP() << "no Secret Service on this bus (run inside scripts/keyring-session)";
    const QString other = QStringLiteral("ostrel-wipe-test-other");
    // Setup failures end the test here, since an item that was never stored would also read as not
    // found later.
    ASSERT_EQ(writeSecret(OstrelNseStore::kSecureStoreService, QStringLiteral("credentials")), QKeychain::NoError);
    ASSERT_EQ(writeSecret(OstrelNseStore::kSecureStoreService, QStringLiteral("e2e.account")), QKeychain::NoError);
    // Uses the same key under another service, so a wipe that selected items by key alone would be
    // caught.
    ASSERT_EQ(writeSecret(other, QStringLiteral("credentials")), QKeychain::NoError);

    OstrelNseStore::wipeAll();

    // Expects exactly EntryNotFound, because any other error, such as a refused access, would not
    // prove the deletion.
    EXPECT_EQ(readSecret(OstrelNseStore::kSecureStoreService, QStringLiteral("credentials")), QKeychain::EntryNotFound);
    EXPECT_EQ(readSecret(OstrelNseStore::kSecureStoreService, QStringLiteral("e2e.account")), QKeychain::EntryNotFound);
    EXPECT_EQ(readSecret(other, QStringLiteral("credentials")), QKeychain::NoError);
}
