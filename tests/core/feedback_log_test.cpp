/*
 * Drives the feedback log through its inputs (add, the XMPP sink, Qt's message handler and the
 * uncaught-error handler) and reads the result back through lines, dump and size. Most tests build
 * a log of their own and share nothing. The hook tests need the process-wide instance, because the
 * handlers they install belong to the whole process. Kept lines begin with a time stamp that
 * differs on each run, so textOf strips it before texts are compared.
 */
#include "data/feedback/feedback_log.h"
#include "data/feedback/uncaught_errors.h"
#include "support/coro_helpers.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace ostrel;

namespace {

// Matches a stamp with three or six fractional digits, one space, then the text in group 2. The
// dot must match line breaks too, because an entry such as "a\nb" is kept as one log line.
const QRegularExpression kLine(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})? (.*)$"),
                               QRegularExpression::DotMatchesEverythingOption);

QString textOf(const QString &line)
{
    const auto m = kLine.match(line);
    // A line without a valid stamp comes back as a visible marker, so the failed comparison shows
    // the offending line.
    return m.hasMatch() ? m.captured(2) : QStringLiteral("<bad line: %1>").arg(line);
}

// Starts from local wall-clock time because feedbackTimestamp prints local time, which keeps the
// expected strings valid in any time zone. QDateTime stops at milliseconds, so the microseconds
// are added afterwards: 123 ms and 456 us print as .123456.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s, int ms, int us)
{
    const QDateTime t(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()))
        + std::chrono::microseconds(us);
}

QCoro::Task<> pause(int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

// The text is taken by value so that the coroutine owns it across the pause; a reference could
// outlive the caller's temporary. Pausing first makes the throw happen from the event loop, after
// spawn has returned.
QCoro::Task<> failLater(QString why)
{
    co_await pause(5);
    throw std::runtime_error(why.toStdString());
}

// Same idea for a task with a result type: the failure has to be reported even though nobody reads
// the value.
QCoro::Task<int> failingValue()
{
    co_await pause(1);
    throw std::runtime_error("value task broke");
}

} // namespace

TEST(FeedbackLog, TimestampIsLocalIsoWithMicrosecondsOnlyWhenNotZero)
{
    EXPECT_EQ(feedbackTimestamp(localTime(2024, 1, 2, 3, 4, 5, 123, 0)), u"2024-01-02T03:04:05.123");
    EXPECT_EQ(feedbackTimestamp(localTime(2024, 1, 2, 3, 4, 5, 123, 456)), u"2024-01-02T03:04:05.123456");
    EXPECT_EQ(feedbackTimestamp(localTime(2024, 12, 31, 23, 59, 59, 0, 7)), u"2024-12-31T23:59:59.000007");
}

