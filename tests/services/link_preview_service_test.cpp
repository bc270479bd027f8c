/*
 * Runs LinkPreviewService against real loopback servers and checks how a URL becomes a stored
 * preview. A fetch consults the cache and any attached database, then asks the network under an
 * address policy and a limit on parallel requests, and parses the page; most failures on the way
 * end as the fallback preview. The servers count requests, so the tests can prove that something
 * was not fetched. Coroutines are driven by runTask, and background prefetches are awaited by
 * polling with waitUntil.
 */
#include "data/local/chat_database.h"
#include "data/services/link_preview_service.h"
#include "domain/link_preview/link_preview_parser.h"
#include "core/tls_test_server.h"
#include "services/test_files.h"
#include "services/test_http_server.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

#include <QUrl>

#include <memory>
#include <vector>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The test server lives on a second loopback address: the policy lets exactly that address through and
// judges every other one by the real rule, so a redirect to 127.0.0.1 meets the real refusal.
const QHostAddress kServerAddress(QStringLiteral("127.0.0.2"));

LinkPreviewService::Options testOptions()
{
    LinkPreviewService::Options o;
    o.allowAddress = [](const QHostAddress &a) { return a == kServerAddress || isPublicAddress(a); };
    return o;
}

QByteArray page(const QByteArray &title)
{
    // The title goes in unescaped, so callers can put entities in it.
    return "<html><head><title>" + title + "</title></head><body>hi</body></html>";
}

// The delay holds a request open long enough for others to overlap with it.
TestHttpServer::Response ok(const QByteArray &body, int delayMs = 0)
{
    TestHttpServer::Response r;
    r.body = body;
    r.delayMs = delayMs;
    return r;
}

// Starts the fetches before awaiting any, which is what makes them overlap; results come back in
// the order of the URLs. The service is only borrowed and must outlive the task.
QCoro::Task<QList<LinkPreviewData>> fetchAll(LinkPreviewService *service, QStringList urls)
{
    return startAllThenAwait<LinkPreviewData>(std::move(urls),
                                              [service](const QString &u) { return service->fetch(u); });
}

class LinkPreviewServiceTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so no test runs without its server.
    void SetUp() override { ASSERT_TRUE(server.ok()); }

    // Uses EXPECT because a function that returns a value cannot use ASSERT. If the task gave no
    // result, the test is marked failed and goes on with an empty preview.
    LinkPreviewData fetchOne(const QString &url)
    {
        auto result = runTask(service->fetch(url), 20s);
        EXPECT_TRUE(result.has_value());
        return result.value_or(LinkPreviewData{});
    }

    // Declared before the service, and so destroyed after it: the service never outlives the
    // server it talks to.
    TestHttpServer server{kServerAddress};
    std::unique_ptr<LinkPreviewService> service = std::make_unique<LinkPreviewService>(testOptions());
};

} // namespace

TEST_F(LinkPreviewServiceTest, ConcurrentCallersShareOneRequest)
{
    // During these 300 ms the second and third callers find the first request still in flight and
    // join it.
    server.route("/slow", ok(page("Shared &amp; once"), 300));
    const QString url = server.url(QStringLiteral("/slow"));
    const auto results = runTask(fetchAll(service.get(), {url, url, url}), 20s);
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 3);
    for (const LinkPreviewData &p : *results)
        EXPECT_EQ(p.title, QStringLiteral("Shared & once"));
    EXPECT_EQ(server.hits("/slow"), 1);
    EXPECT_FALSE(service->isInFlight(url));
    // Once finished, the URL moves from the in-flight set to the cache, under the address that was
    // asked for.
    EXPECT_EQ(service->cached(url), results->first());
    // The one request header of our own, besides what HTTP/1.1 needs.
    EXPECT_TRUE(server.served().first().head.contains("\r\nUser-Agent: Ostrel/1.0 LinkPreview\r\n"));
}

