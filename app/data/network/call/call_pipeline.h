// The GStreamer pipeline of one call's audio: the capture through echo cancellation into Opus and webrtcbin
// (max-bundle, relay-only when direct connections are not allowed), and the peer's audio decoded into the
// playback sink. Its events are handed to the thread of the given context and dropped once it is gone.
#pragma once

#include "data/network/call/call_media.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

typedef struct _GstElement GstElement;

namespace ostrel {

struct WebrtcMediaOptions {
    // gst-launch descriptions of the capture source and the playback sink.
    QString source = QStringLiteral("autoaudiosrc");
    QString sink = QStringLiteral("autoaudiosink");
    // Echo cancellation, noise suppression and gain control on the captured audio.
    bool voiceProcessing = true;
    // Addresses ICE may gather host candidates on; all interfaces when empty.
    QStringList localAddresses;
};

struct CallPipelineEvents {
    std::function<void(int mline, const QString &candidate)> localCandidate;
    // Errors of the running pipeline (a lost audio device, a failed relay) arrive as failed.
    std::function<void(CallConnectionState)> connectionState;
    std::function<void()> gatheringComplete;
};

class CallPipeline {
public:
    // Builds and starts the pipeline. Throws CallMediaDeviceError when an automatic source or sink has no
    // device, CallMediaError when the pipeline cannot be made or started.
    CallPipeline(const WebrtcMediaOptions &options, bool allowP2p, const QList<IceServer> &iceServers,
                 QObject *context, CallPipelineEvents events);
    ~CallPipeline();
    CallPipeline(const CallPipeline &) = delete;
    CallPipeline &operator=(const CallPipeline &) = delete;

    [[nodiscard]] GstElement *webrtc() const;
    // An element by name (the sink description may name its elements), or null.
    [[nodiscard]] GstElement *element(const char *name) const;
    void setMuted(bool muted);
    void setBitrate(int bitsPerSecond);
    [[nodiscard]] CallAudioFlow audioFlow() const;

private:
    struct Elements;
    void release();

    std::unique_ptr<Elements> _g;
};

} // namespace ostrel
