#include "data/local/store_schema.h"

#include "data/local/local_files.h"
#include "data/local/sqlite_connection_state.h"
#include "data/local/text_search.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace ostrel {

QByteArray encodeTextList(const QStringList &list)
{
    nlohmann::json arr = nlohmann::json::array();
    for (const QString &s : list)
        arr.push_back(s.toStdString());
    const std::string text = arr.dump();
    return QByteArray(text.data(), qsizetype(text.size()));
}

// Stored lists are flat; deeper text is damage and reads as an empty list.
constexpr int kListNesting = 2;

QStringList decodeTextList(const QByteArray &json)
{
    QStringList out;
    if (!jsonNestingWithin(json, kListNesting))
        return out;
    const auto arr = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (!arr.is_array())
        return out;
    for (const auto &v : arr) {
        if (v.is_string())
            out.append(QString::fromStdString(v.get<std::string>()));
    }
    return out;
}

QByteArray encodeIntList(const QList<qint64> &list)
{
    nlohmann::json arr = nlohmann::json::array();
    for (qint64 v : list)
        arr.push_back(v);
    const std::string text = arr.dump();
    return QByteArray(text.data(), qsizetype(text.size()));
}

QList<qint64> decodeIntList(const QByteArray &json)
{
    QList<qint64> out;
    if (!jsonNestingWithin(json, kListNesting))
        return out;
    const auto arr = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (!arr.is_array())
        return out;
    for (const auto &v : arr) {
        if (v.is_number_integer())
            out.append(v.get<qint64>());
    }
    return out;
}

const CollectionSchema<ChatSession> &chatSessionSchema()
{
    using S = ChatSession;
    static const CollectionSchema<S> schema{
        "ChatSession",
        {
            {"avatarUrl", &S::avatarUrl},
            {"chatState", &S::chatState},
            {"displayName", &S::displayName},
            {"groupSubject", &S::groupSubject},
            {"isMuted", &S::isMuted},
            {"isOnline", &S::isOnline},
            {"isPinned", &S::isPinned},
            {"lastActivityAt", &S::lastActivityAt},
            {"lastMessage", &S::lastMessage},
            {"lastMessageForwarded", &S::lastMessageForwarded},
            {"lastMessageFromMe", &S::lastMessageFromMe},
            {"lastMessageReactions", &S::lastMessageReactions},
            {"mood", &S::mood},
            {"moodText", &S::moodText},
            {"remoteJid", &S::remoteJid},
            {"show", &S::show},
            {"standardId", &S::standardId},
            {"statusText", &S::statusText},
            {"unreadCount", &S::unreadCount},
            {"xstatusBirthday", &S::xstatusBirthday},
            {"xstatusDesc", &S::xstatusDesc},
            {"xstatusId", &S::xstatusId},
        },
        {{"remoteJid", true}, {"lastActivityAt", false}},
    };
    return schema;
}

const CollectionSchema<ChatMessage> &chatMessageSchema()
{
    using M = ChatMessage;
    static const CollectionSchema<M> schema{
        "ChatMessage",
        {
            {"attachmentHeight", &M::attachmentHeight},
            {"attachmentKey", &M::attachmentKey},
            {"attachmentMime", &M::attachmentMime},
            {"attachmentName", &M::attachmentName},
            {"attachmentNonce", &M::attachmentNonce},
            {"attachmentSha256", &M::attachmentSha256},
            {"attachmentSize", &M::attachmentSize},
            {"attachmentUrl", &M::attachmentUrl},
            {"attachmentWidth", &M::attachmentWidth},
            {"body", &M::body},
            {"callDirection", &M::callDirection},
            {"callDurationSeconds", &M::callDurationSeconds},
            {"callOutcome", &M::callOutcome},
            {"chatJid", &M::chatJid},
            {"decryptState", &M::decryptState},
            {"deliveryStatus", &M::deliveryStatus},
            {"editedAt", &M::editedAt},
            {"forwardBody", &M::forwardBody},
            {"forwardFromChat", &M::forwardFromChat},
            {"forwardFromName", &M::forwardFromName},
            {"forwardPayloadXml", &M::forwardPayloadXml},
            {"fromJid", &M::fromJid},
            {"isEdited", &M::isEdited},
            {"isOutgoing", &M::isOutgoing},
            {"isRead", &M::isRead},
            {"isRetracted", &M::isRetracted},
            {"localId", &M::localId},
            {"mamId", &M::mamId},
            {"pushPreview", &M::pushPreview},
            {"reactionsRaw", &M::reactionsRaw},
            {"replyToLocalId", &M::replyToLocalId},
            {"replyToStanzaId", &M::replyToStanzaId},
            {"senderDeviceId", &M::senderDeviceId},
            {"senderKeyPresent", &M::senderKeyPresent},
            {"serverTimestamp", &M::serverTimestamp},
            {"stanzaId", &M::stanzaId},
            {"timestamp", &M::timestamp},
            {"toJid", &M::toJid},
            {"wireFormat", &M::wireFormat},
        },
        {{"localId", false}, {"chatJid", false}},
    };
    return schema;
}

