#include "data/network/call/webrtc_call_media.h"

#include "data/network/call/audio_devices.h"
#include "data/network/call/call_sdp.h"
#include "data/network/call/call_state.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <QCoreApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <atomic>
#include <coroutine>

namespace ostrel {

QString callConnectionStateName(CallConnectionState state)
{
    switch (state) {
    case CallConnectionState::closed: return QStringLiteral("closed");
    case CallConnectionState::failed: return QStringLiteral("failed");
    case CallConnectionState::disconnected: return QStringLiteral("disconnected");
    case CallConnectionState::new_: return QStringLiteral("new");
    case CallConnectionState::connecting: return QStringLiteral("connecting");
    case CallConnectionState::connected: return QStringLiteral("connected");
    }
    return QStringLiteral("?");
}

namespace {

std::atomic<int> mediaCounter{0};

void ensureGstreamer()
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
}

// Awaits a GstPromise handed to an action signal; the coroutine resumes on the application's thread with a
// copy of the reply (null when there was none). A coroutine destroyed while waiting is never resumed.
class PromiseAwaiter {
public:
    explicit PromiseAwaiter(std::function<void(GstPromise *)> fire)
        : _ctx(std::make_shared<Ctx>()), _emit(std::move(fire))
    {
    }
    PromiseAwaiter(PromiseAwaiter &&) noexcept = default;
    PromiseAwaiter &operator=(PromiseAwaiter &&) = delete;
    ~PromiseAwaiter()
    {
        if (_ctx)
            _ctx->abandoned = true;
    }
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        _ctx->handle = handle;
        GstPromise *promise = gst_promise_new_with_change_func(&PromiseAwaiter::changed, new std::shared_ptr<Ctx>(_ctx),
                                                               [](gpointer data) {
                                                                   delete static_cast<std::shared_ptr<Ctx> *>(data);
                                                               });
        _emit(promise);
    }
    GstStructure *await_resume() { return std::exchange(_ctx->reply, nullptr); }

private:
    struct Ctx {
        std::coroutine_handle<> handle;
        GstStructure *reply = nullptr;
        bool abandoned = false; // touched on the application's thread only
        ~Ctx()
        {
            if (reply)
                gst_structure_free(reply);
        }
    };
    static void changed(GstPromise *promise, gpointer data)
    {
        const std::shared_ptr<Ctx> ctx = *static_cast<std::shared_ptr<Ctx> *>(data);
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
            if (const GstStructure *reply = gst_promise_get_reply(promise))
                ctx->reply = gst_structure_copy(reply);
        }
        QMetaObject::invokeMethod(QCoreApplication::instance(), [ctx] {
            if (!ctx->abandoned)
                ctx->handle.resume();
        }, Qt::QueuedConnection);
        gst_promise_unref(promise);
    }
    std::shared_ptr<Ctx> _ctx;
    std::function<void(GstPromise *)> _emit;
};

struct StructureGuard {
    GstStructure *s;
    ~StructureGuard()
    {
        if (s)
            gst_structure_free(s);
    }
};

QString replyError(const GstStructure *reply)
{
    if (!reply)
        return QStringLiteral("no reply");
    if (gst_structure_has_field(reply, "error")) {
        GError *error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("error");
        if (error)
            g_error_free(error);
        return text;
    }
    return {};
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
    return CallConnectionState::new_;
}

QString iceStateName(GstWebRTCICEConnectionState state)
{
    static const char *const names[] = {"new", "checking", "connected", "completed", "failed", "disconnected", "closed"};
    const auto i = int(state);
    return i >= 0 && i < 7 ? QString::fromLatin1(names[i]) : QStringLiteral("?");
}

} // namespace