TEST_F(LinkPreviewServiceTest, AtMostTwoPageFetchesAtOnce)
{
    QStringList urls;
    // Six pages of 150 ms each, asked for together, are enough to fill any free slot.
    for (int i = 0; i < 6; ++i) {
        const QByteArray path = "/p" + QByteArray::number(i);
        server.route(path, ok(page("Page " + QByteArray::number(i)), 150));
        urls.append(server.url(QString::fromLatin1(path)));
    }
    const auto results = runTask(fetchAll(service.get(), urls), 20s);
    ASSERT_TRUE(results.has_value());
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ((*results)[i].title, QStringLiteral("Page %1").arg(i));
    EXPECT_EQ(server.totalHits(), 6);
    // An exact match: 3 would break the limit, and 1 would mean the fetches run one after another.
    EXPECT_EQ(server.maxConcurrent(), 2);
    EXPECT_EQ(service->activeFetches(), 0);
}

TEST_F(LinkPreviewServiceTest, NotFoundIsStoredAsNoPreview)
{
    const QString url = server.url(QStringLiteral("/missing"));
    // No route exists for this path. The failure is kept like any other result, so neither the
    // second fetch nor the prefetch below asks the server again.
    const LinkPreviewData p = fetchOne(url);
    EXPECT_EQ(p, linkpreview::fallbackPreview(url));
    EXPECT_EQ(p.title, url);
    EXPECT_EQ(p.site, QStringLiteral("127.0.0.2"));
    EXPECT_EQ(p.description, QString());
    EXPECT_EQ(p.imageUrl, std::nullopt);
    EXPECT_EQ(fetchOne(url), p);
    service->prefetchFromText(QStringLiteral("again ") + url, false);
    // A request that must not happen cannot be waited for, so the test allows it some time to show
    // up.
    spinFor(100ms);
    EXPECT_EQ(server.hits("/missing"), 1);
}

TEST_F(LinkPreviewServiceTest, EndlessBodyIsReadOnlyToTheLimit)
{
    TestHttpServer::Response endless;
    // 50 MiB on offer is far more than the client limit of 512 KiB plus socket buffers, so the
    // amount sent shows whether the client hung up.
    endless.endlessBytes = 50LL * 1024 * 1024;
    server.route("/endless", endless);
    const QString url = server.url(QStringLiteral("/endless"));
    const LinkPreviewData p = fetchOne(url);
    EXPECT_EQ(p.title, url);
    // The client hung up after the limit: the server got no further than its socket buffers allow.
    EXPECT_LT(server.endlessSent(), 16LL * 1024 * 1024);

    // A title past the first 524288 bytes is not seen; one before it is.
    const QByteArray filler(kLinkPreviewPageLimit, ' ');
    // The filler alone fills the limit, which puts this title just past it. In the next page the
    // title comes first, and the cut falls in the filler.
    server.route("/late", ok("<html>" + filler + "<title>Late</title>"));
    server.route("/early", ok("<title>Early</title>" + filler + filler));
    EXPECT_EQ(fetchOne(server.url(QStringLiteral("/late"))).title, server.url(QStringLiteral("/late")));
    EXPECT_EQ(fetchOne(server.url(QStringLiteral("/early"))).title, QStringLiteral("Early"));
}

TEST_F(LinkPreviewServiceTest, ReadsTagsAndResolvesImagesAgainstThePage)
{
    TestHttpServer::Response r = ok("<meta content=\"Card\" property=\"og:title\">"
                                    "<meta property=\"og:image\" content=\"img/a.png\">"
                                    "<meta name=\"description\" content=\" Caf\xC3\xA9 &ndash; bar \xFF \">");
    // Pieces of 7 bytes cut through the tags, so parsing has to work on the joined body.
    r.chunkSize = 7;
    server.route("/dir/page", r);
    const QString url = server.url(QStringLiteral("/dir/page"));
    const LinkPreviewData p = fetchOne(url);
    EXPECT_EQ(p.title, QStringLiteral("Card"));
    // The image is relative to the page's directory: /dir/page and img/a.png give /dir/img/a.png.
    EXPECT_EQ(p.imageUrl, server.url(QStringLiteral("/dir/img/a.png")));
    EXPECT_EQ(p.description, QStringLiteral("Café – bar \uFFFD")); // malformed UTF-8 is replaced
}

