/*
 * Tests how a chat attachment is opened or saved: the browser for plain remote media, a save panel
 * for documents and encrypted files, refusal for foreign local paths. Rule functions are checked
 * with tables. The flows run against a local HTTP server, with FakeDesktop recording what would
 * reach the user. The last test drives the system desktop's save dialog instead.
 */
#include "data/services/attachment_opener.h"
#include "data/services/encrypted_media_files.h"
#include "data/services/media_address.h"
#include "data/services/remote_media_cache.h"
#include "services/test_files.h"
#include "services/test_http_server.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The desktop as the tests see it: URLs handed over, save panels answered, toasts recorded.
class FakeDesktop : public AttachmentDesktop {
public:
    bool openUrl(const QUrl &url) override
    {
        opened.append(url);
        return openResult;
    }
    QString downloadsFolder() override { return downloads; }
    // Records the request and answers at once from `answer`, where an empty value plays the user
    // cancelling.
    QCoro::Task<std::optional<QString>> chooseSavePath(QPointer<QWidget> view, QString suggestedName,
                                                       QString startFolder) override
    {
        suggestions.append(suggestedName);
        startFolders.append(startFolder);
        const std::optional<QString> chosen = answer; // a plain lvalue would be moved from by co_return
        co_return chosen;
    }
    // Ignores the widget and keeps the text with its duration in milliseconds, so tests can
    // compare both.
    void showToast(QWidget *, const QString &text, std::chrono::milliseconds duration) override
    {
        toasts.append({text, int(duration.count())});
    }

    QList<QUrl> opened;
    bool openResult = true;
    QString downloads;
    std::optional<QString> answer;
    QStringList suggestions;
    QStringList startFolders;
    QList<QPair<QString, int>> toasts;
};

// Gives each test a fresh server, output folder and desktop, so hit counts and records start
// empty. The view is held by a unique_ptr so that a test can destroy it in the middle of a task.
// The data home is shared by the suite, so files cached by one test are still there for the next.
class AttachmentOpenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The media cache and the application's folders live in a data home of the test's own.
        dataHome = new TempDir();
        // Has to be set before anything asks for the application's data folder; appData below
        // resolves to a path under it.
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome->path()));
    }
    static void TearDownTestSuite()
    {
        // The resolver is global. Clearing it here also covers a test that ended early with its
        // own resolver still installed.
        setEncryptedMediaResolver({});
        delete dataHome;
        dataHome = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(server.ok());
        desktop.downloads = out.path();
        view = std::make_unique<QWidget>();
    }

    static QString appData() { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }

    static inline TempDir *dataHome = nullptr;
    TestHttpServer server;
    TempDir out;
    FakeDesktop desktop;
    std::unique_ptr<QWidget> view;
};

} // namespace

// Covers three pure functions without the fixture: whether to open locally, which extension a MIME
// type gets, and which name to suggest.
TEST(AttachmentRules, PreferLocalExtensionAndNameTables)
{
    // Web media is recognised by its type or, failing that, by its ending: "/voice" counts through
    // audio/ogg, "/clip.webm" through its extension. Both are left to the browser, while a PDF is
    // preferred locally.
    const struct {
        const char *url;
        const char *mime;
        bool preferLocal;
    } prefer[] = {
        {"/home/me/a.png", "image/png", true},
        {"file:///tmp/a.mp4", "video/mp4", true},
        {"", nullptr, true},
        {"https://h.example/a.png", nullptr, false},
        {"https://h.example/file", "image/jpeg", false},
        {"https://h.example/clip.webm", nullptr, false},
        {"https://h.example/voice", "audio/ogg", false},
        {"https://h.example/doc.pdf", "application/pdf", true},
        {"HTTPS://h.example/a.png", nullptr, true},
    };
    for (const auto &c : prefer) {
        // Turns nullptr into a missing type, which is a different input from an empty string.
        const std::optional<QString> mime = c.mime ? std::optional<QString>(QString::fromLatin1(c.mime)) : std::nullopt;
        EXPECT_EQ(chatAttachmentPreferLocalOpen(QString::fromLatin1(c.url), mime), c.preferLocal) << c.url;
    }

    const struct {
        const char *mime;
        // nullptr stands for no known extension, as for text/plain.
        const char *ext;
    } exts[] = {
        {"image/JPEG", ".jpg"}, {"image/png", ".png"},  {"video/quicktime", ".mov"}, {"video/mpeg", ".mp3"},
        {"audio/mp4", ".mp4"},  {"audio/opus", ".ogg"}, {"application/pdf", ".pdf"}, {"text/plain", nullptr},
    };
    for (const auto &c : exts) {
        const std::optional<QString> want = c.ext ? std::optional<QString>(QString::fromLatin1(c.ext)) : std::nullopt;
        EXPECT_EQ(attachmentExtensionForMime(QString::fromLatin1(c.mime)), want) << c.mime;
    }
    EXPECT_EQ(attachmentExtensionForMime(std::nullopt), std::nullopt);

    const struct {
        std::optional<QString> fileName;
        const char *local;
        const char *url;
        const char *name;
    } names[] = {
        {QStringLiteral("  report.pdf  "), "/c/1234abcd.bin", "https://h/x.pdf", "report.pdf"},
        {QStringLiteral("dir/sub/"), "/c/1234abcd.bin", "https://h/x.pdf", "sub"},
        {std::nullopt, "/c/1234abcd.pdf", "https://h/x.pdf", "1234abcd.pdf"},
        {std::nullopt, "/c/.bin", "https://h/files/x.pdf/", "x.pdf"},
        {QStringLiteral("  "), "/c/.bin", "https://h", "download"},
        {QStringLiteral(".."), "", "https://h/a/b.txt", "b.txt"},
        // A sender's Windows-style path leaves only its last part.
        {QStringLiteral("..\\..\\evil.bat"), "/c/1.bin", "https://h/x", "evil.bat"},
        {QStringLiteral("C:\\Users\\x\\"), "/c/1.bin", "https://h/x", "x"},
    };
    for (const auto &c : names)
        EXPECT_EQ(suggestedAttachmentName(c.fileName, QString::fromLatin1(c.local), QString::fromLatin1(c.url)),
                  QString::fromLatin1(c.name))
            << c.local;
}

