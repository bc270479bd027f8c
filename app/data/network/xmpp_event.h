// The record carried on the messaging service's event and state streams.
#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>

namespace ostrel {

// Consumers compare by identity; the order is not stored or sent anywhere.
enum class XmppEventType {
    connected,
    disconnected,
    reconnecting,
    authFailed,
    message,
    edited,
    retracted,
    reactions,
    presence,
    ownPresence,
    chatState,
    delivered,
    displayed,
    subscriptionGranted,
    conversationDeleted,
    keyBackupRequired,
    inviteRequest,
    e2eNeedsLink,
    e2eLinked,
    peerDevices,
    // The account's own device list was found under a master key that is not the account's.
    ownKeyReplaced,
};

[[nodiscard]] const char *xmppEventTypeName(XmppEventType type);

// Unfilled texts are null strings, unfilled numbers and lists are none, flags false.
struct XmppEvent {
    XmppEventType type = XmppEventType::message;
    QString jid;
    QString body;
    QString messageId;
    QString originId;
    QString localId;
    QString replyToId;
    QString mediaUrl;
    QString mediaMime;
    std::optional<int> mediaWidth;
    std::optional<int> mediaHeight;
    QString mediaKey;
    QString mediaNonce;
    QString mediaSha256;
    QString mediaName;
    std::optional<qint64> mediaSize;
    QString archiveId;
    bool available = false;
    QString show;
    QString statusText;
    QString xstatusId;
    bool xstatusBirthday = false;
    QString xstatusDesc;
    std::optional<qint64> presenceAt;
    bool presenceClear = false;
    bool outgoing = false;
    bool isCorrection = false;
    std::optional<qint64> serverStamp;
    bool fromArchive = false;
    bool receiptRequested = false;
    QString forwardFromName;
    QString forwardFromChat;
    QString forwardBody;
    std::optional<int> inviteCount;
    std::optional<QStringList> reactionEmojis;
    std::optional<qint64> deletedAt;
    std::optional<qint64> revision;

    XmppEvent() = default;
    explicit XmppEvent(XmppEventType t) : type(t) {}
};

} // namespace ostrel

Q_DECLARE_METATYPE(ostrel::XmppEvent)
