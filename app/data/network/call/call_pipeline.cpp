/*
 * Builds one call's audio graph from a textual GStreamer description, starts it in the constructor
 * and takes it down in release. Callbacks from the elements and the bus may run on GStreamer's
 * threads, so what they report is queued to the context's thread, where a shared Link tells
 * whether the pipeline still exists. Two atomic counters are fed by pad probes in the streaming
 * threads and read by audioFlow. After release there are no Elements left: the getters return null
 * or zeros and the setters do nothing.
 */
#include "data/network/call/call_pipeline.h"

#include "data/network/call/audio_devices.h"
#include "data/network/call/call_state.h"
#include "data/network/call/webrtc_call_media.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>

namespace ostrel {

namespace {

// Numbers the echo probes of this process. webrtcdsp looks its webrtcechoprobe up by name, so two
// pipelines alive at once need different names: the first gets "callprobe1", the next
// "callprobe2".
std::atomic<int> mediaCounter{0};

void ensureGstreamer()
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
}

CallConnectionState mapState(GstWebRTCPeerConnectionState state)
{
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return CallConnectionState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return CallConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return CallConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return CallConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return CallConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return CallConnectionState::closed;
    }
    // The switch lists the enumerators without a default, so this line is reached only by a value
    // outside them, which then counts as new.
    return CallConnectionState::new_;
}

QString iceStateName(GstWebRTCICEConnectionState state)
{
    // Indexed by the enum's numeric value, so the order must follow GstWebRTCICEConnectionState: 1
    // is "checking", 4 is "failed". The range check below turns a value past 6 into "?".
    static const char *const names[] = {"new", "checking", "connected", "completed", "failed", "disconnected", "closed"};
    const auto i = int(state);
    return i >= 0 && i < 7 ? QString::fromLatin1(names[i]) : QStringLiteral("?");
}

GstPadProbeReturn countBuffer(GstPad *, GstPadProbeInfo *, gpointer counter)
{
    // Relaxed order is enough, as the counter guards no other data; only its own value is read
    // later.
    static_cast<std::atomic<quint64> *>(counter)->fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// The captured audio is 48 kHz mono S16LE (the capture caps): 96 bytes a millisecond when a buffer has no
// duration of its own.
GstPadProbeReturn countDuration(GstPad *, GstPadProbeInfo *info, gpointer counter)
{
    if (GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
        const GstClockTime duration = GST_BUFFER_DURATION(buffer);
        // Buffer durations are in nanoseconds: 20,000,000 become 20,000 µs. Without one, 1,920
        // bytes give 1920 * 1000 / 96 = 20,000 µs. Multiplying before dividing keeps the part of a
        // millisecond that an odd-sized buffer holds.
        const quint64 us = GST_CLOCK_TIME_IS_VALID(duration) ? duration / GST_USECOND
                                                             : quint64(gst_buffer_get_size(buffer)) * 1000 / 96;
        static_cast<std::atomic<quint64> *>(counter)->fetch_add(us, std::memory_order_relaxed);
    }
    return GST_PAD_PROBE_OK;
}

void countDurationOn(GstElement *element, const char *pad, std::atomic<quint64> *counter)
{
    if (!element)
        return;
    // The pad is returned with a reference of its own. The probe stays installed after that is
    // given back, so the counter must live until the streaming threads have stopped, which release
    // sees to.
    if (GstPad *p = gst_element_get_static_pad(element, pad)) {
        gst_pad_add_probe(p, GST_PAD_PROBE_TYPE_BUFFER, &countDuration, counter, nullptr);
        gst_object_unref(p);
    }
}

// Yields two chains in one string. The first runs from the source to webrtcbin; no "!" follows
// "webrtc", so "playin" begins a second, separate chain ending in the sink. They meet only when
// webrtcbin adds a pad for received audio. The constructor finds the elements through the names
// given here (webrtc, mute, enc, playin), so both places must agree.
QString pipelineDescription(const WebrtcMediaOptions &options)
{
    const QString probe = QStringLiteral("callprobe%1").arg(++mediaCounter);
    const QString dsp = options.voiceProcessing
        ? QStringLiteral("webrtcdsp probe=%1 echo-cancel=true noise-suppression=true gain-control=true ! audioconvert ! ")
              .arg(probe)
        : QString();
    // The echo probe sits right before the sink, so it hears what is about to be played, and
    // webrtcdsp subtracts that from the microphone's signal. Without voice processing both
    // elements are left out together.
    const QString playProbe =
        options.voiceProcessing ? QStringLiteral("webrtcechoprobe name=%1 ! ").arg(probe) : QString();
    // The caps fix 48 kHz mono S16LE, which countDuration's 96 bytes a millisecond depend on.
    // Payload type 111 stands in both the payloader and the RTP caps and has to be the same in
    // each.
    return options.source
        + QStringLiteral(" ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! ") + dsp
        + QStringLiteral("volume name=mute ! audioconvert ! opusenc name=enc inband-fec=true ! rtpopuspay pt=111 ! "
                         "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
                         "minptime=(string)10,useinbandfec=(string)1 ! queue ! "
                         "webrtcbin name=webrtc bundle-policy=max-bundle "
                         "funnel name=playin ! audioconvert ! audioresample ! ")
        + playProbe + options.sink;
}

} // namespace

