// The call engine of one signed-in account: reads the call signals the messaging service delivers, drives the
// call controller, owns the media of the current call, sends signals and publishes the safety key.
// One call at a time; a second proposal during a call is refused as busy.
#pragma once

#include "data/network/call/call_cubit.h"
#include "data/network/call/call_media.h"
#include "data/network/call/call_signaling.h"
#include "data/network/call/turn_credentials_service.h"
#include "data/network/call/webrtc_call_media.h"
#include "data/network/connection/service_clock.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class XmppService;
template<typename T>
class ServiceWaiter;

// What the session needs of the account it serves.
struct CallSessionPorts {
    // Read at every use.
    std::function<QString()> ownBareJid;
    CallSignalTransport transport;
    // One archive page of that conversation; call signals found there come back as archived signals.
    std::function<void(const QString &peer)> refreshCallHistory;
    std::function<QCoro::Task<std::optional<TurnCredentials>>()> fetchTurnCredentials;
    // Whether the user has a conversation with that address; everyone counts as known when unset.
    std::function<bool(const QString &peer)> isKnownPeer;
};

// Makes the media of one call with its local-candidate and connection-state callbacks.
using CallMediaFactory = std::function<std::unique_ptr<CallMediaController>(
    std::function<void(const QString &, const std::optional<QString> &, std::optional<int>)> onCandidate,
    std::function<void(CallConnectionState)> onState)>;

// The media factory of the product: webrtcbin with the given capture and playback.
[[nodiscard]] CallMediaFactory webrtcCallMediaFactory(WebrtcMediaOptions options = {});

class CallSession : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kOfferWait{20000};
    static constexpr std::chrono::milliseconds kReconnectLimit{8000};
    static constexpr int kArchivedSessions = 8;
    // Early signals kept per foreign session (candidates may precede the proposal).
    static constexpr int kBufferedPerSession = 64;
    static constexpr int kStrangerSessions = 2;
    // A connected call shows a media problem while, over this span, its microphone gave less than half that
    // time of sound or the peer sent fewer packets than kMinPacketsPerSecond on average.
    static constexpr std::chrono::seconds kNoAudioLimit{4};
    static constexpr int kMinPacketsPerSecond = 10;

    // The product's wiring: signals from and through the account's messaging service, webrtcbin media.
    CallSession(TurnCredentialsService turn, CallCubit *cubit, XmppService *xmpp, QObject *parent = nullptr);
    CallSession(CallSessionPorts ports, CallCubit *cubit, CallMediaFactory mediaFactory,
                ServiceClock *clock = nullptr, QObject *parent = nullptr);
    ~CallSession() override;

    QCoro::Task<> call(CallPeer peer);
    QCoro::Task<> answerFromUi();
    QCoro::Task<> answer();
    void decline();
    void end();
    // Releases the media and stops listening; the controller's call stays shown.
    void dispose();

    // The intake of the call-signal stream.
    void onIncoming(const IncomingCallSignal &incoming);

    [[nodiscard]] const CallPeer &peer() const { return _peer; }
    [[nodiscard]] const QString &sessionId() const { return _sessionId; }
    [[nodiscard]] CallMediaController *media() const { return _media.get(); }
    [[nodiscard]] int bufferedSessionCount() const { return int(_buffered.size()); }
    [[nodiscard]] int pendingIceCount() const { return int(_pendingIce.size()); }

private:
    struct PendingIce {
        QString candidate;
        std::optional<QString> mid;
        std::optional<int> mline;
    };
    struct BufferedSession {
        QString from;
        QString session;
        QList<IncomingCallSignal> held;
    };

    void _connectCubit();
    void _handle(const IncomingCallSignal &incoming);
    void _onPropose(const IncomingCallSignal &incoming);
    void _buffer(const IncomingCallSignal &incoming);
    void _replayBuffered(const QString &session);
    void _onMediaState(CallConnectionState state);
    void _onCubitState(const CallState &state);
    void _endFromMediaFailure();
    void _failCall(const QString &why, CallEndReason reason = CallEndReason::ended);
    void _maybePublishSafetyKey();
    void _flushPendingIce();
    void _watchAudio();
    void _checkAudio();
    void _teardown();
    QCoro::Task<std::shared_ptr<CallMediaController>> _ensureMedia(bool asCaller);
    QCoro::Task<> _applyRemoteAnswer(std::shared_ptr<CallMediaController> media, QString sdp, quint64 generation);

    void _send(CallSignalKind kind, const std::function<void(CallSignal &)> &fill = {});
    void _sendTo(const QString &peer, CallSignal signal);
    [[nodiscard]] bool _isCurrent(const IncomingCallSignal &incoming) const;
    [[nodiscard]] bool _stale(quint64 generation) const { return generation != _generation || _disposed; }
    // For coroutines resuming after a wait: the session may be gone, or its call replaced.
    [[nodiscard]] static bool _gone(const std::shared_ptr<bool> &alive, const CallSession *self, quint64 generation)
    {
        return !*alive || self->_stale(generation);
    }
    void _run(QCoro::Task<> task, const QString &tag);

    CallSessionPorts _ports;
    QPointer<CallCubit> _cubit;
    CallMediaFactory _mediaFactory;
    ServiceClock *_clock;
    QList<QMetaObject::Connection> _subscriptions;
    bool _disposed = false;

    // Per call.
    std::shared_ptr<CallMediaController> _media;
    CallPeer _peer;
    QString _sessionId;
    std::optional<QString> _remoteOffer;
    std::optional<bool> _appliedMuted;
    std::optional<bool> _appliedSpeaker;
    bool _answering = false;
    QString _remoteFingerprintE2e;
    bool _fingerprintSent = false;
    std::unique_ptr<ServiceTimer> _reconnectTimer;
    QList<PendingIce> _pendingIce;
    std::unique_ptr<ServiceTimer> _audioWatch;
    // The totals at each of the last seconds, oldest first.
    QList<CallAudioFlow> _flowHistory;
    std::shared_ptr<ServiceWaiter<std::optional<QString>>> _offerWaiter;
    // Changes at every teardown and new call, so that an operation resuming after a wait knows its call is gone.
    quint64 _generation = 0;

    // Across calls: signals of sessions other than the current one, oldest session first.
    QList<BufferedSession> _buffered;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace ostrel
