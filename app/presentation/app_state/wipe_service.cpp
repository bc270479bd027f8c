/*
 * Runs the wipe as four steps in a fixed order: native state, secure store, the program's files in
 * the documents directory, then the image cache and upload copies in the temporary directory. A
 * step that gets through adds its label to a list, and the joined list is the result. Both file
 * steps delete through one helper and log an entry that will not go, then carry on with the next.
 */
#include "presentation/app_state/wipe_service.h"

#include "data/feedback/private_temp_dir.h"
#include "data/local/chat_database.h"
#include "data/network/host/ostrel_push.h"
#include "data/network/credentials/secure_store.h"
#include "xmpp/sm_store.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace ostrel {

namespace {

// A link to a directory also reports isDir(), so the link test comes with it: the link itself is
// removed and the contents of its target stay.
bool removeEntry(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}

} // namespace

// Matching is case-sensitive. The "ostrel_v2" and stream-management names match by prefix, so
// files with a suffix added go too; a voice file needs both ends: "voice_1.m4a" matches,
// "voice_1.txt" does not.
bool WipeService::isOwnEntry(const QString &name)
{
    static const QStringList exact = {
        QStringLiteral("ui_prefs.json"),       QStringLiteral("media_playback"), QStringLiteral("video_thumbs"),
        QStringLiteral("instances"),           QStringLiteral("armed_images_v1.txt"),
        // Decrypted media and the diagnostic log hold account data too.
        QStringLiteral("e2e_plaintext"),       QStringLiteral("ostrel-keychain.log"),
    };
    if (exact.contains(name))
        return true;
    if (name.startsWith(QLatin1String("ostrel_v2")))
        return true;
    // The XMPP library's stream-management file and its journal files.
    if (name.startsWith(QString::fromLatin1(xmpp::SmStore::kFileName)))
        return true;
    return name.startsWith(QLatin1String("voice_")) && name.endsWith(QLatin1String(".m4a"));
}

void WipeService::_wipeAppFiles(const QString &directory)
{
    const QDir dir(directory);
    // An empty path would make QDir mean the current working directory, so it has to stop here.
    if (directory.isEmpty() || !dir.exists())
        return;
    // Hidden takes in dot files, and System takes in broken links, which a plain listing leaves
    // out.
    const auto entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (!isOwnEntry(entry.fileName()))
            continue;
        if (!removeEntry(entry.filePath()))
            qWarning().noquote() << "[wipe] could not delete" << entry.filePath() + QStringLiteral(": removal failed");
    }
}

void WipeService::_wipeDirRecursive(const QString &path)
{
    if (!QFileInfo::exists(path))
        return;
    if (!removeEntry(path))
        qWarning().noquote() << "[wipe] could not delete" << path + QStringLiteral(": removal failed");
}

QCoro::Task<QString> WipeService::wipeEverything(WipeEnvironment environment)
{
    QStringList done;

    try {
        if (environment.wipeNativeState)
            co_await environment.wipeNativeState();
        else
            co_await OstrelPush::wipeNativeState();
        done << QStringLiteral("native");
    } catch (const std::exception &e) {
        qWarning().noquote() << "[wipe] native state:" << e.what();
    }

    if (environment.secureStore) {
        const SecureStoreStatus status = co_await environment.secureStore->removeAll(environment.vaultTimeout);
        if (status.ok())
            done << QStringLiteral("vault");
        else
            qWarning().noquote() << "[wipe] secure vault (vault):" << *status.error;
    }

    try {
        QString documents = environment.documentsDir;
        // A failure to resolve the directory throws past the deletion and the label, straight to
        // the catch below.
        if (documents.isEmpty())
            documents = co_await ChatDatabase::resolveAppDataDirectory();
        _wipeAppFiles(documents);
        done << QStringLiteral("data");
    } catch (const std::exception &e) {
        qWarning().noquote() << "[wipe] data dir:" << e.what();
    }

    const QString temp = environment.tempDir.isEmpty() ? privateTempDir() : environment.tempDir;
    if (temp.isEmpty()) {
        qWarning().noquote() << "[wipe] cache: no temporary directory";
    } else {
        _wipeDirRecursive(QDir(temp).filePath(QString::fromLatin1(kImageCacheFolder)));
        // Copies of outgoing attachments.
        const QStringList copies =
            QDir(temp).entryList({QString::fromLatin1(kUploadCopyPrefix) + QLatin1Char('*')}, QDir::Files);
        // entryList returns bare names, so each is joined to the directory again; the QDir::Files
        // filter keeps folders with the same prefix out.
        for (const QString &copy : copies)
            _wipeDirRecursive(QDir(temp).filePath(copy));
        done << QStringLiteral("cache");
    }
    co_return done.join(QStringLiteral(", "));
}

} // namespace ostrel