QString redactRelayCredentials(const QString &text)
{
    static const QRegularExpression userInfo(QStringLiteral("(turns?)://[^@\\s]*@"), QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    out.replace(userInfo, QStringLiteral("\\1://***@"));
    return out;
}

struct WebrtcCallMedia::Gst {
    GstElement *pipeline = nullptr;
    GstElement *webrtc = nullptr;
    GstElement *volume = nullptr;
    GstElement *encoder = nullptr;
    GstElement *playIn = nullptr;
    WebrtcCallMedia *owner = nullptr;
    // Counted in the streaming threads: microseconds of audio into the encoder, RTP packets out of webrtcbin.
    std::atomic<quint64> capturedUs{0};
    std::atomic<quint64> received{0};
};

namespace {

GstPadProbeReturn countBuffer(GstPad *, GstPadProbeInfo *, gpointer counter)
{
    static_cast<std::atomic<quint64> *>(counter)->fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// The captured audio is 48 kHz mono S16LE (the capture caps): 96 bytes a millisecond when a buffer has no
// duration of its own.
GstPadProbeReturn countDuration(GstPad *, GstPadProbeInfo *info, gpointer counter)
{
    if (GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
        const GstClockTime duration = GST_BUFFER_DURATION(buffer);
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
    if (GstPad *p = gst_element_get_static_pad(element, pad)) {
        gst_pad_add_probe(p, GST_PAD_PROBE_TYPE_BUFFER, &countDuration, counter, nullptr);
        gst_object_unref(p);
    }
}

} // namespace

WebrtcCallMedia::WebrtcCallMedia(CandidateCallback onCandidate, StateCallback onState, WebrtcMediaOptions options,
                                 QObject *parent)
    : QObject(parent), _onCandidate(std::move(onCandidate)), _onState(std::move(onState)), _options(std::move(options))
{
}

WebrtcCallMedia::~WebrtcCallMedia()
{
    dispose();
    *_alive = false;
}

QString WebrtcCallMedia::gstIceUri(const QString &url, const QString &username, const QString &credential)
{
    const auto colon = url.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return {};
    const QString scheme = url.left(colon).toLower();
    QString rest = url.mid(colon + 1);
    while (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    if (rest.isEmpty())
        return {};
    if (scheme == QLatin1String("stun") || scheme == QLatin1String("stuns"))
        return scheme + QStringLiteral("://") + rest;
    if (scheme != QLatin1String("turn") && scheme != QLatin1String("turns"))
        return {};
    const auto enc = [](const QString &s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); };
    return scheme + QStringLiteral("://") + enc(username) + QLatin1Char(':') + enc(credential) + QLatin1Char('@') + rest;
}

void WebrtcCallMedia::requireStarted() const
{
    if (!_gst)
        throw CallMediaError("call media is not initialised");
}

QCoro::Task<> WebrtcCallMedia::initialize(bool allowP2p, bool asCaller, QList<IceServer> iceServers, bool lowData)
{
    ensureGstreamer();
    dispose();
    _lowData = lowData;
    // The automatic source and sink would otherwise start on silence and the call would connect mute.
    const bool autoSource = _options.source.trimmed().startsWith(QLatin1String("autoaudiosrc"));
    const bool autoSink = _options.sink.trimmed().startsWith(QLatin1String("autoaudiosink"));
    if (autoSource || autoSink) {
        const AudioDevicePresence devices = probeAudioDevices();
        if (autoSource && !devices.input)
            throw CallMediaDeviceError(true);
        if (autoSink && !devices.output)
            throw CallMediaDeviceError(false);
    }
    const int n = ++mediaCounter;
    const QString probe = QStringLiteral("callprobe%1").arg(n);
    const QString dsp = _options.voiceProcessing
        ? QStringLiteral("webrtcdsp probe=%1 echo-cancel=true noise-suppression=true gain-control=true ! audioconvert ! ")
              .arg(probe)
        : QString();
    const QString playProbe =
        _options.voiceProcessing ? QStringLiteral("webrtcechoprobe name=%1 ! ").arg(probe) : QString();
    const QString description =
        _options.source
        + QStringLiteral(" ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! ") + dsp
        + QStringLiteral("volume name=mute ! audioconvert ! opusenc name=enc inband-fec=true ! rtpopuspay pt=111 ! "
                         "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
                         "minptime=(string)10,useinbandfec=(string)1 ! queue ! "
                         "webrtcbin name=webrtc bundle-policy=max-bundle "
                         "funnel name=playin ! audioconvert ! audioresample ! ")
        + playProbe + _options.sink;
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (error || !pipeline || !GST_IS_BIN(pipeline)) {
        const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("no pipeline");
        if (error)
            g_error_free(error);
        if (pipeline)
            gst_object_unref(pipeline);
        throw CallMediaError(("call media pipeline: " + text).toStdString());
    }
    _gst = std::make_unique<Gst>();
    _gst->owner = this;
    _gst->pipeline = pipeline;
    prepareAudioCapture(pipeline);
    _gst->webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "webrtc");
    _gst->volume = gst_bin_get_by_name(GST_BIN(pipeline), "mute");
    _gst->encoder = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
    _gst->playIn = gst_bin_get_by_name(GST_BIN(pipeline), "playin");
    countDurationOn(_gst->volume, "sink", &_gst->capturedUs);

    const QString policy = allowP2p ? QStringLiteral("all") : QStringLiteral("relay");
    g_object_set(_gst->webrtc, "ice-transport-policy",
                 allowP2p ? GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL : GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    if (!_options.localAddresses.isEmpty()) {
        GstWebRTCICE *ice = nullptr;
        g_object_get(_gst->webrtc, "ice-agent", &ice, nullptr);
        for (const QString &address : std::as_const(_options.localAddresses)) {
            gboolean ok = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", address.toUtf8().constData(), &ok);
        }
        if (ice)
            gst_object_unref(ice);
    }
    for (const IceServer &server : std::as_const(iceServers)) {
        for (const QString &url : server.urls) {
            const QString uri = gstIceUri(url, server.username, server.credential);
            if (uri.startsWith(QLatin1String("stun"))) {
                g_object_set(_gst->webrtc, "stun-server", uri.toUtf8().constData(), nullptr);
            } else if (!uri.isEmpty()) {
                gboolean ok = FALSE;
                g_signal_emit_by_name(_gst->webrtc, "add-turn-server", uri.toUtf8().constData(), &ok);
            }
        }
    }
    callLog(QStringLiteral("[call] media init asCaller=%1 iceServers=%2 policy=%3")
                .arg(asCaller ? QStringLiteral("true") : QStringLiteral("false"))
                .arg(iceServers.size())
                .arg(policy));

    Gst *g = _gst.get();
    g_signal_connect(g->webrtc, "on-ice-candidate",
                     G_CALLBACK(+[](GstElement *, guint mline, gchar *candidate, gpointer data) {
                         auto *gst = static_cast<Gst *>(data);
                         const QString line = QString::fromUtf8(candidate);
                         QMetaObject::invokeMethod(gst->owner, [owner = gst->owner, mline, line] {
                             owner->onLocalCandidate(int(mline), line);
                         }, Qt::QueuedConnection);
                     }),
                     g);
    g_signal_connect(g->webrtc, "notify::connection-state", G_CALLBACK(+[](GstElement *webrtc, GParamSpec *, gpointer data) {
                         auto *gst = static_cast<Gst *>(data);
                         GstWebRTCPeerConnectionState state;
                         g_object_get(webrtc, "connection-state", &state, nullptr);
                         QMetaObject::invokeMethod(gst->owner, [owner = gst->owner, s = mapState(state)] {
                             owner->onConnectionState(s);
                         }, Qt::QueuedConnection);
                     }),
                     g);
    g_signal_connect(g->webrtc, "notify::ice-connection-state", G_CALLBACK(+[](GstElement *webrtc, GParamSpec *, gpointer data) {
                         auto *gst = static_cast<Gst *>(data);
                         GstWebRTCICEConnectionState state;
                         g_object_get(webrtc, "ice-connection-state", &state, nullptr);
                         QMetaObject::invokeMethod(gst->owner, [owner = gst->owner, name = iceStateName(state)] {
                             if (owner->_gst)
                                 callLog(QStringLiteral("[call] ice conn=") + name);
                         }, Qt::QueuedConnection);
                     }),
                     g);
    g_signal_connect(g->webrtc, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement *webrtc, GParamSpec *, gpointer data) {
                         auto *gst = static_cast<Gst *>(data);
                         GstWebRTCICEGatheringState state;
                         g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
                         if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
                             QMetaObject::invokeMethod(gst->owner, [owner = gst->owner] { owner->onGatheringComplete(); },
                                                       Qt::QueuedConnection);
                     }),
                     g);
    // Received audio: depayload and decode in the streaming thread, then into the playback path.
    g_signal_connect(g->webrtc, "pad-added", G_CALLBACK(+[](GstElement *, GstPad *pad, gpointer data) {
                         auto *gst = static_cast<Gst *>(data);
                         if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
                             return;
                         GstElement *decode = gst_parse_bin_from_description(
                             "queue ! rtpopusdepay ! opusdec plc=true ! audioconvert", TRUE, nullptr);
                         if (!decode)
                             return;
                         gst_bin_add(GST_BIN(gst->pipeline), decode);
                         GstPad *sink = gst_element_get_static_pad(decode, "sink");
                         GstPad *src = gst_element_get_static_pad(decode, "src");
                         GstPad *in = gst_element_request_pad_simple(gst->playIn, "sink_%u");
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

    // Errors of the running pipeline (a lost audio device, a failed relay) end the call. Only the element
    // name and the message are kept, with any relay address stripped of its credentials.
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, +[](GstBus *, GstMessage *message, gpointer data) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            auto *gst = static_cast<Gst *>(data);
            GError *error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            const QString text = QStringLiteral("[call] media error: %1: %2")
                                     .arg(QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))),
                                          redactRelayCredentials(error ? QString::fromUtf8(error->message) : QString()));
            if (error)
                g_error_free(error);
            QMetaObject::invokeMethod(gst->owner, [owner = gst->owner, text] {
                if (!owner->_gst)
                    return;
                callLog(text);
                owner->onConnectionState(CallConnectionState::failed);
            }, Qt::QueuedConnection);
        }
        return GST_BUS_DROP;
    }, g, nullptr);
    gst_object_unref(bus);

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        dispose();
        throw CallMediaError("call media pipeline did not start (no audio device?)");
    }
    co_return;
}