const CollectionSchema<LinkPreviewCache> &linkPreviewCacheSchema()
{
    using L = LinkPreviewCache;
    static const CollectionSchema<L> schema{
        "LinkPreviewCache",
        {
            {"description", &L::description},
            {"fetchedAt", &L::fetchedAt},
            {"imageUrl", &L::imageUrl},
            {"site", &L::site},
            {"title", &L::title},
            {"url", &L::url},
        },
        {{"url", true}, {"fetchedAt", false}},
    };
    return schema;
}

const CollectionSchema<DeviceIdentity> &deviceIdentitySchema()
{
    using D = DeviceIdentity;
    static const CollectionSchema<D> schema{
        "DeviceIdentity",
        {
            {"accountPickleEnc", &D::accountPickleEnc},
            {"deviceId", &D::deviceId},
            {"fallbackKeyRotatedAt", &D::fallbackKeyRotatedAt},
            {"jid", &D::jid},
            {"pickleVersion", &D::pickleVersion},
            {"signedByMsk", &D::signedByMsk},
        },
        {{"jid", true}},
    };
    return schema;
}

const CollectionSchema<AccountIdentity> &accountIdentitySchema()
{
    using A = AccountIdentity;
    static const CollectionSchema<A> schema{
        "AccountIdentity",
        {
            {"bareJid", &A::bareJid},
            {"changedAt", &A::changedAt},
            {"deviceListVersion", &A::deviceListVersion},
            {"firstSeen", &A::firstSeen},
            {"mskPublic", &A::mskPublic},
            {"revokedDeviceIds", &A::revokedDeviceIds},
            {"verified", &A::verified},
        },
        {{"bareJid", true}},
    };
    return schema;
}

const CollectionSchema<PeerDevice> &peerDeviceSchema()
{
    using P = PeerDevice;
    static const CollectionSchema<P> schema{
        "PeerDevice",
        {
            {"active", &P::active},
            {"bareJid", &P::bareJid},
            {"curve25519", &P::curve25519},
            {"deviceId", &P::deviceId},
            {"ed25519", &P::ed25519},
            {"lastSeen", &P::lastSeen},
            {"mskSignature", &P::mskSignature},
        },
        {{"bareJid", false}},
    };
    return schema;
}

const CollectionSchema<OlmSession> &olmSessionSchema()
{
    using O = OlmSession;
    static const CollectionSchema<O> schema{
        "OlmSession",
        {
            {"bareJid", &O::bareJid},
            {"deviceId", &O::deviceId},
            {"lastDecryptedAt", &O::lastDecryptedAt},
            {"lastUsed", &O::lastUsed},
            {"sessionId", &O::sessionId},
            {"sessionPickleEnc", &O::sessionPickleEnc},
        },
        {{"bareJid", false}, {"sessionId", true}},
    };
    return schema;
}

