// The real program's resident memory a few seconds after it starts signed in: a stored account (its password
// in the session's keychain, run under scripts/keyring-session) on a real Prosody, with a store of 100,000
// messages in 200 conversations. The program runs in a home of its own (on the display when there is one,
// else offscreen); RssAnon is read from /proc 8 s after the start. arena_max: 0 runs the program as it is;
// else MALLOC_ARENA_MAX is set from outside (128: glibc's own default on 16 cores, one arena per thread), for
// comparison in the same run. queued: the store's texts still wait for the text index.
#include "data/local/chat_database.h"
#include "data/network/credentials/credential_store.h"
#include "data/network/credentials/keychain_secure_store.h"
#include "store/store_bench_support.h"
#include "support/prosody_fixture.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>

using namespace ostrel;
using namespace ostrel::bench;

namespace {

constexpr qint64 kMessages = 100'000;
constexpr int kConversations = 200;
constexpr int kSettleMs = 8000;

qint64 procStatusKb(qint64 pid, const char *field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix(field);
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

struct ResidentHome {
    QTemporaryDir dir;
    QString jid;

    // queued: the rows' texts still wait for the text index (a store whose last run ended before its idle
    // indexer went through what a catch-up wrote).
    ResidentHome(const test::ProsodyServer &server, bool queued)
    {
        jid = test::ProsodyServer::alice().jid();
        const QString data = dir.filePath(QStringLiteral("data/ostrel/ostrel"));
        QDir().mkpath(data);
        auto db = run(ChatDatabase::open(data, ChatDatabase::dbNameForJid(jid)));
        std::vector<QString> chats;
        for (int i = 0; i < kConversations; ++i) {
            ChatSession s;
            s.remoteJid = QStringLiteral("peer%1@localhost").arg(i, 4, 10, QLatin1Char('0'));
            s.displayName = QStringLiteral("Peer %1").arg(i);
            s.lastActivityAt = 1'600'000'000'000 + i;
            (void)run(db->upsertSession(s));
            chats.push_back(s.remoteJid);
        }
        for (qint64 first = 0; first < kMessages; first += 10'000)
            bulkInsert(*db, first, 10'000, chats);
        if (!queued)
            (void)run(db->indexPendingSearchText());
        run(db->close());
        (void)server;
        storeFile = ChatDatabase::databasePath(data, ChatDatabase::dbNameForJid(jid));
        pristine = dir.filePath(QStringLiteral("pristine.sqlite"));
        QFile::copy(storeFile, pristine);
    }
    // Every run starts from the store as made: a run indexes what was queued.
    void restore() const
    {
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(storeFile + QLatin1String(suffix));
        QFile::copy(pristine, storeFile);
    }
    QString storeFile;
    QString pristine;
};

void BM_ResidentAfterStart100k(benchmark::State &state)
{
    if (!QDBusConnection::sessionBus().isConnected()) {
        state.SkipWithError("no session bus: run under scripts/keyring-session");
        return;
    }
    auto &server = test::ProsodyServer::shared();
    if (!server.running() && !server.start()) {
        state.SkipWithError(server.error().toStdString().c_str());
        return;
    }
    (void)server.addUser(test::ProsodyServer::alice().user, test::ProsodyServer::alice().password);
    static ResidentHome indexed(server, false);
    static ResidentHome queued(server, true);
    ResidentHome &home = state.range(1) ? queued : indexed;
    auto secrets = std::make_shared<KeychainSecureStore>();
    (void)run(CredentialStore(secrets).save(
        {home.jid, test::ProsodyServer::alice().password, QStringLiteral("127.0.0.1")}));

    const QString program = QStringLiteral(OSTREL_BUILD_DIR "/bin/ostrel");
    double anonMb = 0, rssMb = 0, threads = 0;
    for (auto _ : state) {
        home.restore();
        QTemporaryDir runtime;
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.dir.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.dir.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        // On a display when there is one (as a user runs it), else offscreen.
        if (!env.contains(QStringLiteral("DISPLAY")))
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("OSTREL_SERVICE_DOMAIN"), server.domain());
        env.insert(QStringLiteral("OSTREL_SERVICE_PORT"), QString::number(server.httpsPort()));
        env.insert(QStringLiteral("OSTREL_SERVICE_CA_FILES"), server.caFile());
        env.remove(QStringLiteral("OSTREL_INSTANCE"));
        env.remove(QStringLiteral("MALLOC_ARENA_MAX"));
        if (state.range(0) > 0)
            env.insert(QStringLiteral("MALLOC_ARENA_MAX"), QString::number(state.range(0)));
        QProcess proc;
        proc.setProcessEnvironment(env);
        proc.setProgram(program);
        const QString log = QDir::temp().filePath(QStringLiteral("ostrel-resident-bench.log"));
        proc.setStandardOutputFile(log);
        proc.setStandardErrorFile(log, QIODevice::Append);
        const auto t0 = std::chrono::steady_clock::now();
        proc.start();
        if (!proc.waitForStarted(10'000)) {
            state.SkipWithError("the program did not start");
            return;
        }
        QThread::msleep(kSettleMs);
        const qint64 pid = proc.processId();
        anonMb = std::max(anonMb, double(procStatusKb(pid, "RssAnon:")) / 1024.0);
        rssMb = std::max(rssMb, double(procStatusKb(pid, "VmRSS:")) / 1024.0);
        threads = std::max(threads, double(procStatusKb(pid, "Threads:")));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        const bool running = proc.state() == QProcess::Running;
        proc.terminate();
        if (!proc.waitForFinished(10'000)) {
            proc.kill();
            proc.waitForFinished(5'000);
        }
        if (!running) {
            state.SkipWithError("the program ended before it was measured (see ostrel-resident-bench.log in the temp folder)");
            return;
        }
    }
    state.counters["rss_anon_mb"] = anonMb;
    state.counters["vm_rss_mb"] = rssMb;
    state.counters["threads"] = threads;
    state.counters["target_anon_mb"] = 90;
}
BENCHMARK(BM_ResidentAfterStart100k)->ArgNames({"arena_max", "queued"})->Args({0, 0})->Args({0, 1})->Args({128, 1})->Args({2, 1})->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

} // namespace