TEST_F(LinkPreviewServiceTest, RedirectsAreFollowedAndCheckedEveryTime)
{
    server.route("/final", ok(page("Landed")));
    TestHttpServer::Response hop;
    hop.status = 302;
    // A relative Location, to be resolved against the address that redirected.
    hop.headers = {{"Location", "/final"}};
    server.route("/hop", hop);
    EXPECT_EQ(fetchOne(server.url(QStringLiteral("/hop"))).title, QStringLiteral("Landed"));

    // A redirect to the plain loopback address, where a second server listens, is refused.
    TestHttpServer internal(QHostAddress(QStringLiteral("127.0.0.1")));
    ASSERT_TRUE(internal.ok());
    internal.route("/secret", ok(page("Internal")));
    // Copies the 302 status from hop and replaces only the target.
    TestHttpServer::Response toInternal = hop;
    toInternal.headers = {{"Location", internal.url(QStringLiteral("/secret")).toLatin1()}};
    server.route("/to-internal", toInternal);
    const QString url = server.url(QStringLiteral("/to-internal"));
    EXPECT_EQ(fetchOne(url), linkpreview::fallbackPreview(url));
    // The fallback alone would not prove refusal, as a failed fetch looks the same; the untouched
    // server does.
    EXPECT_EQ(internal.totalHits(), 0);

    TestHttpServer internal6(QHostAddress(QStringLiteral("::1")));
    // A machine without IPv6 cannot open this server, so the step is skipped there instead of
    // failing.
    if (internal6.ok()) {
        internal6.route("/secret", ok(page("Internal")));
        toInternal.headers = {{"Location", internal6.url(QStringLiteral("/secret")).toLatin1()}};
        server.route("/to-internal6", toInternal);
        const QString url6 = server.url(QStringLiteral("/to-internal6"));
        EXPECT_EQ(fetchOne(url6), linkpreview::fallbackPreview(url6));
        EXPECT_EQ(internal6.totalHits(), 0);
    }
}

TEST_F(LinkPreviewServiceTest, PrivateNetworksAreRefusedAfterResolution)
{
    TestHttpServer internal(QHostAddress(QStringLiteral("127.0.0.1")));
    ASSERT_TRUE(internal.ok());
    internal.route("/secret", ok(page("Internal")));
    // With the real policy, a literal loopback address and a name that resolves to one are both refused.
    LinkPreviewService real;
    // Numeric spellings of 127.0.0.1 are resolved like names and refused the same way.
    for (const QString &url : {internal.url(QStringLiteral("/secret")),
                               QStringLiteral("http://localhost:%1/secret").arg(internal.port()),
                               QStringLiteral("http://2130706433:%1/secret").arg(internal.port()),
                               QStringLiteral("http://0x7f.1:%1/secret").arg(internal.port())}) {
        // 2130706433 is 127 * 16777216 + 1, and in 0x7f.1 the last number fills the remaining
        // three bytes, so both mean 127.0.0.1.
        const auto p = runTask(real.fetch(url), 20s);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(*p, linkpreview::fallbackPreview(url));
    }
    EXPECT_EQ(internal.totalHits(), 0);

    // Redirects to addresses off this machine: the policy records what the real rule decides and lets
    // nothing but the test server through, so no packet leaves loopback even if the rule were wrong.
    QList<QPair<QHostAddress, bool>> seen;
    LinkPreviewService::Options guarded;
    // The callback writes to seen by reference, so seen has to outlive the service that holds the
    // callback.
    guarded.allowAddress = [&seen](const QHostAddress &a) {
        seen.append({a, isPublicAddress(a)});
        return a == kServerAddress;
    };
    LinkPreviewService guardedService(guarded);
    const char *targets[] = {"http://10.0.0.1/", "http://169.254.169.254/latest", "http://[fd00::1]:8080/",
                             "http://192.168.0.1/admin"};
    for (const char *target : targets) {
        TestHttpServer::Response redirect;
        redirect.status = 301;
        redirect.headers = {{"Location", target}};
        server.route("/away", redirect);
        seen.clear();
        const QString url = server.url(QStringLiteral("/away"));
        // The target in the query makes each URL different. With the same URL, the second round
        // would be answered from the cache and no address would be checked.
        const auto p = runTask(guardedService.fetch(url + QStringLiteral("?") + QLatin1String(target)), 20s);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->title, url + QStringLiteral("?") + QLatin1String(target));
        // One check for the test server and one for the redirect target, which shows that the
        // policy is asked again on each hop.
        ASSERT_EQ(seen.size(), 2) << target;
        // QUrl::host() gives an IPv6 address without its brackets, the form QHostAddress can
        // parse.
        EXPECT_EQ(seen[1].first, QHostAddress(QUrl(QLatin1String(target)).host())) << target;
        EXPECT_FALSE(seen[1].second) << target;
    }
}