const CollectionSchema<InboundCiphertext> &inboundCiphertextSchema()
{
    using I = InboundCiphertext;
    static const CollectionSchema<I> schema{
        "InboundCiphertext",
        {
            {"attempts", &I::attempts},
            {"dedupeKey", &I::dedupeKey},
            {"drainStarts", &I::drainStarts},
            {"encryptedXml", &I::encryptedXml},
            {"failedReason", &I::failedReason},
            {"fromJid", &I::fromJid},
            {"isArchive", &I::isArchive},
            {"isControl", &I::isControl},
            {"mamId", &I::mamId},
            {"processed", &I::processed},
            {"senderDeviceId", &I::senderDeviceId},
            {"serverOrder", &I::serverOrder},
            {"toJid", &I::toJid},
        },
        {{"dedupeKey", true}},
    };
    return schema;
}

namespace {

std::set<std::string> columnsOf(SqliteDb &db, const char *table)
{
    std::set<std::string> out;
    SqlStatement st = db.prepare(std::string("PRAGMA table_info(") + table + ")");
    while (st.step())
        out.insert(st.textUtf8(1).toStdString());
    return out;
}

bool tableExists(SqliteDb &db, const char *name)
{
    SqlStatement st = db.prepare("SELECT 1 FROM sqlite_master WHERE name = ?");
    st.bind(1, QString::fromLatin1(name));
    return st.step();
}

// Creates a collection, or brings an older file's table up to date: a property added later is added as a
// column and reads as its empty value in older rows. Columns this version does not know are left alone.
template<typename R>
void createOrUpgrade(SqliteDb &db, const CollectionSchema<R> &schema)
{
    const std::vector<std::string> create = schema.createSql();
    db.exec(create.front().c_str());
    const std::set<std::string> have = columnsOf(db, schema.table);
    for (const auto &f : schema.fields) {
        if (have.count(f.name))
            continue;
        const std::string sql = std::string("ALTER TABLE ") + schema.table + " ADD COLUMN " + f.name + " "
            + CollectionSchema<R>::columnType(f.member);
        db.exec(sql.c_str());
    }
    for (size_t i = 1; i < create.size(); ++i)
        db.exec(create[i].c_str());
}

void createSearchIndex(SqliteDb &db)
{
    const bool existed = tableExists(db, search::kTable);
    // Trigrams of the searched texts, case-folded by the tokenizer. The store indexes the rows it writes itself
    // (a trigger on insert would make SQLite flush the index once per row); deletions and text updates made by
    // statements reach it through triggers.
    db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS ChatMessageSearch USING fts5(body, forwardBody, attachmentUrl, "
            "content='ChatMessage', content_rowid='id', tokenize='trigram case_sensitive 0')");
    // Segments are merged by the idle indexer in small steps, never inside a commit: a merge at commit holds
    // the writer for as long as the merge takes. A level is merged at once only when it holds this many.
    SqlStatement merging = db.prepare("SELECT v FROM ChatMessageSearch_config WHERE k = 'automerge'");
    if (!merging.step() || merging.int64(0) != 0) {
        merging.reset();
        db.exec("INSERT INTO ChatMessageSearch (ChatMessageSearch, rank) VALUES ('automerge', 0)");
        db.exec("INSERT INTO ChatMessageSearch (ChatMessageSearch, rank) VALUES ('crisismerge', 64)");
    }
    // A row the index does not hold (written by another writer) is not removed from it: removing what the
    // index does not hold would damage it.
    db.exec("CREATE TRIGGER IF NOT EXISTS ChatMessageSearch_delete AFTER DELETE ON ChatMessage BEGIN "
            "INSERT INTO ChatMessageSearch (ChatMessageSearch, rowid, body, forwardBody, attachmentUrl) "
            "SELECT 'delete', old.id, old.body, old.forwardBody, old.attachmentUrl "
            "WHERE EXISTS (SELECT 1 FROM ChatMessageSearch_docsize WHERE id = old.id); END");
    db.exec("CREATE TRIGGER IF NOT EXISTS ChatMessageSearch_update AFTER UPDATE OF body, forwardBody, attachmentUrl "
            "ON ChatMessage BEGIN "
            "INSERT INTO ChatMessageSearch (ChatMessageSearch, rowid, body, forwardBody, attachmentUrl) "
            "SELECT 'delete', old.id, old.body, old.forwardBody, old.attachmentUrl "
            "WHERE EXISTS (SELECT 1 FROM ChatMessageSearch_docsize WHERE id = old.id); "
            "INSERT INTO ChatMessageSearch (rowid, body, forwardBody, attachmentUrl) "
            "VALUES (new.id, new.body, new.forwardBody, new.attachmentUrl); END");
    if (!existed) {
        // A file from before the index: fill it from the rows already stored.
        db.exec("INSERT INTO ChatMessageSearch (ChatMessageSearch) VALUES ('rebuild')");
        return;
    }
    // Rows added by a writer that does not keep the index (an older version of the program).
    db.exec("INSERT INTO ChatMessageSearch (rowid, body, forwardBody, attachmentUrl) "
            "SELECT id, body, forwardBody, attachmentUrl FROM ChatMessage "
            "WHERE id > (SELECT IFNULL(MAX(id), 0) FROM ChatMessageSearch_docsize)");
}

// Pieces this connection has stored for a chat are not written again: most of a message's pieces are
// already held for its chat, and each lookup costs the write a seek in the index.
// Bounded (a few MiB at most); once full it starts again.
constexpr size_t kKnownGramsLimit = 100'000;

// The short pieces of the rows `rows` selects as (chatJid, body, forwardBody, attachmentUrl, id).
void writeShortPieces(SqliteDb &db, SqlStatement &rows)
{
    SearchRowBatch batch(db);
    while (rows.step()) {
        const QString chat = rows.text(0), body = rows.text(1), forwardBody = rows.text(2),
                      attachmentUrl = rows.text(3);
        batch.addPieces(chat, {&body, &forwardBody, &attachmentUrl}, rows.int64(4));
    }
    rows.reset();
    batch.write();
}

// The chats that hold (or held) each one- and two-character piece of text: a search too short for the
// trigram index checks only these chats. Entries are not removed with their messages, so a hit is confirmed
// against the messages themselves.
void createShortGramIndex(SqliteDb &db)
{
    const bool existed = tableExists(db, "ChatMessageSearchShort");
    db.exec("CREATE TABLE IF NOT EXISTS ChatMessageSearchShort (gram TEXT NOT NULL, chatJid TEXT NOT NULL, "
            "witness INTEGER, PRIMARY KEY (gram, chatJid)) WITHOUT ROWID");
    // Entries of an older file have no witness: their chats are confirmed by a walk.
    if (existed && !columnsOf(db, "ChatMessageSearchShort").count("witness"))
        db.exec("ALTER TABLE ChatMessageSearchShort ADD COLUMN witness INTEGER");
    // A file from before this index: fill it from the rows already stored. Otherwise only the rows added by a
    // writer that keeps no index, which the text index does not hold either (it catches up after this).
    std::string sql = "SELECT chatJid, body, forwardBody, attachmentUrl, id FROM ChatMessage WHERE chatJid IS NOT NULL";
    if (existed && tableExists(db, search::kTable))
        sql += " AND id > (SELECT IFNULL(MAX(id), 0) FROM ChatMessageSearch_docsize)";
    SqlStatement rows = db.prepare(sql);
    writeShortPieces(db, rows);
}

// Rows whose texts are not in the text index yet. What an earlier run left goes to the idle indexer after
// the open, in its short transactions: indexed here, in the open's one transaction, a large backlog would
// hold the open and leave the store thread's memory grown by the whole pass.
void createSearchQueue(SqliteDb &db)
{
    db.exec("CREATE TABLE IF NOT EXISTS ChatMessageSearchQueue (id INTEGER PRIMARY KEY)");
}

} // namespace

