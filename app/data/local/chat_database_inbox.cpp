#include "data/local/chat_database.h"

#include "data/local/store_schema.h"

#include <algorithm>
#include <map>

namespace ostrel {

namespace {

constexpr int kPendingBatch = 40;
constexpr qint64 kPreviewFreshMs = 604'800'000; // 7 days

std::optional<InboundCiphertext> inboxRow(SqliteDb &db, qint64 id)
{
    return queryFirst(db, inboundCiphertextSchema(), "WHERE id = ?", [&](SqlStatement &st) { st.bindAll(id); });
}

// The device's own identity row, replaced in place (one row per account).
void putAccount(SqliteDb &db, std::optional<DeviceIdentity> account)
{
    if (!account)
        return;
    account->jid = bareJid(account->jid);
    const auto stored = queryFirst(db, deviceIdentitySchema(), "WHERE jid = ? LIMIT 1",
                                   [&](SqlStatement &st) { st.bindAll(account->jid); });
    account->id = stored ? stored->id : kIntNull;
    putRecord(db, deviceIdentitySchema(), *account);
}

// A received record naming an own message of its conversation: a reflected copy, never merged into it.
bool namesOwnMessage(SqliteDb &db, const ChatMessage &message)
{
    if (message.isOutgoing || message.localId.isEmpty())
        return false;
    const auto row = queryFirst(db, chatMessageSchema(), lookup::kByChatAndLocalId,
                                [&](SqlStatement &st) { st.bindAll(message.localId, bareJid(message.chatJid)); });
    return row && row->isOutgoing;
}

// One row per session id: a stored row with the same session id is replaced.
void putSession(SqliteDb &db, OlmSession session)
{
    putRecord(db, olmSessionSchema(), session);
}

LinkPreviewData toData(const LinkPreviewCache &row)
{
    return LinkPreviewData{row.url, row.site, row.title, row.description, row.imageUrl};
}

} // namespace

QCoro::Task<> ChatDatabase::putLinkPreview(LinkPreviewData preview)
{
    LinkPreviewCache row;
    row.url = preview.url;
    row.site = preview.site;
    row.title = preview.title;
    row.description = preview.description;
    row.imageUrl = preview.imageUrl;
    row.fetchedAt = now();
    auto body = [row](SqliteDb &db) mutable { putRecord(db, linkPreviewCacheSchema(), row); };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<std::optional<LinkPreviewData>> ChatDatabase::getLinkPreview(QString url)
{
    const qint64 at = now();
    auto body = [url, at](SqliteDb &db) -> std::optional<LinkPreviewData> {
        const auto row = queryFirst(db, linkPreviewCacheSchema(), "WHERE url = ? LIMIT 1",
                                    [&](SqlStatement &st) { st.bindAll(url); });
        if (!row || at - row->fetchedAt > kPreviewFreshMs)
            return std::nullopt;
        return toData(*row);
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<QList<LinkPreviewData>> ChatDatabase::getAllLinkPreviews()
{
    const qint64 at = now();
    auto body = [at](SqliteDb &db) {
        QList<LinkPreviewData> out;
        for (const LinkPreviewCache &row : queryRecords(db, linkPreviewCacheSchema(), "WHERE fetchedAt > ? ORDER BY id",
                                                        [&](SqlStatement &st) { st.bindAll(at - kPreviewFreshMs); }))
            out.append(toData(row));
        return out;
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<bool> ChatDatabase::enqueueInboundCiphertext(InboundCiphertext row)
{
    row.fromJid = bareJid(row.fromJid);
    if (!row.toJid.isEmpty())
        row.toJid = bareJid(row.toJid);
    auto body = [row](SqliteDb &db) mutable {
        SqlStatement st = db.prepare("SELECT 1 FROM InboundCiphertext WHERE dedupeKey = ? LIMIT 1");
        st.bindAll(row.dedupeKey);
        if (st.step())
            return false;
        row.id = kIntNull;
        putRecord(db, inboundCiphertextSchema(), row);
        return true;
    };
    const auto added = co_await _writeTxn(std::move(body));
    co_return added.value_or(false);
}

QCoro::Task<qint64> ChatDatabase::pruneProcessedInbound(qint64 beforeMs)
{
    auto body = [beforeMs](SqliteDb &db) {
        SqlStatement st = db.prepare(
            "DELETE FROM InboundCiphertext WHERE IFNULL(processed, 0) = 1 AND serverOrder < ? AND id NOT IN "
            "(SELECT MAX(id) FROM InboundCiphertext WHERE IFNULL(processed, 0) = 1 GROUP BY fromJid, senderDeviceId)");
        st.bindAll(beforeMs);
        return qint64(st.run());
    };
    const auto removed = co_await _writeTxn(std::move(body));
    co_return removed.value_or(0);
}

QCoro::Task<QList<InboundCiphertext>> ChatDatabase::getPendingInbound()
{
    auto body = [](SqliteDb &db) {
        const auto rows = queryRecords(db, inboundCiphertextSchema(),
                                       "WHERE serverOrder > -1 AND IFNULL(processed, 0) = 0 ORDER BY serverOrder LIMIT "
                                           + std::to_string(kPendingBatch));
        return QList<InboundCiphertext>(rows.begin(), rows.end());
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<qint64> ChatDatabase::pendingInboundCount()
{
    auto body = [](SqliteDb &db) {
        SqlStatement st = db.prepare("SELECT COUNT(*) FROM InboundCiphertext WHERE IFNULL(processed, 0) = 0");
        return st.step() ? st.int64(0) : qint64(0);
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<PendingInboundPage> ChatDatabase::pendingInboundExcept(QList<qint64> excluded)
{
    auto body = [excluded](SqliteDb &db) {
        std::string notIn;
        for (qsizetype i = 0; i < excluded.size(); ++i)
            notIn += i == 0 ? "?" : ", ?";
        const std::string except = excluded.isEmpty() ? std::string() : " AND id NOT IN (" + notIn + ")";
        const auto bindExcluded = [&](SqlStatement &st) {
            for (qsizetype i = 0; i < excluded.size(); ++i)
                st.bind(int(i) + 1, excluded[i]);
        };
        const ReadTransaction snapshot(db);
        PendingInboundPage page;
        SqlStatement count = db.prepare("SELECT COUNT(*) FROM InboundCiphertext WHERE IFNULL(processed, 0) = 0" + except);
        bindExcluded(count);
        page.count = count.step() ? count.int64(0) : qint64(0);
        if (page.count == 0)
            return page;
        const auto rows = queryRecords(db, inboundCiphertextSchema(),
                                       "WHERE serverOrder > -1 AND IFNULL(processed, 0) = 0" + except
                                           + " ORDER BY serverOrder LIMIT " + std::to_string(kPendingBatch),
                                       bindExcluded);
        page.rows = QList<InboundCiphertext>(rows.begin(), rows.end());
        return page;
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<std::optional<InboundCiphertext>> ChatDatabase::getInboundCiphertext(qint64 id)
{
    auto body = [id](SqliteDb &db) { return inboxRow(db, id); };
    co_return co_await _read(std::move(body));
}

QCoro::Task<> ChatDatabase::markInboundFailed(qint64 id, QString reason)
{
    auto body = [id, reason](SqliteDb &db) {
        auto row = inboxRow(db, id);
        if (!row)
            return;
        row->failedReason = reason;
        row->attempts += 1;
        row->drainStarts = 0;
        putRecord(db, inboundCiphertextSchema(), *row);
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<> ChatDatabase::markInboundStarted(QList<qint64> ids)
{
    if (ids.isEmpty())
        co_return;
    auto body = [ids](SqliteDb &db) {
        SqlStatement st = db.prepare("UPDATE InboundCiphertext SET drainStarts = IFNULL(drainStarts, 0) + 1 WHERE id = ?");
        for (const qint64 id : ids) {
            st.bindAll(id);
            st.run();
            st.reset();
        }
    };
    const auto written = co_await _writeTxn(std::move(body));
    if (!written)
        throw StoreError("[store] inbox start marks dropped: the store is closing");
}

void ChatDatabase::_markProcessedInTxn(SqliteDb &db, qint64 id)
{
    // In place: the row's other fields stay as stored, and its ciphertext is not read back first.
    db.prepare("UPDATE InboundCiphertext SET processed = 1, failedReason = NULL, encryptedXml = '' WHERE id = ?")
        .bindAll(id)
        .run();
}

QCoro::Task<> ChatDatabase::markInboundProcessed(qint64 id)
{
    auto body = [id](SqliteDb &db) { _markProcessedInTxn(db, id); };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<> ChatDatabase::deleteInboundCiphertext(qint64 id)
{
    auto body = [id](SqliteDb &db) { db.prepare("DELETE FROM InboundCiphertext WHERE id = ?").bindAll(id).run(); };
    co_await _writeTxn(std::move(body));
}

bool ChatDatabase::_putDecryptedInTxn(SqliteDb &db, qint64 inboxId, ChatMessage message, bool touchConversation)
{
    if (namesOwnMessage(db, message)) {
        // The inbox row is settled; the own row stays as it is.
        _markProcessedInTxn(db, inboxId);
        return false;
    }
    if (const auto stored = _resolveExistingMessage(db, message)) {
        message.id = stored->id;
        _carryStoredReactions(message, *stored);
    }
    putRecord(db, chatMessageSchema(), message);
    if (touchConversation)
        _touchArchiveSession(db, message.chatJid, message.timestamp, !message.isOutgoing && !message.isRead ? 1 : 0);
    _markProcessedInTxn(db, inboxId);
    return true;
}

QCoro::Task<> ChatDatabase::commitDecryptedInbound(qint64 inboxId, ChatMessage message, OlmSession session,
                                                   std::optional<DeviceIdentity> account)
{
    auto body = [inboxId, message, session, account](SqliteDb &db) mutable {
        putAccount(db, account);
        _putDecryptedInTxn(db, inboxId, message);
        putSession(db, session);
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<> ChatDatabase::commitDecryptedBatch(QList<InboundBatchEntry> entries, QList<OlmSession> sessions,
                                                 std::optional<DeviceIdentity> account)
{
    auto body = [entries, sessions, account](SqliteDb &db) mutable {
        putAccount(db, account);
        // Each conversation is updated once, after its messages, with their newest time and summed unread.
        struct Touch {
            qint64 newest = 0;
            qint64 unread = 0;
        };
        std::map<QString, Touch> touched;
        for (const InboundBatchEntry &entry : entries) {
            if (!entry.message) {
                _markProcessedInTxn(db, entry.inboxId);
                continue;
            }
            const ChatMessage &m = *entry.message;
            if (!_putDecryptedInTxn(db, entry.inboxId, m, false))
                continue;
            const auto [it, added] = touched.try_emplace(m.chatJid, Touch{m.timestamp, 0});
            it->second.newest = std::max(it->second.newest, m.timestamp);
            it->second.unread += !m.isOutgoing && !m.isRead ? 1 : 0;
        }
        for (const auto &[chat, touch] : touched)
            _touchArchiveSession(db, chat, touch.newest, touch.unread);
        for (const OlmSession &session : sessions)
            putSession(db, session);
    };
    auto write = _writeTxn(std::move(body));
    const auto written = co_await std::move(write);
    if (!written)
        throw StoreError("[store] inbox batch dropped: the store is closing");
}

QCoro::Task<QList<OlmSession>> ChatDatabase::getOlmSessionsById(QStringList sessionIds)
{
    auto body = [sessionIds](SqliteDb &db) {
        QList<OlmSession> out;
        for (const QString &id : sessionIds) {
            if (auto row = queryFirst(db, olmSessionSchema(), "WHERE sessionId = ? ORDER BY id LIMIT 1",
                                      [&](SqlStatement &st) { st.bindAll(id); }))
                out << *row;
        }
        return out;
    };
    co_return co_await _read(std::move(body));
}

QCoro::Task<> ChatDatabase::commitPlaceholder(qint64 inboxId, ChatMessage placeholder)
{
    auto body = [inboxId, placeholder](SqliteDb &db) mutable {
        const auto stored = _resolveExistingMessage(db, placeholder);
        if (namesOwnMessage(db, placeholder)) {
            // nothing to show in place of an own message
        } else if (!stored) {
            putRecord(db, chatMessageSchema(), placeholder);
        } else if (stored->decryptState != QLatin1String("ok")) {
            placeholder.id = stored->id;
            _carryStoredReactions(placeholder, *stored);
            putRecord(db, chatMessageSchema(), placeholder);
        }
        _markProcessedInTxn(db, inboxId);
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<> ChatDatabase::commitSessionOnly(qint64 inboxId, OlmSession session,
                                              std::optional<DeviceIdentity> account)
{
    auto body = [inboxId, session, account](SqliteDb &db) {
        putAccount(db, account);
        putSession(db, session);
        _markProcessedInTxn(db, inboxId);
    };
    co_await _writeTxn(std::move(body));
}

QCoro::Task<int> ChatDatabase::resolveOrphanedPushStubs()
{
    auto probe = [](SqliteDb &db) {
        return db.prepare("SELECT 1 FROM ChatMessage WHERE IFNULL(pushPreview, 0) <> 0 AND decryptState = 'pending' LIMIT 1").step();
    };
    QPointer<ChatDatabase> self(this);
    const bool any = co_await _read(std::move(probe));
    if (!any || !self)
        co_return 0;
    auto body = [](SqliteDb &db) {
        int repaired = 0;
        for (ChatMessage m : queryRecords(db, chatMessageSchema(),
                                          "WHERE IFNULL(pushPreview, 0) <> 0 AND decryptState = 'pending' ORDER BY id")) {
            SqlStatement st = db.prepare("SELECT processed FROM InboundCiphertext WHERE dedupeKey = ? ORDER BY id "
                                         "LIMIT 1");
            st.bindAll(m.fromJid + QLatin1Char('|') + m.localId);
            const bool pending = st.step() && st.int64(0) == 0;
            if (pending)
                continue;
            m.pushPreview = false;
            m.decryptState = QStringLiteral("failed");
            putRecord(db, chatMessageSchema(), m);
            ++repaired;
        }
        return repaired;
    };
    const auto repaired = co_await self->_writeTxn(std::move(body));
    co_return repaired.value_or(0);
}

} // namespace ostrel
