/*
 * Keeps user interface preferences as keys of one JSON object in a file that several processes may
 * share. Loads read the file afresh, apply this process's waiting saves on top and fall back to a
 * default or to nothing when a value is absent or of the wrong type. Saves are functions that edit
 * the object; update runs them in a read-modify-write under a lock file, so keys it does not touch
 * survive. When the lock is taken, the edits queue per file path in a map shared by all stores,
 * and the first waiting save retries on behalf of those behind it. The map has no lock of its own,
 * so the calls belong on the UI thread.
 */
#include "data/local/ui_prefs_store.h"

#include "data/local/local_files.h"

#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>

#include <map>
#include <utility>
#include <vector>

namespace ostrel {

namespace {

constexpr auto kFileName = "ui_prefs.json";
constexpr auto kLockSuffix = ".lock";
// Another process holds the lock only for one small read-modify-write: a save waits briefly on the calling
// (UI) thread, then is retried from the event loop until the give-up time.
constexpr int kLockWaitMs = 20;
constexpr int kRetryEveryMs = 100;
// Counted from the save that opened the queue. Each round sleeps 100 ms and waits up to 20 ms for
// the lock, so this allows roughly 125 tries.
constexpr int kGiveUpMs = 15000;
constexpr int kStaleLockMs = 15000;
// The format nests three levels; a deeper file is damaged (and would overflow the stack when walked).
constexpr int kMaxNesting = 16;
// The file holds a handful of keys; anything far larger is not ours.
constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;

constexpr auto kLanguagePref = "languagePref";
constexpr auto kThemePref = "themePref";
constexpr auto kThemeDark = "themeDark";
constexpr auto kShowPreview = "showPreview";
constexpr auto kShowInFocus = "showInFocus";
constexpr auto kNotificationStyle = "notificationStyle";
constexpr auto kShowDemoChrome = "showDemoChrome";
constexpr auto kTreeCollapse = "treeCollapse";
constexpr auto kWindowGeometry = "windowGeometry";

// Missing and Failed must stay apart: a save may start a new object when there is no file, but
// must leave alone a file it could not read.
enum class ReadStatus { Missing, Failed, Ok };

ReadStatus readFile(const QString &path, QByteArray &out)
{
    QFile file(path);
    if (!file.exists())
        return ReadStatus::Missing;
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes)
        return ReadStatus::Failed;
    out = file.readAll();
    return file.error() == QFileDevice::NoError ? ReadStatus::Ok : ReadStatus::Failed;
}

// Discarded when malformed or nested too deeply.
nlohmann::ordered_json parse(const QByteArray &bytes)
{
    // Checked on the raw bytes, before any tree is built that would have to be walked.
    if (!jsonNestingWithin(bytes, kMaxNesting))
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    // The last argument turns exceptions off: malformed text comes back as a discarded value,
    // which callers test for.
    return nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

using Change = std::function<bool(nlohmann::ordered_json &object, bool wasObject)>;

// Saves that found the file locked, per file, in the order they were asked for (UI thread only).
struct PendingSaves {
    std::vector<Change> changes;
    QElapsedTimer since;
    // Tells this queue from a later one for the same path, so a waiting save does not mistake a
    // new queue for its own. nextBatch starts at 1, so 0 is never handed out.
    quint64 batch = 0;
};

quint64 nextBatch()
{
    static quint64 batch = 0;
    return ++batch;
}

std::map<QString, PendingSaves> &pendingSaves()
{
    // Never deleted, so a save resumed late in shutdown does not meet a destroyed map.
    static auto *pending = new std::map<QString, PendingSaves>;
    return *pending;
}

// Done means "do not retry", not "written": an unreadable file, a failed write and a change that
// altered nothing all end in Done. Only Locked leads to another try.
enum class ApplyResult { Done, Locked };

// One read-modify-write of the file under the cross-process lock, applying `changes` in order.
ApplyResult applyLocked(const QString &path, const std::vector<Change> &changes)
{
    QLockFile lock(path + QLatin1String(kLockSuffix));
    lock.setStaleLockTime(kStaleLockMs);
    if (!lock.tryLock(kLockWaitMs))
        return ApplyResult::Locked;

    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // Stays false for a missing file and for valid JSON of another kind, such as an array; in both
    // cases the changes start from an empty object.
    bool wasObject = false;
    QByteArray bytes;
    switch (readFile(path, bytes)) {
    case ReadStatus::Missing:
        break;
    case ReadStatus::Failed:
        qWarning().noquote() << "[uiPrefs] preferences file unreadable; save skipped";
        return ApplyResult::Done;
    case ReadStatus::Ok: {
        nlohmann::ordered_json json = parse(bytes);
        if (json.is_discarded()) {
            qWarning().noquote() << "[uiPrefs] preferences file is not valid JSON; save skipped";
            return ApplyResult::Done;
        }
        if (json.is_object()) {
            object = std::move(json);
            wasObject = true;
        }
        break;
    }
    }

    bool changed = false;
    for (const Change &change : changes) {
        // Once one change has stored something, the later ones see an existing object, just as if
        // each had been saved on its own.
        if (change(object, wasObject)) {
            changed = true;
            wasObject = true;
        }
    }
    if (!changed)
        return ApplyResult::Done;

    // With `replace`, invalid UTF-8 in a string is written as U+FFFD; the default handler would
    // throw here.
    const std::string text = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failed write
    // leaves the old preferences intact and readers, which take no lock, do not see half a file.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)
        || out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())
        || !out.commit()) {
        qWarning().noquote() << "[uiPrefs] preferences file not written:" << out.errorString();
    }
    return ApplyResult::Done;
}

