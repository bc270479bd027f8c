// A damaged message store at sign-in and while signed in: the user is asked, the damaged file is kept, and the
// account signs in again on a new store. A full disk while signed in: the footer says so until space is back.
#include "app_test_support.h"

#include "data/feedback/uncaught_errors.h"
#include "data/local/chat_database.h"
#include "l10n/app_localizations.h"
#include "presentation/entry/login_screen.h"
#include "presentation/ostrel_root_view.h"
#include "presentation/roster/vomo_roster_footer.h"
#include "presentation/roster/vomo_roster_panel.h"
#include "presentation/shell/adaptive_chat_shell.h"
#include "presentation/theme/vomo_theme_controller.h"

#include "tests/support/coro_helpers.h"
#include "tests/support/prosody_fixture.h"
#include "tests/support/screenshot.h"
#include "tests/support/temp_dir.h"
#include "tests/xmpp/client_harness.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMap>
#include <QStorageInfo>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Gives the tests one account on a shared Prosody server, a way to damage its store file and ways
// to look for the dialog and the kept copy. Each test gets its own temporary folder, so files kept
// by one are not seen by another, but the server and what it has archived are shared.
class StoreDamageApp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto &server = ProsodyServer::shared();
        // The server object is shared, so it may already be running when this suite begins.
        if (!server.running()) {
            ASSERT_TRUE(server.start()) << server.error().toStdString();
        }
    }

    OstrelAppDeps deps() const
    {
        auto d = quickDeps();
        d.xmppOptions.port = quint16(ProsodyServer::shared().httpsPort());
        d.xmppOptions.caCertificateFiles = {ProsodyServer::shared().caFile()};
        // Takes the standard chat factory in place of the one quickDeps() set up, so chats are
        // built as in the product.
        d.createChatBloc = OstrelAppDeps::standard().createChatBloc;
        return d;
    }

    static StoredCredentials alice()
    {
        const TestAccount &a = ProsodyServer::alice();
        return {a.jid(), a.password, QStringLiteral("localhost")};
    }

    QString storePath(const QString &root) const
    {
        // Uses the application's own naming functions, so the file damaged here is the one it will
        // open.
        return ChatDatabase::databasePath(root, ChatDatabase::dbNameForJid(alice().jid));
    }

    // A store of the account with some history, then its header overwritten; returns the damaged bytes.
    QByteArray damagedStore(const QString &root) const
    {
        {
            auto db = runTask(ChatDatabase::open(root, ChatDatabase::dbNameForJid(alice().jid)));
            // These are EXPECT checks because an ASSERT returns without a value, which does not
            // compile in a function that returns one.
            EXPECT_TRUE(db);
            ChatMessage m;
            m.chatJid = ProsodyServer::bob().jid();
            m.localId = QStringLiteral("old-1");
            m.body = QStringLiteral("kept in the damaged file");
            m.timestamp = 1000;
            EXPECT_TRUE(runTask((*db)->upsertMessage(m)));
            EXPECT_TRUE(runTask((*db)->close()));
        }
        // Everything in the file itself, so that the damage is not shadowed by pages in the log.
        sqlite3 *raw = nullptr;
        EXPECT_EQ(sqlite3_open(storePath(root).toUtf8().constData(), &raw), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
        // SQLite would apply a leftover log on the next open and could bring back the page about
        // to be overwritten.
        QFile::remove(storePath(root) + "-wal");
        QFile::remove(storePath(root) + "-shm");
        QFile f(storePath(root));
        // ReadWrite leaves the existing contents in place, whereas WriteOnly alone would empty the
        // file.
        EXPECT_TRUE(f.open(QIODevice::ReadWrite));
        // An SQLite header is exactly 100 bytes long and begins with a fixed signature. Without it
        // the file is no longer recognised as a database, though the rest of its bytes remain.
        f.write(QByteArray(100, 'Z'));
        f.close();
        QFile back(storePath(root));
        back.open(QIODevice::ReadOnly);
        return back.readAll();
    }

    QWidget *rebuildDialog(OstrelRootView &view) const
    {
        // Searched from the window, since the dialog need not be a child of the view. Hidden
        // matches are passed over, so one that is dismissed but not yet deleted counts as gone.
        for (QWidget *found : view.window()->findChildren<QWidget *>(QStringLiteral("storeRebuildDialog")))
            if (found->isVisible())
                return found;
        return nullptr;
    }

    QStringList keptFiles(const QString &root) const
    {
        // Matches the store's own file name followed by ".damaged-" and any ending, so the live
        // store itself is not listed.
        return QDir(root).entryList({QFileInfo(storePath(root)).fileName() + ".damaged-*"}, QDir::Files);
    }

    TempDir dir;
    VomoThemeController theme;
};

} // namespace

