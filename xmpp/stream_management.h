// XEP-0198 bookkeeping: inbound count, outbound queue of unacknowledged stanzas, resumption state, persisted
// through SmStore so that a restart can resume or resend.
#pragma once

#include "xmpp/sm_store.h"

#include <QHash>
#include <QString>

#include <deque>
#include <optional>
#include <vector>

namespace ostrel::xmpp {

class StreamManagement {
public:
    static constexpr auto kNamespace = "urn:xmpp:sm:3";
    // Unacknowledged stanzas kept at most; past it, track() refuses and the caller keeps the stanza itself.
    static constexpr int kMaxUnacknowledged = 5000;

    StreamManagement(SmStore *store, QString account);
    ~StreamManagement();
    StreamManagement(const StreamManagement &) = delete;
    StreamManagement &operator=(const StreamManagement &) = delete;

    // State left by an earlier stream (this process or a previous run).
    [[nodiscard]] bool canResume() const { return !_streamId.isEmpty(); }
    [[nodiscard]] const QString &resumeId() const { return _streamId; }
    [[nodiscard]] const QString &sessionJid() const { return _fullJid; }
    [[nodiscard]] quint32 inbound() const { return _inbound; }
    // Enabled on the current stream.
    [[nodiscard]] bool active() const { return _active; }
    [[nodiscard]] int unacknowledged() const { return int(_queue.size()); }
    [[nodiscard]] bool queueFull() const { return _queue.size() >= size_t(kMaxUnacknowledged); }
    // Stanzas sent in this session, as the server's h counts them (modulo 2^32).
    [[nodiscard]] quint32 sentCount() const { return quint32(_sent); }
    // Stanzas written on this stream or an earlier one of the session (what h may acknowledge).
    [[nodiscard]] quint32 writtenCount() const { return quint32(_written); }
    // A message stanza with this id waits for the server's acknowledgement (written or not yet written).
    [[nodiscard]] bool holdsMessage(const QString &id) const { return _messageIds.contains(id); }
    // Stanzas written on the current stream and not yet acknowledged.
    [[nodiscard]] int inFlight() const { return int(_written - _acked); }
    // Queued stanzas not yet written on the current stream (a resend backlog, or sends behind it).
    [[nodiscard]] int unwritten() const { return int(_sent - _written); }
    // The next queued stanza to write on the current stream while fewer than `window` are in flight; null
    // otherwise. markWritten() moves past it.
    [[nodiscard]] const SmQueuedStanza *nextToWrite(int window) const;
    void markWritten() { ++_written; }

    // The transport went away; the state stays for a resume (the inbound count saved with it).
    void suspend()
    {
        saveInbound();
        _active = false;
    }

    // <enabled/> on a fresh stream. Returns the stanzas to send now (messages left over from a session that
    // could not be resumed), already counted in the new session.
    std::vector<SmQueuedStanza> enabled(const QString &streamId, bool resumable, const QString &fullJid);
    // <resumed h/>: acknowledges through h and returns what the server has not handled, to send again. None
    // when h acknowledges more than was sent; the state is then left as it was.
    std::optional<std::vector<SmQueuedStanza>> resumed(quint32 h, std::vector<SmQueuedStanza> *done = nullptr);
    // <failed/> to a resume: the old session is gone. Message stanzas not acknowledged stay queued for a
    // resend after the fresh login; everything else is dropped.
    void resumeFailed(std::optional<quint32> h, std::vector<SmQueuedStanza> *done = nullptr);
    // Stream management is not available on the new stream: hands back the messages left over (and forgets
    // all state) so they can be sent without tracking.
    std::vector<SmQueuedStanza> takeLeftoverWithoutSm();
    // A clean close ended the session: it cannot be resumed, unacknowledged stanzas stay for the next login.
    void sessionClosed();

    // Outbound stanza: queued (and persisted) under the next sequence number. False, and nothing queued, when
    // the queue is full.
    [[nodiscard]] bool track(const QString &kind, const QString &xml);
    // <a h/> from the server. False, and nothing changed, when h acknowledges more than was sent. The
    // stanzas it acknowledged are appended to `done` when given.
    [[nodiscard]] bool acknowledge(quint32 h, std::vector<SmQueuedStanza> *done = nullptr);
    // One inbound stanza handled. The count is kept in memory; saveInbound writes it, so that a burst of
    // stanzas costs one write rather than one each.
    void countInbound();
    [[nodiscard]] bool inboundUnsaved() const { return _inbound != _savedInbound; }
    void saveInbound();

    // The id of a message stanza's text, or empty.
    [[nodiscard]] static QString messageIdOf(const SmQueuedStanza &item);

private:
    void indexQueue();
    void forget(const SmQueuedStanza &item);

    SmStore *_store;
    QString _account;
    QString _streamId;
    QString _fullJid;
    quint32 _inbound = 0;
    quint32 _savedInbound = 0;
    quint64 _sent = 0;
    quint64 _acked = 0;
    // Through which seq the queue has been written on the current stream.
    quint64 _written = 0;
    bool _active = false;
    std::deque<SmQueuedStanza> _queue;
    QHash<QString, int> _messageIds;
};

} // namespace ostrel::xmpp
