/*
 * Checks UiPrefsStore against real files in temporary directories: which stored values a load
 * accepts, what a save changes in the file, and how overlapping writers behave. The helpers put
 * raw bytes on disk and read them back without the store, so the file's content is judged
 * independently of the loading code. Loads are gathered into one Loaded value and compared whole,
 * which also catches a key that changed when it should not have. Two tests bring in a competing
 * writer, one by starting this same executable twice as child processes and one by holding the
 * store's lock file.
 */
#include "data/local/ui_prefs_store.h"

#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLockFile>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

using namespace ostrel;
using ostrel::test::runTask;
using ostrel::test::TempDir;

namespace {

using Json = nlohmann::ordered_json;

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this helper but not the
// calling test, which goes on with the failure recorded.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty bytes, so a caller cannot tell it from an empty
// file.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Parses with exceptions turned off: malformed or empty input gives a discarded value, for which
// is_object() is false. With ordered_json, comparing two objects also compares the order of their
// keys, so the equality checks below pin that order too.
Json readJson(const QString &path)
{
    const QByteArray bytes = readFile(path);
    return Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

// Starts from the defaults and overrides the entries whose key matches, keeping their order. A key
// that is not among the defaults is ignored, not appended, so the result has the same groups as
// the default map.
TreeCollapseMap collapseWith(std::initializer_list<QPair<QString, bool>> changes)
{
    TreeCollapseMap map = UiPrefsStore::defaultTreeCollapse();
    for (const auto &[key, value] : changes) {
        for (auto &entry : map) {
            if (entry.first == key)
                entry.second = value;
        }
    }
    return map;
}

// Everything the store reads back from one file.
struct Loaded {
    // The initial values are what a load must give when the file has nothing usable, so a plain
    // Loaded{} stands for "all defaults" in the tests.
    QString language = QStringLiteral("system");
    QString theme = QStringLiteral("light");
    // The optionals keep "not stored" apart from a stored false; the caller of the store has to
    // see the difference.
    std::optional<bool> showPreview;
    std::optional<bool> showInFocus;
    std::optional<QString> notificationStyle;
    bool demoChrome = false;
    TreeCollapseMap treeCollapse = UiPrefsStore::defaultTreeCollapse();
    std::optional<WindowGeometryData> geometry;

    // Compares member by member, so a new field is covered as soon as it is declared, provided
    // loadAll fills it too.
    friend bool operator==(const Loaded &, const Loaded &) = default;
};

// gtest finds this by argument-dependent lookup and uses it to print a mismatch, so it must stay
// in the namespace of Loaded. An unset boolean prints as -1, to differ from 0 and 1.
void PrintTo(const Loaded &l, std::ostream *os)
{
    *os << "{lang=" << l.language.toStdString() << " theme=" << l.theme.toStdString() << " preview="
        << (l.showPreview ? int(*l.showPreview) : -1) << " focus=" << (l.showInFocus ? int(*l.showInFocus) : -1)
        << " style=" << l.notificationStyle.value_or(QStringLiteral("-")).toStdString() << " demo=" << l.demoChrome
        << " collapse=";
    for (const auto &[k, v] : l.treeCollapse)
        *os << k.toStdString() << ':' << v << ',';
    *os << " geometry=";
    if (l.geometry)
        *os << l.geometry->x << ',' << l.geometry->y << ',' << l.geometry->w << ',' << l.geometry->h << ','
            << l.geometry->maximized;
    else
        *os << "none";
    *os << '}';
}

// A field added to Loaded needs its load here as well; otherwise it stays at its default and the
// comparison proves nothing about it.
Loaded loadAll(const UiPrefsStore &store)
{
    Loaded l;
    l.language = *runTask(store.loadLanguagePref());
    l.theme = *runTask(store.loadThemePref());
    l.showPreview = *runTask(store.loadShowPreview());
    l.showInFocus = *runTask(store.loadShowInFocus());
    l.notificationStyle = *runTask(store.loadNotificationStyle());
    l.demoChrome = *runTask(store.loadShowDemoChrome());
    l.treeCollapse = *runTask(store.loadTreeCollapse());
    l.geometry = *runTask(store.loadWindowGeometry());
    return l;
}

struct LoadCase {
    const char *name;
    std::optional<QByteArray> file; // none: no file at all
    Loaded expected;
};

} // namespace

// Writes each case's bytes to a fresh directory and compares the whole load with the expected
// value. Cases that expect Loaded{} show that bad input falls back to the defaults instead of
// failing.
TEST(UiPrefsStoreLoad, ValidationTable)
{
    Loaded allSet;
    allSet.language = QStringLiteral("ru");
    allSet.theme = QStringLiteral("dark");
    allSet.showPreview = false;
    allSet.showInFocus = true;
    allSet.notificationStyle = QStringLiteral("custom");
    allSet.demoChrome = true;
    // The file for this case also holds a group named "someday", which is missing here because a
    // load drops groups it does not know.
    allSet.treeCollapse = collapseWith({{QStringLiteral("groups"), false}, {QStringLiteral("unread"), true}});
    allSet.geometry = WindowGeometryData{-10, 20.5, 800, 600, true};

    // Tree groups are judged one by one: "groups":"yes" falls back to its default while
    // "unread":true beside it is kept.
    Loaded badTypes;
    badTypes.treeCollapse = collapseWith({{QStringLiteral("unread"), true}});

    // Shared by two cases in which themeDark decides, once with no themePref and once with an
    // unknown one.
    Loaded darkOnly;
    darkOnly.theme = QStringLiteral("dark");

    Loaded keepsGoodKeys;
    keepsGoodKeys.language = QStringLiteral("uk");
    keepsGoodKeys.showInFocus = false;

    // Whole numbers are accepted as geometry, and 1 by 1 is a valid size whereas a width of 0 is
    // refused. The text "true" for maximized reads as false without spoiling the rest of the
    // geometry.
    Loaded integerGeometry;
    integerGeometry.geometry = WindowGeometryData{0, 0, 1, 1, false};

    const LoadCase cases[] = {
        {"no file", std::nullopt, Loaded{}},
        {"empty file", QByteArray(""), Loaded{}},
        {"malformed JSON", QByteArray(R"({"languagePref": "ru",)"), Loaded{}},
        {"JSON array", QByteArray(R"([{"languagePref": "ru"}])"), Loaded{}},
        {"JSON null", QByteArray("null"), Loaded{}},
        {"invalid UTF-8", QByteArray("{\"languagePref\": \"r\xff\xfe\"}"), Loaded{}},
        {"every key valid, unknown keys ignored",
         QByteArray(R"({"languagePref":"ru","themePref":"dark","themeDark":true,"showPreview":false,)"
                    R"("showInFocus":true,"notificationStyle":"custom","showDemoChrome":true,)"
                    R"("treeCollapse":{"groups":false,"unread":true,"someday":true},)"
                    R"("windowGeometry":{"x":-10,"y":20.5,"w":800,"h":600,"maximized":true},"future":[1,2]})"),
         allSet},
        {"bad types and out-of-range values",
         QByteArray(R"({"languagePref":"de","themePref":"purple","showPreview":"yes","showInFocus":1,)"
                    R"("notificationStyle":"fancy","showDemoChrome":"true",)"
                    R"("treeCollapse":{"groups":"yes","unread":true},)"
                    R"("windowGeometry":{"x":"1","y":0,"w":10,"h":10}})"),
         badTypes},
        {"only themeDark true", QByteArray(R"({"themeDark":true})"), darkOnly},
        {"unknown theme falls back to themeDark", QByteArray(R"({"themePref":"purple","themeDark":true})"), darkOnly},
        {"unknown theme without themeDark", QByteArray(R"({"themePref":"purple"})"), Loaded{}},
        {"theme not text, themeDark not boolean", QByteArray(R"({"themePref":5,"themeDark":"yes"})"), Loaded{}},
        {"language in the wrong case", QByteArray(R"({"languagePref":"EN"})"), Loaded{}},
        {"geometry width 0", QByteArray(R"({"windowGeometry":{"x":1,"y":2,"w":0,"h":5}})"), Loaded{}},
        {"geometry negative height", QByteArray(R"({"windowGeometry":{"x":1,"y":2,"w":5,"h":-1}})"), Loaded{}},
        {"geometry x missing", QByteArray(R"({"windowGeometry":{"y":2,"w":5,"h":5}})"), Loaded{}},
        {"geometry not an object", QByteArray(R"({"windowGeometry":[1,2,3,4]})"), Loaded{}},
        {"geometry integers, maximized not exactly true",
         QByteArray(R"({"windowGeometry":{"x":0,"y":0,"w":1,"h":1,"maximized":"true"}})"), integerGeometry},
        {"treeCollapse not an object, demo chrome 1", QByteArray(R"({"treeCollapse":[true],"showDemoChrome":1})"),
         Loaded{}},
        {"a broken key does not hide the good ones",
         QByteArray(R"({"languagePref":"uk","windowGeometry":"broken","showInFocus":false,"showPreview":null})"),
         keepsGoodKeys},
    };

    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A new store and directory for each case, so no value can carry over from the case
        // before.
        UiPrefsStore store(dir.path());
        if (c.file)
            writeFile(store._file(), *c.file);
        EXPECT_EQ(loadAll(store), c.expected);
    }
}

