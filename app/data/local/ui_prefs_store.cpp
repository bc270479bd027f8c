#include "data/local/ui_prefs_store.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>

#include <utility>

namespace ostrel {

namespace {

constexpr auto kFileName = "ui_prefs.json";
constexpr auto kLockSuffix = ".lock";
// Another process holds the lock only for one small read-modify-write.
constexpr int kLockWaitMs = 3000;
constexpr int kStaleLockMs = 15000;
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

nlohmann::ordered_json parse(const QByteArray &bytes)
{
    return nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

std::string toStd(const QString &text)
{
    return text.toStdString();
}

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

std::optional<UiPrefsStore::Json> UiPrefsStore::readObject() const
{
    if (_directory.isEmpty())
        return std::nullopt;
    QByteArray bytes;
    if (readFile(_file(), bytes) != ReadStatus::Ok)
        return std::nullopt;
    Json json = parse(bytes);
    if (!json.is_object())
        return std::nullopt;
    return json;
}

void UiPrefsStore::update(const std::function<bool(Json &, bool)> &change) const
{
    // An empty directory would put the file at the filesystem root.
    if (_directory.isEmpty() || !QDir().mkpath(_directory)) {
        qWarning().noquote() << "[uiPrefs] cannot create the data directory";
        return;
    }
    // Saves from other instances of the program must not interleave their read-modify-write with ours.
    QLockFile lock(_file() + QLatin1String(kLockSuffix));
    lock.setStaleLockTime(kStaleLockMs);
    if (!lock.tryLock(kLockWaitMs)) {
        qWarning().noquote() << "[uiPrefs] preferences file is locked; save skipped";
        return;
    }

    Json object = Json::object();
    bool wasObject = false;
    QByteArray bytes;
    switch (readFile(_file(), bytes)) {
    case ReadStatus::Missing:
        break;
    case ReadStatus::Failed:
        qWarning().noquote() << "[uiPrefs] preferences file unreadable; save skipped";
        return;
    case ReadStatus::Ok: {
        Json json = parse(bytes);
        if (json.is_discarded()) {
            qWarning().noquote() << "[uiPrefs] preferences file is not valid JSON; save skipped";
            return;
        }
        if (json.is_object()) {
            object = std::move(json);
            wasObject = true;
        }
        break;
    }
    }

    if (!change(object, wasObject))
        return;

    const std::string text = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    QSaveFile out(_file());
    if (!out.open(QIODevice::WriteOnly)
        || out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())
        || !out.commit()) {
        qWarning().noquote() << "[uiPrefs] preferences file not written:" << out.errorString();
    }
}

void UiPrefsStore::setKey(const char *key, Json value) const
{
    update([&](Json &object, bool) {
        object[key] = std::move(value);
        return true;
    });
}

QCoro::Task<QString> UiPrefsStore::loadLanguagePref() const
{
    const auto object = readObject();
    const auto value = object ? textAt(*object, kLanguagePref) : std::nullopt;
    static const QStringList known{QStringLiteral("en"), QStringLiteral("ru"), QStringLiteral("uk"),
                                   QStringLiteral("system")};
    co_return value && known.contains(*value) ? *value : QStringLiteral("system");
}

QCoro::Task<> UiPrefsStore::saveLanguagePref(QString pref) const
{
    setKey(kLanguagePref, toStd(pref));
    co_return;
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
    update([&](Json &object, bool) {
        object[kThemePref] = toStd(pref);
        object[kThemeDark] = pref == u"dark";
        return true;
    });
    co_return;
}

QCoro::Task<std::optional<bool>> UiPrefsStore::loadShowPreview() const
{
    const auto object = readObject();
    co_return object ? boolAt(*object, kShowPreview) : std::nullopt;
}

QCoro::Task<> UiPrefsStore::saveShowPreview(bool value) const
{
    setKey(kShowPreview, value);
    co_return;
}

QCoro::Task<std::optional<bool>> UiPrefsStore::loadShowInFocus() const
{
    const auto object = readObject();
    co_return object ? boolAt(*object, kShowInFocus) : std::nullopt;
}

QCoro::Task<> UiPrefsStore::saveShowInFocus(bool value) const
{
    setKey(kShowInFocus, value);
    co_return;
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
    setKey(kNotificationStyle, toStd(style));
    co_return;
}

QCoro::Task<bool> UiPrefsStore::loadShowDemoChrome() const
{
    const auto object = readObject();
    co_return object && boolAt(*object, kShowDemoChrome).value_or(false);
}

QCoro::Task<> UiPrefsStore::saveShowDemoChrome(bool value) const
{
    setKey(kShowDemoChrome, value);
    co_return;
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
    setKey(kTreeCollapse, std::move(map));
    co_return;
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
    setKey(kWindowGeometry, geometry.toJson());
    co_return;
}

QCoro::Task<> UiPrefsStore::clearWindowGeometry() const
{
    if (!QFileInfo::exists(_file()))
        co_return;
    update([](Json &object, bool wasObject) { return wasObject && object.erase(kWindowGeometry) > 0; });
    co_return;
}

} // namespace ostrel