// What the GStreamer callbacks reach through a raw pointer. It lives on the heap, so its address
// stays the same when release moves the owning pointer.
struct CallPipeline::Elements {
    // What the queued events reach; live only while the pipeline is (read and written on the context's thread).
    struct Link {
        bool live = true;
        CallPipelineEvents events;
    };

    // The pipeline and the four elements below each hold one reference, which release gives back.
    GstElement *pipeline = nullptr;
    GstElement *webrtc = nullptr;
    GstElement *volume = nullptr;
    GstElement *encoder = nullptr;
    GstElement *playIn = nullptr;
    QObject *context = nullptr;
    std::shared_ptr<Link> link;
    // Counted in the streaming threads: microseconds of audio into the encoder, RTP packets out of webrtcbin.
    std::atomic<quint64> capturedUs{0};
    std::atomic<quint64> received{0};

    // Runs f on the context's thread unless the pipeline is gone by then.
    void post(std::function<void(const CallPipelineEvents &)> f) const
    {
        // The queued call keeps a share of the link and does not touch Elements, so it may run
        // after the pipeline is gone and then finds live false. Being queued even on the same
        // thread, an event never runs inside the GStreamer callback that raised it.
        QMetaObject::invokeMethod(context, [link = link, f = std::move(f)] {
            if (link->live)
                f(link->events);
        }, Qt::QueuedConnection);
    }
};

