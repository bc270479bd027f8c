#include "data/local/side_file.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace ostrel {

namespace {

std::optional<qint64> optionalInt(const nlohmann::ordered_json &obj, const char *key)
{
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<qint64>();
    // A non-number throws a type error for the caller, as a malformed entry.
    return qint64(it->get<double>());
}

} // namespace

DeletedConversationMarker DeletedConversationMarker::fromJson(const nlohmann::ordered_json &json)
{
    DeletedConversationMarker m;
    const auto &at = json.at("at");
    m.at = at.is_number_integer() ? at.get<qint64>() : qint64(at.get<double>());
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
            if (item.is_array() && item.size() >= 2 && item[0].is_number() && item[1].is_number()) {
                const auto cut = [](const nlohmann::ordered_json &v) {
                    return v.is_number_integer() ? v.get<qint64>() : qint64(v.get<double>());
                };
                c.covered.emplace_back(cut(item[0]), cut(item[1]));
            }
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
    covered.emplace_back(std::min(a, b), std::max(a, b));
    std::stable_sort(covered.begin(), covered.end(), [](const Range &x, const Range &y) { return x.first < y.first; });
    std::vector<Range> merged;
    for (const Range &r : covered) {
        if (merged.empty() || r.first > merged.back().second + 1)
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

std::optional<MamCursor::Range> MamCursor::firstUncoveredHole(const std::vector<qint64> &times) const
{
    if (times.size() < 2)
        return std::nullopt;
    std::optional<qint64> lower;
    std::optional<qint64> upper;
    for (size_t i = 0; i + 1 < times.size(); ++i) {
        const qint64 newer = times[i];
        const qint64 older = times[i + 1];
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
    return readUnlocked();
}

void SideFile::update(const std::function<bool(nlohmann::ordered_json &)> &change)
{
    std::lock_guard lock(_mutex);
    nlohmann::ordered_json json = readUnlocked();
    if (change(json))
        writeUnlocked(json);
}

nlohmann::ordered_json SideFile::readUnlocked() const
{
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly))
        return nlohmann::ordered_json::object();
    const QByteArray bytes = file.readAll();
    auto json = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!json.is_object())
        return nlohmann::ordered_json::object();
    return json;
}

void SideFile::writeUnlocked(const nlohmann::ordered_json &json)
{
    std::string text;
    try {
        text = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception &) {
        return;
    }
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(text.data(), qint64(text.size())) != qint64(text.size())) {
        file.cancelWriting();
        return;
    }
    (void)file.commit();
}

} // namespace ostrel