TEST_F(StoreDamageApp, DamagedStoreAtSignInIsOfferedForRebuildAndTheAccountSignsIn)
{
    const QByteArray damaged = damagedStore(dir.path());
    // Makes sure the damage reached the file before its effect is tested.
    ASSERT_TRUE(damaged.startsWith(QByteArray(100, 'Z'))) << damaged.left(16).toHex().toStdString() << " " << damaged.size();
    // Declared before the view, which holds a pointer to it and is therefore destroyed first.
    OstrelApp app(configIn(dir), deps());
    OstrelRootView view(&app, nullptr, &theme);
    view.resize(1100, 760);
    view.show();
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 5s));
    const AppLocalizations &texts = AppLocalizationScope::instance().texts();

    // Not now: the login screen says what is wrong, nothing is moved.
    spawn(app.onLogin(alice().jid, alice().password, alice().host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return rebuildDialog(view) != nullptr; }, 10s))
        << app.loginError().value_or("-").toStdString() << " offered " << app.storeRebuildOffered();
    EXPECT_EQ(view.loginScreen()->message().value_or(QString()), texts.text("store.damagedSignIn"));
    QTest::qWait(300); // the dialog's entrance
    saveScreenshot(&view, "store_damaged_rebuild_offer");
    // Found by object name, so the test does not depend on the button's translated text.
    auto *notNow = rebuildDialog(view)->findChild<QAbstractButton *>(QStringLiteral("notNow"));
    ASSERT_NE(notNow, nullptr);
    QTest::mouseClick(notNow, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return rebuildDialog(view) == nullptr; }, 5s));
    // Declining withdraws the offer, leaves no connection behind and does not touch the file, so
    // the next sign-in meets the same damage.
    EXPECT_FALSE(app.storeRebuildOffered());
    EXPECT_EQ(app.xmpp(), nullptr);
    EXPECT_TRUE(keptFiles(dir.path()).isEmpty());

    // Signing in again asks again; Rebuild keeps the damaged file and signs in on a new store.
    spawn(app.onLogin(alice().jid, alice().password, alice().host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return rebuildDialog(view) != nullptr; }, 10s));
    auto *rebuild = rebuildDialog(view)->findChild<QAbstractButton *>(QStringLiteral("rebuild"));
    ASSERT_NE(rebuild, nullptr);
    QTest::mouseClick(rebuild, Qt::LeftButton);
    // Both conditions are needed, because the shell can be shown before a connection has been
    // made.
    ASSERT_TRUE(waitUntil([&] { return app.everConnected() && view.currentPage() == "shell"; }, 30s));
    ASSERT_NE(app.database(), nullptr);
    // Tells a newly created store from the old file having been opened after all.
    EXPECT_TRUE(app.database()->createdNow());
    const QStringList kept = keptFiles(dir.path());
    ASSERT_EQ(kept.size(), 1);
    QFile keptFile(dir.file(kept.first()));
    ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
    // Byte for byte the same, so the rebuild moved the damaged file aside without trying to repair
    // it.
    EXPECT_EQ(keptFile.readAll(), damaged);
    ASSERT_TRUE(runTask(app.teardownConnection()));
}

