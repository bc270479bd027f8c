/*
 * Checks how files are staged in the attach bar and handed to the chat. The fixture binds the
 * controller to a plain string standing for the composer's text, stages references, then awaits
 * send() and reads back the SendMedia events the fake port recorded. Staging, caption and sending
 * share one list: files that were sent leave it, while a missing chat or a failed read leaves the
 * remaining ones for another try. Two free-standing tests cover the lookup of a type by file name
 * and the folder a file panel starts in.
 */
#include "composer_fakes.h"

#include "presentation/composer/vomo_attach.h"
#include "presentation/composer/vomo_attach_controller.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

TEST(AttachMime, TableByExtension)
{
    // Only the last suffix counts and case is ignored: x.tar.gz is looked up as gz, which has no
    // entry, and falls back to application/octet-stream. A name without a dot is looked up whole,
    // so "png" matches but "notes" does not.
    const QList<std::pair<QString, QString>> cases{
        {"a.png", "image/png"},      {"PHOTO.JPG", "image/jpeg"},       {"b.jpeg", "image/jpeg"},
        {"c.gif", "image/gif"},      {"d.webp", "image/webp"},          {"e.HEIC", "image/heic"},
        {"f.pdf", "application/pdf"}, {"g.txt", "text/plain"},          {"h.mp3", "audio/mpeg"},
        {"i.m4a", "audio/mp4"},      {"j.aac", "audio/mp4"},            {"k.mp4", "video/mp4"},
        {"l.mov", "video/mp4"},      {"m.webm", "video/webm"},          {"n.ogg", "audio/ogg"},
        {"png", "image/png"},        {"notes", "application/octet-stream"}, {"x.tar.gz", "application/octet-stream"},
        {"archive.", "application/octet-stream"},
    };
    for (const auto &[name, mime] : cases)
        EXPECT_EQ(mimeForFilename(name), mime) << name.toStdString();
    EXPECT_TRUE(isImageMime("image/heic"));
    EXPECT_FALSE(isImageMime("video/mp4"));
}

TEST(AttachPanel, StartsInThePicturesOrTheHomeFolderNeverTheWorkingDirectory)
{
    // Two separate folders, so an answer taken from the working directory could not pass for the
    // home folder.
    TempDir home, work;
    const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.file("config").toUtf8()); // no user-dirs file: the standard names
    const QString oldCwd = QDir::currentPath();
    QDir::setCurrent(work.path());

    EXPECT_EQ(attachStartFolder(true), home.path()) << "no pictures folder yet";
    EXPECT_EQ(attachStartFolder(false), home.path());
    ASSERT_TRUE(QDir(home.path()).mkdir("Pictures"));
    // The same call gave the home folder a moment ago, so the result has to follow the disk at
    // each call and cannot be remembered.
    EXPECT_EQ(attachStartFolder(true), home.file("Pictures"));
    EXPECT_EQ(attachStartFolder(false), home.path());

    QDir::setCurrent(oldCwd);
    qputenv("HOME", oldHome);
    qputenv("XDG_CONFIG_HOME", oldConfig);
}

class AttachTest : public ::testing::Test {
protected:
    TempDir dir;
    FakeComposerPort port;
    VomoAttachController attach;
    QString composerText;