TEST(FeedbackLog, AddNormalisesTextAndSkipsBlankText)
{
    // kept is the expected text after the stamp, and nullopt means that nothing is stored.
    // Trailing white space and carriage returns go, but leading spaces stay, so indented text
    // keeps its shape.
    struct Case {
        QString in;
        std::optional<QString> kept;
    } cases[] = {
        {QString(), std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        {QStringLiteral("\n\t \r\n"), std::nullopt},
        {QStringLiteral("a\r\nb  "), QStringLiteral("a\nb")},
        {QStringLiteral("  lead kept"), QStringLiteral("  lead kept")},
    };
    for (const auto &c : cases) {
        FeedbackLog log;
        log.add(c.in);
        if (!c.kept) {
            EXPECT_TRUE(log.lines().isEmpty()) << c.in.toStdString();
            EXPECT_EQ(log.size(), 0);
            continue;
        }
        ASSERT_EQ(log.lines().size(), 1);
        EXPECT_EQ(textOf(log.lines().first()), *c.kept);
        EXPECT_TRUE(kLine.match(log.lines().first()).hasMatch());
    }
}

TEST(FeedbackLog, RingDropsOldestLinesPastTheBound)
{
    FeedbackLog log;
    // Each entry takes at least 79 characters with its stamp and separator, so 2000 of them come
    // to more than 150,000 and force the oldest ones out.
    for (int i = 0; i < 2000; ++i)
        log.add(QStringLiteral("[test] line %1 ").arg(i) + QString(40, QLatin1Char('x')));
    const QStringList lines = log.lines();
    qsizetype sum = 0;
    // size counts one separator for each line, the last included, so it is one more than the
    // length of dump, which only puts separators between lines.
    for (const QString &l : lines)
        sum += l.size() + 1;
    EXPECT_EQ(log.size(), sum);
    EXPECT_LE(log.size(), kFeedbackLogMaxChars);
    // Adding one more line of the same length would overflow: the log is as full as it may be.
    EXPECT_GT(log.size() + lines.first().size() + 1, kFeedbackLogMaxChars);
    EXPECT_TRUE(textOf(lines.last()).startsWith(u"[test] line 1999 "));
    EXPECT_FALSE(log.dump().contains(u"[test] line 0 "));
    EXPECT_EQ(log.dump(), lines.join(u'\n'));
}

TEST(FeedbackLog, OversizedNewestLineStaysAloneUntilTheNextAdd)
{
    FeedbackLog log;
    log.add(QStringLiteral("before"));
    // The long entry pushes out "before" but is itself kept whole: the newest line stays even when
    // it alone is over the bound. The next add then drops it.
    log.add(QString(70000, QLatin1Char('y')));
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_EQ(textOf(log.lines().first()).size(), 70000);
    EXPECT_EQ(log.size(), log.lines().first().size() + 1);
    log.add(QStringLiteral("after"));
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_EQ(textOf(log.lines().first()), u"after");
}

TEST(FeedbackLog, SecretsNeverKept)
{
    struct Case {
        QString in;
        QString mustNotContain;
    } cases[] = {
        {QStringLiteral("[send] <message to='b@x'><body>meet at noon</body></message>"), QStringLiteral("meet at noon")},
        {QStringLiteral("[xmpp] <auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AGFsaWNlAHM=</auth>"),
         QStringLiteral("AGFsaWNlAHM=")},
        {QStringLiteral("[login] password=hunter2 user=alice"), QStringLiteral("hunter2")},
        {QStringLiteral("[invite] {\"token\": \"abcDEF123456\"}"), QStringLiteral("abcDEF123456")},
        {QStringLiteral("[invite] https://example.org/invite?preauth=zz9plural"), QStringLiteral("zz9plural")},
    };
    for (const auto &c : cases) {
        FeedbackLog log;
        log.add(c.in);
        EXPECT_FALSE(log.dump().contains(c.mustNotContain)) << log.dump().toStdString();
        // A missing secret would also be true of a line that was dropped altogether; the
        // placeholder shows that the entry was kept and only the secret cut out.
        EXPECT_TRUE(log.dump().contains(u"[redacted]")) << log.dump().toStdString();
    }
    // An ordinary line must come through unchanged, which guards against patterns that redact too
    // much.
    FeedbackLog plain;
    plain.add(QStringLiteral("[reconnect] attempt 3 in 2000 ms: socket error"));
    EXPECT_EQ(textOf(plain.lines().first()), u"[reconnect] attempt 3 in 2000 ms: socket error");
}

TEST(FeedbackLog, XmppSinkKeepsInfoAndAboveWithTheLevelName)
{
    FeedbackLog log;
    auto sink = log.xmppLogSink();
    sink(xmpp::LogLevel::Debug, QStringLiteral("[xmpp] ignored top-level element x"));
    sink(xmpp::LogLevel::Info, QStringLiteral("[xmpp] authenticated"));
    sink(xmpp::LogLevel::Warning, QStringLiteral("[xmpp] iq timed out id=1"));
    sink(xmpp::LogLevel::Error, QStringLiteral("[xmpp] resource binding failed"));
    QStringList texts;
    for (const QString &l : log.lines())
        texts << textOf(l);
    EXPECT_EQ(texts, QStringList({QStringLiteral("INFO [xmpp] authenticated"), QStringLiteral("WARNING [xmpp] iq timed out id=1"),
                                  QStringLiteral("ERROR [xmpp] resource binding failed")}));
}

// The hooks are process-wide; this is the only test that installs them.
TEST(FeedbackLog, HooksBringQtWarningsAndFailedTasksIntoTheLog)
{
    FeedbackLog &log = FeedbackLog::instance();
    log.install();
    log.install();
    EXPECT_TRUE(log.installed());

    qWarning().noquote() << "[test] a framework warning";
    qDebug().noquote() << "";
    // Exactly one copy shows that the second install call did not hook the handler twice.
    EXPECT_EQ(log.dump().count(u"[test] a framework warning"), 1);

    // Both tasks throw only after spawn has returned, so the event loop must run until the reports
    // arrive. The tag given to spawn leads the logged text.
    spawn(failLater(QStringLiteral("spawned task broke")), QStringLiteral("[test]"));
    spawn(failingValue(), QStringLiteral("[value]"));
    EXPECT_TRUE(ostrel::test::waitUntil([&] {
        return log.dump().contains(u"[test] task failed: spawned task broke")
            && log.dump().contains(u"[value] task failed: value task broke");
    }));

    // A handler installed later still sees the error, and the log keeps getting it too.
    QStringList seen;
    auto previous = setUncaughtErrorHandler([&seen](const QString &text) {
        seen << text;
        return true;
    });
    reportUncaughtError(QStringLiteral("[test] direct"));
    EXPECT_EQ(seen, QStringList{QStringLiteral("[test] direct")});
    // The temporary handler refers to the local list, so it must not stay installed past this
    // test. Restoring the previous one also lets the last check see the error reach the log again.
    setUncaughtErrorHandler(previous);
    reportUncaughtError(QStringLiteral("[test] through the log"));
    EXPECT_TRUE(log.dump().contains(u"[test] through the log"));
}

TEST(FeedbackLogDeathTest, TerminateAddsTheUncaughtExceptionAndChains)
{
    // The threadsafe style runs the test binary anew for the child instead of only forking, so the
    // hooks are installed in a fresh process, away from the state of earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            FeedbackLog::instance().install();
            try {
                // Calling terminate inside the catch block keeps the exception current, so a
                // terminate handler can still get at its text.
                throw std::runtime_error("boom at exit");
            } catch (...) {
                std::terminate();
            }
        },
        "uncaught exception: boom at exit");
}
