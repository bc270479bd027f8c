// Every asset path the code names exists where the program looks: in the build tree and in an install.
#include "data/local/status_tables.h"
#include "presentation/calls/call_tones.h"
#include "presentation/chat_pane/vomo_nudge_sound.h"
#include "presentation/common/smiley_sets.h"
#include "presentation/common/vomo_assets.h"
#include "presentation/common/vomo_status_hint.h"
#include "presentation/desktop/desktop_integration.h"
#include "presentation/media/pixel_smileys.h"
#include "presentation/media/smiley_sheets.h"
#include "presentation/widgets/ostrel_logo.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace ostrel;

namespace {

// The images the tables and widgets name.
QStringList namedImages()
{
    // The list is built from the tables at run time, so an entry added to one of them is tested
    // without a change here. A constant that stands outside the tables has to be added by hand
    // below.
    QStringList out;
    for (const auto &s : standardStatuses())
        out << s.assetPath();
    for (const auto &x : xStatusAssets())
        out << x.assetPath();
    out << kStatusOfflineAsset << kXStatusUnsetAsset << kBirthdayBalloonAsset
        << QString::fromLatin1(DesktopIntegration::kTrayIconAsset) << QString::fromLatin1(OstrelLogo::kAsset);
    for (int id = 0; id < kSmileyEntryCount; ++id)
        out << smileyAssetPath(id);
    for (const QString &name : zolSmileyNames())
        out << zolSmileyAsset(name);
    return out;
}

// Kept apart from the images because these are checked for presence alone and never decoded in
// this file.
QStringList namedSounds() { return {CallTones::kRingtone, CallTones::kRingback, VomoNudgeSound::kAsset}; }

} // namespace

TEST(AssetNames, EveryNamedAssetIsThere)
{
    for (const QString &asset : namedImages()) {
        // An empty path is how the lookup reports a missing file. The assertion stops the whole
        // test at the first one, so later assets go unreported until it is there.
        const QString file = vomoAssetFile(asset);
        ASSERT_FALSE(file.isEmpty()) << asset.toStdString() << " is missing below " << vomoAssetRoot().toStdString();
        // QImage stays null when the data cannot be decoded, so a damaged file that does exist is
        // caught here.
        const QImage image(file);
        ASSERT_FALSE(image.isNull()) << asset.toStdString();
        // For a sheet this measures the whole strip, not one frame.
        EXPECT_GE(image.width(), 16) << asset.toStdString();
    }
    for (const QString &sound : namedSounds())
        EXPECT_FALSE(vomoAssetFile(sound).isEmpty()) << sound.toStdString();

    // Every numbered smiley has a usable sheet entry whose strip holds its frames.
    QFile meta(vomoAssetFile(QStringLiteral("assets/smilyes/sheets/meta.json")));
    ASSERT_TRUE(meta.open(QIODevice::ReadOnly));
    // Broken JSON yields an empty object instead of an error. The loop then fails at id 0, because
    // a missing entry reads as 0 frames.
    const QJsonObject map = QJsonDocument::fromJson(meta.readAll()).object();
    for (int id = 0; id < kSmileyEntryCount; ++id) {
        const QJsonObject e = map.value(QString::number(id)).toObject();
        ASSERT_GE(e.value(QStringLiteral("frames")).toInt(), 1) << id;
        EXPECT_GT(e.value(QStringLiteral("fps")).toDouble(), 0) << id;
        const QImage strip(vomoAssetFile(smileyAssetPath(id)));
        // Frames are square and lie side by side: 3 frames of 32 pixels make a strip of 96 by 32.
        // A strip that did not load would pass as 0 == 0, but the first loop has already asserted
        // that these same paths load.
        EXPECT_EQ(strip.width(), strip.height() * e.value(QStringLiteral("frames")).toInt()) << id;
    }
}

TEST(AssetNames, NoTwoImagesAlike)
{
    // Maps the reduced pixels of each image to the asset that had them last. Keys must match byte
    // for byte, so images that are merely similar pass.
    QHash<QByteArray, QString> seen;
    for (const QString &asset : namedImages()) {
        QImage image(vomoAssetFile(asset));
        ASSERT_FALSE(image.isNull()) << asset.toStdString();
        // A sheet is compared by its first frame, as a still view shows it.
        if (asset.contains(QLatin1String("/sheets/")))
            image = image.copy(0, 0, image.height(), image.height());
        // One size and one pixel layout make the keys comparable whatever the files hold: 24 by 24
        // pixels of 4 bytes give 2304 bytes each.
        image = image.convertToFormat(QImage::Format_ARGB32).scaled(24, 24, Qt::IgnoreAspectRatio,
                                                                    Qt::SmoothTransformation);
        // This constructor copies the bytes, so the key stays valid after the image is gone at the
        // end of the pass.
        const QByteArray key(reinterpret_cast<const char *>(image.constBits()), image.sizeInBytes());
        const auto it = seen.constFind(key);
        // The iterator is dereferenced only in the failure message, which gtest evaluates only
        // when the check fails, that is, when an entry was found.
        EXPECT_TRUE(it == seen.constEnd()) << asset.toStdString() << " looks like " << it->toStdString();
        // After a match the newer name replaces the older one, so a third equal image is reported
        // against the second.
        seen.insert(key, asset);
    }
}

