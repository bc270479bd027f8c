// Stream management on the client's streams (XEP-0198): the store and state per account, ack requests and
// answers, enabling, resuming, and the counts a server must not exceed.
#include "xmpp_client.h"

#include "xmpp/sm_store.h"
#include "xmpp/stream_management.h"
#include "xmpp/xmpp_namespaces.h"

#include <QPointer>
#include <QWebSocket>

namespace ostrel::xmpp {

namespace {

// Keeps track of what was sent but not acknowledged, what was handled, and whether a lost session
// can be resumed. Outbound stanzas enter the queue through trackOutbound and leave it for the
// socket in pumpQueue, which also spaces out the ack requests. handleStreamManagement takes the
// server's side: acks free room and pump again, while enabled, resumed and failed move the login
// on. openStreamManagement has to come first, since the other methods work on the _sm it creates.
constexpr auto kAckRequestDelay = std::chrono::milliseconds(200);
// An ack is requested after this many stanzas written, so the window moves on before it is full.
constexpr int kAckRequestEvery = 10;

// Reads 64 bits and then checks the range, because the protocol's counters are 32-bit: 4294967295
// passes, while 4294967296, a missing value or text gives nullopt.
std::optional<quint32> parseH(const XmlElement &element)
{
    bool ok = false;
    const qulonglong h = element.attribute(u"h").toULongLong(&ok);
    if (!ok || h > 0xFFFFFFFFull)
        return std::nullopt;
    return quint32(h);
}

} // namespace

// With the same account and data root the existing state is kept, so a reconnect still has its
// queue and can resume. A change of either starts over with a new store.
void XmppClient::openStreamManagement()
{
    if (!_settings.streamManagement) {
        _sm.reset();
        return;
    }
    if (_sm && _smAccount == _accountJid.bareString() && _smRoot == _settings.dataRoot)
        return;
    // The order matters: _sm holds a raw pointer to the store, so it must go before the store
    // does.
    _sm.reset();
    _smStore.reset();
    // The store logs through whatever sink the client has at the time.
    _smStore = std::make_unique<SmStore>(_settings.dataRoot, [this](LogLevel level, const QString &line) { log(level, line); });
    if (!_smStore->movedAside().isEmpty())
        log(LogLevel::Warning,
            QStringLiteral("[xmpp] unreadable stream-management database moved to %1").arg(_smStore->movedAside()));
    if (!_smStore->isOpen())
        log(LogLevel::Warning, QStringLiteral("[xmpp] stream-management database unavailable; state kept in memory"));
    _smAccount = _accountJid.bareString();
    _smRoot = _settings.dataRoot;
    _sm = std::make_unique<StreamManagement>(_smStore.get(), _smAccount);
    _smStore->setDeferring(true);
}

// Needs a non-null _sm. False means the limit of unacknowledged stanzas is reached and this one
// was not kept; send() turns that into Refused.
bool XmppClient::trackOutbound(const QString &name, const QString &text)
{
    if (!_sm->track(name, text)) {
        log(LogLevel::Warning, QStringLiteral("[xmpp] %1 unacknowledged stanzas; %2 not sent")
                                   .arg(StreamManagement::kMaxUnacknowledged)
                                   .arg(name));
        return false;
    }
    // A running timer is not restarted, so steady sending cannot keep putting off the flush.
    if (_smStore->hasUnflushed() && !_smFlushTimer.isActive())
        _smFlushTimer.start();
    return true;
}

// Writes queued stanzas until nextToWrite has none to give within the window. It is called after a
// stanza is added, after an ack and after enabling or resuming, since each can make something
// writable.
void XmppClient::pumpQueue()
{
    if (!_sm || !_sm->active() || !_socket)
        return;
    int written = 0;
    while (const SmQueuedStanza *item = _sm->nextToWrite(kWriteWindow)) {
        sendFrame(item->xml);
        _sm->markWritten();
        ++written;
        // Starting from 0, a run of 23 stanzas sends requests after the 10th and the 20th and
        // leaves the counter at 3, so the timer below asks for the rest after 200 ms. The request
        // covers everything written so far, hence the stop of a pending timer.
        if (++_writtenSinceAckRequest >= kAckRequestEvery) {
            _writtenSinceAckRequest = 0;
            _ackRequestTimer.stop();
            sendFrame(XmlElement(QStringLiteral("r"), kSmNs).toString());
        }
    }
    if (written > 0 && _writtenSinceAckRequest > 0 && !_ackRequestTimer.isActive())
        _ackRequestTimer.start(kAckRequestDelay);
}

// Emits only if there are message ids to report. False means a slot deleted the client or the
// generation changed, and a caller with work left must then stop without touching members.
bool XmppClient::reportAcknowledged(const std::vector<SmQueuedStanza> &done)
{
    QStringList ids;
    for (const auto &item : done) {
        if (const QString id = StreamManagement::messageIdOf(item); !id.isEmpty())
            ids << id;
    }
    if (ids.isEmpty())
        return true;
    QPointer<XmppClient> self(this);
    const quint64 gen = _generation;
    Q_EMIT messagesAcknowledged(ids);
    return self && gen == _generation;
}

bool XmppClient::awaitsAcknowledgement(const QString &messageId) const
{
    return _sm && _sm->holdsMessage(messageId);
}

void XmppClient::handledCountTooHigh(quint32 h)
{
    log(LogLevel::Error, QStringLiteral("[xmpp] server acknowledged more than was sent (h=%1, sent %2)")
                             .arg(h)
                             .arg(_sm->writtenCount()));
    // Filled in before sessionClosed, while the written count still belongs to the session in
    // question.
    XmlElement tooHigh(QStringLiteral("handled-count-too-high"), kSmNs);
    tooHigh.setAttribute(QStringLiteral("h"), QString::number(h));
    tooHigh.setAttribute(QStringLiteral("send-count"), QString::number(_sm->writtenCount()));
    // The server's view of the session cannot be trusted: no resume; what is unacknowledged stays queued for
    // the next login.
    _sm->sessionClosed();
    failStream(QStringLiteral("undefined-condition"), QStringLiteral("handled-count-too-high"), tooHigh);
}

// Enabled, resumed and failed count only in the phase that asked for them; in any other they are
// ignored.
void XmppClient::handleStreamManagement(const XmlElement &element)
{
    const QString &name = element.name();
    if (!_sm)
        return;
    if (name == u"r") {
        if (_sm->active()) {
            // What the server is told it may drop is on disk first.
            _sm->saveInbound();
            XmlElement ack(QStringLiteral("a"), kSmNs);
            ack.setAttribute(QStringLiteral("h"), QString::number(_sm->inbound()));
            sendFrame(ack.toString());
        }
        return;
    }
    if (name == u"a") {
        const auto h = parseH(element);
        // An ack without a usable h is dropped and the stream goes on; only a count that is too
        // high ends it.
        if (!_sm->active() || !h)
            return;
        std::vector<SmQueuedStanza> done;
        if (!_sm->acknowledge(*h, &done)) {
            handledCountTooHigh(*h);
            return;
        }
        if (!_smCheckpointTimer.isActive())
            _smCheckpointTimer.start();
        // Comes before the report because slots may delete the client, and nothing here may touch
        // members after that.
        pumpQueue();
        (void)reportAcknowledged(done);
        return;
    }
    if (name == u"enabled" && _phase == Phase::Enabling) {
        const QString resume = element.attribute(u"resume");
        const bool resumable = resume == u"true" || resume == u"1";
        const auto carried = _sm->enabled(element.attribute(u"id"), resumable, _boundJid.toString());
        log(LogLevel::Info, QStringLiteral("[xmpp] stream management enabled (resumable %1, resending %2)")
                                .arg(resumable ? u"yes" : u"no")
                                .arg(carried.size()));
        _writtenSinceAckRequest = 0;
        // Stanzas carried over from the earlier session are written before becomeReady, so they go
        // ahead of what slots send on streamNegotiated.
        pumpQueue();
        becomeReady(false);
        return;
    }
    if (name == u"resumed" && _phase == Phase::Resuming) {
        const auto h = parseH(element);
        if (element.attribute(u"previd") != _sm->resumeId() || !h) {
            log(LogLevel::Error, QStringLiteral("[xmpp] server resumed another session"));
            _sm->sessionClosed();
            failStream(QStringLiteral("undefined-condition"), QStringLiteral("bad resumed answer"));
            return;
        }
        std::vector<SmQueuedStanza> done;
        const auto resend = _sm->resumed(*h, &done);
        if (!resend) {
            handledCountTooHigh(*h);
            return;
        }
        // A resumed session skips binding, so the address comes from the saved session.
        _boundJid = Jid::fromString(_sm->sessionJid());
        log(LogLevel::Info, QStringLiteral("[xmpp] session resumed (resending %1)").arg(resend->size()));
        _writtenSinceAckRequest = 0;
        pumpQueue();
        QPointer<XmppClient> self(this);
        const quint64 gen = _generation;
        becomeReady(true);
        // Reported only after streamNegotiated, so listeners know the session was resumed before
        // they see its acknowledgements.
        if (self && gen == _generation)
            (void)reportAcknowledged(done);
        return;
    }
    if (name == u"failed") {
        if (_phase == Phase::Resuming) {
            log(LogLevel::Info, QStringLiteral("[xmpp] previous session is gone; starting a new one"));
            std::vector<SmQueuedStanza> done;
            // The failed answer may still carry an h for the lost session; stanzas it covers are
            // reported as acknowledged before a new session is bound.
            _sm->resumeFailed(parseH(element), &done);
            if (!reportAcknowledged(done))
                return;
            bindResource();
        } else if (_phase == Phase::Enabling) {
            log(LogLevel::Warning, QStringLiteral("[xmpp] stream management refused"));
            // Without this, finishSession would ask for stream management again instead of sending
            // the leftover stanzas and going ready.
            _smOffered = false;
            finishSession();
        }
    }
}

} // namespace ostrel::xmpp