CallPipeline::CallPipeline(const WebrtcMediaOptions &options, bool allowP2p, const QList<IceServer> &iceServers,
                           QObject *context, CallPipelineEvents events)
{
    ensureGstreamer();
    // The automatic source and sink would otherwise start on silence and the call would connect mute.
    const bool autoSource = options.source.trimmed().startsWith(QLatin1String("autoaudiosrc"));
    const bool autoSink = options.sink.trimmed().startsWith(QLatin1String("autoaudiosink"));
    // Only the automatic elements are checked; a source or sink named explicitly in the options is
    // taken as it is. Throwing here leaves nothing to undo, as no pipeline exists yet.
    if (autoSource || autoSink) {
        const AudioDevicePresence devices = probeAudioDevices();
        if (autoSource && !devices.input)
            throw CallMediaDeviceError(true);
        if (autoSink && !devices.output)
            throw CallMediaDeviceError(false);
    }
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(pipelineDescription(options).toUtf8().constData(), &error);
    // gst_parse_launch may report an error and still return a partly built pipeline, so both
    // results are checked and both freed. A description of a single element would give no bin, and
    // the GST_BIN casts below need one.
    if (error || !pipeline || !GST_IS_BIN(pipeline)) {
        const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("no pipeline");
        if (error)
            g_error_free(error);
        if (pipeline)
            gst_object_unref(pipeline);
        throw CallMediaError(("call media pipeline: " + text).toStdString());
    }
    _g = std::make_unique<Elements>();
    // Kept as a plain pointer and used by post from other threads, so the context has to outlive
    // the pipeline.
    _g->context = context;
    _g->link = std::make_shared<Elements::Link>(Elements::Link{true, std::move(events)});
    _g->pipeline = pipeline;
    prepareAudioCapture(pipeline);
    // Each lookup returns a new reference, apart from the one the bin holds.
    _g->webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "webrtc");
    _g->volume = gst_bin_get_by_name(GST_BIN(pipeline), "mute");
    _g->encoder = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
    _g->playIn = gst_bin_get_by_name(GST_BIN(pipeline), "playin");
    // Counted at the input of the mute element, so muting the call does not stop the count: it
    // tells whether the capture delivers, not whether the peer hears anything.
    countDurationOn(_g->volume, "sink", &_g->capturedUs);

    // With the relay policy ICE uses relayed candidates only, so the peer is not offered a direct
    // address of this side.
    g_object_set(_g->webrtc, "ice-transport-policy",
                 allowP2p ? GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL : GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    if (!options.localAddresses.isEmpty()) {
        GstWebRTCICE *ice = nullptr;
        // g_object_get hands out a reference to the agent, given back after the loop.
        g_object_get(_g->webrtc, "ice-agent", &ice, nullptr);
        for (const QString &address : std::as_const(options.localAddresses)) {
            gboolean ok = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", address.toUtf8().constData(), &ok);
        }
        if (ice)
            gst_object_unref(ice);
    }
    for (const IceServer &server : iceServers) {
        for (const QString &url : server.urls) {
            const QString uri = WebrtcCallMedia::gstIceUri(url, server.username, server.credential);
            // webrtcbin has a single stun-server property, so with several STUN addresses the last
            // one set stays, while TURN servers add up. An empty result of gstIceUri is skipped.
            if (uri.startsWith(QLatin1String("stun"))) {
                g_object_set(_g->webrtc, "stun-server", uri.toUtf8().constData(), nullptr);
            } else if (!uri.isEmpty()) {
                gboolean ok = FALSE;
                g_signal_emit_by_name(_g->webrtc, "add-turn-server", uri.toUtf8().constData(), &ok);
            }
        }
    }

    // The same pointer is the user data of the handlers below, and release disconnects them by it.
    Elements *g = _g.get();
    g_signal_connect(g->webrtc, "on-ice-candidate",
                     G_CALLBACK(+[](GstElement *, guint mline, gchar *candidate, gpointer data) {
                         // The candidate string belongs to the signal emission, so it is copied
                         // before the work is queued.
                         const QString line = QString::fromUtf8(candidate);
                         static_cast<Elements *>(data)->post([mline, line](const CallPipelineEvents &e) {
                             if (e.localCandidate)
                                 e.localCandidate(int(mline), line);
                         });
                     }),
                     g);
    g_signal_connect(g->webrtc, "notify::connection-state", G_CALLBACK(+[](GstElement *webrtc, GParamSpec *, gpointer data) {
                         GstWebRTCPeerConnectionState state;
                         // The state is read here, in the emitting thread, and travels by value; a
                         // later change arrives as an event of its own.
                         g_object_get(webrtc, "connection-state", &state, nullptr);
                         static_cast<Elements *>(data)->post([s = mapState(state)](const CallPipelineEvents &e) {
                             if (e.connectionState)
                                 e.connectionState(s);
                         });
                     }),
                     g);
    g_signal_connect(g->webrtc, "notify::ice-connection-state", G_CALLBACK(+[](GstElement *webrtc, GParamSpec *, gpointer data) {
                         GstWebRTCICEConnectionState state;
                         g_object_get(webrtc, "ice-connection-state", &state, nullptr);
                         // ICE states are only logged; the call follows the connection state
                         // above.
                         static_cast<Elements *>(data)->post([name = iceStateName(state)](const CallPipelineEvents &) {
                             callLog(QStringLiteral("[call] ice conn=") + name);
                         });
                     }),
                     g);
    g_signal_connect(g->webrtc, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement *webrtc, GParamSpec *, gpointer data) {
                         GstWebRTCICEGatheringState state;
                         g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
                         if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
                             static_cast<Elements *>(data)->post([](const CallPipelineEvents &e) {
                                 if (e.gatheringComplete)
                                     e.gatheringComplete();
                             });
                     }),
                     g);
    // Received audio: depayload and decode in the streaming thread, then into the playback path.
    g_signal_connect(g->webrtc, "pad-added", G_CALLBACK(+[](GstElement *, GstPad *pad, gpointer data) {
                         auto *gst = static_cast<Elements *>(data);
                         // Pads for what this side sends are added too; only source pads carry the
                         // peer's audio.
                         if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
                             return;
                         // TRUE turns the unlinked ends into the ghost pads "sink" and "src"
                         // fetched below. plc=true lets the decoder fill in for lost packets.
                         GstElement *decode = gst_parse_bin_from_description(
                             "queue ! rtpopusdepay ! opusdec plc=true ! audioconvert", TRUE, nullptr);
                         if (!decode)
                             return;
                         gst_bin_add(GST_BIN(gst->pipeline), decode);
                         GstPad *sink = gst_element_get_static_pad(decode, "sink");
                         GstPad *src = gst_element_get_static_pad(decode, "src");
                         // A fresh funnel input for each received stream, so a further one joins
                         // the same playback chain instead of needing its own sink.
                         GstPad *in = gst_element_request_pad_simple(gst->playIn, "sink_%u");
                         // Linked from the back: the decoder is joined to playback and brought to
                         // the pipeline's state before webrtcbin's pad is connected, so the first
                         // packet finds a running path.
                         gst_pad_link(src, in);
                         gst_element_sync_state_with_parent(decode);
                         // Packets from the peer, not the decoder's output: concealment fills gaps with sound.
                         gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &countBuffer, &gst->received, nullptr);
                         gst_pad_link(pad, sink);
                         gst_object_unref(sink);
                         gst_object_unref(src);
                         gst_object_unref(in);
                     }),
                     g);

    // Errors of the running pipeline end the call. Only the element name and the message are kept, with any
    // relay address stripped of its credentials.
    GstBus *bus = gst_element_get_bus(pipeline);
    // A sync handler runs in the thread that posts the message, so errors arrive without a GLib
    // main loop. Every message is dropped after the look at it, otherwise they would pile up on a
    // bus nobody reads.
    gst_bus_set_sync_handler(bus, +[](GstBus *, GstMessage *message, gpointer data) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError *error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            const QString text = QStringLiteral("[call] media error: %1: %2")
                                     .arg(QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))),
                                          redactRelayCredentials(error ? QString::fromUtf8(error->message) : QString()));
            if (error)
                g_error_free(error);
            static_cast<Elements *>(data)->post([text](const CallPipelineEvents &e) {
                callLog(text);
                if (e.connectionState)
                    e.connectionState(CallConnectionState::failed);
            });
        }
        return GST_BUS_DROP;
    }, g, nullptr);
    gst_object_unref(bus);

    // Covers only a start that fails at once; a later failure comes through the bus. The
    // destructor does not run when a constructor throws, hence the explicit release.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        release();
        throw CallMediaError("call media pipeline did not start (no audio device?)");
    }
}

