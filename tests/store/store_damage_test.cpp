// The store against a full disk, damaged files and a process that ends with the store still open.
#include "store_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStorageInfo>

#include <QSignalSpy>

#include <cstdlib>
#include <sys/mount.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Stores that are never destroyed: the process ends with them open.
std::vector<ChatDatabase *> &leakedStores()
{
    static auto *stores = new std::vector<ChatDatabase *>;
    return *stores;
}

// A small tmpfs mounted on a fresh directory for the test's life; not mounted when this process may not mount.
class SmallDisk {
public:
    explicit SmallDisk(const QString &size)
    {
        _path = _dir.file(QStringLiteral("vol"));
        QDir().mkpath(_path);
        const QByteArray options = "size=" + size.toLatin1() + ",mode=0700";
        _mounted = ::mount("tmpfs", QFile::encodeName(_path).constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~SmallDisk()
    {
        if (_mounted)
            ::umount2(QFile::encodeName(_path).constData(), MNT_DETACH);
    }
    [[nodiscard]] bool mounted() const { return _mounted; }
    [[nodiscard]] const QString &path() const { return _path; }
    // Fills the disk up to `leaveBytes` free with a file of its own.
    void fill(qint64 leaveBytes)
    {
        QFile ballast(_path + QStringLiteral("/ballast"));
        ASSERT_TRUE(ballast.open(QIODevice::WriteOnly | QIODevice::Append));
        const QByteArray chunk(64 * 1024, 'b');
        for (;;) {
            QStorageInfo volume(_path);
            volume.refresh();
            const qint64 free = volume.bytesAvailable();
            if (free <= leaveBytes)
                break;
            const qint64 n = std::min<qint64>(chunk.size(), free - leaveBytes);
            if (ballast.write(chunk.constData(), n) != n || !ballast.flush())
                break;
        }
    }
    void freeSpace() { QFile::remove(_path + QStringLiteral("/ballast")); }

private:
    TempDir _dir;
    QString _path;
    bool _mounted = false;
};

ChatMessage archived(qint64 n)
{
    ChatMessage m = makeMessage(QStringLiteral("peer%1@x").arg(n % 7), QStringLiteral("a%1").arg(n),
                                1'700'000'000'000 + n * 1000, QString(600, QLatin1Char('a' + char(n % 26))));
    m.stanzaId = QStringLiteral("s%1").arg(n);
    return m;
}

// One archive page as the catch-up stores it: true when it was stored.
bool storePage(ChatDatabase &db, qint64 first, int size)
{
    QList<ArchiveUpsert> items;
    for (qint64 n = first; n < first + size; ++n)
        items.append({archived(n), 1});
    try {
        return runTask(db.upsertArchiveBatch(items)).has_value();
    } catch (const StoreError &) {
        return false;
    }
}

QMap<QString, int> stanzaIdCounts(ChatDatabase &db)
{
    QMap<QString, int> counts;
    for (const ChatMessage &m : allMessages(db))
        ++counts[m.stanzaId.value_or(QString())];
    return counts;
}

} // namespace

TEST(StoreDiskFull, CatchUpAndLiveWritesIntoAFullDiskLoseNothingStoredAndResumeOnceSpaceIsBack)
{
    SmallDisk disk(QStringLiteral("8m"));
    if (!disk.mounted())
        GTEST_SKIP() << "mounting a tmpfs is not permitted here; the full-disk test needs root";
    auto db = openStore(disk.path());
    db->setSpaceProbeInterval(50ms);
    QSignalSpy fullChanged(db.get(), &ChatDatabase::storageFullChanged);
    // The log's threshold fits the small disk.
    EXPECT_LE(db->logBudgetBytes(), 8 * 1024 * 1024 / 16);

    constexpr int kPage = 50;
    qint64 next = 0;
    for (int p = 0; p < 10; ++p, next += kPage)
        ASSERT_TRUE(storePage(*db, next, kPage)) << "page " << p << " before the disk is filled";
    const qint64 storedBefore = next;
    disk.fill(256 * 1024);

    // The catch-up runs on until the disk is full, then live messages come in.
    bool failed = false;
    for (int p = 0; p < 40 && !failed; ++p) {
        if (storePage(*db, next, kPage))
            next += kPage;
        else
            failed = true;
    }
    ASSERT_TRUE(failed) << "the disk never filled";
    // The log did not take the disk: it stays near its threshold.
    const qint64 logSize = QFileInfo(ChatDatabase::databasePath(disk.path(), db->name()) + "-wal").size();
    EXPECT_LE(logSize, 2 * db->logBudgetBytes() + 512 * 1024);
    EXPECT_TRUE(db->storageFull());
    ASSERT_GE(fullChanged.size(), 1);
    EXPECT_TRUE(fullChanged.first().first().toBool());
    const qint64 storedWhenFull = next;
    // Live messages come in until the disk refuses some. The first ones may still fit: the log keeps the room
    // the refused page had taken, and a checkpoint may give some back.
    const auto liveMessage = [](int i) {
        ChatMessage live = archived(100'000 + i);
        live.body = QString(4000, QLatin1Char('l'));
        return live;
    };
    int liveTried = 0;
    int liveFailures = 0;
    for (; liveTried < 400 && liveFailures < 3; ++liveTried) {
        try {
            runTask(db->upsertMessage(liveMessage(liveTried)));
        } catch (const StoreError &e) {
            EXPECT_EQ(e.fault(), StoreFault::diskFull) << e.what();
            // Said for as long as writes fail.
            EXPECT_TRUE(db->storageFull());
            ++liveFailures;
        }
    }
    ASSERT_GT(liveFailures, 0) << "the disk never refused a live message";
    // A full disk is never a damaged file.
    EXPECT_FALSE(db->isDamaged());

    // What was stored before is all there.
    {
        const auto counts = stanzaIdCounts(*db);
        for (qint64 n = 0; n < storedWhenFull; ++n)
            ASSERT_EQ(counts.value(QStringLiteral("s%1").arg(n)), 1) << n;
        EXPECT_GE(qint64(counts.size()), storedBefore);
    }

    // Space comes back: the store says so, and the archive's pages and the live messages are stored again.
    disk.freeSpace();
    ASSERT_TRUE(waitUntil([&] { return !db->storageFull(); }, 5s));
    EXPECT_FALSE(fullChanged.last().first().toBool());
    for (qint64 first = 0; first < next + 5 * kPage; first += kPage)
        ASSERT_TRUE(storePage(*db, first, kPage)) << first;
    for (int i = 0; i < liveTried; ++i)
        ASSERT_TRUE(runTask(db->upsertMessage(liveMessage(i)))) << i;
    closeStore(*db);
    db.reset();

    db = openStore(disk.path());
    const auto counts = stanzaIdCounts(*db);
    EXPECT_EQ(qint64(counts.size()), next + 5 * kPage + liveTried);
    for (auto it = counts.begin(); it != counts.end(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();
    closeStore(*db);
}

namespace {

enum class Damage { truncatedHalf, flippedMidFile, headerOverwritten };

// A store with enough rows for many pages, its file and log as they stood while it was open, damaged one way.
void makeDamagedStore(const QString &dir, Damage damage)
{
    const QString name = QStringLiteral("ostrel_v2_t");
    const QString path = ChatDatabase::databasePath(dir, name);
    QByteArray file, log;
    {
        auto db = openStore(dir, name);
        std::vector<ChatMessage> rows;
        for (int n = 0; n < 4000; ++n)
            rows.push_back(makeMessage(QStringLiteral("p%1@x").arg(n % 5), QStringLiteral("m%1").arg(n), n,
                                       QStringLiteral("text %1 ").arg(n).repeated(20)));
        putRaw(*db, rows);
        // Most rows in the file, the last ones in its log.
        ASSERT_TRUE(runTask(db->_read([](SqliteDb &sql) {
            sql.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            return 0;
        })));
        putRaw(*db, std::vector<ChatMessage>{makeMessage("p1@x", "late", 9999)});
        MamCursor done;
        done.archiveComplete = true;
        ASSERT_TRUE(runTask(db->setMamCursor(QStringLiteral("p1@x"), done)));
        ASSERT_TRUE(runTask(db->markConversationDeleted(QStringLiteral("gone@x"), 5, std::nullopt)));
        settle(*db);
        file = readFile(path);
        log = readFile(path + "-wal");
        closeStore(*db);
    }
    ASSERT_GT(file.size(), 1 << 20);
    ASSERT_GT(log.size(), 0);
    switch (damage) {
    case Damage::truncatedHalf:
        file.truncate(file.size() / 2);
        writeFile(path + "-wal", log);
        break;
    case Damage::flippedMidFile:
        for (qsizetype i = file.size() / 2; i < file.size() / 2 + 256; ++i)
            file[i] = char(~file[i]);
        break;
    case Damage::headerOverwritten:
        for (int i = 0; i < 100; ++i)
            file[i] = char(0x5a);
        break;
    }
    writeFile(path, file);
}

} // namespace

class StoreDamaged : public ::testing::TestWithParam<Damage> {};

TEST_P(StoreDamaged, OpenSaysDamagedAndTheStoreIsSetAsideAndRebuiltEmpty)
{
    TempDir dir;
    const QString name = QStringLiteral("ostrel_v2_t");
    const QString path = ChatDatabase::databasePath(dir.path(), name);
    makeDamagedStore(dir.path(), GetParam());
    if (HasFatalFailure())
        return;
    const QByteArray damaged = readFile(path);

    std::unique_ptr<ChatDatabase> db;
    try {
        db = openStore(dir.path(), name);
    } catch (const StoreError &e) {
        EXPECT_EQ(e.fault(), StoreFault::damaged) << e.what();
    }
    ASSERT_FALSE(db) << "a damaged file opened as sound";

    const QString kept = ChatDatabase::setAsideDamaged(dir.path(), name);
    EXPECT_EQ(readFile(kept), damaged) << "the damaged file is kept as it was";
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(path + "-wal"));

    db = openStore(dir.path(), name);
    EXPECT_TRUE(db->createdNow());
    EXPECT_EQ(*runTask(db->messageCount(QStringLiteral("p1@x"))), 0);
    // The archive is fetched again from the start; deletions stay.
    EXPECT_FALSE(runTask(db->getMamCursor(QStringLiteral("p1@x")))->archiveComplete);
    EXPECT_TRUE(*runTask(db->isConversationDeleted(QStringLiteral("gone@x"))));
    ASSERT_TRUE(runTask(db->upsertMessage(makeMessage("p1@x", "new", 10))));
    EXPECT_EQ(*runTask(db->messageCount(QStringLiteral("p1@x"))), 1);
    closeStore(*db);
}

INSTANTIATE_TEST_SUITE_P(EachWay, StoreDamaged,
                         ::testing::Values(Damage::truncatedHalf, Damage::flippedMidFile, Damage::headerOverwritten),
                         [](const ::testing::TestParamInfo<Damage> &info) {
                             switch (info.param) {
                             case Damage::truncatedHalf:
                                 return std::string("TruncatedToHalfWithItsLog");
                             case Damage::flippedMidFile:
                                 return std::string("BytesFlippedMidFile");
                             case Damage::headerOverwritten:
                                 return std::string("HeaderOverwritten");
                             }
                             return std::string();
                         });

TEST(StoreProcessExit, ExitWithStoresOpenEndsWithStatusZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const QString path = dir.path();
    EXPECT_EXIT(
        {
            for (int i = 0; i < 2; ++i) {
                auto store = openStore(path, QStringLiteral("ostrel_v2_exit%1").arg(i));
                // Enough pages that the log copier has run.
                std::vector<ChatMessage> rows;
                for (int n = 0; n < 3000; ++n)
                    rows.push_back(makeMessage("a@x", QStringLiteral("m%1").arg(n), n, QString(200, QLatin1Char('x'))));
                putRaw(*store, rows);
                settle(*store);
                leakedStores().push_back(store.release());
            }
            QDir(path).removeRecursively(); // this process never runs the destructor of its own TempDir
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
