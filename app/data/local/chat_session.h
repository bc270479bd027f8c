#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <limits>
#include <optional>

namespace ostrel {

// One conversation of the roster, keyed by the peer's bare address.
struct ChatSession {
    // Assigned by the store on first write; the marker asks for the next free id.
    static constexpr qint64 kAutoIncrement = std::numeric_limits<qint64>::min();

    qint64 id = kAutoIncrement;
    QString remoteJid;
    std::optional<QString> displayName;
    std::optional<QString> groupSubject;
    std::optional<QString> avatarUrl;
    qint64 lastActivityAt = 0;
    bool isOnline = false;
    std::optional<QString> chatState;
    std::optional<QString> mood;
    std::optional<QString> moodText;
    std::optional<QString> standardId;
    std::optional<QString> show;
    std::optional<QString> statusText;
    std::optional<QString> xstatusId;
    bool xstatusBirthday = false;
    std::optional<QString> xstatusDesc;
    qint64 unreadCount = 0;
    bool isMuted = false;
    bool isPinned = false;
    std::optional<QString> lastMessage;
    bool lastMessageFromMe = false;
    bool lastMessageForwarded = false;
    // Entries of emoji, NUL, reactor count in decimal; most reactors first.
    QStringList lastMessageReactions;

    [[nodiscard]] QString toString() const { return QStringLiteral("ChatSession(") + remoteJid + QLatin1Char(')'); }

    friend bool operator==(const ChatSession &, const ChatSession &) = default;
};

} // namespace ostrel
