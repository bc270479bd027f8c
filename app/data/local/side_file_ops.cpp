/*
 * Answers whether a conversation was deleted and edits the tombstone and cursor maps of the JSON
 * side file. Lookups reduce the address to its bare form, then search the parsed object inside
 * `inspect`; the deletion checks all build on one lookup, so they agree on what counts as deleted.
 * The clearing functions go through `update`, whose callback returns false to leave the file
 * unwritten.
 */
#include "data/local/side_file_ops.h"

#include "data/local/address_functions.h"

namespace ostrel {

namespace {

constexpr const char *kDeleted = "deletedConversations";
constexpr const char *kCursors = "mamCursors";

} // namespace

// A tombstone entry as read everywhere: a damaged entry counts as absent, so it cannot block the chat's
// messages for good; clearing still removes it.
std::optional<DeletedConversationMarker> markerOf(const nlohmann::ordered_json &entry)
{
    if (!entry.is_object())
        return std::nullopt;
    try {
        return DeletedConversationMarker::fromJson(entry);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<DeletedConversationMarker> conversationDeletedIn(const SideFile &file, const QString &jid)
{
    const std::string key = bareJid(jid).toStdString();
    std::optional<DeletedConversationMarker> out;
    // The marker is copied into `out` because the object may be used only while `inspect` holds
    // the lock. Each early return leaves `out` empty, meaning not deleted.
    file.inspect([&](const nlohmann::ordered_json &json) {
        const auto map = json.find(kDeleted);
        if (map == json.end() || !map->is_object())
            return;
        const auto entry = map->find(key);
        if (entry != map->end())
            out = markerOf(*entry);
    });
    return out;
}

bool isConversationDeletedIn(const SideFile &file, const QString &jid)
{
    return conversationDeletedIn(file, jid).has_value();
}

bool shouldDropDeletedIn(const SideFile &file, const QString &jid, qint64 messageTime)
{
    const auto marker = conversationDeletedIn(file, jid);
    // The bound is inclusive: with a tombstone at 1000, a message at 1000 is dropped and one at
    // 1001 is kept.
    return marker && marker->at >= messageTime;
}

void clearConversationDeletedIn(SideFile &file, const QString &jid)
{
    const std::string key = bareJid(jid).toStdString();
    file.update([&](nlohmann::ordered_json &json) {
        const auto map = json.find(kDeleted);
        if (map == json.end() || !map->is_object() || !map->contains(key))
            return false;
        map->erase(key);
        return true;
    });
}

void clearMamCursorIn(SideFile &file, const QString &jid)
{
    const std::string key = bareJid(jid).toStdString();
    file.update([&](nlohmann::ordered_json &json) {
        const auto map = json.find(kCursors);
        // Erasing by key throws on a JSON value that is not an object.
        if (map == json.end() || !map->is_object())
            return false;
        map->erase(key);
        return true;
    });
}

QSet<QString> deletedConversationPeersIn(const SideFile &file)
{
    QSet<QString> out;
    file.inspect([&](const nlohmann::ordered_json &json) {
        const auto map = json.find(kDeleted);
        // An array would also iterate, but `it.key()` throws for anything but an object.
        if (map == json.end() || !map->is_object())
            return;
        for (auto it = map->begin(); it != map->end(); ++it) {
            // Damaged entries are skipped here too, matching the single lookup.
            if (markerOf(it.value()))
                out.insert(bareJid(QString::fromStdString(it.key())));
        }
    });
    return out;
}

} // namespace ostrel