TEST_F(LinkPreviewServiceTest, ArchiveQueueFetchesOneAtATimeWhileLiveMessagesGoFirst)
{
    QStringList urls;
    for (int i = 0; i < 10; ++i) {
        const QByteArray path = "/a" + QByteArray::number(i);
        server.route(path, ok(page("A" + QByteArray::number(i)), 30));
        urls.append(server.url(QString::fromLatin1(path)));
    }
    server.route("/live", ok(page("Live")));
    // The full stop after the URL must not become part of it. The true flag puts the URL in the
    // archive queue, while false below marks a live message.
    for (const QString &u : urls)
        service->prefetchFromText(QStringLiteral("from the archive: ") + u + QStringLiteral("."), true);
    // Waits until the queue is on its second page, so the live message arrives with eight pages
    // still to come.
    ASSERT_TRUE(waitUntil([&] { return server.hits("/a1") == 1; }));
    service->prefetchFromText(QStringLiteral("live ") + server.url(QStringLiteral("/live")), false);
    ASSERT_TRUE(waitUntil([&] { return service->cached(server.url(QStringLiteral("/live"))).has_value(); }));
    EXPECT_LT(server.hits("/a5"), 1); // the live page did not wait for the queue

    ASSERT_TRUE(waitUntil([&] { return service->cached(urls.last()).has_value(); }, 20s));
    QList<TestHttpServer::Served> archive;
    for (const auto &s : server.served()) {
        // The prefix keeps /live out, since it is not part of the queue.
        if (s.path.startsWith("/a"))
            archive.append(s);
    }
    ASSERT_EQ(archive.size(), 10);
    for (int i = 1; i < archive.size(); ++i) {
        EXPECT_EQ(archive[i].path, "/a" + QByteArray::number(i));
        // Times are in microseconds: the queue leaves at least 40 ms between one answer and the
        // next request, so it is paced as well as sequential.
        EXPECT_GE(archive[i].arrivedUs - archive[i - 1].answeredUs, 40000) << i;
    }
}

TEST_F(LinkPreviewServiceTest, StoreCacheAndAttachment)
{
    TempDir dir;
    auto store = runTask(ChatDatabase::open(dir.path(), QStringLiteral("ostrel_v2_preview_test")));
    // The outer optional says that the task finished, and the inner value that the database
    // opened.
    ASSERT_TRUE(store && *store);
    ChatDatabase *db = store->get();
    server.route("/stored", ok(page("Stored")));
    const QString url = server.url(QStringLiteral("/stored"));

    service->attachDatabase(db);
    EXPECT_EQ(fetchOne(url).title, QStringLiteral("Stored"));
    // Reads the database directly, to show that the fetch wrote its result there and not only to
    // memory.
    const auto kept = runTask(db->getLinkPreview(url));
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->title, QStringLiteral("Stored"));

    // Another service on the same store is warmed from it and never asks the network again.
    LinkPreviewService other(testOptions());
    other.attachDatabase(db);
    // Loading from the store runs in the background after attaching, so the cache fills a little
    // later.
    ASSERT_TRUE(waitUntil([&] { return other.cached(url).has_value(); }));
    EXPECT_EQ(runTask(other.fetch(url))->title, QStringLiteral("Stored"));
    EXPECT_EQ(server.hits("/stored"), 1);

    // Detaching empties the memory cache and drops queued archive URLs.
    for (int i = 0; i < 5; ++i) {
        const QByteArray path = "/q" + QByteArray::number(i);
        server.route(path, ok(page("Q"), 100));
        service->prefetchFromText(server.url(QString::fromLatin1(path)), true);
    }
    // The first page is now under way and the other four are still queued, which is the moment
    // detaching has to deal with.
    ASSERT_TRUE(waitUntil([&] { return server.hits("/q0") == 1; }));
    service->attachDatabase(nullptr);
    EXPECT_FALSE(service->cached(url).has_value());
    // At 100 ms a page and a pause of about 40 ms, /q1 would have been requested well within this
    // time had the queue survived.
    spinFor(600ms);
    EXPECT_EQ(server.hits("/q1") + server.hits("/q2") + server.hits("/q3") + server.hits("/q4"), 0);

    EXPECT_TRUE(runTask((*store)->close()));
}