// Walks the sources for literal asset names, so that a name added later without its file fails here.
TEST(AssetNames, EveryLiteralInTheSourcesExists)
{
    const QString source = QString::fromUtf8(OSTREL_SOURCE_DIR);
    static const QRegularExpression literal(QStringLiteral("\"(?:asset:///)?(assets/[A-Za-z0-9_./-]*)\""));
    QStringList names;
    QDirIterator it(source + QStringLiteral("/app"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        for (auto m = literal.globalMatch(text); m.hasNext();)
            names << m.next().captured(1);
    }
    // Without a lower bound the test would pass with nothing checked if the folder moved or the
    // pattern stopped matching.
    ASSERT_GE(names.size(), 10);
    // Only lower-case letters count as an extension. A name ending in .mp3 therefore takes the
    // prefix branch below, which still needs an entry that begins with the full name.
    static const QRegularExpression file(QStringLiteral("\\.[a-z]+$"));
    for (const QString &name : names) {
        const QString path = vomoAssetRoot() + QLatin1Char('/') + name;
        if (file.match(name).hasMatch()) {
            EXPECT_TRUE(QFileInfo(path).isFile()) << name.toStdString();
        } else {
            // A folder or the start of names the code completes: some file there begins with it.
            const QFileInfo start(path);
            // For "assets/x/icon_" this looks in assets/x for entries beginning with icon_. For
            // "assets/x/" it looks in that folder itself with an empty prefix, so any entry will
            // do.
            const QDir folder(name.endsWith(QLatin1Char('/')) ? path : start.path());
            const QString prefix = name.endsWith(QLatin1Char('/')) ? QString() : start.fileName();
            // Subfolders count as well as files. A folder that does not exist gives an empty list
            // and so fails the check.
            const QStringList found = folder.entryList({prefix + QLatin1Char('*')}, QDir::AllEntries | QDir::NoDotAndDotDot);
            EXPECT_FALSE(found.isEmpty()) << name.toStdString();
        }
    }
}

TEST(AssetNames, LookupStaysInsideTheAssetFolder)
{
    // Each name must give the same empty result as a missing file, whether it climbs out through
    // "..", starts at the file system root or leaves nothing after the scheme.
    for (const char *bad : {"asset:///../etc/passwd", "assets/../../etc/passwd", "/etc/passwd", "", "asset:///"})
        EXPECT_TRUE(vomoAssetFile(QString::fromLatin1(bad)).isEmpty()) << bad;
}

// An install lays out the same tree: the program in <prefix>/bin finds it in <prefix>/share/ostrel.
TEST(AssetNames, InstalledProgramFindsTheSameAssets)
{
    // The child's filter does not select this test; the check also keeps a copy run without that
    // filter from installing and starting yet another copy.
    if (qEnvironmentVariableIsSet("OSTREL_ASSETS_INSTALLED_CHILD"))
        GTEST_SKIP() << "runs in the parent";
    test::TempDir prefix;
    const QString build = QString::fromUtf8(OSTREL_BUILD_DIR);
    QProcess install;
    // CMake requires the -D definition before -P. Running the install script of the assets folder
    // alone avoids installing the rest of the build.
    install.start(QStringLiteral("cmake"), {QStringLiteral("-DCMAKE_INSTALL_PREFIX=") + prefix.path(), QStringLiteral("-P"),
                                            build + QStringLiteral("/assets/cmake_install.cmake")});
    ASSERT_TRUE(install.waitForFinished(60000) && install.exitCode() == 0) << install.readAllStandardError().toStdString();
    // QFile::copy does not create folders, so bin has to exist before the copy.
    ASSERT_TRUE(QDir().mkpath(prefix.file(QStringLiteral("bin"))));
    const QString copy = prefix.file(QStringLiteral("bin/assets_test"));
    // The copy keeps the file permissions, so it can be started. It must lie in bin because the
    // expected asset root is worked out from the program's own folder.
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), copy));

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An inherited value must not reach the child, whose asset root has to follow from where the
    // copy lies.
    env.remove(QStringLiteral("OSTREL_ASSET_ROOT"));
    env.insert(QStringLiteral("OSTREL_ASSETS_INSTALLED_CHILD"), QStringLiteral("1"));
    // The copied test finds the application's libraries in the build tree; its assets only in the prefix.
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), build + QStringLiteral("/bin"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // These names must follow any renaming of the two tests, since the check on the output below
    // expects exactly two.
    child.start(copy, {QStringLiteral("--gtest_filter=AssetNames.EveryNamedAssetIsThere:AssetNames.ChildSeesThePrefix")});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString out = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    // The exit code alone proves little: gtest also returns 0 when tests are skipped or the filter
    // matches none. Skipped tests are not counted as passed, so this line shows that both really
    // ran.
    EXPECT_TRUE(out.contains(QLatin1String("[  PASSED  ] 2 tests"))) << out.toStdString();
}

TEST(AssetNames, ChildSeesThePrefix)
{
    if (!qEnvironmentVariableIsSet("OSTREL_ASSETS_INSTALLED_CHILD"))
        GTEST_SKIP() << "runs in the installed copy";
    // For a copy in /tmp/p/bin the root must be exactly /tmp/p/share/ostrel.
    EXPECT_EQ(vomoAssetRoot(), QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/ostrel")));
    EXPECT_FALSE(vomoAssetRoot().startsWith(QString::fromUtf8(OSTREL_BUILD_DIR)));
}