QCoro::Task<QString> WebrtcCallMedia::createOffer()
{
    return describe(true);
}

QCoro::Task<QString> WebrtcCallMedia::createAnswer()
{
    return describe(false);
}

QCoro::Task<QString> WebrtcCallMedia::describe(bool offer)
{
    requireStarted();
    const auto alive = _alive;
    GstElement *webrtc = GST_ELEMENT(gst_object_ref(_gst->webrtc));
    const char *action = offer ? "create-offer" : "create-answer";
    GstStructure *reply = co_await PromiseAwaiter([webrtc, action](GstPromise *p) {
        g_signal_emit_by_name(webrtc, action, nullptr, p);
    });
    StructureGuard guard{reply};
    if (!*alive || !_gst || _gst->webrtc != webrtc) {
        gst_object_unref(webrtc);
        throw CallMediaError("call media disposed");
    }
    gst_object_unref(webrtc);
    const QString failure = replyError(reply);
    GstWebRTCSessionDescription *desc = nullptr;
    if (failure.isEmpty())
        gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (!desc)
        throw CallMediaError(("cannot create the session description: " + failure).toStdString());
    gchar *text = gst_sdp_message_as_text(desc->sdp);
    const QString sdp = lowDataSdp(QString::fromUtf8(text), _lowData);
    g_free(text);
    gst_webrtc_session_description_free(desc);

    // Candidates may be reported before the description step resumes us; their mid comes from this text.
    _localSdp = sdp;
    co_await applyDescription(sdp, offer, false);
    _localFingerprint = sdpFingerprint(sdp);
    callLog(QStringLiteral("[call] %1 sdp=%2").arg(offer ? QStringLiteral("offer") : QStringLiteral("answer")).arg(sdp.size()));
    co_return sdp;
}

