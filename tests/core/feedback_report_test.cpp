/*
 * Checks what a feedback report contains, how it is stored and which address it is meant for. The
 * text is a draft header, made from version and machine facts, followed by the log; writeReport
 * puts it into a private directory. The storage tests look at real modes and links on disk. Those
 * that plant a hostile name work below their own TempDir, while the ordinary write uses the
 * default directory from privateTempDir.
 */
#include "data/feedback/feedback_log.h"
#include "data/feedback/machine_specs.h"
#include "data/feedback/private_temp_dir.h"
#include "domain/feedback_target/feedback_target.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace ostrel;

namespace {

// An unreadable file gives a marker text instead of an empty string, so a comparison fails with a
// clear reason.
QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<unreadable>");
}

// lstat describes a link itself rather than its target, so a symlink cannot borrow the mode of a
// private directory. The struct starts zeroed: if the call fails the mode reads as 0, which
// matches neither 0700 nor 0600.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}

} // namespace

TEST(FeedbackReport, LayoutWithAndWithoutLogLines)
{
    FeedbackLog empty;
    // White space at the end of the header is trimmed before one blank line is added, so the three
    // trailing breaks and spaces here do not widen the gap.
    EXPECT_EQ(empty.reportText(QStringLiteral("1.0 · linux · x64\n\n  ")),
              u"1.0 · linux · x64\n\n--- log ---\n(no log lines yet)\n");

    FeedbackLog log;
    log.add(QStringLiteral("[bootstrap] start"));
    log.add(QStringLiteral("[send] queued"));
    const QString text = log.reportText(QStringLiteral("draft\n"));
    // dump has no line break at its end, so the report adds one.
    EXPECT_EQ(text, QStringLiteral("draft\n\n--- log ---\n") + log.dump() + QLatin1Char('\n'));
    EXPECT_TRUE(text.endsWith(u" [send] queued\n"));
}

TEST(FeedbackReport, WrittenPrivatelyAndReplacedEachTime)
{
    FeedbackLog log;
    log.add(QStringLiteral("[test] first report"));
    const QString path = log.writeReport(QStringLiteral("one"));
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(QFileInfo(path).fileName(), u"ostrel-log.txt");
    const QString dir = QFileInfo(path).absolutePath();
    EXPECT_EQ(dir, privateTempDir());
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_TRUE(readAll(path).startsWith(u"one\n\n--- log ---\n"));

    // A second write gives the same path, and the file now begins with the new header, so the
    // report was replaced and not appended to.
    EXPECT_EQ(log.writeReport(QStringLiteral("two")), path);
    EXPECT_TRUE(readAll(path).startsWith(u"two\n\n--- log ---\n"));
    // No leftover temporary files beside the report.
    EXPECT_EQ(QDir(dir).entryList({QStringLiteral("ostrel-log.txt*")}, QDir::Files | QDir::Hidden).size(), 1);
}

TEST(FeedbackReport, PlantedSymlinkIsReplacedNotFollowed)
{
    ostrel::test::TempDir tmp;
    const QString dir = privateTempDirUnder(tmp.path());
    ASSERT_FALSE(dir.isEmpty());
    const QString victim = tmp.file(QStringLiteral("victim.txt"));
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    // Opening this path for writing in the plain way would follow the link and overwrite the
    // victim. The report has to take the place of the link itself.
    ASSERT_TRUE(QFile::link(victim, dir + QStringLiteral("/ostrel-log.txt")));
    FeedbackLog log;
    const QString path = log.writeReport(QStringLiteral("report"), dir);
    ASSERT_FALSE(path.isEmpty());
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    EXPECT_EQ(readAll(victim), u"keep me");
}