TEST_F(AttachmentOpenerTest, PlainRemoteImageGoesToTheBrowser)
{
    server.route("/pic.png", {200, "PNG", {}, 0, 0, 0, -1});
    const QString url = server.url(QStringLiteral("/pic.png"));
    // The attachment's fields are, in order, URL, key, MIME type, file name and nonce. An empty
    // key marks it as not encrypted.
    EXPECT_TRUE(runTask(openChatAttachmentUrl(view.get(), {url, {}, QStringLiteral("image/png"), {}, {}}, desktop)));
    ASSERT_EQ(desktop.opened.size(), 1);
    EXPECT_EQ(desktop.opened.first(), QUrl(url));
    // The URL is handed over without being fetched first.
    EXPECT_EQ(server.totalHits(), 0);
    EXPECT_TRUE(desktop.suggestions.isEmpty());

    // A failing URL opener reaches the caller.
    desktop.openResult = false;
    // The fake's false result has to come out of the task as an exception, not get lost.
    EXPECT_THROW((void)runTask(openChatAttachmentUrl(view.get(), {url, {}, QStringLiteral("image/png"), {}, {}},
                                                      desktop)),
                 std::exception);
}

TEST_F(AttachmentOpenerTest, EncryptedImageIsDecryptedAndOfferedForSaving)
{
    QStringList asked;
    // Stands in for the real decryption: it notes its arguments, writes a plaintext file under the
    // application's data folder and returns the path. The parameters are taken by value because a
    // coroutine's reference parameters could dangle once it suspends.
    setEncryptedMediaResolver([&asked](QString url, QString key, std::optional<QString> nonce,
                                       std::optional<QString> ext) -> QCoro::Task<QString> {
        asked << url << key << nonce.value_or(QString()) << ext.value_or(QString());
        const QString path = appData() + QStringLiteral("/e2e_plaintext/") + mediaNameKey(url) + ext.value_or(".bin");
        writeFile(path, "PLAIN");
        co_return path;
    });
    const QString url = server.url(QStringLiteral("/blob"));
    desktop.answer = out.file(QStringLiteral("saved/photo.jpg"));
    EXPECT_TRUE(runTask(openChatAttachmentUrl(
        view.get(), {url, QStringLiteral("KEY"), QStringLiteral("image/jpeg"), QStringLiteral("photo.jpg"),
                     QStringLiteral("NONCE")},
        desktop)));
    // The extension passed on is ".jpg", derived from the type image/jpeg.
    EXPECT_EQ(asked, (QStringList{url, QStringLiteral("KEY"), QStringLiteral("NONCE"), QStringLiteral(".jpg")}));
    // Although this is an image, it does not go to the browser, which would get just the encrypted
    // bytes from that URL.
    EXPECT_TRUE(desktop.opened.isEmpty());
    EXPECT_EQ(desktop.suggestions, QStringList{QStringLiteral("photo.jpg")});
    // The panel starts in the desktop's downloads folder.
    EXPECT_EQ(desktop.startFolders, QStringList{out.path()});
    EXPECT_EQ(readFile(*desktop.answer), QByteArray("PLAIN"));
    ASSERT_EQ(desktop.toasts.size(), 1);
    EXPECT_EQ(desktop.toasts.first().first, QStringLiteral("Saved photo.jpg"));

    // Without a resolver the attachment cannot be had: a toast, and `failed` for downloads.
    setEncryptedMediaResolver({});
    desktop.toasts.clear();
    EXPECT_TRUE(runTask(openChatAttachmentUrl(view.get(), {url, QStringLiteral("KEY"), {}, {}, {}}, desktop)));
    EXPECT_EQ(desktop.toasts, (QList<QPair<QString, int>>{{QStringLiteral("Could not download file"), 4000}}));
    // The direct download reports the failure through its result, which leaves the message to its
    // caller.
    EXPECT_EQ(runTask(downloadChatAttachment({url, QStringLiteral("KEY"), {}, {}, {}}, desktop)),
              ChatDownloadResult::failed);
}

