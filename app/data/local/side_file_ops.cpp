#include "data/local/side_file_ops.h"

#include "data/local/address_functions.h"

namespace ostrel {

namespace {

constexpr const char *kDeleted = "deletedConversations";
constexpr const char *kCursors = "mamCursors";

} // namespace

std::optional<DeletedConversationMarker> conversationDeletedIn(const SideFile &file, const QString &jid)
{
    const auto json = file.read();
    const auto map = json.find(kDeleted);
    if (map == json.end() || !map->is_object())
        return std::nullopt;
    const auto entry = map->find(bareJid(jid).toStdString());
    if (entry == map->end() || !entry->is_object())
        return std::nullopt;
    try {
        return DeletedConversationMarker::fromJson(*entry);
    } catch (const std::exception &) {
        // A damaged entry must not block the chat's messages for good: it counts as absent.
        return std::nullopt;
    }
}

bool isConversationDeletedIn(const SideFile &file, const QString &jid)
{
    return conversationDeletedIn(file, jid).has_value();
}

bool shouldDropDeletedIn(const SideFile &file, const QString &jid, qint64 messageTime)
{
    const auto marker = conversationDeletedIn(file, jid);
    return marker && marker->at >= messageTime;
}

void clearConversationDeletedIn(SideFile &file, const QString &jid)
{
    const std::string key = bareJid(jid).toStdString();
    if (!isConversationDeletedIn(file, jid))
        return;
    file.update([&](nlohmann::ordered_json &json) {
        auto map = json.contains(kDeleted) && json[kDeleted].is_object() ? json[kDeleted]
                                                                          : nlohmann::ordered_json::object();
        map.erase(key);
        json[kDeleted] = map;
        return true;
    });
}

void clearMamCursorIn(SideFile &file, const QString &jid)
{
    const std::string key = bareJid(jid).toStdString();
    file.update([&](nlohmann::ordered_json &json) {
        if (!json.contains(kCursors) || !json[kCursors].is_object())
            return false;
        json[kCursors].erase(key);
        return true;
    });
}

QSet<QString> deletedConversationPeersIn(const SideFile &file)
{
    QSet<QString> out;
    const auto json = file.read();
    const auto map = json.find(kDeleted);
    if (map == json.end() || !map->is_object())
        return out;
    for (auto it = map->begin(); it != map->end(); ++it)
        out.insert(bareJid(QString::fromStdString(it.key())));
    return out;
}

} // namespace ostrel
