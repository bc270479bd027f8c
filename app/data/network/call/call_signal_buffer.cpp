/*
 * Holds signals in one entry per pair of sender and session, ordered by when each entry was
 * created. hold finds the entry or makes room and appends a new one, and take removes an entry
 * whole. Whether a sender is known is asked anew at each check, so an entry's standing can change
 * while it waits.
 */
#include "data/network/call/call_signal_buffer.h"

#include <algorithm>

namespace ostrel {

CallSignalBuffer::CallSignalBuffer(std::function<bool(const QString &)> isKnownPeer)
    : _isKnownPeer(std::move(isKnownPeer))
{
}

bool CallSignalBuffer::known(const QString &from) const
{
    return !_isKnownPeer || _isKnownPeer(from);
}

bool CallSignalBuffer::evictFirstStranger()
{
    const auto victim =
        std::find_if(_sessions.begin(), _sessions.end(), [this](const Session &s) { return !known(s.from); });
    if (victim == _sessions.end())
        return false;
    _sessions.erase(victim);
    return true;
}

void CallSignalBuffer::hold(const IncomingCallSignal &incoming)
{
    const QString &session = incoming.signal.session;
    // The sender is part of the key, so two senders using the same session id get separate
    // entries.
    const auto same = [&](const Session &s) { return s.from == incoming.from && s.session == session; };
    auto it = std::find_if(_sessions.begin(), _sessions.end(), same);
    if (it == _sessions.end()) {
        // Strangers share a few slots and go first, so that their flood never pushes out the early signals
        // of a call from someone the user knows.
        const auto stranger = [this](const Session &s) { return !known(s.from); };
        // With two stranger sessions held, a third removes the older one; further signals of a
        // held session skip this step.
        if (!known(incoming.from)
            && std::count_if(_sessions.begin(), _sessions.end(), stranger) >= kStrangerSessions)
            evictFirstStranger();
        if (_sessions.size() >= kArchivedSessions && !evictFirstStranger())
            _sessions.removeFirst();
        _sessions.append(Session{incoming.from, session, {}});
        // Appending can move the list's storage, so the iterator is taken afresh.
        it = std::prev(_sessions.end());
    }
    if (it->held.size() < kBufferedPerSession)
        it->held.append(incoming);
}

QList<IncomingCallSignal> CallSignalBuffer::take(const QString &from, const QString &session)
{
    const auto it = std::find_if(_sessions.begin(), _sessions.end(),
                                 [&](const Session &s) { return s.from == from && s.session == session; });
    if (it == _sessions.end())
        return {};
    // Moved out first, since erasing destroys the entry.
    QList<IncomingCallSignal> held = std::move(it->held);
    _sessions.erase(it);
    return held;
}

} // namespace ostrel