TEST(UiPrefsStoreLoad, MissingDirectoryGivesDefaults)
{
    TempDir dir;
    UiPrefsStore store(dir.file(QStringLiteral("not/there")));
    EXPECT_EQ(loadAll(store), Loaded{});
    // Loading must not create the directory or the file as a side effect.
    EXPECT_FALSE(QFile::exists(store._file()));
}

TEST(UiPrefsStoreSave, AnEmptyDirectoryWritesNothing)
{
    // With an empty directory the file name alone would resolve to the filesystem root. The test
    // compares before and after instead of demanding absence, since such a file may already exist
    // on the machine.
    const bool existedBefore = QFile::exists(QStringLiteral("/ui_prefs.json"));
    UiPrefsStore store{QString()};
    runTask(store.saveLanguagePref(QStringLiteral("ru")));
    EXPECT_EQ(QFile::exists(QStringLiteral("/ui_prefs.json")), existedBefore);
    // The skipped save is not remembered in memory either: the load answers the default, not "ru".
    EXPECT_EQ(*runTask(store.loadLanguagePref()), QStringLiteral("system"));
}

TEST(UiPrefsStoreSave, EveryKeyRoundTripsAndKeepsTheOthers)
{
    TempDir dir;
    UiPrefsStore store(dir.path());
    // Keys this version does not know, and values it cannot read, stay in the file untouched.
    writeFile(store._file(), R"({"future":{"a":[1,2]},"showPreview":"maybe"})");

    // Each save has to merge its key into what the file already holds. If one rewrote the file
    // from its own value alone, the earlier keys would be missing from the comparison below.
    runTask(store.saveLanguagePref(QStringLiteral("uk")));
    runTask(store.saveThemePref(QStringLiteral("dark")));
    runTask(store.saveShowInFocus(false));
    runTask(store.saveNotificationStyle(QStringLiteral("native")));
    runTask(store.saveShowDemoChrome(true));
    runTask(store.saveTreeCollapse(collapseWith({{QStringLiteral("friends"), true}})));
    runTask(store.saveWindowGeometry(WindowGeometryData{12, -3.5, 1024, 700, false}));

    // showPreview stays unset here: the file holds "maybe", which a load cannot use and which
    // these saves leave in place.
    Loaded expected;
    expected.language = QStringLiteral("uk");
    expected.theme = QStringLiteral("dark");
    expected.showInFocus = false;
    expected.notificationStyle = QStringLiteral("native");
    expected.demoChrome = true;
    expected.treeCollapse = collapseWith({{QStringLiteral("friends"), true}});
    expected.geometry = WindowGeometryData{12, -3.5, 1024, 700, false};
    EXPECT_EQ(loadAll(store), expected);
    // A second instance on the same directory sees the same file.
    EXPECT_EQ(loadAll(UiPrefsStore(dir.path())), expected);

    const Json json = readJson(store._file());
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json["future"], Json::parse(R"({"a":[1,2]})"));
    EXPECT_EQ(json["showPreview"], "maybe");
    // Saving the theme also writes the boolean themeDark, true for "dark" and false for "system"
    // further down, so the two keys have to change together.
    EXPECT_EQ(json["themeDark"], true);

    runTask(store.saveThemePref(QStringLiteral("system")));
    runTask(store.saveShowPreview(true));
    EXPECT_EQ(*runTask(store.loadThemePref()), QStringLiteral("system"));
    EXPECT_EQ(readJson(store._file())["themeDark"], false);
    EXPECT_EQ(*runTask(store.loadShowPreview()), std::optional<bool>(true));
}