SearchRowBatch::SearchRowBatch(SqliteDb &db) : _db(db), _known(knownRows(db)) {}

void SearchRowBatch::add(const ChatMessage &m)
{
    // Its short pieces are written with its text index rows (indexQueuedSearchText).
    _ids.push_back(m.id);
}

// `witness`: the row that brought a piece to its chat first; a search confirms the chat with that row alone
// while it still holds the piece.
void SearchRowBatch::addPieces(const QString &chatJid, std::initializer_list<const QString *> texts,
                               qint64 witness)
{
    if (_known.count > kKnownGramsLimit)
        _known.clear();
    std::unordered_set<quint64> &held = _known.groups[chatJid];
    const std::vector<quint64> grams = shortGramsNotIn(texts, held);
    if (grams.empty())
        return;
    // Rows of one chat mostly come together.
    if (_chats.empty() || _chats.back().chat != chatJid) {
        const auto same = std::find_if(_chats.begin(), _chats.end(),
                                       [&](const ChatPieces &c) { return c.chat == chatJid; });
        if (same == _chats.end())
            _chats.push_back({chatJid, {}});
        else
            std::rotate(same, same + 1, _chats.end());
    }
    std::vector<Piece> &pieces = _chats.back().pieces;
    for (const quint64 gram : grams) {
        pieces.push_back({gram, witness});
        held.insert(gram);
    }
    _known.count += grams.size();
}

