// What the call session asks of the media of one call.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace ostrel {

// Peer-connection states as the WebRTC stack reports them.
enum class CallConnectionState { closed, failed, disconnected, new_, connecting, connected };
[[nodiscard]] QString callConnectionStateName(CallConnectionState state);

// Running totals of the call's audio: milliseconds of sound taken from the microphone into the encoder, and
// media packets received from the peer. Totals that fall far behind the clock while the call is connected
// mean no sound on that side.
struct CallAudioFlow {
    quint64 capturedMs = 0;
    quint64 receivedPackets = 0;
};

// One ICE server: TURN or STUN URIs with their credentials.
struct IceServer {
    QStringList urls;
    QString username;
    QString credential;
};

class CallMediaController {
public:
    virtual ~CallMediaController() = default;
    // Failures of the stack throw CallMediaError.
    virtual QCoro::Task<> initialize(bool allowP2p, bool asCaller, QList<IceServer> iceServers, bool lowData) = 0;
    virtual QCoro::Task<QString> createOffer() = 0;
    virtual QCoro::Task<QString> createAnswer() = 0;
    virtual QCoro::Task<> setRemoteOffer(QString sdp) = 0;
    virtual QCoro::Task<> setRemoteAnswer(QString sdp) = 0;
    virtual void addIceCandidate(const QString &candidate, const std::optional<QString> &mid,
                                 std::optional<int> mline) = 0;
    virtual void setMuted(bool muted) = 0;
    virtual void dispose() = 0;
    [[nodiscard]] virtual std::optional<QString> localFingerprint() const = 0;
    [[nodiscard]] virtual std::optional<QString> remoteFingerprint() const = 0;
    // None when the media cannot tell.
    [[nodiscard]] virtual std::optional<CallAudioFlow> audioFlow() const { return std::nullopt; }
};

class CallMediaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The media cannot start: the machine has no audio input (the microphone is named first) or no audio output.
class CallMediaDeviceError : public CallMediaError {
public:
    explicit CallMediaDeviceError(bool noInput)
        : CallMediaError(noInput ? "no audio input device" : "no audio output device"), noInput(noInput)
    {
    }
    bool noInput;
};

} // namespace ostrel