TEST(UiPrefsStoreSave, WritesTheDocumentedShapes)
{
    TempDir dir;
    UiPrefsStore store(dir.path());
    runTask(store.saveWindowGeometry(WindowGeometryData{1, 2, 3, 4, true}));
    // Leaves out most known groups and adds an unknown one, to separate what is written from what
    // is read back.
    TreeCollapseMap custom{{QStringLiteral("groups"), false}, {QStringLiteral("custom-group"), true}};
    runTask(store.saveTreeCollapse(custom));

    const QByteArray text = readFile(store._file());
    // Compares raw text because parsed JSON would hide the details: no spaces, this key order, and
    // whole numbers written as doubles, such as 1.0.
    EXPECT_TRUE(text.contains(R"("windowGeometry":{"x":1.0,"y":2.0,"w":3.0,"h":4.0,"maximized":true})")) << text.constData();
    // The map is stored as given; loading still answers exactly the six known groups.
    EXPECT_TRUE(text.contains(R"("treeCollapse":{"groups":false,"custom-group":true})")) << text.constData();
    EXPECT_EQ(*runTask(store.loadTreeCollapse()), collapseWith({{QStringLiteral("groups"), false}}));
}

TEST(UiPrefsStoreSave, NeverOverwritesAFileThatIsNotValidJson)
{
    TempDir dir;
    UiPrefsStore store(dir.path());
    // An object cut off in the middle. The readable start still says "ru", but the load below must
    // answer "system", so nothing is salvaged from a broken file.
    const QByteArray corrupt = R"({"languagePref":"ru","windowGeometry":{"x":1)";
    writeFile(store._file(), corrupt);

    runTask(store.saveLanguagePref(QStringLiteral("en")));
    runTask(store.saveWindowGeometry(WindowGeometryData{1, 1, 1, 1, false}));
    // Clearing is a write as well and has to respect the damaged file just as the saves do.
    runTask(store.clearWindowGeometry());
    EXPECT_EQ(readFile(store._file()), corrupt);
    EXPECT_EQ(*runTask(store.loadLanguagePref()), QStringLiteral("system"));
}