std::string toStd(const QString &text)
{
    return text.toStdString();
}

// A value of another type counts as absent: "themeDark": 1 gives nullopt, not true.
std::optional<bool> boolAt(const nlohmann::ordered_json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

std::optional<QString> textAt(const nlohmann::ordered_json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

UiPrefsStore::UiPrefsStore(QString directory) : _directory(std::move(directory)) {}

QString UiPrefsStore::_file() const
{
    return _directory + QLatin1Char('/') + QLatin1String(kFileName);
}

TreeCollapseMap UiPrefsStore::defaultTreeCollapse()
{
    return {
        {QStringLiteral("unread"), false},
        {QStringLiteral("friends"), false},
        {QStringLiteral("groups"), true},
        {QStringLiteral("contact-team"), false},
        {QStringLiteral("contact-friends"), false},
        {QStringLiteral("contact-beta"), true},
    };
}

// Gives nullopt when there is neither a readable object nor a waiting change that stored
// something. Waiting changes run here on a copy and again when the file is written, so a change
// must be repeatable and must not use up what it captured.
std::optional<UiPrefsStore::Json> UiPrefsStore::readObject() const
{
    if (_directory.isEmpty())
        return std::nullopt;
    std::optional<Json> object;
    QByteArray bytes;
    if (readFile(_file(), bytes) == ReadStatus::Ok) {
        Json json = parse(bytes);
        if (json.is_object())
            object = std::move(json);
    }
    // Saves still waiting for the lock are already what this process sees.
    const auto pending = pendingSaves().find(_file());
    if (pending != pendingSaves().end()) {
        Json json = object.value_or(Json::object());
        bool wasObject = object.has_value();
        for (const Change &change : pending->second.changes) {
            if (change(json, wasObject))
                wasObject = true;
        }
        if (wasObject)
            object = std::move(json);
    }
    return object;
}

// Completes when the change has been applied or given up; the caller is not told which. After the
// first suspension it uses only its locals and the shared map, not the store's members.
QCoro::Task<> UiPrefsStore::update(std::function<bool(Json &, bool)> change) const
{
    // An empty directory would put the file at the filesystem root.
    if (_directory.isEmpty() || !QDir().mkpath(_directory)) {
        qWarning().noquote() << "[uiPrefs] cannot create the data directory";
        co_return;
    }
    // Saves from other instances of the program must not interleave their read-modify-write with ours; while
    // earlier saves of this process wait for the lock, later ones queue behind them in order.
    const QString path = _file();
    const auto stillPending = [path](quint64 batch) {
        const auto it = pendingSaves().find(path);
        return it != pendingSaves().end() && it->second.batch == batch;
    };
    // No suspension lies between this lookup and the insertion below, so no other save on this
    // thread can open a queue for the path in between.
    if (const auto pending = pendingSaves().find(path); pending != pendingSaves().end()) {
        pending->second.changes.push_back(std::move(change));
        const quint64 batch = pending->second.batch;
        // Only waits: the save that opened the queue applies this change with its own and then
        // removes the queue, which ends the loop.
        while (stillPending(batch))
            co_await QCoro::sleepFor(std::chrono::milliseconds(kRetryEveryMs));
        co_return;
    }
    if (applyLocked(path, {change}) == ApplyResult::Done)
        co_return;
    // Another process holds the lock: retry from the event loop instead of blocking the caller's thread.
    const quint64 batch = nextBatch();
    PendingSaves &queued = pendingSaves()[path];
    queued.changes.push_back(std::move(change));
    queued.since.start();
    queued.batch = batch;
    while (true) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(kRetryEveryMs));
        // Looked up again after each sleep, since a reference held across the suspension would
        // depend on nobody having changed the map.
        const auto it = pendingSaves().find(path);
        if (it == pendingSaves().end() || it->second.batch != batch)
            co_return;
        if (applyLocked(path, it->second.changes) == ApplyResult::Done) {
            pendingSaves().erase(it);
            co_return;
        }
        // Drops the whole queue, including saves that joined late: one that joined after 14 s gets
        // only about one more second. Loads then show the file's values again.
        if (it->second.since.hasExpired(kGiveUpMs)) {
            qWarning().noquote() << "[uiPrefs] preferences file stays locked; saves skipped";
            pendingSaves().erase(it);
            co_return;
        }
    }
}