void SearchRowBatch::write()
{
    // The texts reach the text index later, many rows at a time (indexQueuedSearchText): a single write then
    // costs no index segment of its own. Searches read the queued rows directly meanwhile.
    if (_ids.size() == 1) {
        static const std::string one = "INSERT OR IGNORE INTO ChatMessageSearchQueue (id) VALUES (?)";
        _db.prepare(one).bindAll(_ids.front()).run();
    } else if (!_ids.empty()) {
        QByteArray list;
        list.reserve(qsizetype(_ids.size()) * 8 + 2);
        list.append('[');
        for (size_t i = 0; i < _ids.size(); ++i) {
            if (i)
                list.append(',');
            list.append(QByteArray::number(_ids[i]));
        }
        list.append(']');
        static const std::string many =
            "INSERT OR IGNORE INTO ChatMessageSearchQueue (id) SELECT value FROM json_each(?)";
        _db.prepare(many).bindAll(list).run();
    }
    _ids.clear();
    if (_chats.empty())
        return;
    static const std::string sql =
        "INSERT OR IGNORE INTO ChatMessageSearchShort (gram, chatJid, witness) VALUES (?, ?, ?)";
    SqlStatement st = _db.prepare(sql);
    for (const ChatPieces &c : _chats) {
        const QByteArray chat = c.chat.toUtf8();
        for (const Piece &p : c.pieces) {
            st.bindAll(shortGramText(p.gram), chat, p.witness);
            st.run();
            st.reset();
        }
    }
    _chats.clear();
}

int indexQueuedSearchText(SqliteDb &db, int limit)
{
    // The short pieces of every queued row that is still there, indexed already by a text update or not.
    {
        SqlStatement rows = db.prepare("SELECT m.chatJid, m.body, m.forwardBody, m.attachmentUrl, m.id "
                                       "FROM (SELECT id FROM ChatMessageSearchQueue ORDER BY id LIMIT ?1) q "
                                       "JOIN ChatMessage m ON m.id = q.id WHERE m.chatJid IS NOT NULL");
        rows.bindAll(limit);
        writeShortPieces(db, rows);
    }
    // A queued row may be gone, or indexed already by a text update: only the others are added.
    SqlStatement add = db.prepare("INSERT INTO ChatMessageSearch (rowid, body, forwardBody, attachmentUrl) "
                                  "SELECT m.id, m.body, m.forwardBody, m.attachmentUrl "
                                  "FROM (SELECT id FROM ChatMessageSearchQueue ORDER BY id LIMIT ?1) q "
                                  "JOIN ChatMessage m ON m.id = q.id "
                                  "WHERE NOT EXISTS (SELECT 1 FROM ChatMessageSearch_docsize d WHERE d.id = q.id)");
    add.bindAll(limit);
    add.run();
    SqlStatement done = db.prepare("DELETE FROM ChatMessageSearchQueue WHERE id IN "
                                   "(SELECT id FROM ChatMessageSearchQueue ORDER BY id LIMIT ?1)");
    done.bindAll(limit);
    return done.run();
}