QCoro::Task<> WebrtcCallMedia::applyDescription(QString sdp, bool offer, bool remote)
{
    const auto alive = _alive;
    const QByteArray utf8 = sdp.toUtf8();
    GstSDPMessage *message = nullptr;
    gst_sdp_message_new(&message);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(utf8.constData()), guint(utf8.size()), message)
        != GST_SDP_OK) {
        gst_sdp_message_free(message);
        throw CallMediaError("the session description is not valid SDP");
    }
    GstWebRTCSessionDescription *description =
        gst_webrtc_session_description_new(offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    const char *action = remote ? "set-remote-description" : "set-local-description";
    GstStructure *reply = co_await PromiseAwaiter([webrtc = _gst->webrtc, description, action](GstPromise *p) {
        g_signal_emit_by_name(webrtc, action, description, p);
    });
    gst_webrtc_session_description_free(description);
    StructureGuard guard{reply};
    if (!*alive || !_gst)
        throw CallMediaError("call media disposed");
    if (reply) {
        if (const QString err = replyError(reply); !err.isEmpty())
            throw CallMediaError((QStringLiteral("cannot set the %1 description: ")
                                      .arg(remote ? QStringLiteral("remote") : QStringLiteral("local"))
                                  + err)
                                     .toStdString());
    }
}

