/*
 * Keeps a JSON object in memory with a file behind it, and converts deletion markers and archive
 * cursors to and from JSON. SideFile loads the file on first use, hands out copies or a locked
 * look, and writes a full snapshot after each accepted change. MamCursor keeps the time ranges
 * already covered and finds the gaps between known times. Its covers test needs one range to hold
 * both ends, so it leans on addCover joining neighbours.
 */
#include "data/local/side_file.h"

#include "data/local/local_files.h"

#include <QFile>

#include <algorithm>

namespace ostrel {

namespace {

// A JSON number as an integer; a non-number or an out-of-range number throws a type error for the caller,
// as a malformed entry.
qint64 jsonInt(const nlohmann::ordered_json &v)
{
    if (v.is_number_integer())
        return v.get<qint64>();
    // Fractions are cut toward zero, so 12.9 gives 12; get<double> throws the type error for a
    // non-number.
    if (const auto n = truncatedInt64(v.get<double>()))
        return *n;
    throw nlohmann::ordered_json::type_error::create(302, "number out of range", &v);
}

std::optional<qint64> optionalInt(const nlohmann::ordered_json &obj, const char *key)
{
    const auto it = obj.find(key);
    // A missing key and an explicit null both mean no value, which lets the nulls written by
    // MamCursor::toJson read back as empty.
    if (it == obj.end() || it->is_null())
        return std::nullopt;
    return jsonInt(*it);
}

} // namespace

DeletedConversationMarker DeletedConversationMarker::fromJson(const nlohmann::ordered_json &json)
{
    DeletedConversationMarker m;
    // The time is required: a missing key throws, while a missing revision is accepted.
    m.at = jsonInt(json.at("at"));
    m.revision = optionalInt(json, "rev");
    return m;
}

nlohmann::ordered_json DeletedConversationMarker::toJson() const
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["at"] = at;
    if (revision)
        out["rev"] = *revision;
    return out;
}

MamCursor MamCursor::fromJson(const nlohmann::ordered_json &json)
{
    MamCursor c;
    const auto cov = json.find("cov");
    if (cov != json.end() && cov->is_array()) {
        for (const auto &item : *cov) {
            // Entries of another shape are skipped, but a number out of range still throws from
            // jsonInt.
            if (item.is_array() && item.size() >= 2 && item[0].is_number() && item[1].is_number())
                c.covered.emplace_back(jsonInt(item[0]), jsonInt(item[1]));
        }
    }
    c.tailTs = optionalInt(json, "tail");
    c.headTs = optionalInt(json, "head");
    const auto done = json.find("done");
    c.archiveComplete = done != json.end() && done->is_boolean() && done->get<bool>();
    return c;
}

nlohmann::ordered_json MamCursor::toJson() const
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["tail"] = tailTs ? nlohmann::ordered_json(*tailTs) : nlohmann::ordered_json(nullptr);
    out["head"] = headTs ? nlohmann::ordered_json(*headTs) : nlohmann::ordered_json(nullptr);
    out["done"] = archiveComplete;
    nlohmann::ordered_json cov = nlohmann::ordered_json::array();
    for (const auto &[from, to] : covered)
        cov.push_back(nlohmann::ordered_json::array({from, to}));
    out["cov"] = cov;
    return out;
}

void MamCursor::addCover(qint64 a, qint64 b)
{
    // The ends may come in either order. With 1..5 covered, adding 9..6 stores 6..9 and the merge
    // below makes 1..9, whereas 7..9 would stay apart because 6 is uncovered.
    covered.emplace_back(std::min(a, b), std::max(a, b));
    // The merge compares each range only with the last one kept, so it needs them ordered by
    // start.
    std::stable_sort(covered.begin(), covered.end(), [](const Range &x, const Range &y) { return x.first < y.first; });
    std::vector<Range> merged;
    for (const Range &r : covered) {
        // Adjacent ranges join; `first - 1` cannot overflow once `first` is above `second`, unlike `second + 1`.
        if (merged.empty() || (r.first > merged.back().second && r.first - 1 > merged.back().second))
            merged.push_back(r);
        else
            merged.back().second = std::max(merged.back().second, r.second);
    }
    covered = std::move(merged);
}

bool MamCursor::covers(qint64 a, qint64 b) const
{
    const qint64 lo = std::min(a, b);
    const qint64 hi = std::max(a, b);
    return std::any_of(covered.begin(), covered.end(),
                       [&](const Range &r) { return r.first <= lo && r.second >= hi; });
}

// Expects times newest first and joins neighbouring uncovered steps into one hole. For 50, 40, 30,
// 20 with 40..50 and 20..30 covered, the step from 40 to 30 sets both bounds, the next covered
// step ends the search, and the result is 30..40.
std::optional<MamCursor::Range> MamCursor::firstUncoveredHole(const std::vector<qint64> &times) const
{
    if (times.size() < 2)
        return std::nullopt;
    std::optional<qint64> lower;
    std::optional<qint64> upper;
    for (size_t i = 0; i + 1 < times.size(); ++i) {
        const qint64 newer = times[i];
        const qint64 older = times[i + 1];
        // Equal times or times out of order leave no gap to test.
        if (older >= newer)
            continue;
        if (!covers(older, newer)) {
            if (!upper)
                upper = newer;
            lower = older;
        } else if (upper) {
            break;
        }
    }
    if (upper && lower)
        return Range{*lower, *upper};
    return std::nullopt;
}

nlohmann::ordered_json SideFile::read() const
{
    std::lock_guard lock(_mutex);
    return loadedUnlocked();
}

void SideFile::inspect(const std::function<void(const nlohmann::ordered_json &)> &look) const
{
    std::lock_guard lock(_mutex);
    // Runs under the lock on the cached object itself, without a copy, so look must not keep the
    // reference after it returns.
    look(loadedUnlocked());
}

void SideFile::update(const std::function<bool(nlohmann::ordered_json &)> &change)
{
    std::string text;
    quint64 version = 0;
    {
        std::lock_guard lock(_mutex);
        // The change works on a copy, so returning false or throwing leaves the cached state
        // untouched.
        nlohmann::ordered_json json = loadedUnlocked();
        if (!change(json))
            return;
        _json = std::move(json);
        try {
            text = _json->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        } catch (const std::exception &) {
            return;
        }
        // Numbered under the same lock as the change, so a higher version always holds the later
        // state.
        version = ++_changes;
    }
    // A separate lock for the disk write lets readers go on meanwhile. Threads may arrive here out
    // of order: if version 2 is already written, version 1 is dropped, as its change is contained
    // in 2.
    std::lock_guard lock(_writeMutex);
    if (version < _written)
        return;
    _written = version;
    (void)writeFileAtomically(_path, QByteArray(text.data(), qsizetype(text.size())));
}

const nlohmann::ordered_json &SideFile::loadedUnlocked() const
{
    if (_json)
        return *_json;
    // Set before reading, so a file that is missing, nested too deeply or not an object counts as
    // empty and is not read again.
    _json = nlohmann::ordered_json::object();
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly))
        return *_json;
    const QByteArray bytes = file.readAll();
    // Checked before parsing: a deeply nested file would overflow the stack in any later recursive walk.
    if (!jsonNestingWithin(bytes, kMaxNesting))
        return *_json;
    // With exceptions off, malformed text yields a discarded value, which fails the is_object test
    // below.
    auto json = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (json.is_object())
        _json = std::move(json);
    return *_json;
}

} // namespace ostrel