// `key` is kept as a pointer until the queue is done, so it must outlive the call, as the
// constants above do. The value is copied into the object, not moved, because the change may run
// several times.
QCoro::Task<> UiPrefsStore::setKey(const char *key, Json value) const
{
    return update([key, value = std::move(value)](Json &object, bool) {
        object[key] = value;
        return true;
    });
}

QCoro::Task<QString> UiPrefsStore::loadLanguagePref() const
{
    const auto object = readObject();
    const auto value = object ? textAt(*object, kLanguagePref) : std::nullopt;
    static const QStringList known{QStringLiteral("en"), QStringLiteral("ru"), QStringLiteral("uk"),
                                   QStringLiteral("system")};
    // Saving does not check the text, so an unknown language is caught here and read as "system",
    // as is a missing one.
    co_return value && known.contains(*value) ? *value : QStringLiteral("system");
}

QCoro::Task<> UiPrefsStore::saveLanguagePref(QString pref) const
{
    co_await setKey(kLanguagePref, toStd(pref));
}

QCoro::Task<QString> UiPrefsStore::loadThemePref() const
{
    const auto object = readObject();
    if (!object)
        co_return QStringLiteral("light");
    const auto value = textAt(*object, kThemePref);
    if (value && (*value == u"light" || *value == u"dark" || *value == u"system"))
        co_return *value;
    // Older files kept only the boolean.
    co_return boolAt(*object, kThemeDark).value_or(false) ? QStringLiteral("dark") : QStringLiteral("light");
}

QCoro::Task<> UiPrefsStore::saveThemePref(QString pref) const
{
    // Built apart from the co_await: g++ 12 destroys a temporary of the awaited expression twice.
    std::function<bool(Json &, bool)> change = [pref](Json &object, bool) {
        object[kThemePref] = toStd(pref);
        // Keeps the older boolean in step with the text. "system" stores false, so a reader that
        // knows only the boolean sees light.
        object[kThemeDark] = pref == u"dark";
        return true;
    };
    co_await update(std::move(change));
}

