// XMPP client over WebSocket (RFC 7395): SASL, resource binding, stream management with resumption, an IQ
// router with time-outs, keep-alive and silence probes, archive queries. No reconnect policy: the owner calls
// connect() again when it wants a new attempt.
// The class is split by concern: transport and frames (xmpp_client.cpp), stream negotiation
// (xmpp_client_negotiation.cpp, with SaslNegotiation and resource_binding.h), stream management
// (xmpp_client_stream_management.cpp), stanzas and IQs (xmpp_client_stanzas.cpp) and keep-alive
// (xmpp_client_keep_alive.cpp).
#pragma once

#include "xmpp/archive_query.h"
#include "xmpp/iq_router.h"
#include "xmpp/jid.h"
#include "xmpp/sasl_negotiation.h"
#include "xmpp/stanza.h"
#include "xmpp/xml_element.h"
#include "xmpp/xmpp_log.h"
#include "xmpp/xmpp_settings.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <chrono>

#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

namespace ostrel::xmpp {

class SmStore;
struct SmQueuedStanza;
class StreamManagement;
template<typename T>
class OneShot;

enum class TransportState { Disconnected, Connecting, Connected, Failure };

enum class SendResult {
    Sent,    // written to the transport
    Queued,  // kept for the resumed or next session (stream management)
    Refused, // not well-formed, no session to send it on, or too many stanzas await acknowledgement
};

class XmppClient : public QObject {
    Q_OBJECT
public:
    // How long after the first of a burst of inbound stanzas the stream-management count is saved.
    static constexpr std::chrono::milliseconds kSmInboundSaveDelay{500};
    // Acknowledged stanzas leave the stream-management file at most this long after the acknowledgement.
    static constexpr std::chrono::milliseconds kSmCheckpointDelay{1000};
    // Stanzas written and not yet acknowledged at most: a long resend drains in steps the server acknowledges,
    // and stanzas sent meanwhile wait behind it in order.
    static constexpr int kWriteWindow = 50;

    explicit XmppClient(XmppClientSettings settings, QObject *parent = nullptr);
    ~XmppClient() override;

    // Takes effect at the next connect().
    void setSettings(XmppClientSettings settings);
    [[nodiscard]] const XmppClientSettings &settings() const { return _settings; }
    void setLogSink(LogSink sink) { _log = std::move(sink); }

    // Starts a connection attempt; a running one is dropped quietly first. Resumes the previous session when
    // the server still holds it.
    void connect();
    // Closes the stream politely and waits (bounded) for the transport to close.
    QCoro::Task<> disconnect();

    [[nodiscard]] bool isSessionReady() const { return _phase == Phase::Ready; }
    [[nodiscard]] TransportState transportState() const { return _transportState; }
    // The full address the server bound (or the resumed session's); empty before.
    [[nodiscard]] const Jid &boundJid() const { return _boundJid; }
    // The account's bare address from the settings (available before connecting).
    [[nodiscard]] Jid ownBareJid() const { return _accountJid.bare(); }
    // Wall-clock time of the last inbound traffic (frames, pongs), in ms since the epoch; 0 when none yet.
    [[nodiscard]] qint64 lastInboundAtMs() const { return _lastInboundWallMs; }
    [[nodiscard]] qint64 msSinceLastInbound() const;

    // Sends hand-built XML; the text is parsed first and refused when it is not one well-formed element.
    SendResult sendRaw(const QString &xml);
    SendResult send(const XmlElement &stanza);

    // Sends an IQ (an id is added when missing) and waits for its reply; none on time-out or when it cannot
    // be sent. A reply counts only when it is a result or error from the address the request went to.
    QCoro::Task<std::optional<XmlElement>> sendIq(XmlElement iq, std::chrono::milliseconds timeout = {});
    QCoro::Task<std::optional<XmlElement>> sendRawIq(QString xml, std::chrono::milliseconds timeout = {});

    // One-shot handler for the reply to the IQ `id` sent to `requestTo` (empty: the own server/account). False,
    // and nothing installed, while a request with that id is still pending.
    bool addIqHandler(const QString &id, const Jid &requestTo, std::function<void(const XmlElement &)> handler);
    void removeIqHandler(const QString &id);

    // One archive page; none on time-out or when it could not be sent.
    QCoro::Task<std::optional<ArchivePage>> queryArchive(ArchiveQuery query);

