// The audio media of one call on GStreamer's webrtcbin: the offer and answer, the candidates both ways, and
// the check of the peer's DTLS certificate against its signalled fingerprint. The pipeline itself is a
// CallPipeline, whose events reach this object on the thread that owns it.
#pragma once

#include "data/network/call/call_media.h"
#include "data/network/call/call_pipeline.h"

#include <QHash>
#include <QObject>

#include <functional>
#include <memory>

namespace ostrel {

// A relay URI's user name and password replaced by "***" (for log lines).
[[nodiscard]] QString redactRelayCredentials(const QString &text);

class WebrtcCallMedia : public QObject, public CallMediaController {
    Q_OBJECT
public:
    using CandidateCallback = std::function<void(const QString &candidate, const std::optional<QString> &mid,
                                                 std::optional<int> mline)>;
    using StateCallback = std::function<void(CallConnectionState)>;

    WebrtcCallMedia(CandidateCallback onCandidate, StateCallback onState, WebrtcMediaOptions options = {},
                    QObject *parent = nullptr);
    ~WebrtcCallMedia() override;

    QCoro::Task<> initialize(bool allowP2p, bool asCaller, QList<IceServer> iceServers, bool lowData) override;
    QCoro::Task<QString> createOffer() override;
    QCoro::Task<QString> createAnswer() override;
    QCoro::Task<> setRemoteOffer(QString sdp) override;
    QCoro::Task<> setRemoteAnswer(QString sdp) override;
    void addIceCandidate(const QString &candidate, const std::optional<QString> &mid,
                         std::optional<int> mline) override;
    void setMuted(bool muted) override;
    void dispose() override;
    [[nodiscard]] std::optional<QString> localFingerprint() const override { return _localFingerprint; }
    [[nodiscard]] std::optional<QString> remoteFingerprint() const override { return _remoteFingerprint; }
    [[nodiscard]] std::optional<CallAudioFlow> audioFlow() const override;

    [[nodiscard]] bool lowData() const { return _lowData; }
    [[nodiscard]] int localCandidateCount() const { return _localCount; }
    [[nodiscard]] int remoteCandidateCount() const { return _remoteCount; }
    [[nodiscard]] QHash<QString, int> localCandidateTypes() const { return _localTypes; }
    [[nodiscard]] QHash<QString, int> remoteCandidateTypes() const { return _remoteTypes; }
    // Types ("host", "relay", ...) of the local and remote candidate of the selected pair; empty before.
    QCoro::Task<std::pair<QString, QString>> selectedPairTypes();
    // An element of the pipeline by name (the sink description may name its elements), or null.
    [[nodiscard]] GstElement *element(const char *name) const;

    // The GStreamer URI form of one ICE server URL ("turn://user:pass@host:port"), empty when unusable.
    [[nodiscard]] static QString gstIceUri(const QString &url, const QString &username, const QString &credential);

protected:
    // The certificate the peer presented in the DTLS handshake, in PEM form; empty before the handshake.
    [[nodiscard]] virtual QString remoteCertificatePem() const;

private:
    [[nodiscard]] bool remoteCertificateMatches() const;
    QCoro::Task<QString> describe(bool offer);
    QCoro::Task<> setRemote(QString sdp, bool offer);
    QCoro::Task<> applyDescription(QString sdp, bool offer, bool remote);
    void onLocalCandidate(int mline, const QString &candidate);
    void onConnectionState(CallConnectionState state);
    void onGatheringComplete();
    void addToStack(const QString &candidate, int mline);
    QString typeMap(const QHash<QString, int> &types) const;
    void requireStarted() const;

    CandidateCallback _onCandidate;
    StateCallback _onState;
    WebrtcMediaOptions _options;
    std::unique_ptr<CallPipeline> _pipeline;
    bool _lowData = false;
    int _localCount = 0;
    int _remoteCount = 0;
    QHash<QString, int> _localTypes;
    QHash<QString, int> _remoteTypes;
    std::optional<QString> _localFingerprint;
    std::optional<QString> _remoteFingerprint;
    std::optional<QString> _remoteFingerprintAlgorithm;
    bool _certificateChecked = false;
    QString _localSdp;
    struct PendingCandidate {
        QString candidate;
        int mline = 0;
    };
    QList<PendingCandidate> _pending;
    bool _remoteSet = false;
    std::optional<CallConnectionState> _lastState;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace ostrel