// Follows one PDF through a cancelled open, a cancelled download, a save over an existing file and
// a save onto the cached file itself.
TEST_F(AttachmentOpenerTest, PlainDocumentIsCachedAndOfferedUnderItsName)
{
    server.route("/files/doc.pdf", {200, "%PDF-1.7", {}, 0, 0, 0, -1});
    const QString url = server.url(QStringLiteral("/files/doc.pdf"));
    const ChatAttachment pdf{url, {}, QStringLiteral("application/pdf"), QStringLiteral("Report 2026.pdf"), {}};

    desktop.answer = std::nullopt; // cancelled
    EXPECT_TRUE(runTask(openChatAttachmentUrl(view.get(), pdf, desktop)));
    EXPECT_EQ(desktop.suggestions, QStringList{QStringLiteral("Report 2026.pdf")});
    EXPECT_TRUE(desktop.toasts.isEmpty());
    // The file is fetched before the panel asks, so it stays in the cache even though the user
    // cancelled.
    const QString cached = appData() + QStringLiteral("/media_playback/") + RemoteMediaCache::cacheFileName(url);
    EXPECT_EQ(readFile(cached), QByteArray("%PDF-1.7"));
    EXPECT_EQ(runTask(downloadChatAttachment(pdf, desktop)), ChatDownloadResult::cancelled);

    desktop.answer = out.file(QStringLiteral("Report 2026.pdf"));
    writeFile(*desktop.answer, "older file, replaced");
    EXPECT_EQ(runTask(downloadChatAttachment(pdf, desktop)), ChatDownloadResult::savedFile);
    EXPECT_EQ(readFile(*desktop.answer), QByteArray("%PDF-1.7"));
    // Three calls have needed the file by now, but the server was asked once; the later ones used
    // the cached copy.
    EXPECT_EQ(server.hits("/files/doc.pdf"), 1);
    EXPECT_TRUE(desktop.toasts.isEmpty()); // downloads show nothing themselves

    // Saving the cached file onto itself copies nothing and still succeeds.
    desktop.answer = cached;
    EXPECT_EQ(runTask(downloadChatAttachment(pdf, desktop)), ChatDownloadResult::savedFile);
    // The content is checked as well as the result: removing the target before copying would have
    // destroyed the source.
    EXPECT_EQ(readFile(cached), QByteArray("%PDF-1.7"));
}