// The counterpart of the damaged file: this one parses, but an array has no keys to merge into, so
// the save starts again from an empty object.
TEST(UiPrefsStoreSave, ReplacesValidJsonThatIsNotAnObject)
{
    TempDir dir;
    UiPrefsStore store(dir.path());
    writeFile(store._file(), R"(["languagePref","ru"])");
    runTask(store.saveShowDemoChrome(true));
    EXPECT_EQ(readJson(store._file()), Json::parse(R"({"showDemoChrome":true})"));
}

TEST(UiPrefsStoreSave, CreatesTheDirectoryAndLeavesNoStrayFiles)
{
    TempDir dir;
    // Two directory levels are missing, so creating just the last one would not be enough.
    UiPrefsStore store(dir.file(QStringLiteral("nested/root")));
    runTask(store.saveLanguagePref(QStringLiteral("ru")));
    runTask(store.saveShowPreview(false));
    EXPECT_EQ(*runTask(store.loadLanguagePref()), QStringLiteral("ru"));
    // Hidden files are listed too, so a leftover temporary or lock file shows up even if its name
    // starts with a dot.
    EXPECT_EQ(QDir(store.directory()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("ui_prefs.json")});
}

TEST(UiPrefsStoreSave, ClearWindowGeometry)
{
    TempDir dir;
    UiPrefsStore store(dir.path());

    // No file: nothing is created.
    runTask(store.clearWindowGeometry());
    EXPECT_FALSE(QFile::exists(store._file()));

    // A file without the key is left byte for byte.
    const QByteArray spaced = "{ \"languagePref\" : \"ru\" }";
    writeFile(store._file(), spaced);
    runTask(store.clearWindowGeometry());
    EXPECT_EQ(readFile(store._file()), spaced);

    // The key goes; the others stay.
    runTask(store.saveWindowGeometry(WindowGeometryData{5, 6, 7, 8, false}));
    ASSERT_TRUE(runTask(store.loadWindowGeometry())->has_value());
    runTask(store.clearWindowGeometry());
    EXPECT_EQ(*runTask(store.loadWindowGeometry()), std::nullopt);
    EXPECT_EQ(readJson(store._file()), Json::parse(R"({"languagePref":"ru"})"));
}

