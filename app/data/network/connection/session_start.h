// What runs when a stream is negotiated, in its fixed order: the session is marked ready, the announcements
// go out, then the catch-up chain (a new session) or the resumed chain (a resumed stream).
#pragma once

#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>

namespace ostrel {

// The steps a session start runs. Tasks handed to `spawn` run without being waited for; `prune` may be unset
// (no store). `resumeCutCatchUp` goes on with an all-chats catch-up a lost link cut, when there is one.
struct SessionStartLink {
    std::function<void()> sessionStarted;
    std::function<void()> setSessionReady;
    std::function<void()> resetBackoff;
    std::function<void()> startServerTime;
    std::function<void()> sendInitialPresence;
    std::function<void()> enableCarbons;
    std::function<QCoro::Task<>()> bootstrapSubscriptions;
    std::function<void()> announceConnected;
    std::function<QCoro::Task<>()> ensureE2eBootstrapped;
    std::function<QCoro::Task<>()> syncDeletions;
    std::function<QCoro::Task<>()> prune;
    std::function<QCoro::Task<>()> syncHistory;
    std::function<QCoro::Task<>()> resendReadMarkers;
    std::function<QCoro::Task<>()> repairOrdering;
    std::function<QCoro::Task<>()> flushOutbox;
    std::function<QCoro::Task<>()> resumeCutCatchUp;
    std::function<void(QCoro::Task<> task, const QString &tag)> spawn;
    xmpp::LogSink log;
};

class SessionStart : public QObject {
    Q_OBJECT
public:
    using Link = SessionStartLink;
    explicit SessionStart(Link link);
    ~SessionStart() override;

    void onStreamNegotiated(bool resumed);
    // A new session: deletions, the pruning of tombstoned chats and the archive, one after the other (one
    // failing step does not hold back the next); then the read markers, the ordering repair and the outbox.
    QCoro::Task<> runCatchUpChain();
    // A resumed stream: what a lost link cut goes on; the outbox is flushed.
    QCoro::Task<> runResumedChain();

private:
    QCoro::Task<> _step(QCoro::Task<> task, const char *tag);

    Link _link;
};

} // namespace ostrel
