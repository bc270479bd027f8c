/*
 * Turns the note texts and value lists returned by administration commands into records, and
 * formats byte counts for display. The text parsers work line by line and skip a line that has no
 * '@' where an address is expected, so a malformed line costs only itself. Unreadable numbers
 * become 0 and unreadable times become none; no error is reported. Users and sessions are sorted
 * by user name, while archive accounts and invite requests keep the order of the text.
 */
#include "data/network/admin/admin_parsers.h"

#include <algorithm>
#include <limits>

namespace ostrel {

namespace {

// Trimming also takes off the carriage return of a CRLF ending and any tab at either end, so a
// line with an empty last field arrives without that field's separator.
QStringList nonEmptyLines(const QString &text)
{
    QStringList lines;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (!line.isEmpty())
            lines << line;
    }
    return lines;
}

qint64 toInt64(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? value : 0;
}

// Reads a field as a count of units of unitMs milliseconds since the epoch: "90" with a unit of
// 1000 gives 90000 ms. A missing, non-numeric, zero or negative field gives none.
std::optional<QDateTime> positiveTime(const QStringList &fields, int index, qint64 unitMs)
{
    if (index >= fields.size())
        return std::nullopt;
    bool ok = false;
    const qint64 value = fields[index].trimmed().toLongLong(&ok);
    // A time beyond what milliseconds can hold is no time at all.
    if (!ok || value <= 0 || value > std::numeric_limits<qint64>::max() / unitMs)
        return std::nullopt;
    // The limit was tested by division beforehand, so this product cannot overflow.
    return QDateTime::fromMSecsSinceEpoch(value * unitMs);
}

QString localPart(const QString &jid)
{
    const int at = jid.indexOf(QLatin1Char('@'));
    return at < 0 ? jid : jid.left(at);
}

// Stable, so rows with equal user names, such as several sessions of one user, keep their incoming
// order. The comparison is case-sensitive: "Zed" sorts before "adam".
template<typename T>
void sortByUsername(QList<T> &rows)
{
    std::stable_sort(rows.begin(), rows.end(), [](const T &a, const T &b) { return a.username < b.username; });
}

} // namespace

QList<AdminUserRow> parseAdminUserList(const QString &text, const QSet<QString> &onlineJids)
{
    static const QStringList kBannedFlags{QStringLiteral("1"), QStringLiteral("disabled"), QStringLiteral("true"),
                                          QStringLiteral("yes")};
    QList<AdminUserRow> rows;
    for (const QString &line : nonEmptyLines(text)) {
        const int tab = line.indexOf(QLatin1Char('\t'));
        const QString jid = tab < 0 ? line : line.left(tab);
        if (!jid.contains(QLatin1Char('@')))
            continue;
        // A line without a tab has an empty flag, which is not in the list and so means not
        // banned.
        const QString flag = tab < 0 ? QString() : line.mid(tab + 1).trimmed().toLower();
        AdminUserRow row;
        row.jid = jid;
        row.username = localPart(jid);
        row.banned = kBannedFlags.contains(flag);
        // A banned account is shown offline even if it is in onlineJids. The lookup is exact, so
        // the set must hold bare JIDs spelled as in this text.
        row.online = !row.banned && onlineJids.contains(jid);
        rows << row;
    }
    sortByUsername(rows);
    return rows;
}

AdminArchiveStats parseArchiveStats(const QString &text)
{
    AdminArchiveStats stats;
    for (const QString &line : nonEmptyLines(text)) {
        if (line.startsWith(QLatin1String("total="))) {
            // For "total=10 disk_free=60" the pieces set totalBytes to 10 and diskFree to 60;
            // pieces without '=' and unknown keys are ignored.
            for (const QString &piece : line.split(QLatin1Char(' '))) {
                const int eq = piece.indexOf(QLatin1Char('='));
                if (eq < 0)
                    continue;
                const QString key = piece.left(eq);
                const qint64 value = toInt64(piece.mid(eq + 1));
                if (key == QLatin1String("total"))
                    stats.totalBytes = value;
                else if (key == QLatin1String("disk_total"))
                    stats.diskTotal = value;
                else if (key == QLatin1String("disk_used"))
                    stats.diskUsed = value;
                else if (key == QLatin1String("disk_free"))
                    stats.diskFree = value;
            }
            continue;
        }
        const QStringList fields = line.split(QLatin1Char('\t'));
        // The two times are optional, so three fields are enough; positiveTime checks the index
        // itself.
        if (fields.size() < 3 || !fields[0].contains(QLatin1Char('@')))
            continue;
        AdminArchiveAccount account;
        account.jid = fields[0];
        account.bytes = toInt64(fields[1].trimmed());
        account.messages = toInt64(fields[2].trimmed());
        account.oldest = positiveTime(fields, 3, 1);
        account.newest = positiveTime(fields, 4, 1);
        stats.accounts << account;
    }
    return stats;
}

QList<AdminInviteRequest> parseInviteRequests(const QString &text)
{
    QList<AdminInviteRequest> requests;
    for (const QString &line : nonEmptyLines(text)) {
        const int tab = line.indexOf(QLatin1Char('\t'));
        AdminInviteRequest request;
        request.email = (tab < 0 ? line : line.left(tab)).trimmed();
        if (request.email.isEmpty() || !request.email.contains(QLatin1Char('@')))
            continue;
        if (tab >= 0)
            request.requestedAt = positiveTime({line.mid(tab + 1)}, 0, 1000);
        requests << request;
    }
    return requests;
}

QList<AdminOnlineSession> parseOnlineSessions(const QStringList &values)
{
    QList<AdminOnlineSession> sessions;
    for (const QString &value : values) {
        // Splitting at the first slash keeps later ones in the resource: "a@b/x/y" gives the
        // resource "x/y".
        const int slash = value.indexOf(QLatin1Char('/'));
        AdminOnlineSession session;
        session.bareJid = slash < 0 ? value : value.left(slash);
        if (slash >= 0)
            session.resource = value.mid(slash + 1);
        session.username = localPart(session.bareJid);
        sessions << session;
    }
    sortByUsername(sessions);
    return sessions;
}

QString formatStorageBytes(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    static const char *const kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = double(bytes) / 1024.0;
    int unit = 0;
    // Stops at TB, so larger values just grow in that unit. 1536 bytes become 1.5 and print as
    // "1.5 KB"; 102400 become 100 and print without a decimal as "100 KB".
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    const QString number = value < 100.0 ? QString::number(value, 'f', 1) : QString::number(value, 'f', 0);
    return number + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

} // namespace ostrel
