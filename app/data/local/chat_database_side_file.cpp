#include "data/local/chat_database.h"

#include "data/local/local_files.h"
#include "data/local/side_file_ops.h"

namespace ostrel {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char *kDeleted = "deletedConversations";
constexpr const char *kCursors = "mamCursors";
constexpr const char *kLastActiveChat = "lastActiveChat";
constexpr const char *kOrderRepairDone = "orderRepairDone";
constexpr const char *kLastFullMamSyncAt = "lastFullMamSyncAt";
constexpr const char *kMonitorAlertLevel = "monitorAlertLevel";

// Sets one entry of a keyed map, starting the map afresh when it is absent or not an object.
void setInMap(Json &json, const char *map, const std::string &key, Json value)
{
    Json inner = json.contains(map) && json[map].is_object() ? json[map] : Json::object();
    inner[key] = std::move(value);
    json[map] = std::move(inner);
}

} // namespace

QCoro::Task<> ChatDatabase::markConversationDeleted(QString jid, qint64 at, std::optional<qint64> revision)
{
    auto side = _sideFile;
    const std::string key = bareJid(jid).toStdString();
    auto fn = [side, key, at, revision]() {
        side->update([&](Json &json) {
            setInMap(json, kDeleted, key, DeletedConversationMarker{at, revision}.toJson());
            return true;
        });
    };
    co_await _onSideFile(std::move(fn));
}

QCoro::Task<std::optional<DeletedConversationMarker>> ChatDatabase::getConversationDeleted(QString jid)
{
    auto side = _sideFile;
    auto fn = [side, jid]() { return conversationDeletedIn(*side, jid); };
    co_return co_await _onSideFile(std::move(fn));
}

QCoro::Task<bool> ChatDatabase::isConversationDeleted(QString jid)
{
    auto side = _sideFile;
    auto fn = [side, jid]() { return isConversationDeletedIn(*side, jid); };
    co_return co_await _onSideFile(std::move(fn));
}

QCoro::Task<bool> ChatDatabase::shouldDropDeletedConversationMessage(QString jid, qint64 messageTime)
{
    auto side = _sideFile;
    auto fn = [side, jid, messageTime]() { return shouldDropDeletedIn(*side, jid, messageTime); };
    co_return co_await _onSideFile(std::move(fn));
}

QCoro::Task<bool> ChatDatabase::shouldApplyServerDeletion(QString jid, qint64 serverTime, qint64 serverRevision)
{
    const auto marker = co_await getConversationDeleted(jid);
    if (!marker)
        co_return true;
    const qint64 localRevision = marker->revision.value_or(0);
    co_return serverRevision > localRevision || (serverRevision == localRevision && serverTime > marker->at);
}

QCoro::Task<> ChatDatabase::clearConversationDeleted(QString jid)
{
    auto side = _sideFile;
    auto fn = [side, jid]() { clearConversationDeletedIn(*side, jid); };
    co_await _onSideFile(std::move(fn));
}

QCoro::Task<QSet<QString>> ChatDatabase::deletedConversationPeers()
{
    auto side = _sideFile;
    auto fn = [side]() { return deletedConversationPeersIn(*side); };
    co_return co_await _onSideFile(std::move(fn));
}

QCoro::Task<> ChatDatabase::pruneTombstonedSessions()
{
    QPointer<ChatDatabase> self(this);
    const QSet<QString> peers = co_await deletedConversationPeers();
    if (peers.isEmpty() || !self)
        co_return;
    auto body = [peers](SqliteDb &db) {
        for (const QString &jid : peers) {
            if (const auto s = sessionByJid(db, jid))
                db.prepare("DELETE FROM ChatSession WHERE id = ?").bindAll(s->id).run();
        }
    };
    co_await self->_writeTxn(std::move(body));
}

QCoro::Task<> ChatDatabase::clearLocalDeletionsExcept(QSet<QString> keep)
{
    auto side = _sideFile;
    auto fn = [side, keep]() {
        // Damaged entries go too: they are no deletion anyone keeps.
        side->update([&](Json &json) {
            const auto map = json.find(kDeleted);
            if (map == json.end() || !map->is_object())
                return false;
            Json kept = Json::object();
            for (auto it = map->begin(); it != map->end(); ++it) {
                if (keep.contains(bareJid(QString::fromStdString(it.key()))) && it.value().is_object())
                    kept[it.key()] = it.value();
            }
            if (kept.size() == map->size())
                return false;
            *map = std::move(kept);
            return true;
        });
    };
    co_await _onSideFile(std::move(fn));
}