CallPipeline::~CallPipeline()
{
    release();
}

// Stops and frees everything; a second call finds _g empty and returns. Must run on the context's
// thread, where queued events read the live flag. The order matters: events are silenced, handlers
// disconnected and streaming stopped before the references go, and Elements itself dies last, at
// the end of the function.
void CallPipeline::release()
{
    if (!_g)
        return;
    auto g = std::move(_g);
    g->link->live = false;
    g_signal_handlers_disconnect_by_data(g->webrtc, g.get());
    // Going to NULL ends the streaming threads, after which the probes no longer write to the
    // counters in Elements.
    gst_element_set_state(g->pipeline, GST_STATE_NULL);
    if (GstBus *bus = gst_element_get_bus(g->pipeline)) {
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
    }
    for (GstElement *e : {g->webrtc, g->volume, g->encoder, g->playIn}) {
        if (e)
            gst_object_unref(e);
    }
    gst_object_unref(g->pipeline);
}

GstElement *CallPipeline::webrtc() const
{
    // Borrowed: the caller must not unref it and must not keep it past the life of this pipeline.
    return _g ? _g->webrtc : nullptr;
}

GstElement *CallPipeline::element(const char *name) const
{
    if (!_g)
        return nullptr;
    GstElement *found = gst_bin_get_by_name(GST_BIN(_g->pipeline), name);
    if (found)
        gst_object_unref(found); // the pipeline keeps it alive
    return found;
}

void CallPipeline::setMuted(bool muted)
{
    // Mutes by silencing samples; capture and encoder keep running, so unmuting needs no restart.
    if (_g && _g->volume)
        g_object_set(_g->volume, "mute", muted ? TRUE : FALSE, nullptr);
}

void CallPipeline::setBitrate(int bitsPerSecond)
{
    if (_g && _g->encoder)
        g_object_set(_g->encoder, "bitrate", bitsPerSecond, nullptr);
}

CallAudioFlow CallPipeline::audioFlow() const
{
    if (!_g)
        return {};
    // Microseconds become milliseconds here: 20,000 give 20. The two counters are read one after
    // the other, so they need not belong to the same instant.
    return CallAudioFlow{_g->capturedUs.load(std::memory_order_relaxed) / 1000,
                         _g->received.load(std::memory_order_relaxed)};
}

} // namespace ostrel
