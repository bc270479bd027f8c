// Signals of call sessions other than the current one, held until their session becomes current: candidates
// and offers that overtake their proposal, and what a conversation's archive holds of a call.
#pragma once

#include "data/network/call/call_signal.h"

#include <QList>
#include <QString>

#include <functional>

namespace ostrel {

class CallSignalBuffer {
public:
    static constexpr int kArchivedSessions = 8;
    static constexpr int kBufferedPerSession = 64;
    // Sessions of senders the user has no conversation with share these few slots.
    static constexpr int kStrangerSessions = 2;

    // Everyone counts as known when isKnownPeer is unset.
    explicit CallSignalBuffer(std::function<bool(const QString &peer)> isKnownPeer = {});

    // Keeps the signal under its sender and session, oldest session first; full sessions drop further signals.
    void hold(const IncomingCallSignal &incoming);
    // What that sender holds under that session, in arrival order; the session leaves the buffer.
    [[nodiscard]] QList<IncomingCallSignal> take(const QString &from, const QString &session);
    [[nodiscard]] int sessionCount() const { return int(_sessions.size()); }

private:
    struct Session {
        QString from;
        QString session;
        QList<IncomingCallSignal> held;
    };
    [[nodiscard]] bool known(const QString &from) const;
    bool evictFirstStranger();

    std::function<bool(const QString &)> _isKnownPeer;
    QList<Session> _sessions;
};

} // namespace ostrel
