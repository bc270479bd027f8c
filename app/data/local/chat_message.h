#pragma once

#include "data/local/address_functions.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel {

// Emoji -> reactor ids, in the order each emoji first gained a reactor.
using ReactionMap = std::vector<std::pair<QString, QStringList>>;

// One stored message of a conversation.
struct ChatMessage {
    static constexpr qint64 kAutoIncrement = std::numeric_limits<qint64>::min();
    // Reactor id of the own account, whichever own device reacted.
    static inline const QString kMe = QStringLiteral("me");

    qint64 id = kAutoIncrement;
    QString chatJid;
    QString localId;
    std::optional<QString> stanzaId;
    QString fromJid;
    QString toJid;
    QString body;
    qint64 timestamp = 0;
    std::optional<qint64> serverTimestamp;
    bool isRead = false;
    bool isOutgoing = false;
    bool pushPreview = false;
    // 0 sending, 1 sent or delivered, 2 displayed, 3 failed.
    qint64 deliveryStatus = 0;
    std::optional<QString> attachmentUrl;
    std::optional<QString> attachmentMime;
    std::optional<qint64> attachmentWidth;
    std::optional<qint64> attachmentHeight;
    std::optional<QString> attachmentKey;
    std::optional<QString> attachmentNonce;
    std::optional<QString> attachmentSha256;
    std::optional<QString> attachmentName;
    std::optional<qint64> attachmentSize;
    QString wireFormat = QStringLiteral("e2e");
    std::optional<qint64> senderDeviceId;
    // "ok", "pending", "failed" or "notForThisDevice".
    QString decryptState = QStringLiteral("ok");
    bool senderKeyPresent = false;
    std::optional<QString> mamId;
    std::optional<QString> replyToLocalId;
    std::optional<QString> replyToStanzaId;
    bool isEdited = false;
    bool isRetracted = false;
    std::optional<qint64> editedAt;
    std::optional<QString> forwardFromName;
    std::optional<QString> forwardFromChat;
    std::optional<QString> forwardBody;
    std::optional<QString> forwardPayloadXml;
    std::optional<QString> callOutcome;
    std::optional<QString> callDirection;
    std::optional<qint64> callDurationSeconds;
    // Entries of emoji and reactor ids joined by NUL.
    QStringList reactionsRaw;

    [[nodiscard]] ReactionMap reactions() const;
    void setReactions(const ReactionMap &map);
    void setReactorReactions(const QString &reactor, const QStringList &emojis);
    [[nodiscard]] QStringList myReactions() const;
    bool toggleMyReaction(const QString &emoji);
    [[nodiscard]] bool hasReactions() const { return !reactionsRaw.isEmpty(); }
    bool raiseDeliveryStatus(qint64 level);
    void retract();
    [[nodiscard]] QString wireTargetId() const;
    void normalizeOrderTime();

    friend bool operator==(const ChatMessage &, const ChatMessage &) = default;
};

struct RosterReaction {
    qint64 count = 0;
    QString emoji;
    friend bool operator==(const RosterReaction &, const RosterReaction &) = default;
};

[[nodiscard]] QString rosterPreviewForMessage(const ChatMessage &message);
[[nodiscard]] QStringList reactionSummaryForMessage(const ChatMessage &message);
[[nodiscard]] std::optional<RosterReaction> parseRosterReaction(const QString &entry);
[[nodiscard]] bool _sameStringList(const QStringList &a, const QStringList &b);

// Canonical message order: timestamp, then the order rows were first stored in (the row id). Server times have
// whole seconds; within one the order the server gave (archive order, then arrival) stays.
struct ChatMessageCanonicalOrder {
    static constexpr const char *sortByCanonicalDesc = "timestamp DESC, id DESC";
    static constexpr const char *sortByCanonicalAsc = "timestamp ASC, id ASC";
    [[nodiscard]] static bool lessAsc(const ChatMessage &a, const ChatMessage &b);
    [[nodiscard]] static bool lessDesc(const ChatMessage &a, const ChatMessage &b) { return lessAsc(b, a); }
};

} // namespace ostrel
