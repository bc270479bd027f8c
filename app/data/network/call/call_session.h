// The call engine of one signed-in account: reads the call signals the messaging service delivers, drives the
// call controller, owns the media of the current call, sends signals and publishes the safety key.
// One call at a time; a second proposal during a call is refused as busy.
#pragma once

#include "data/network/call/call_audio_watch.h"
#include "data/network/call/call_cubit.h"
#include "data/network/call/call_media.h"
#include "data/network/call/call_media_slot.h"
#include "data/network/call/call_safety_key_publisher.h"
#include "data/network/call/call_signal_buffer.h"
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

// The media factory of the product: webrtcbin with the given capture and playback.
[[nodiscard]] CallMediaFactory webrtcCallMediaFactory(WebrtcMediaOptions options = {});

class CallSession : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kOfferWait{20000};
    static constexpr std::chrono::milliseconds kReconnectLimit{8000};
    static constexpr int kArchivedSessions = CallSignalBuffer::kArchivedSessions;
    static constexpr int kStrangerSessions = CallSignalBuffer::kStrangerSessions;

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
    [[nodiscard]] CallMediaController *media() const { return _media.media().get(); }
    [[nodiscard]] int bufferedSessionCount() const { return _buffered.sessionCount(); }
    [[nodiscard]] int pendingIceCount() const { return _media.pendingIceCount(); }

private:
    void _connectCubit();
    void _handle(const IncomingCallSignal &incoming);
    void _onPropose(const IncomingCallSignal &incoming);
    void _replayBuffered(const QString &session);
    void _onMediaState(CallConnectionState state);
    void _endFromMediaFailure();
    void _failCall(const QString &why, CallEndReason reason = CallEndReason::ended);
    void _maybePublishSafetyKey();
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
    ServiceClock *_clock;
    QList<QMetaObject::Connection> _subscriptions;
    bool _disposed = false;

    // Per call.
    CallMediaSlot _media;
    CallPeer _peer;
    QString _sessionId;
    std::optional<QString> _remoteOffer;
    bool _answering = false;
    CallSafetyKeyPublisher _safetyKey;
    std::unique_ptr<ServiceTimer> _reconnectTimer;
    CallAudioWatch _audioWatch;
    std::shared_ptr<ServiceWaiter<std::optional<QString>>> _offerWaiter;
    // Changes at every teardown and new call, so that an operation resuming after a wait knows its call is gone.
    quint64 _generation = 0;

    // Across calls: signals of sessions other than the current one.
    CallSignalBuffer _buffered;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace ostrel