QCoro::Task<> WebrtcCallMedia::setRemoteOffer(QString sdp)
{
    return setRemote(std::move(sdp), true);
}

QCoro::Task<> WebrtcCallMedia::setRemoteAnswer(QString sdp)
{
    return setRemote(std::move(sdp), false);
}

QCoro::Task<> WebrtcCallMedia::setRemote(QString sdp, bool offer)
{
    requireStarted();
    const QString text = sdpWithCrlf(sdp);
    co_await applyDescription(text, offer, true);
    _remoteFingerprint = sdpFingerprint(text);
    _remoteFingerprintAlgorithm = sdpFingerprintAlgorithm(text);
    // The peer's cap on what it wants to receive.
    const auto at = text.indexOf(QLatin1String("maxaveragebitrate="));
    if (at >= 0 && _gst->encoder) {
        qsizetype end = at + 18;
        while (end < text.size() && text.at(end).isDigit())
            ++end;
        const int rate = QStringView(text).mid(at + 18, end - at - 18).toInt();
        if (rate >= 6000 && rate <= 510000)
            g_object_set(_gst->encoder, "bitrate", rate, nullptr);
    }
    _remoteSet = true;
    const auto pending = std::exchange(_pending, {});
    for (const PendingCandidate &c : pending)
        addToStack(c.candidate, c.mline);
}

void WebrtcCallMedia::addIceCandidate(const QString &candidate, const std::optional<QString> &mid,
                                      std::optional<int> mline)
{
    Q_UNUSED(mid);
    ++_remoteCount;
    _remoteTypes[candidateType(candidate)] += 1;
    const int index = mline.value_or(0);
    if (_remoteSet)
        addToStack(candidate, index);
    else
        _pending.append({candidate, index});
}

void WebrtcCallMedia::addToStack(const QString &candidate, int mline)
{
    if (!_gst || candidate.isEmpty() || mline < 0)
        return;
    g_signal_emit_by_name(_gst->webrtc, "add-ice-candidate", guint(mline), candidate.toUtf8().constData());
}

void WebrtcCallMedia::setMuted(bool muted)
{
    if (_gst && _gst->volume)
        g_object_set(_gst->volume, "mute", muted ? TRUE : FALSE, nullptr);
}

void WebrtcCallMedia::onLocalCandidate(int mline, const QString &candidate)
{
    if (!_gst || candidate.isEmpty())
        return;
    ++_localCount;
    _localTypes[candidateType(candidate)] += 1;
    if (_onCandidate)
        _onCandidate(candidate, sdpMidOf(_localSdp, mline), mline);
}