// A local path in a message is accepted if it lies in the application's own folders or the media
// is marked as the user's own. Otherwise a peer could name a file on this machine.
TEST_F(AttachmentOpenerTest, LocalPathsOnlyForOwnMediaOrOurOwnFolders)
{
    const QString outside = out.file(QStringLiteral("elsewhere/secret.txt"));
    ASSERT_TRUE(writeFile(outside, "secret"));
    const QString inside = appData() + QStringLiteral("/media_playback/ours.txt");
    ASSERT_TRUE(writeFile(inside, "ours"));
    desktop.answer = out.file(QStringLiteral("copy.txt"));

    // Tries a bare path, the same path as a file URL, and a system file. Each is both downloaded
    // and opened.
    for (const QString &peer : {outside, QStringLiteral("file://") + outside, QStringLiteral("/etc/passwd")}) {
        EXPECT_EQ(runTask(downloadChatAttachment({peer, {}, {}, {}, {}}, desktop)), ChatDownloadResult::failed)
            << peer.toStdString();
        EXPECT_TRUE(runTask(openChatAttachmentUrl(view.get(), {peer, {}, {}, {}, {}}, desktop)));
    }
    EXPECT_FALSE(QFileInfo::exists(*desktop.answer));
    // One toast per open; the three failed downloads add none.
    EXPECT_EQ(desktop.toasts.size(), 3);
    EXPECT_TRUE(desktop.opened.isEmpty());

    // A sibling folder whose name begins with ours is not ours.
    const QString sibling = appData() + QStringLiteral("_evil/secret.txt");
    ASSERT_TRUE(writeFile(sibling, "secret"));
    EXPECT_FALSE(attachmentLocalPathAllowed(sibling, false));
    EXPECT_TRUE(attachmentLocalPathAllowed(inside, false));

    // A link out of our folder does not count as inside it.
    const QString link = appData() + QStringLiteral("/media_playback/link.txt");
    // The link's own path lies inside our folder and its target outside, so it must be resolved
    // before the comparison.
    ASSERT_TRUE(QFile::link(outside, link));
    EXPECT_FALSE(attachmentLocalPathAllowed(link, false));

    EXPECT_EQ(runTask(downloadChatAttachment({inside, {}, {}, {}, {}}, desktop)), ChatDownloadResult::savedFile);
    EXPECT_EQ(readFile(*desktop.answer), QByteArray("ours"));
    ChatAttachment own{QStringLiteral("file://") + outside, {}, {}, {}, {}};
    // The same outside path was refused above; this flag alone makes the difference.
    own.ownMedia = true;
    EXPECT_EQ(runTask(downloadChatAttachment(own, desktop)), ChatDownloadResult::savedFile);
    // The target held "ours" from the save before, so this also shows that it was replaced.
    EXPECT_EQ(readFile(*desktop.answer), QByteArray("secret"));
    EXPECT_EQ(desktop.suggestions.last(), QStringLiteral("secret.txt"));
}

// The view is destroyed while the task is under way. The download still happens, but with nobody
// left to ask, neither a save panel nor a toast follows.
TEST_F(AttachmentOpenerTest, ClosedViewGetsNoToast)
{
    server.route("/slow.zip", {200, "ZIP", {}, 300, 0, 0, -1});
    desktop.answer = out.file(QStringLiteral("slow.zip"));
    const QString url = server.url(QStringLiteral("/slow.zip"));
    // Becomes null when the widget is destroyed, which lets the task notice; a raw pointer would
    // dangle.
    QPointer<QWidget> weak(view.get());
    // Fires while runTask is waiting for the task below.
    QTimer::singleShot(100, [this] { view.reset(); });
    EXPECT_TRUE(runTask(openChatAttachmentUrl(weak, {url, {}, {}, {}, {}}, desktop)));
    EXPECT_TRUE(weak.isNull());
    EXPECT_TRUE(desktop.suggestions.isEmpty());
    EXPECT_TRUE(desktop.toasts.isEmpty());
    EXPECT_EQ(server.hits("/slow.zip"), 1);
}

TEST(SystemAttachmentDesktop, SavePanelAnswersOnceAndCountsAClosedViewAsCancelled)
{
    TempDir dir;
    auto view = std::make_unique<QWidget>();
    const QString target = dir.file(QStringLiteral("chosen.pdf"));
    // Queued first, because runTask does not return until the dialog is answered. The delay gives
    // the dialog time to open.
    QTimer::singleShot(50, view.get(), [&] {
        auto *dialog = view->findChild<QFileDialog *>();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        // This is the object name of the line edit in Qt's own file dialog; a native dialog would
        // not contain it.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->text(), QStringLiteral("doc.pdf")); // the suggested name
        name->setText(QStringLiteral("chosen.pdf"));
        // accept is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // file dialog's own version still runs.
        static_cast<QDialog *>(dialog)->accept();
    });
    const auto chosen = runTask(AttachmentDesktop::system().chooseSavePath(view.get(), QStringLiteral("doc.pdf"),
                                                                            dir.path()));
    // Two optionals are nested: the outer one says that the task gave a result, the inner one
    // holds the chosen path.
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->value_or(QString()).toStdString(), target.toStdString());

    QTimer::singleShot(50, [&] { view.reset(); });
    const auto closed = runTask(AttachmentDesktop::system().chooseSavePath(view.get(), QStringLiteral("doc.pdf"),
                                                                           dir.path()));
    ASSERT_TRUE(closed.has_value());
    // The task did finish, and its answer is the same empty path as for a cancelled dialog.
    EXPECT_EQ(*closed, std::nullopt);
}