QCoro::Task<MamCursor> ChatDatabase::getMamCursor(QString jid)
{
    auto side = _sideFile;
    const std::string key = bareJid(jid).toStdString();
    auto fn = [side, key]() {
        MamCursor out;
        side->inspect([&](const Json &json) {
            const auto map = json.find(kCursors);
            if (map == json.end() || !map->is_object())
                return;
            const auto entry = map->find(key);
            if (entry == map->end() || !entry->is_object())
                return;
            try {
                out = MamCursor::fromJson(*entry);
            } catch (const std::exception &) {
                out = MamCursor{}; // a damaged cursor starts over
            }
        });
        return out;
    };
    co_return co_await _onSideFile(std::move(fn));
}

QCoro::Task<> ChatDatabase::setMamCursor(QString jid, MamCursor cursor)
{
    auto side = _sideFile;
    const std::string key = bareJid(jid).toStdString();
    auto fn = [side, key, cursor]() {
        side->update([&](Json &json) {
            setInMap(json, kCursors, key, cursor.toJson());
            return true;
        });
    };
    co_await _onSideFile(std::move(fn));
}

QCoro::Task<> ChatDatabase::clearMamCursor(QString jid)
{
    auto side = _sideFile;
    auto fn = [side, jid]() { clearMamCursorIn(*side, jid); };
    co_await _onSideFile(std::move(fn));
}

QCoro::Task<> ChatDatabase::setLastActiveChat(std::optional<QString> jid)
{
    auto side = _sideFile;
    auto fn = [side, jid]() {
        side->update([&](Json &json) {
            json[kLastActiveChat] = jid ? Json(jid->toStdString()) : Json(nullptr);
            return true;
        });
    };
    co_await _onSideFile(std::move(fn));
}

QCoro::Task<bool> ChatDatabase::orderRepairDone()
{
    auto side = _sideFile;
    auto fn = [side]() {
        bool done = false;
        side->inspect([&](const Json &json) {
            const auto it = json.find(kOrderRepairDone);
            done = it != json.end() && it->is_boolean() && it->get<bool>();
        });
        return done;
    };
    co_return co_await _onSideFile(std::move(fn));
}

QCoro::Task<> ChatDatabase::setOrderRepairDone()
{
    auto side = _sideFile;
    auto fn = [side]() {
        side->update([](Json &json) {
            json[kOrderRepairDone] = true;
            return true;
        });
    };
    co_await _onSideFile(std::move(fn));
}

QCoro::Task<std::optional<qint64>> ChatDatabase::lastFullMamSyncAt()
{
    auto side = _sideFile;
    auto fn = [side]() {
        std::optional<qint64> out;
        side->inspect([&](const Json &json) {
            const auto it = json.find(kLastFullMamSyncAt);
            if (it == json.end() || !it->is_number())
                return;
            out = it->is_number_integer() ? std::optional<qint64>(it->get<qint64>()) : truncatedInt64(it->get<double>());
        });
        return out;
    };
    co_return co_await _onSideFile(std::move(fn));
}

QCoro::Task<> ChatDatabase::setLastFullMamSyncAt(qint64 ms)
{
    auto side = _sideFile;
    auto fn = [side, ms]() {
        side->update([&](Json &json) {
            json[kLastFullMamSyncAt] = ms;
            return true;
        });
    };
    co_await _onSideFile(std::move(fn));
}

QCoro::Task<std::optional<QString>> ChatDatabase::monitorAlertLevel()
{
    auto side = _sideFile;
    auto fn = [side]() {
        std::optional<QString> out;
        side->inspect([&](const Json &json) {
            const auto it = json.find(kMonitorAlertLevel);
            if (it != json.end() && it->is_string() && !it->get<std::string>().empty())
                out = QString::fromStdString(it->get<std::string>());
        });
        return out;
    };
    co_return co_await _onSideFile(std::move(fn));
}

QCoro::Task<> ChatDatabase::setMonitorAlertLevel(QString level)
{
    auto side = _sideFile;
    const std::string value = level.toStdString();
    auto fn = [side, value]() {
        side->update([&](Json &json) {
            json[kMonitorAlertLevel] = value;
            return true;
        });
    };
    co_await _onSideFile(std::move(fn));
}

} // namespace ostrel