QString WebrtcCallMedia::typeMap(const QHash<QString, int> &types) const
{
    QStringList parts;
    for (auto it = types.cbegin(); it != types.cend(); ++it)
        parts << it.key() + QLatin1Char(':') + QString::number(it.value());
    parts.sort();
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

QString WebrtcCallMedia::remoteCertificatePem() const
{
    if (!_gst)
        return {};
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_signal_emit_by_name(_gst->webrtc, "get-transceiver", 0, &transceiver);
    if (!transceiver)
        return {};
    QString pem;
    GstWebRTCRTPSender *sender = nullptr;
    GstWebRTCRTPReceiver *receiver = nullptr;
    g_object_get(transceiver, "sender", &sender, "receiver", &receiver, nullptr);
    for (GObject *end : {G_OBJECT(sender), G_OBJECT(receiver)}) {
        if (!end || !pem.isEmpty())
            continue;
        GstWebRTCDTLSTransport *transport = nullptr;
        g_object_get(end, "transport", &transport, nullptr);
        if (!transport)
            continue;
        gchar *text = nullptr;
        g_object_get(transport, "remote-certificate", &text, nullptr);
        pem = QString::fromUtf8(text);
        g_free(text);
        gst_object_unref(transport);
    }
    if (sender)
        gst_object_unref(sender);
    if (receiver)
        gst_object_unref(receiver);
    gst_object_unref(transceiver);
    return pem;
}

bool WebrtcCallMedia::remoteCertificateMatches() const
{
    // The DTLS layer accepts any certificate; only its match with the signalled fingerprint binds the media
    // to the key both people compare.
    if (!_remoteFingerprint || !_remoteFingerprintAlgorithm)
        return false;
    const auto presented = certificateFingerprint(remoteCertificatePem(), *_remoteFingerprintAlgorithm);
    return presented && *presented == *_remoteFingerprint;
}

void WebrtcCallMedia::onConnectionState(CallConnectionState state)
{
    if (!_gst || _lastState == state || _lastState == CallConnectionState::failed)
        return;
    if (state == CallConnectionState::connected && !_certificateChecked) {
        _certificateChecked = true;
        if (!remoteCertificateMatches()) {
            callLog(QStringLiteral("[call] the peer's DTLS certificate does not match its SDP fingerprint"));
            state = CallConnectionState::failed;
        }
    }
    _lastState = state;
    callLog(QStringLiteral("[call] pc conn=%1 local=%2 %3 remote=%4 %5")
                .arg(callConnectionStateName(state))
                .arg(_localCount)
                .arg(typeMap(_localTypes))
                .arg(_remoteCount)
                .arg(typeMap(_remoteTypes)));
    if (_onState)
        _onState(state);
}

void WebrtcCallMedia::onGatheringComplete()
{
    // Without a single local candidate (say, a refused TURN allocation under relay-only) nothing can connect.
    if (_gst && _localCount == 0) {
        callLog(QStringLiteral("[call] no local candidates gathered"));
        onConnectionState(CallConnectionState::failed);
    }
}

QCoro::Task<std::pair<QString, QString>> WebrtcCallMedia::selectedPairTypes()
{
    if (!_gst)
        co_return {};
    const auto alive = _alive;
    GstStructure *stats = co_await PromiseAwaiter([webrtc = _gst->webrtc](GstPromise *p) {
        g_signal_emit_by_name(webrtc, "get-stats", nullptr, p);
    });
    StructureGuard guard{stats};
    std::pair<QString, QString> types;
    if (!*alive || !stats)
        co_return types;
    const gint n = gst_structure_n_fields(stats);
    for (gint i = 0; i < n; ++i) {
        const GValue *v = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
        if (!GST_VALUE_HOLDS_STRUCTURE(v))
            continue;
        const GstStructure *s = gst_value_get_structure(v);
        GstWebRTCStatsType type;
        if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
            continue;
        const char *candidateType = gst_structure_get_string(s, "candidate-type");
        if (!candidateType)
            continue;
        if (type == GST_WEBRTC_STATS_LOCAL_CANDIDATE && types.first.isEmpty())
            types.first = QString::fromUtf8(candidateType);
        else if (type == GST_WEBRTC_STATS_REMOTE_CANDIDATE && types.second.isEmpty())
            types.second = QString::fromUtf8(candidateType);
    }
    co_return types;
}

std::optional<CallAudioFlow> WebrtcCallMedia::audioFlow() const
{
    if (!_gst)
        return std::nullopt;
    return CallAudioFlow{_gst->capturedUs.load(std::memory_order_relaxed) / 1000,
                         _gst->received.load(std::memory_order_relaxed)};
}

GstElement *WebrtcCallMedia::element(const char *name) const
{
    if (!_gst)
        return nullptr;
    GstElement *found = gst_bin_get_by_name(GST_BIN(_gst->pipeline), name);
    if (found)
        gst_object_unref(found); // the pipeline keeps it alive
    return found;
}

void WebrtcCallMedia::dispose()
{
    if (!_gst)
        return;
    auto gst = std::move(_gst);
    g_signal_handlers_disconnect_by_data(gst->webrtc, gst.get());
    gst_element_set_state(gst->pipeline, GST_STATE_NULL);
    if (GstBus *bus = gst_element_get_bus(gst->pipeline)) {
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
    }
    for (GstElement *e : {gst->webrtc, gst->volume, gst->encoder, gst->playIn}) {
        if (e)
            gst_object_unref(e);
    }
    gst_object_unref(gst->pipeline);
    _pending.clear();
    _remoteSet = false;
    // Audio routing to the loud speaker is the desktop's choice; nothing to switch back here.
}

} // namespace ostrel
