#include "data/local/store_schema.h"

#include <nlohmann/json.hpp>

namespace ostrel {

QByteArray encodeTextList(const QStringList &list)
{
    nlohmann::json arr = nlohmann::json::array();
    for (const QString &s : list)
        arr.push_back(s.toStdString());
    const std::string text = arr.dump();
    return QByteArray(text.data(), qsizetype(text.size()));
}

QStringList decodeTextList(const QByteArray &json)
{
    QStringList out;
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

void createStoreSchema(SqliteDb &db)
{
    auto create = [&db](const auto &schema) {
        for (const std::string &sql : schema.createSql())
            db.exec(sql.c_str());
    };
    db.exec("BEGIN");
    try {
        create(chatSessionSchema());
        create(chatMessageSchema());
        create(linkPreviewCacheSchema());
        create(deviceIdentitySchema());
        create(accountIdentitySchema());
        create(peerDeviceSchema());
        create(olmSessionSchema());
        create(inboundCiphertextSchema());
        // Serves the canonical order within a chat (live query, latest message, paging) without sorting the chat.
        db.exec("CREATE INDEX IF NOT EXISTS ChatMessage_chatJid_order ON ChatMessage (chatJid, timestamp, localId)");
        // Message matching looks rows up by stanza id.
        db.exec("CREATE INDEX IF NOT EXISTS ChatMessage_stanzaId ON ChatMessage (stanzaId)");
        db.exec("COMMIT");
    } catch (...) {
        db.exec("ROLLBACK");
        throw;
    }
}

} // namespace ostrel