TEST(FeedbackReport, PrivateDirectoryRefusesANameTakenBySomethingElse)
{
    ostrel::test::TempDir tmp;
    // This must be the very name privateTempDirUnder tries first, "ostrel-" and the effective user
    // id, such as ostrel-1000. With another name nothing would be in the way and the test would
    // prove nothing.
    const QString fixed = tmp.path() + QStringLiteral("/ostrel-") + QString::number(::geteuid());
    // Taken by an open directory (as another user could leave it): a fresh private one is used instead.
    ASSERT_TRUE(QDir().mkpath(fixed));
    // Set explicitly because the mode mkpath gives depends on the umask; the directory ends up as
    // 0707, open to other users.
    QFile::setPermissions(fixed, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                     | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    const QString dir = privateTempDirUnder(tmp.path());
    ASSERT_FALSE(dir.isEmpty());
    EXPECT_NE(dir, fixed);
    EXPECT_EQ(modeOf(dir), 0700u);

    // Taken by a symlink to a private directory: not followed either.
    ostrel::test::TempDir other;
    // The link's target is a proper private directory, so being a link is the only ground left for
    // refusing it.
    const QString elsewhere = privateTempDirUnder(other.path());
    ostrel::test::TempDir tmp2;
    ASSERT_TRUE(QFile::link(elsewhere, tmp2.path() + QStringLiteral("/ostrel-") + QString::number(::geteuid())));
    const QString dir2 = privateTempDirUnder(tmp2.path());
    EXPECT_FALSE(dir2.isEmpty());
    EXPECT_FALSE(QFileInfo(dir2).isSymLink());
    EXPECT_NE(dir2, elsewhere);
}

TEST(MachineSpecs, FormatsBytes)
{
    // Zero and negative sizes give empty text. 1048576 + 524288 bytes is exactly 1.5 MB and rounds
    // to 2, while one byte less gives 1. From 1 GB upwards small values show one decimal, as in
    // 8.0 GB, but 16 GB shows none.
    const std::pair<qint64, const char *> cases[] = {
        {0, ""},
        {-5, ""},
        {512LL * 1048576, "512 MB"},
        {1048576 + 524288, "2 MB"}, // halves away from zero
        {1048576 + 524287, "1 MB"},
        {8LL * 1073741824, "8.0 GB"},
        {16LL * 1073741824, "16 GB"},
        {1073741824LL + 107374182, "1.1 GB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(formatBytes(bytes), QString::fromUtf8(text)) << bytes;
}

TEST(MachineSpecs, LinesOnlyForKnownFacts)
{
    // The facts are positional and all text, numbers included. The core count gains its unit, and
    // the memory size is read back as bytes: 17179869184 becomes 16 GB.
    MachineFacts all{QStringLiteral(" LENOVO 20XW "), QStringLiteral("Intel(R) Core(TM) i7"), QStringLiteral("8"),
                     QString::number(16LL * 1073741824), formatOsLine(QStringLiteral("Debian GNU/Linux 12"), QStringLiteral("linux 6.1.0")),
                     QStringLiteral("Qt 6.4.2"), formatOsLine(QStringLiteral("GNOME"), QStringLiteral("wayland"))};
    EXPECT_EQ(formatSpecLines(all), u"LENOVO 20XW\nIntel(R) Core(TM) i7\n8 cores\n16 GB\nDebian GNU/Linux 12 (linux 6.1.0)\nQt 6.4.2\nGNOME (wayland)");

    // Values that are not numbers and blank texts drop their whole line instead of leaving an
    // empty one. The system line survives without a name because its bracketed part is known.
    MachineFacts sparse;
    sparse.cores = QStringLiteral("null");
    sparse.ram = QStringLiteral("lots");
    sparse.cpu = QStringLiteral("   ");
    sparse.os = formatOsLine(QString(), QStringLiteral("linux 6.1.0"));
    EXPECT_EQ(formatSpecLines(sparse), u"(linux 6.1.0)");
    EXPECT_EQ(formatSpecLines(MachineFacts{}), u"");

    // This machine describes itself with at least cores and the OS, and never fails.
    const QString here = machineSpecs();
    EXPECT_TRUE(here.contains(u" cores")) << here.toStdString();
    EXPECT_TRUE(here.contains(u"Qt ")) << here.toStdString();
}

TEST(FeedbackDraft, HeaderAndDescription)
{
    // The arguments are architecture, build number, machine lines and version, though the version
    // is printed first. A blank build number also drops the plus sign, and empty machine lines
    // leave just the header.
    EXPECT_EQ(feedbackDraft(QStringLiteral("x64"), QStringLiteral("37"), QString(), QStringLiteral("1.4.2")),
              u"1.4.2+37 · linux · x64\n");
    EXPECT_EQ(feedbackDraft(QStringLiteral(" x64 "), QStringLiteral("  "), QStringLiteral(" 8 cores\n"), QStringLiteral(" 1.4.2 ")),
              u"1.4.2 · linux · x64\n8 cores\n");
    EXPECT_FALSE(feedbackArchLabel().isEmpty());
}

TEST(FeedbackTarget, InboxAddress)
{
    const QString dflt = QStringLiteral("ostrel.example");
    // The inbox lives on the user's own domain, with the resource cut off.
    EXPECT_EQ(feedbackTargetJid(QStringLiteral(" alice@chat.example.org/laptop "), dflt), u"feedback@chat.example.org");
    EXPECT_EQ(feedbackTargetJid(QStringLiteral("alice"), dflt), u"feedback@ostrel.example");
    EXPECT_EQ(feedbackTargetJid(QStringLiteral("alice@"), dflt), u"feedback@ostrel.example");
    // The @ comes after the slash and so belongs to the resource. That leaves no domain, and the
    // default is used.
    EXPECT_EQ(feedbackTargetJid(QStringLiteral("alice/x@y"), dflt), u"feedback@ostrel.example");

    // Only the part before the @ decides, whatever its case and whatever the domain. A bare name
    // counts too, but a longer name or "feedback" in the domain does not.
    const std::pair<const char *, bool> inbox[] = {
        {"feedback@a.org", true},       {" Feedback@other.net/res ", true}, {"FEEDBACK", true},
        {"feedback", true},             {"feedbacks@a.org", false},         {"alice@feedback.org", false},
        {"", false},                    {"feed back@a.org", false},
    };
    for (const auto &[jid, expected] : inbox)
        EXPECT_EQ(isFeedbackInboxJid(QString::fromUtf8(jid)), expected) << jid;
    // Either an inbox address or a true flag is enough on its own; the answer is no only when both
    // are absent.
    EXPECT_TRUE(feedbackSendNeedsConversationRestore(QStringLiteral("feedback@a.org"), false));
    EXPECT_TRUE(feedbackSendNeedsConversationRestore(QStringLiteral("bob@a.org"), true));
    EXPECT_FALSE(feedbackSendNeedsConversationRestore(QStringLiteral("bob@a.org"), false));
}