// Child half of the cross-process test below: runs only when started by it.
TEST(UiPrefsStoreChild, HammerOneKey)
{
    // The parent passes its directory and the role through the environment. In an ordinary run the
    // variable is unset and the test skips itself.
    const QString dirPath = qEnvironmentVariable("OSTREL_UI_PREFS_CHILD_DIR");
    const QString role = qEnvironmentVariable("OSTREL_UI_PREFS_CHILD_ROLE");
    if (dirPath.isEmpty())
        GTEST_SKIP() << "started only by the cross-process test";
    // The parent's final checks depend on this number: after round 150 the geometry has x = 150,
    // and the tree map holds "round":true, as 150 is even, and "n150". Change both places
    // together.
    constexpr int kRounds = 150;
    UiPrefsStore store(dirPath);
    for (int i = 1; i <= kRounds; ++i) {
        if (role == u"geometry")
            runTask(store.saveWindowGeometry(WindowGeometryData{double(i), 0, 100, 100, false}));
        else
            runTask(store.saveTreeCollapse(TreeCollapseMap{{QStringLiteral("round"), i % 2 == 0},
                                                           {QStringLiteral("n%1").arg(i), true}}));
    }
}

TEST(UiPrefsStoreProcesses, OverlappingSavesFromTwoProcessesKeepBothKeys)
{
    TempDir dir;
    UiPrefsStore store(dir.path());
    // Puts a valid object on disk before the children start, so even the first read in the loop
    // below has something whole to find.
    runTask(store.saveLanguagePref(QStringLiteral("uk")));

    QList<QProcess *> children;
    for (const QString &role : {QStringLiteral("geometry"), QStringLiteral("collapse")}) {
        auto *child = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("OSTREL_UI_PREFS_CHILD_DIR"), dir.path());
        env.insert(QStringLiteral("OSTREL_UI_PREFS_CHILD_ROLE"), role);
        child->setProcessEnvironment(env);
        child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Runs this same executable again with a filter that selects just the child test, so no
        // separate helper program is needed.
        child->start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--gtest_filter=UiPrefsStoreChild.*")});
        children.append(child);
    }

    // While both write, every read sees a whole object: a write never shows half a file.
    int reads = 0;
    int torn = 0;
    const auto running = [&] {
        for (QProcess *c : children) {
            if (c->state() != QProcess::NotRunning)
                return true;
        }
        return false;
    };
    while (running()) {
        // The short wait also lets QProcess notice that a child has ended. No event loop runs
        // here, so without it state() would not change and the loop would not finish.
        for (QProcess *c : children)
            c->waitForFinished(1);
        ++reads;
        // Half a file, an empty one and a missing one all fail to parse as an object, so each of
        // them counts as torn.
        if (!readJson(store._file()).is_object())
            ++torn;
    }
    for (QProcess *c : children) {
        // A child that skipped its test would also exit with 0. The values checked at the end are
        // what prove that both really wrote.
        EXPECT_EQ(c->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(c->exitCode(), 0);
        delete c;
    }
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0);

    // Each process's last write survives the other's, and the first key is still there.
    const Json json = readJson(store._file());
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json["languagePref"], "uk");
    // A save that read the file before the other process wrote and stored it afterwards would
    // bring back an older round, or drop the other key altogether.
    EXPECT_EQ(json["windowGeometry"]["x"], 150.0);
    EXPECT_EQ(json["treeCollapse"], Json::parse(R"({"round":true,"n150":true})"));
}