    [[nodiscard]] bool streamManagementEnabled() const;
    [[nodiscard]] int unacknowledgedCount() const;
    // A message stanza with this id is queued or written and the server has not acknowledged it yet; the
    // client sends it again on a resumed or new session.
    [[nodiscard]] bool awaitsAcknowledgement(const QString &messageId) const;

    [[nodiscard]] static QString newId();

Q_SIGNALS:
    void streamNegotiated(bool resumed);
    void transportStateChanged(ostrel::xmpp::TransportState state);
    void authenticationFailed(const QString &condition);
    // Stream-level error (received, or raised by us for bad input); the stream is closed afterwards.
    void streamError(const QString &condition, const QString &text);
    // The server acknowledged (stream management) the message stanzas with these ids.
    void messagesAcknowledged(const QStringList &ids);
    void messageReceived(const ostrel::xmpp::Stanza &stanza);
    void presenceReceived(const ostrel::xmpp::Stanza &stanza);
    void iqReceived(const ostrel::xmpp::Stanza &stanza);

private:
    enum class Phase { Idle, Opening, AwaitOpen, AwaitFeatures, Sasl, Resuming, Binding, StartingSession, Enabling, Ready, Closing };

    void log(LogLevel level, const QString &line) const;
    void dropSocket();
    void setTransportState(TransportState state);
    void onSocketConnected();
    void onSocketDisconnected();
    void onFrame(const QString &frame);
    void noteInbound();
    // One inbound stanza handled for stream management; its count is saved shortly after.
    void countInbound();
    void sendFrame(const QString &text);
    void sendOpen();
    // Sends a stream error (with an optional application condition), closes and reports it.
    void failStream(const QString &condition, const QString &text, const XmlElement &appCondition = {});
    void closeTransport(TransportState finalState);
    void handleUnparsedFrame(const XmlParseResult &result, const QString &frame);

    void handleFeatures(const XmlElement &features);
    void startSasl(const XmlElement &mechanisms);
    void handleSasl(const XmlElement &element);
    void bindResource();
    void onBound(const XmlElement &reply);
    void finishSession();
    void becomeReady(bool resumed);
    void handleStanza(XmlElement element);
    bool routeIqReply(const Stanza &stanza);
    void answerPing(const Stanza &stanza);

    void openStreamManagement();
    void handleStreamManagement(const XmlElement &element);
    void handledCountTooHigh(quint32 h);
    bool trackOutbound(const QString &name, const QString &text);
    // Writes queued stanzas while fewer than the window await acknowledgement, asking for acks as it goes.
    void pumpQueue();
    // Reports the message stanzas among `done`; false when a slot deleted the client or started a new attempt.
    bool reportAcknowledged(const std::vector<SmQueuedStanza> &done);
    void startKeepAlive();
    void sendProbe();
    void onSilenceCheck();
    void onKeepAlive();

    XmppClientSettings _settings;
    LogSink _log;
    Jid _accountJid;
    Jid _boundJid;
    QString _domain;

    QPointer<QWebSocket> _socket;
    quint64 _generation = 0;
    Phase _phase = Phase::Idle;
    TransportState _transportState = TransportState::Disconnected;
    std::optional<TransportState> _finalState;
    bool _authenticated = false;
    bool _sessionRequired = false;
    bool _smOffered = false;
    SaslNegotiation _sasl;

    IqRouter _iqRouter;
    QStringList _internalIqIds; // bind and session requests of the current stream

    std::unique_ptr<SmStore> _smStore;
    std::unique_ptr<StreamManagement> _sm;
    QString _smAccount;
    QString _smRoot;

    std::shared_ptr<OneShot<bool>> _closedWaiter;

    QElapsedTimer _clock; // monotonic base of the times below
    qint64 _lastInboundMono = -1;
    qint64 _lastProbeMono = -1;
    qint64 _lastInboundWallMs = 0;
    QTimer _keepAliveTimer;
    QTimer _silenceTimer;
    QTimer _ackRequestTimer;
    int _writtenSinceAckRequest = 0;
    QTimer _closeFallbackTimer;
    // Saves the stream-management inbound count once per burst of stanzas.
    QTimer _smSaveTimer;
    // Writes the stanzas queued in one event-loop turn in one transaction, after they were written out.
    QTimer _smFlushTimer;
    QTimer _smCheckpointTimer;
};

} // namespace ostrel::xmpp
