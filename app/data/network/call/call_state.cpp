/*
 * Supplies the value operations behind a call: a peer's display data, a changed copy of the call
 * record, the shared preferences, and time and log text. CallState::copyWith leaves its source
 * untouched, while CallPrefs keeps one value for the process and signals when it changes.
 */
#include "data/network/call/call_state.h"

#include <QDebug>

namespace ostrel {

const CallState CallState::idle{};

CallPeer CallPeer::of(const QString &jid, const QString &displayName)
{
    const QString name = displayName.trimmed();
    if (name.isEmpty())
        return {jid, jid, QStringLiteral("?")};
    return {jid, name, name.left(1).toUpper()};
}

CallState CallState::copyWith(const Changes &c) const
{
    CallState next = *this;
    if (c.status)
        next.status = *c.status;
    if (c.muted)
        next.muted = *c.muted;
    if (c.speaker)
        next.speaker = *c.speaker;
    if (c.minimized)
        next.minimized = *c.minimized;
    if (c.startedAt)
        next.startedAt = c.startedAt;
    if (c.elapsed)
        next.elapsed = *c.elapsed;
    if (c.quality)
        next.quality = *c.quality;
    if (c.endReason)
        next.endReason = c.endReason;
    if (c.reconnecting)
        next.reconnecting = *c.reconnecting;
    if (c.noAudio)
        next.noAudio = *c.noAudio;
    if (c.safetyKey)
        next.safetyKey = *c.safetyKey;
    if (c.safetyVerified)
        next.safetyVerified = *c.safetyVerified;
    return next;
}

// An incoming call can be minimized only once it has left ringing; an outgoing one also while it
// rings.
bool CallState::canMinimize() const
{
    if (!active || status == CallStatus::ended)
        return false;
    return !(direction == CallDirection::incoming && status == CallStatus::ringing);
}

CallPrefs &CallPrefs::instance()
{
    static CallPrefs prefs;
    return prefs;
}

void CallPrefs::setValue(const CallPrefsData &value)
{
    auto &prefs = instance();
    if (prefs._value == value)
        return;
    // Stored before the signal, so a listener that calls value() already gets the new preferences.
    prefs._value = value;
    emit prefs.valueChanged(value);
}

QString formatCallTime(qint64 seconds)
{
    // 65 gives "1:05", 3605 gives "60:05" and -3 gives "0:00".
    const qint64 s = std::max<qint64>(0, seconds);
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

void callLog(const QString &text) noexcept
{
    try {
        qWarning().noquote() << text;
    } catch (...) {
    }
}

} // namespace ostrel