void putRecord(SqliteDb &db, const CollectionSchema<ChatMessage> &schema, ChatMessage &m, SearchRowBatch *batch)
{
    static const std::string replaceSql = schema.insertSql();
    static const std::string insertSql = "INSERT" + replaceSql.substr(std::string("INSERT OR REPLACE").size());
    const auto indexText = [&](const char *command, qint64 id, const std::optional<QByteArray> &body,
                               const std::optional<QByteArray> &forwardBody,
                               const std::optional<QByteArray> &attachmentUrl) {
        SqlStatement st = db.prepare(std::string("INSERT INTO ChatMessageSearch (") + (command ? "ChatMessageSearch, " : "")
                                     + "rowid, body, forwardBody, attachmentUrl) VALUES (" + (command ? "?, " : "")
                                     + "?, ?, ?, ?)");
        int i = 1;
        if (command)
            st.bind(i++, QByteArray(command));
        st.bind(i++, id);
        for (const auto *v : {&body, &forwardBody, &attachmentUrl}) {
            if (*v)
                st.bind(i++, **v);
            else
                st.bindNull(i++);
        }
        st.run();
    };
    if (m.id != kIntNull) {
        // A replaced row's texts leave the index with the values it was indexed with.
        SqlStatement old = db.prepare("SELECT body, forwardBody, attachmentUrl FROM ChatMessage WHERE id = ?1 "
                                      "AND EXISTS (SELECT 1 FROM ChatMessageSearch_docsize WHERE id = ?1)");
        old.bind(1, m.id);
        if (old.step()) {
            const auto column = [&](int c) {
                return old.isNull(c) ? std::nullopt : std::optional<QByteArray>(old.textUtf8(c));
            };
            const auto body = column(0), forwardBody = column(1), attachmentUrl = column(2);
            old.reset();
            indexText("delete", m.id, body, forwardBody, attachmentUrl);
        }
    }
    SqlStatement st = db.prepare(m.id == kIntNull ? insertSql : replaceSql);
    bindRecord(st, schema, m);
    st.run();
    m.id = db.lastInsertRowId();
    if (batch) {
        batch->add(m);
        return;
    }
    SearchRowBatch one(db);
    one.add(m);
    one.write();
}

void createStoreSchema(SqliteDb &db)
{
    db.exec("BEGIN IMMEDIATE");
    try {
        createOrUpgrade(db, chatSessionSchema());
        createOrUpgrade(db, chatMessageSchema());
        createOrUpgrade(db, linkPreviewCacheSchema());
        createOrUpgrade(db, deviceIdentitySchema());
        createOrUpgrade(db, accountIdentitySchema());
        createOrUpgrade(db, peerDeviceSchema());
        createOrUpgrade(db, olmSessionSchema());
        createOrUpgrade(db, inboundCiphertextSchema());
        // Serves the canonical order within a chat (live query, latest message, paging) without sorting the chat.
        // The row id ends every index entry, so (chatJid, timestamp) is (chatJid, timestamp, id).
        db.exec("DROP INDEX IF EXISTS ChatMessage_chatJid_order");
        db.exec("CREATE INDEX IF NOT EXISTS ChatMessage_chatJid_time ON ChatMessage (chatJid, timestamp)");
        // Message matching looks rows up by stanza id.
        db.exec("CREATE INDEX IF NOT EXISTS ChatMessage_stanzaId ON ChatMessage (stanzaId)");
        // The match of an archived own message against the chat's unsent rows, without reading the chat.
        db.exec("CREATE INDEX IF NOT EXISTS ChatMessage_unsent ON ChatMessage (chatJid, body) WHERE stanzaId IS NULL");
        // Whether a peer has outgoing messages waiting, without reading every outgoing message.
        db.exec("CREATE INDEX IF NOT EXISTS ChatMessage_outPending ON ChatMessage (chatJid) "
                "WHERE IFNULL(isOutgoing, 0) <> 0 AND deliveryStatus IN (0, 3)");
        // The drain's pending rows, without reading the processed ones kept for de-duplication.
        db.exec("CREATE INDEX IF NOT EXISTS InboundCiphertext_pending ON InboundCiphertext (serverOrder) "
                "WHERE IFNULL(processed, 0) = 0");
        db.exec("DROP TRIGGER IF EXISTS ChatMessageSearch_insert");
        createShortGramIndex(db);
        createSearchIndex(db);
        createSearchQueue(db);
        db.exec("COMMIT");
    } catch (...) {
        db.exec("ROLLBACK");
        throw;
    }
}

} // namespace ostrel
