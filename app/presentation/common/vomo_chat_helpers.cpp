/*
 * Derives display names, initials, safe text cuts and day labels from chat data. Text is cut by
 * grapheme boundaries and days are compared as local calendar dates. Apart from reading the clock
 * in the short dayLabel, results depend on the arguments and the local time zone.
 */
#include "presentation/common/vomo_chat_helpers.h"

#include "data/local/address_functions.h"
#include "presentation/common/vomo_localized.h"

#include <QDateTime>
#include <QLocale>
#include <QTextBoundaryFinder>

namespace ostrel {

QString displayNameFor(const ChatState &state, const std::optional<QString> &jid)
{
    if (!jid)
        return {};
    if (state.ownJid && *state.ownJid == *jid)
        return QStringLiteral("Saved messages");
    // The first session with this JID wins; null session pointers are skipped.
    for (const auto &s : state.sessions) {
        if (s && s->remoteJid == *jid)
            return displayLabel(s->displayName, s->remoteJid);
    }
    return localpart(*jid);
}

QString firstGrapheme(const QString &text)
{
    if (text.isEmpty())
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const qsizetype end = finder.toNextBoundary();
    return text.left(end > 0 ? end : text.size());
}

QString initialOf(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("?");
    // Upper-casing can lengthen the text: "ß" becomes "SS".
    return firstGrapheme(text).toUpper();
}

QString cutAtGrapheme(const QString &text, qsizetype maxUnits)
{
    if (maxUnits <= 0)
        return {};
    if (text.size() <= maxUnits)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // If maxUnits falls inside a grapheme, the cut moves back. For "a😀" and 2 it lands within the
    // surrogate pair and gives "a"; a first grapheme longer than the limit gives an empty text.
    finder.setPosition(maxUnits);
    if (finder.isAtBoundary())
        return text.left(maxUnits);
    const qsizetype end = finder.toPreviousBoundary();
    return text.left(end > 0 ? end : 0);
}

QString dayLabel(qint64 ms, const AppLocalizations &texts)
{
    return dayLabel(ms, texts, QDateTime::currentMSecsSinceEpoch());
}

QString dayLabel(qint64 ms, const AppLocalizations &texts, qint64 nowMs)
{
    const QDate day = QDateTime::fromMSecsSinceEpoch(ms).date();
    const QDate today = QDateTime::fromMSecsSinceEpoch(nowMs).date();
    // Counts dates, not hours: 23:50 seen at 00:10 is already yesterday. A future day gives a
    // negative n and falls through to the written date.
    const qint64 n = day.daysTo(today);
    if (n == 0)
        return vomoPick(texts, "Today", "Сегодня", "Сьогодні");
    if (n == 1)
        return vomoPick(texts, "Yesterday", "Вчера", "Вчора");
    const QLocale locale(texts.localeName());
    const QString pattern = day.year() == today.year() ? QStringLiteral("d MMMM") : QStringLiteral("d MMMM yyyy");
    return locale.toString(day, pattern);
}

QString dayKey(qint64 ms)
{
    const QDate d = QDateTime::fromMSecsSinceEpoch(ms).date();
    return QStringLiteral("%1-%2-%3").arg(d.year()).arg(d.month()).arg(d.day());
}

} // namespace ostrel