TEST(UiPrefsStoreSave, ALockedFileNeitherBlocksTheCallerNorLosesTheSave)
{
    TempDir dir;
    UiPrefsStore store(dir.path());
    runTask(store.saveLanguagePref(QStringLiteral("ru")));
    // This is the lock file name the store itself uses. Holding it makes the store wait as it
    // would for another instance.
    auto other = std::make_unique<QLockFile>(store._file() + QStringLiteral(".lock"));
    ASSERT_TRUE(other->tryLock(0)); // another instance in the middle of its save

    QElapsedTimer started;
    started.start();
    // The tasks are kept, not awaited, because neither can finish while the lock is held; waiting
    // here would block the test.
    auto language = store.saveLanguagePref(QStringLiteral("uk"));
    auto theme = store.saveThemePref(QStringLiteral("dark"));
    EXPECT_LT(started.elapsed(), 1000); // the save does not sit on the calling thread
    // This process sees its own saves at once; the file gets them when the lock is free.
    EXPECT_EQ(*runTask(store.loadLanguagePref()), "uk");
    EXPECT_EQ(*runTask(store.loadThemePref()), "dark");
    // The file still has the old value, which shows that the two loads above were answered from
    // saves not yet written.
    EXPECT_EQ(readJson(store._file())["languagePref"], "ru");
    // Holds the lock a while longer, so the saves must outlast a real wait and not just a brief
    // collision.
    ostrel::test::spinFor(std::chrono::milliseconds(300));
    other.reset();
    EXPECT_TRUE(runTask(std::move(language)));
    EXPECT_TRUE(runTask(std::move(theme)));
    // Both saves made during the wait reach the file, neither replacing the other.
    EXPECT_EQ(readJson(store._file()), Json::parse(R"({"languagePref":"uk","themePref":"dark","themeDark":true})"));
}

TEST(UiPrefsStoreLoad, DeeplyNestedFileIsDamagedAndNeverWalked)
{
    TempDir dir;
    UiPrefsStore store(dir.path());
    // 100,000 levels in 200 KB: walking it recursively would overflow the stack.
    const QByteArray deep = "{\"treeCollapse\":" + QByteArray(100'000, '[') + QByteArray(100'000, ']') + "}";
    writeFile(store._file(), deep);
    EXPECT_EQ(*runTask(store.loadTreeCollapse()), UiPrefsStore::defaultTreeCollapse());
    EXPECT_EQ(*runTask(store.loadLanguagePref()), "system");
    // The brackets balance, so the text is well-formed JSON and is refused for its depth alone. A
    // save must then leave it as it is, like a file that does not parse.
    runTask(store.saveLanguagePref(QStringLiteral("uk")));
    EXPECT_EQ(readFile(store._file()), deep); // damaged: left for the user, as other damaged files are
}