// An empty result means the user's choice is not stored, which the caller can tell from a stored
// false.
QCoro::Task<std::optional<bool>> UiPrefsStore::loadShowPreview() const
{
    const auto object = readObject();
    co_return object ? boolAt(*object, kShowPreview) : std::nullopt;
}

QCoro::Task<> UiPrefsStore::saveShowPreview(bool value) const
{
    co_await setKey(kShowPreview, value);
}

QCoro::Task<std::optional<bool>> UiPrefsStore::loadShowInFocus() const
{
    const auto object = readObject();
    co_return object ? boolAt(*object, kShowInFocus) : std::nullopt;
}

QCoro::Task<> UiPrefsStore::saveShowInFocus(bool value) const
{
    co_await setKey(kShowInFocus, value);
}

QCoro::Task<std::optional<QString>> UiPrefsStore::loadNotificationStyle() const
{
    const auto object = readObject();
    const auto value = object ? textAt(*object, kNotificationStyle) : std::nullopt;
    if (value && (*value == u"native" || *value == u"custom"))
        co_return value;
    co_return std::nullopt;
}

QCoro::Task<> UiPrefsStore::saveNotificationStyle(QString style) const
{
    co_await setKey(kNotificationStyle, toStd(style));
}

QCoro::Task<bool> UiPrefsStore::loadShowDemoChrome() const
{
    const auto object = readObject();
    co_return object && boolAt(*object, kShowDemoChrome).value_or(false);
}

QCoro::Task<> UiPrefsStore::saveShowDemoChrome(bool value) const
{
    co_await setKey(kShowDemoChrome, value);
}

QCoro::Task<TreeCollapseMap> UiPrefsStore::loadTreeCollapse() const
{
    TreeCollapseMap result = defaultTreeCollapse();
    const auto object = readObject();
    if (!object)
        co_return result;
    const auto stored = object->find(kTreeCollapse);
    if (stored == object->end() || !stored->is_object())
        co_return result;
    // Walks the default keys, not the stored ones: a file with only "groups": false opens that
    // group and leaves "contact-beta" collapsed, and stored keys without a default are ignored.
    for (auto &[key, collapsed] : result) {
        if (const auto value = boolAt(*stored, key.toStdString().c_str()))
            collapsed = *value;
    }
    co_return result;
}

QCoro::Task<> UiPrefsStore::saveTreeCollapse(TreeCollapseMap collapse) const
{
    Json map = Json::object();
    for (const auto &[key, collapsed] : std::as_const(collapse))
        map[toStd(key)] = collapsed;
    // Replaces the stored map as a whole, so a key missing from `collapse` disappears from the
    // file.
    co_await setKey(kTreeCollapse, std::move(map));
}

QCoro::Task<std::optional<WindowGeometryData>> UiPrefsStore::loadWindowGeometry() const
{
    const auto object = readObject();
    if (!object)
        co_return std::nullopt;
    const auto stored = object->find(kWindowGeometry);
    if (stored == object->end())
        co_return std::nullopt;
    co_return WindowGeometryData::fromJson(*stored);
}

QCoro::Task<> UiPrefsStore::saveWindowGeometry(WindowGeometryData geometry) const
{
    co_await setKey(kWindowGeometry, geometry.toJson());
}

QCoro::Task<> UiPrefsStore::clearWindowGeometry() const
{
    // Returns before update would create the directory and take the lock.
    if (!QFileInfo::exists(_file()))
        co_return;
    std::function<bool(Json &, bool)> change = [](Json &object, bool wasObject) {
        // Returns false when the key is not there, and the file is then not rewritten.
        return wasObject && object.erase(kWindowGeometry) > 0;
    };
    co_await update(std::move(change));
}

} // namespace ostrel