TEST_F(StoreDamageApp, StoreFoundDamagedWhileSignedInIsOfferedForRebuild)
{
    OstrelApp app(configIn(dir), deps());
    OstrelRootView view(&app, nullptr, &theme);
    view.resize(1100, 760);
    view.show();
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 5s));
    spawn(app.onLogin(alice().jid, alice().password, alice().host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.everConnected() && view.currentPage() == "shell"; }, 30s));
    // Enough rows for pages beyond the first, copied back into the file.
    ChatDatabase *db = app.database();
    QList<ArchiveUpsert> rows;
    // 400 bodies of 300 characters are 120000 characters, well above the 64 KiB the file is
    // required to exceed before it is damaged.
    for (int i = 0; i < 400; ++i) {
        ChatMessage m;
        m.chatJid = ProsodyServer::bob().jid();
        m.localId = QStringLiteral("r%1").arg(i);
        m.body = QString(300, QLatin1Char('r'));
        m.timestamp = 2000 + i;
        rows.append({m, 0});
    }
    ASSERT_TRUE(runTask(db->upsertArchiveBatch(rows)));
    // Copied back into the file, and read from the file from now on rather than from memory.
    ASSERT_TRUE(runTask(db->_read([](SqliteDb &sql) {
        sql.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        sql.exec("PRAGMA mmap_size=0");
        sql.exec("PRAGMA cache_size=1");
        sqlite3_db_release_memory(sql.handle());
        return 0;
    })));
    // Another program scribbles over the file's pages after the first.
    {
        QFile f(storePath(dir.path()));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const qint64 size = f.size();
        ASSERT_GT(size, 64 * 1024);
        // Starts at 4096, SQLite's default page size, so the first page with the header and schema
        // stays readable and the damage shows only when rows are read. The overwritten bytes
        // include the page type at the start of a b-tree page, and 0xff is not a valid type.
        for (qint64 at = 4096; at < size; at += 4096) {
            f.seek(at);
            f.write(QByteArray(64, char(0xff)));
        }
    }
    // Only the exception matters here; the rows are thrown away.
    bool failed = false;
    try {
        (void)runTask(db->getMessages(ProsodyServer::bob().jid(), 500));
    } catch (const StoreError &) {
        failed = true;
    }
    EXPECT_TRUE(failed);
    // No new sign-in is made: the failed read alone must bring up the offer.
    ASSERT_TRUE(waitUntil([&] { return rebuildDialog(view) != nullptr; }, 10s));
    EXPECT_TRUE(db->isDamaged());
    QTest::qWait(300);
    QTest::mouseClick(rebuildDialog(view)->findChild<QAbstractButton *>(QStringLiteral("rebuild")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] {
            // The store is exchanged while this is polled, so database() is checked before it is
            // used. The kept file comes first because the store being replaced was itself created
            // in this test.
            return !keptFiles(dir.path()).isEmpty() && app.database() && app.database()->createdNow()
                && app.everConnected() && view.currentPage() == "shell";
        },
        30s));
    EXPECT_EQ(keptFiles(dir.path()).size(), 1);
    ASSERT_TRUE(runTask(app.teardownConnection()));
}

