#pragma once

#include <QString>
#include <QtGlobal>

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel {

// A conversation's deletion tombstone.
struct DeletedConversationMarker {
    qint64 at = 0;
    std::optional<qint64> revision;

    // Throws nlohmann::json::type_error when "at" is not a number.
    static DeletedConversationMarker fromJson(const nlohmann::ordered_json &json);
    [[nodiscard]] nlohmann::ordered_json toJson() const;
    friend bool operator==(const DeletedConversationMarker &, const DeletedConversationMarker &) = default;
};

// A conversation's archive cursor with the time ranges known to be fetched.
struct MamCursor {
    using Range = std::pair<qint64, qint64>;

    std::optional<qint64> tailTs;
    std::optional<qint64> headTs;
    bool archiveComplete = false;
    // Inclusive [from, to] ranges, sorted, merged by addCover.
    std::vector<Range> covered;

    static MamCursor fromJson(const nlohmann::ordered_json &json);
    [[nodiscard]] nlohmann::ordered_json toJson() const;

    void addCover(qint64 a, qint64 b);
    [[nodiscard]] bool covers(qint64 a, qint64 b) const;
    // Times newest first; the (older, newer) span of the first run of uncovered gaps.
    [[nodiscard]] std::optional<Range> firstUncoveredHole(const std::vector<qint64> &times) const;

    friend bool operator==(const MamCursor &, const MamCursor &) = default;
};

// The per-account JSON side file. This process is its only writer, so the parsed object is read from disk
// once and kept; every change updates it and rewrites the whole file atomically (owner-only temporary file,
// then rename), serialised, so overlapping setters lose nothing and a crash leaves the old or the new file.
class SideFile {
public:
    // Deeper nesting than the format needs marks the file as damaged.
    static constexpr int kMaxNesting = 16;

    explicit SideFile(QString path) : _path(std::move(path)) {}

    [[nodiscard]] const QString &path() const { return _path; }
    // A copy of the file's object; an empty object when missing, unreadable, too deeply nested or not an object.
    [[nodiscard]] nlohmann::ordered_json read() const;
    // Runs `look` on the object under the lock, without copying it.
    void inspect(const std::function<void(const nlohmann::ordered_json &)> &look) const;
    // Applies `change` to the current object and writes it back unless `change` returns false;
    // write failures are ignored.
    void update(const std::function<bool(nlohmann::ordered_json &)> &change);

private:
    const nlohmann::ordered_json &loadedUnlocked() const;

    QString _path;
    mutable std::mutex _mutex;
    mutable std::optional<nlohmann::ordered_json> _json;
    // Disk writes happen outside `_mutex`, so readers never wait for them; a write older than the last one
    // written is skipped (the newer text already holds its change).
    std::mutex _writeMutex;
    quint64 _changes = 0;
    quint64 _written = 0;
};

} // namespace ostrel
