#pragma once

#include "data/local/chat_message.h"
#include "data/local/chat_session.h"
#include "data/local/crypto_records.h"
#include "data/local/inbound_ciphertext.h"
#include "data/local/link_preview_cache.h"
#include "data/local/record_schema.h"

#include <initializer_list>
#include <vector>

namespace ostrel {

struct KnownRows;

const CollectionSchema<ChatSession> &chatSessionSchema();
const CollectionSchema<ChatMessage> &chatMessageSchema();
const CollectionSchema<LinkPreviewCache> &linkPreviewCacheSchema();
const CollectionSchema<DeviceIdentity> &deviceIdentitySchema();
const CollectionSchema<AccountIdentity> &accountIdentitySchema();
const CollectionSchema<PeerDevice> &peerDeviceSchema();
const CollectionSchema<OlmSession> &olmSessionSchema();
const CollectionSchema<InboundCiphertext> &inboundCiphertextSchema();

// The search rows a transaction writes, together by `write` before it commits: the text index's queue
// (one statement) for the messages it stores, and each chat's short pieces (each piece a chat did not hold
// once) for the rows the index takes in. Until then searches on the same connection do not see these
// messages; the searches read queued rows directly.
class SearchRowBatch {
public:
    explicit SearchRowBatch(SqliteDb &db);
    SearchRowBatch(const SearchRowBatch &) = delete;
    SearchRowBatch &operator=(const SearchRowBatch &) = delete;
    // A message just stored, with its row id: queued for the text index.
    void add(const ChatMessage &m);
    // Only the short pieces of a stored row's texts; `witness` is the row.
    void addPieces(const QString &chatJid, std::initializer_list<const QString *> texts, qint64 witness);
    void write();

private:
    struct Piece {
        quint64 gram;
        qint64 witness;
    };
    struct ChatPieces {
        QString chat;
        std::vector<Piece> pieces;
    };
    SqliteDb &_db;
    KnownRows &_known;
    std::vector<qint64> _ids;
    std::vector<ChatPieces> _chats;
};

// Stores a message and keeps the search index in step with it (see putRecord in record_schema.h). With a
// batch, the message's search rows are left to it.
void putRecord(SqliteDb &db, const CollectionSchema<ChatMessage> &schema, ChatMessage &m,
               SearchRowBatch *batch = nullptr);

// Adds up to `limit` queued rows to the text index, oldest first; returns how many left the queue.
int indexQueuedSearchText(SqliteDb &db, int limit);

// Creates the eight collections with their indexes, in schema order, and the message search index; brings
// the tables of an older file up to date.
void createStoreSchema(SqliteDb &db);

// Conditions on stored booleans: an absent value reads as false (a column added later holds none in older rows).
#define OSTREL_SQL_FALSE(col) "IFNULL(" col ", 0) = 0"
#define OSTREL_SQL_TRUE(col) "IFNULL(" col ", 0) <> 0"

// The per-row lookups of the store, each on a selective index (checked by the store's plan test).
namespace lookup {
// Tails after `SELECT <columns> FROM ChatMessage`.
inline constexpr const char *kByLocalId = "WHERE localId = ? ORDER BY id LIMIT 1";
inline constexpr const char *kByStanzaId = "WHERE stanzaId = ? ORDER BY id LIMIT 1";
// History import: the chat's row with a local id, found through the local-id index.
inline constexpr const char *kByChatAndLocalId = "INDEXED BY ChatMessage_localId WHERE localId = ? AND chatJid = ? "
                                                  "ORDER BY id LIMIT 1";
// The merge of a record into a stored row: its own conversation only.
inline constexpr const char *kByChatAndStanzaId = "INDEXED BY ChatMessage_stanzaId WHERE stanzaId = ? AND chatJid = ? "
                                                   "ORDER BY id LIMIT 1";
inline constexpr const char *kPendingOutgoing = "INDEXED BY ChatMessage_unsent WHERE chatJid = ? AND body = ? "
                                                "AND stanzaId IS NULL AND " OSTREL_SQL_TRUE("isOutgoing")
                                                " ORDER BY id LIMIT 1";
// Outgoing rows not yet delivered (sending or failed), through a partial index that holds only those.
inline constexpr const char *kOutboundPending = "INDEXED BY ChatMessage_outPending WHERE IFNULL(isOutgoing, 0) <> 0 "
                                                "AND deliveryStatus IN (0, 3)";
inline constexpr const char *kAroundEqual = "INDEXED BY ChatMessage_chatJid_time WHERE chatJid = ? AND timestamp = ? "
                                            "AND " OSTREL_SQL_FALSE("isRetracted") " ORDER BY id LIMIT 16";
} // namespace lookup

namespace search {
inline constexpr const char *kTable = "ChatMessageSearch";
// Shortest text the trigram index can answer; shorter ones are found by a scan.
inline constexpr int kMinIndexedChars = 3;
} // namespace search

} // namespace ostrel
