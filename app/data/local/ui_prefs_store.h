#pragma once

#include "data/local/window_geometry_data.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace ostrel {

// Roster group key -> collapsed, in a fixed order.
using TreeCollapseMap = QList<QPair<QString, bool>>;

// The application-wide "ui_prefs.json" in a data directory. Holds no cache: every load reads the file and
// every save rewrites it whole, so any number of instances (and processes) may share the file. Loads never
// fail (they give their default); saves swallow every failure.
class UiPrefsStore {
public:
    explicit UiPrefsStore(QString directory);

    [[nodiscard]] const QString &directory() const { return _directory; }
    // The path of "ui_prefs.json" inside the directory.
    [[nodiscard]] QString _file() const;

    [[nodiscard]] QCoro::Task<QString> loadLanguagePref() const;
    QCoro::Task<> saveLanguagePref(QString pref) const;

    [[nodiscard]] QCoro::Task<QString> loadThemePref() const;
    QCoro::Task<> saveThemePref(QString pref) const;

    [[nodiscard]] QCoro::Task<std::optional<bool>> loadShowPreview() const;
    QCoro::Task<> saveShowPreview(bool value) const;
    [[nodiscard]] QCoro::Task<std::optional<bool>> loadShowInFocus() const;
    QCoro::Task<> saveShowInFocus(bool value) const;

    [[nodiscard]] QCoro::Task<std::optional<QString>> loadNotificationStyle() const;
    QCoro::Task<> saveNotificationStyle(QString style) const;

    [[nodiscard]] QCoro::Task<bool> loadShowDemoChrome() const;
    QCoro::Task<> saveShowDemoChrome(bool value) const;

    [[nodiscard]] QCoro::Task<TreeCollapseMap> loadTreeCollapse() const;
    QCoro::Task<> saveTreeCollapse(TreeCollapseMap collapse) const;

    [[nodiscard]] QCoro::Task<std::optional<WindowGeometryData>> loadWindowGeometry() const;
    QCoro::Task<> saveWindowGeometry(WindowGeometryData geometry) const;
    QCoro::Task<> clearWindowGeometry() const;

    // The six roster groups with their default collapse state.
    [[nodiscard]] static TreeCollapseMap defaultTreeCollapse();

private:
    using Json = nlohmann::ordered_json;

    // The file's object, or none when it is missing, unreadable, malformed or not an object.
    [[nodiscard]] std::optional<Json> readObject() const;
    // Read, change and rewrite the file under a cross-process lock. The change returns false to leave the
    // file untouched. A file that exists but is not valid JSON is never overwritten. When another process
    // holds the lock, the change is kept and retried from the event loop instead of blocking the caller.
    // Completes when the change is written (or given up on).
    QCoro::Task<> update(std::function<bool(Json &object, bool wasObject)> change) const;
    QCoro::Task<> setKey(const char *key, Json value) const;

    QString _directory;
};

} // namespace ostrel