    void SetUp() override
    {
        port.state.activeChatJid = QStringLiteral("alice@example.org");
        // The controller reaches the composer's text through these two callbacks alone: the first
        // empties it, the second reads it.
        attach.bindComposer([this] { composerText.clear(); }, [this] { return composerText; });
    }
    // Writes a real file and returns a reference with neither a type nor bytes, so the type has to
    // come from the name.
    AttachFileRef file(const QString &name, const QByteArray &bytes = "data")
    {
        QFile f(dir.file(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return {dir.file(name), std::nullopt, std::nullopt};
    }
    QList<SendMedia> sent() const
    {
        // std::get throws on any other kind of event, so this also checks that nothing but media
        // was dispatched.
        QList<SendMedia> out;
        for (const auto &e : port.events)
            out << std::get<SendMedia>(e);
        return out;
    }
    void send()
    {
        // The task is held in a local while the event loop runs. A timeout fails the test but
        // returns only from this helper.
        auto t = attach.send(port);
        ASSERT_TRUE(waitUntil([&] { return t.isReady(); }));
    }
};

TEST_F(AttachTest, StagingTakesMimeTypesAndTurnsComposerTextIntoTheCaption)
{
    QSignalSpy changed(&attach, &VomoAttachController::changed);
    composerText = "  hello ";
    attach.stage({{""}, file("PHOTO.JPG"), {dir.file("clip"), QStringLiteral("image/png"), QByteArray("x")}});
    ASSERT_EQ(attach.files().size(), 2) << "an empty path is dropped";
    EXPECT_EQ(attach.files()[0].mime, "image/jpeg");
    EXPECT_EQ(attach.files()[1].mime, "image/png") << "a reference's own type wins";
    EXPECT_EQ(attach.caption(), "hello");
    EXPECT_EQ(composerText, "");
    composerText = "later";
    attach.stage({file("b.pdf")});
    // The caption was already set by the first batch, so the second one leaves the composer's text
    // alone.
    EXPECT_EQ(attach.caption(), "hello");
    EXPECT_EQ(composerText, "later");
    // One signal per stage() call; taking over the caption adds none of its own.
    EXPECT_EQ(changed.size(), 2);

    attach.stage({{""}});
    EXPECT_EQ(changed.size(), 2) << "nothing staged, nobody told";
    attach.cancel();
    attach.cancel();
    EXPECT_EQ(changed.size(), 3) << "cancelling an empty bar notifies nobody";
}

TEST_F(AttachTest, ReplaceNamedSwapsAFileOfTheSameName)
{
    // Matching is by file name, not path: /old/feedback.txt and the new feedback.txt share a name,
    // so the second entry is swapped in place and the count stays 2. A name with no match is
    // appended, which makes 3.
    attach.stage({file("a.png"), {QStringLiteral("/old/feedback.txt")}});
    attach.replaceNamed({dir.file("feedback.txt")});
    ASSERT_EQ(attach.files().size(), 2);
    EXPECT_EQ(attach.files()[1].file.path, dir.file("feedback.txt"));
    attach.replaceNamed({QStringLiteral("/new/other.txt")});
    EXPECT_EQ(attach.files().size(), 3);
}

TEST_F(AttachTest, CaptionGoesWhereTheBatchAllows)
{
    struct Case {
        const char *name;
        QStringList files;
        QList<std::optional<QString>> captions;
    };
    // A lone file carries the caption, an all-image batch carries it on its last file, and a mixed
    // batch sends it nowhere. An empty file is not sent, and a caption meant for it is not moved:
    // of a.png and empty.png only a.png goes out, without one.
    const QList<Case> cases{
        {"one file", {"a.pdf"}, {"cap"}},
        {"album", {"a.png", "b.jpg", "c.gif"}, {std::nullopt, std::nullopt, "cap"}},
        {"mixed", {"a.png", "b.mp4"}, {std::nullopt, std::nullopt}},
        {"album with empty last", {"a.png", "empty.png"}, {std::nullopt}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        port.events.clear();
        QList<AttachFileRef> refs;
        for (const auto &n : c.files)
            refs << file(n, n.startsWith("empty") ? QByteArray() : QByteArray("bytes"));
        attach.stage(refs);
        attach.setCaption("  cap ");
        send();
        const auto media = sent();
        // Must stop here on a mismatch, because the loop indexes the expected captions by the
        // media count. The skipped file is the last of its batch, so the indexes into c.files
        // still line up.
        ASSERT_EQ(media.size(), c.captions.size());
        for (int i = 0; i < media.size(); ++i) {
            EXPECT_EQ(media[i].caption, c.captions[i]);
            EXPECT_EQ(media[i].fileName, c.files[i]);
            EXPECT_EQ(media[i].localPath, dir.file(c.files[i]));
            // A file on disk travels by its path; the upload reads it, nothing holds it in memory here.
            EXPECT_TRUE(media[i].bytes.isEmpty());
        }
        // The bar ends up empty even when a file was skipped or the caption had nowhere to go.
        EXPECT_FALSE(attach.hasPending());
        EXPECT_EQ(attach.caption(), "");
    }
}

TEST_F(AttachTest, SendWithoutAnOpenChatKeepsEverything)
{
    port.state.activeChatJid.reset();
    attach.stage({file("a.png")});
    attach.setCaption("cap");
    send();
    EXPECT_TRUE(port.events.isEmpty());
    EXPECT_EQ(attach.files().size(), 1);
    EXPECT_EQ(attach.caption(), "cap");
}

TEST_F(AttachTest, UnreadableFileIsReportedAndTheUnsentStayStaged)
{
    attach.stage({file("a.pdf"), {dir.file("missing.pdf")}, file("c.pdf")});
    attach.setCaption("cap");
    bool threw = false;
    QString path;
    bool done = false;
    // The lambda captures nothing because its closure is gone once this statement ends, while the
    // coroutine may still be suspended. Parameters live in the coroutine's own frame, and the
    // references point at locals that outlast the wait below.
    [](QCoro::Task<> t, bool &threw, QString &path, bool &done) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (const AttachReadError &e) {
            threw = true;
            path = e.path();
        }
        done = true;
    }(attach.send(port), threw, path, done);
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(path, dir.file("missing.pdf"));
    EXPECT_TRUE(threw);
    ASSERT_EQ(sent().size(), 1);
    // Sending stops at the first unreadable file: a.pdf is out and has left the list, while the
    // failed file and the untried c.pdf keep their order.
    ASSERT_EQ(attach.files().size(), 2);
    EXPECT_EQ(attach.files()[0].name(), "missing.pdf");
    EXPECT_EQ(attach.files()[1].name(), "c.pdf");
}

} // namespace