TEST(LinkPreviewServiceTls, ConnectsToTheCheckedAddressAndVerifiesTheName)
{
    // Uses its own TLS server and no fixture, because the address allowed here differs from the
    // one the other tests use.
    TlsTestServer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    server.route(QStringLiteral("/secure"), {200, page("Secure &amp; sound")});
    const QString url = server.url(QStringLiteral("/secure")).toString();

    // "localhost" resolves to loopback; the test lets 127.0.0.1 through and trusts its CA.
    LinkPreviewService::Options trusting;
    trusting.allowAddress = [](const QHostAddress &a) { return a == QHostAddress(QHostAddress::LocalHost); };
    trusting.extraCaCertificates = server.caCertificates();
    LinkPreviewService service(trusting);
    EXPECT_EQ(runTask(service.fetch(url))->title, QStringLiteral("Secure & sound"));

    // Without that CA the certificate fails verification: no page, only the fallback.
    trusting.extraCaCertificates.clear();
    // A new service, because the first one has the page in its cache and would answer without
    // connecting.
    LinkPreviewService untrusting(trusting);
    EXPECT_EQ(*runTask(untrusting.fetch(url)), linkpreview::fallbackPreview(url));
    // The one request is the trusted one: the failed handshake ended before any request was sent.
    EXPECT_EQ(server.requestCount(QStringLiteral("/secure")), 1);
}

TEST_F(LinkPreviewServiceTest, StoreFailureFailsEveryCallerAndLeavesNothingBehind)
{
    TempDir dir;
    auto store = runTask(ChatDatabase::open(dir.path(), QStringLiteral("ostrel_v2_preview_fail")));
    ASSERT_TRUE(store && *store);
    server.route("/page", ok(page("Page")));
    const QString url = server.url(QStringLiteral("/page"));
    service->attachDatabase(store->get());
    // Closes the database while it is still attached, so that the service's next access to it
    // fails.
    ASSERT_TRUE(runTask((*store)->close()));

    int failures = 0;
    // Counts a failure for each caller that receives the exception. The captures are references,
    // so these locals must outlive the tasks.
    auto attempt = [&]() -> QCoro::Task<> {
        try {
            co_await service->fetch(url);
        } catch (const std::exception &) {
            ++failures;
        }
    };
    // The lambda is called on the spot. Its temporary object lives until the end of the full
    // expression, which includes runTask, so the captures stay valid while the coroutine runs.
    EXPECT_TRUE(runTask([&]() -> QCoro::Task<> {
        // QCoro tasks start running when called, so both attempts are under way before the first
        // is awaited.
        auto first = attempt();
        auto second = attempt();
        co_await std::move(first);
        co_await std::move(second);
    }()));
    EXPECT_EQ(failures, 2);
    EXPECT_FALSE(service->isInFlight(url));
    EXPECT_FALSE(service->cached(url).has_value());
    // The store is consulted before the network, so its failure ends the fetch before a request is
    // made.
    EXPECT_EQ(server.hits("/page"), 0);

    // With the database detached the same URL can be fetched again, so the failure was not
    // remembered as a result.
    service->attachDatabase(nullptr);
    EXPECT_EQ(fetchOne(url).title, QStringLiteral("Page"));
}
