// Records of the administration commands' results and the parsers of their note texts.
#pragma once

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace ostrel {

struct AdminUserRow {
    QString username;
    QString jid;
    bool online = false;
    bool banned = false;
    friend bool operator==(const AdminUserRow &, const AdminUserRow &) = default;
};

struct AdminArchiveAccount {
    QString jid;
    qint64 bytes = 0;
    qint64 messages = 0;
    std::optional<QDateTime> oldest{};
    std::optional<QDateTime> newest{};
};

struct AdminArchiveStats {
    qint64 totalBytes = 0;
    QList<AdminArchiveAccount> accounts;
    qint64 diskTotal = 0;
    qint64 diskUsed = 0;
    qint64 diskFree = 0;
};

struct AdminInviteRequest {
    QString email;
    std::optional<QDateTime> requestedAt;
};

struct AdminOnlineSession {
    QString bareJid;
    QString username;
    std::optional<QString> resource;
    [[nodiscard]] QString fullJid() const
    {
        return resource && !resource->isEmpty() ? bareJid + QLatin1Char('/') + *resource : bareJid;
    }
};

// "jid<TAB>flag" lines; sorted by user name.
[[nodiscard]] QList<AdminUserRow> parseAdminUserList(const QString &text, const QSet<QString> &onlineJids);
// A "total=..." line and "jid<TAB>bytes<TAB>messages[<TAB>oldest ms<TAB>newest ms]" lines.
[[nodiscard]] AdminArchiveStats parseArchiveStats(const QString &text);
// "email<TAB>seconds" lines, in the server's order.
[[nodiscard]] QList<AdminInviteRequest> parseInviteRequests(const QString &text);
// Full JIDs of online sessions; sorted by user name.
[[nodiscard]] QList<AdminOnlineSession> parseOnlineSessions(const QStringList &values);
// "1023 B", "1.5 KB", "100 KB", ... "TB".
[[nodiscard]] QString formatStorageBytes(qint64 bytes);

} // namespace ostrel