TEST_F(StoreDamageApp, FullDiskShowsTheNoticeAndEveryMessageIsThereOnceSpaceIsBack)
{
    const QString vol = dir.file("vol");
    QDir().mkpath(vol);
    // A separate 8 MB volume can really be filled without touching the machine's own disk.
    if (::mount("tmpfs", QFile::encodeName(vol).constData(), "tmpfs", 0, "size=8m,mode=0700") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not permitted here; the full-disk test needs root";
    // Declared before the application and the view, so it runs after both are gone, yet before the
    // fixture removes the folder. MNT_DETACH detaches the volume even if a file on it is still
    // open.
    struct Unmount {
        QString path;
        ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
    } unmount{vol};
    OstrelAppConfig config = configIn(dir);
    config.dataDir = vol;
    OstrelApp app(config, deps());
    OstrelRootView view(&app, nullptr, &theme);
    view.resize(1100, 760);
    view.show();
    app.start();
    ASSERT_TRUE(waitUntil([&] { return view.currentPage() == "login"; }, 5s));
    spawn(app.onLogin(alice().jid, alice().password, alice().host), "[test]");
    ASSERT_TRUE(waitUntil([&] { return app.everConnected() && view.currentPage() == "shell" && view.shell(); }, 30s));
    ChatDatabase *db = app.database();
    // A short interval lets the return of space be noticed within the waits below.
    db->setSpaceProbeInterval(200ms);
    const QString bob = ProsodyServer::bob().jid();

    RecordedClient peer(prosodySettings(ProsodyServer::shared(), QStringLiteral("bob"), ProsodyServer::bob().password));
    ASSERT_TRUE(peer.connectAndWait());
    // The server's archive outlives a single test, so a random prefix separates this run's
    // messages from older ones.
    const QString run = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    int sent = 0;
    // Numbering continues across calls through sent, which makes it both the source of unique ids
    // and the total expected at the end.
    const auto send = [&](int n, int size) {
        for (int i = 0; i < n; ++i, ++sent) {
            const QString body = QStringLiteral("%1-%2 ").arg(run).arg(sent) + QString(size, QLatin1Char('m'));
            ASSERT_EQ(peer.client->sendRaw(QStringLiteral("<message to=\"%1\" type=\"chat\" id=\"%2-%3\"><body>%4</body></message>")
                                               .arg(alice().jid, run, QString::number(sent), body)),
                      xmpp::SendResult::Sent);
        }
    };
    // Groups by the first word of the body, such as "<prefix>-12". The map's size is the number of
    // different messages and each value the number of stored copies. At most 10 + 20 * 10 + 5 =
    // 215 are sent, so the limit of 1000 cuts none off.
    const auto storedBodies = [&] {
        QMap<QString, int> counts;
        for (const ChatMessage &m : runTask(db->getMessages(bob, 1000)).value_or(QList<ChatMessage>{}))
            if (m.body.startsWith(run))
                ++counts[m.body.section(QLatin1Char(' '), 0, 0)];
        return counts;
    };
    send(10, 200);
    ASSERT_TRUE(waitUntil([&] { return storedBodies().size() == 10; }, 15s));

    // The disk fills up; live messages keep coming.
    {
        QFile ballast(vol + "/ballast");
        ASSERT_TRUE(ballast.open(QIODevice::WriteOnly));
        const QByteArray chunk(16 * 1024, 'b');
        for (;;) {
            QStorageInfo volume(vol);
            volume.refresh();
            // The flush matters because QFile buffers writes, so a full disk may only show there.
            // Filling stops with at most 64 KiB free or at the first failed write.
            if (volume.bytesAvailable() <= 64 * 1024 || ballast.write(chunk) != chunk.size() || !ballast.flush())
                break;
        }
    }
    auto *roster = qobject_cast<VomoRosterPanel *>(view.shell()->roster());
    ASSERT_NE(roster, nullptr);
    // Each round carries at least 30000 bytes of text, so three rounds already exceed the 64 KiB
    // that may be left. The loop ends at the first notice.
    for (int round = 0; round < 20 && !app.storeNotice(); ++round) {
        send(10, 3000);
        QTest::qWait(200);
    }
    ASSERT_TRUE(app.storeNotice()) << "the store never reported the full disk";
    EXPECT_EQ(*app.storeNotice(), AppLocalizationScope::instance().texts().text("store.diskFull"));
    // The notice is set in the application first, so the label is given time to follow.
    ASSERT_TRUE(waitUntil([&] { return roster->footer()->storeNoticeLabel()->isVisible(); }, 5s));
    EXPECT_EQ(roster->footer()->storeNoticeLabel()->text(), *app.storeNotice());
    saveScreenshot(&view, "store_disk_full_notice");
    // What was stored before is all there.
    {
        const auto counts = storedBodies();
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(counts.value(QStringLiteral("%1-%2").arg(run).arg(i)), 1) << i;
    }
    // Sent while the disk is still full and not waited for; they count towards the total that must
    // be there at the end.
    send(5, 3000);

    // Space comes back: the notice goes and the archive brings what was not stored, each message once.
    QFile::remove(vol + "/ballast");
    ASSERT_TRUE(waitUntil([&] { return !app.storeNotice() && !roster->footer()->storeNoticeLabel()->isVisible(); }, 15s));
    // Compared with everything sent, including what arrived while nothing could be stored.
    ASSERT_TRUE(waitUntil([&] { return storedBodies().size() == sent; }, 30s)) << storedBodies().size() << " of " << sent;
    // A message can arrive live and again from the archive, so each must have been stored as one
    // row.
    for (const auto &[body, count] : storedBodies().asKeyValueRange())
        EXPECT_EQ(count, 1) << body.toStdString();
    // Done while the volume is still mounted, since the unmounting waits for the end of the scope.
    ASSERT_TRUE(runTask(app.teardownConnection()));
}
