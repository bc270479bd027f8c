/*
 * Runs the media side of a call on GStreamer's WebRTC element: it makes and applies session
 * descriptions, passes ICE candidates both ways and reports connection states. initialize() builds
 * the pipeline, whose events come back through onLocalCandidate, onConnectionState and
 * onGatheringComplete; local and remote descriptions both go through applyDescription. The stack
 * answers through promises, so these steps are coroutines that suspend in PromiseAwaiter and check
 * _alive before they go on. Remote candidates that come before the remote description wait in
 * _pending. The first connected state stands only if the peer's DTLS certificate matches its
 * signalled fingerprint.
 */
#include "data/network/call/webrtc_call_media.h"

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
    // Reached only by a value outside the enumerators above.
    return QStringLiteral("?");
}

namespace {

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
        // A moved-from awaiter has no context left, so only the one that still owns it can mark
        // the wait as abandoned.
        if (_ctx)
            _ctx->abandoned = true;
    }
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // Stored before the signal is emitted, because the promise may be answered on another
        // thread before _emit returns.
        _ctx->handle = handle;
        // The promise owns its own shared pointer to the context, freed by the notify function, so
        // a late answer still finds the context after the awaiter is gone.
        GstPromise *promise = gst_promise_new_with_change_func(&PromiseAwaiter::changed, new std::shared_ptr<Ctx>(_ctx),
                                                               [](gpointer data) {
                                                                   delete static_cast<std::shared_ptr<Ctx> *>(data);
                                                               });
        _emit(promise);
    }
    // Ownership of the reply passes to the caller, who must free it; a reply that is never
    // collected is freed with the context.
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
    // Runs on whichever thread settles the promise, so it only fills the context and leaves
    // resuming to the application's thread. An interrupted or expired promise leaves the reply
    // null.
    static void changed(GstPromise *promise, gpointer data)
    {
        const std::shared_ptr<Ctx> ctx = *static_cast<std::shared_ptr<Ctx> *>(data);
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
            if (const GstStructure *reply = gst_promise_get_reply(promise))
                ctx->reply = gst_structure_copy(reply);
        }
        // Queued even when already on the application's thread, so the coroutine is never resumed
        // from inside its own await_suspend. The abandoned flag is read there too, on the same
        // thread that sets it.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [ctx] {
            if (!ctx->abandoned)
                ctx->handle.resume();
        }, Qt::QueuedConnection);
        gst_promise_unref(promise);
    }
    std::shared_ptr<Ctx> _ctx;
    std::function<void(GstPromise *)> _emit;
};

// Frees the reply on every way out of a coroutine, exceptions included; null is allowed.
struct StructureGuard {
    GstStructure *s;
    ~StructureGuard()
    {
        if (s)
            gst_structure_free(s);
    }
};

// An empty result means success. A missing reply counts as an error here, so callers for whom null
// is acceptable must test for it first.
QString replyError(const GstStructure *reply)
{
    if (!reply)
        return QStringLiteral("no reply");
    if (gst_structure_has_field(reply, "error")) {
        GError *error = nullptr;
        // gst_structure_get hands out a copy of the error, which is why it is freed below.
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("error");
        if (error)
            g_error_free(error);
        return text;
    }
    return {};
}

} // namespace

QString redactRelayCredentials(const QString &text)
{
    static const QRegularExpression userInfo(QStringLiteral("(turns?)://[^@\\s]*@"), QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    out.replace(userInfo, QStringLiteral("\\1://***@"));
    return out;
}

WebrtcCallMedia::WebrtcCallMedia(CandidateCallback onCandidate, StateCallback onState, WebrtcMediaOptions options,
                                 QObject *parent)
    : QObject(parent), _onCandidate(std::move(onCandidate)), _onState(std::move(onState)), _options(std::move(options))
{
}

// Coroutines still waiting hold their own copy of the _alive pointer; they find false there and
// leave without touching the destroyed object.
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
    // Name and password are escaped because a raw ":" or "@" would shift the borders of the URI:
    // the name "17:bob" with password "p@w" gives "17%3Abob:p%40w@".
    const auto enc = [](const QString &s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); };
    return scheme + QStringLiteral("://") + enc(username) + QLatin1Char(':') + enc(credential) + QLatin1Char('@') + rest;
}

void WebrtcCallMedia::requireStarted() const
{
    if (!_pipeline)
        throw CallMediaError("call media is not initialised");
}

// A second call replaces the running pipeline. Being a coroutine, it delivers an exception from
// the pipeline's construction through the returned task. asCaller only reaches the log; the role
// follows from whether an offer or an answer is created.
QCoro::Task<> WebrtcCallMedia::initialize(bool allowP2p, bool asCaller, QList<IceServer> iceServers, bool lowData)
{
    dispose();
    _lowData = lowData;
    CallPipelineEvents events;
    events.localCandidate = [this](int mline, const QString &candidate) { onLocalCandidate(mline, candidate); };
    events.connectionState = [this](CallConnectionState state) { onConnectionState(state); };
    events.gatheringComplete = [this] { onGatheringComplete(); };
    _pipeline = std::make_unique<CallPipeline>(_options, allowP2p, iceServers, this, std::move(events));
    callLog(QStringLiteral("[call] media init asCaller=%1 iceServers=%2 policy=%3")
                .arg(asCaller ? QStringLiteral("true") : QStringLiteral("false"))
                .arg(iceServers.size())
                .arg(allowP2p ? QStringLiteral("all") : QStringLiteral("relay")));
    co_return;
}

QCoro::Task<QString> WebrtcCallMedia::createOffer()
{
    return describe(true);
}

// An answer needs an offer to refer to, so setRemoteOffer must have completed first.
QCoro::Task<QString> WebrtcCallMedia::createAnswer()
{
    return describe(false);
}

QCoro::Task<QString> WebrtcCallMedia::describe(bool offer)
{
    requireStarted();
    const auto alive = _alive;
    // The extra reference keeps the element's address from being reused during the wait, so the
    // comparison below reliably tells whether this is still the same pipeline. Each way out after
    // the wait has to drop it.
    GstElement *webrtc = GST_ELEMENT(gst_object_ref(_pipeline->webrtc()));
    const char *action = offer ? "create-offer" : "create-answer";
    GstStructure *reply = co_await PromiseAwaiter([webrtc, action](GstPromise *p) {
        g_signal_emit_by_name(webrtc, action, nullptr, p);
    });
    StructureGuard guard{reply};
    if (!*alive || !_pipeline || _pipeline->webrtc() != webrtc) {
        gst_object_unref(webrtc);
        throw CallMediaError("call media disposed");
    }
    gst_object_unref(webrtc);
    const QString failure = replyError(reply);
    GstWebRTCSessionDescription *desc = nullptr;
    if (failure.isEmpty())
        gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    // Also catches a reply that reports no error but lacks the description; the message then ends
    // after the colon.
    if (!desc)
        throw CallMediaError(("cannot create the session description: " + failure).toStdString());
    gchar *text = gst_sdp_message_as_text(desc->sdp);
    // The low-data change is made before the text is applied, so the stack and the peer work from
    // the same description.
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

// Shared by local and remote descriptions. It throws on text that does not parse, on an error from
// the stack and when the media was disposed during the wait.
QCoro::Task<> WebrtcCallMedia::applyDescription(QString sdp, bool offer, bool remote)
{
    const auto alive = _alive;
    const QByteArray utf8 = sdp.toUtf8();
    GstSDPMessage *message = nullptr;
    gst_sdp_message_new(&message);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(utf8.constData()), guint(utf8.size()), message)
        != GST_SDP_OK) {
        // Freed by hand only on this path; afterwards the session description owns the message and
        // frees it with itself.
        gst_sdp_message_free(message);
        throw CallMediaError("the session description is not valid SDP");
    }
    GstWebRTCSessionDescription *description =
        gst_webrtc_session_description_new(offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    const char *action = remote ? "set-remote-description" : "set-local-description";
    GstStructure *reply = co_await PromiseAwaiter([webrtc = _pipeline->webrtc(), description, action](GstPromise *p) {
        g_signal_emit_by_name(webrtc, action, description, p);
    });
    gst_webrtc_session_description_free(description);
    StructureGuard guard{reply};
    if (!*alive || !_pipeline)
        throw CallMediaError("call media disposed");
    // A null reply is no failure here, unlike in describe(), so it must not reach replyError,
    // which would report "no reply".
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

// The order matters: the description is applied first, then _remoteSet is raised, then the waiting
// candidates are handed over. Candidates that arrive during the wait still see _remoteSet as false
// and join the queue.
QCoro::Task<> WebrtcCallMedia::setRemote(QString sdp, bool offer)
{
    requireStarted();
    const QString text = sdpWithCrlf(sdp);
    co_await applyDescription(text, offer, true);
    // Without both values remoteCertificateMatches() returns false, and the first connected state
    // is turned into failed.
    _remoteFingerprint = sdpFingerprint(text);
    _remoteFingerprintAlgorithm = sdpFingerprintAlgorithm(text);
    // The peer's cap on what it wants to receive.
    const auto at = text.indexOf(QLatin1String("maxaveragebitrate="));
    if (at >= 0) {
        // 18 is the length of "maxaveragebitrate=". For "maxaveragebitrate=24000;stereo=0" the
        // scan stops at the semicolon and yields 24000.
        qsizetype end = at + 18;
        while (end < text.size() && text.at(end).isDigit())
            ++end;
        const int rate = QStringView(text).mid(at + 18, end - at - 18).toInt();
        // The range Opus allows for this parameter. Missing digits or an overflowing number parse
        // as 0, so they fall outside it and the bitrate stays as it was.
        if (rate >= 6000 && rate <= 510000)
            _pipeline->setBitrate(rate);
    }
    _remoteSet = true;
    // The queue is emptied before the loop, so no candidate can be handed over twice.
    const auto pending = std::exchange(_pending, {});
    for (const PendingCandidate &c : pending)
        addToStack(c.candidate, c.mline);
}

// The media section is chosen by index alone, with 0 when none is given; mid is not used. Counting
// happens on arrival, so the log also includes candidates that are still queued or that addToStack
// later drops.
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
    // A negative index must stop here, because the conversion to guint would turn -1 into
    // 4294967295.
    if (!_pipeline || candidate.isEmpty() || mline < 0)
        return;
    g_signal_emit_by_name(_pipeline->webrtc(), "add-ice-candidate", guint(mline), candidate.toUtf8().constData());
}

void WebrtcCallMedia::setMuted(bool muted)
{
    if (_pipeline)
        _pipeline->setMuted(muted);
}

void WebrtcCallMedia::onLocalCandidate(int mline, const QString &candidate)
{
    if (!_pipeline || candidate.isEmpty())
        return;
    // onGatheringComplete relies on this count to tell whether there was any candidate at all.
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
    // QHash has no fixed order, so sorting keeps the log lines comparable: two host candidates and
    // one relay give "{host:2, relay:1}".
    parts.sort();
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// Reads the certificate from the DTLS transport of the first transceiver, trying the sender and
// then the receiver. The result is empty while there is no pipeline, transceiver, transport or
// certificate.
QString WebrtcCallMedia::remoteCertificatePem() const
{
    if (!_pipeline)
        return {};
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_signal_emit_by_name(_pipeline->webrtc(), "get-transceiver", 0, &transceiver);
    if (!transceiver)
        return {};
    QString pem;
    GstWebRTCRTPSender *sender = nullptr;
    GstWebRTCRTPReceiver *receiver = nullptr;
    // g_object_get returns new references, so sender, receiver and each transport are released
    // below.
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
    // Hashed with the algorithm the peer named, since digests of different algorithms never
    // compare equal. A certificate that gives no fingerprint counts as a mismatch.
    const auto presented = certificateFingerprint(remoteCertificatePem(), *_remoteFingerprintAlgorithm);
    return presented && *presented == *_remoteFingerprint;
}

// Repeated states are dropped and failed is final. If the certificate does not match, the listener
// sees connecting and then failed, never connected, and a later connected is ignored.
void WebrtcCallMedia::onConnectionState(CallConnectionState state)
{
    if (!_pipeline || _lastState == state || _lastState == CallConnectionState::failed)
        return;
    if (state == CallConnectionState::connected && !_certificateChecked) {
        _certificateChecked = true;
        if (!remoteCertificateMatches()) {
            callLog(QStringLiteral("[call] the peer's DTLS certificate does not match its SDP fingerprint"));
            state = CallConnectionState::failed;
        }
    }
    // Set before the listener is called, so a report of the same state from within the callback is
    // dropped.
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
    if (_pipeline && _localCount == 0) {
        callLog(QStringLiteral("[call] no local candidates gathered"));
        // Goes through the common handler so that the failure is logged, reported once and final.
        onConnectionState(CallConnectionState::failed);
    }
}

// Takes the first local and the first remote candidate entry in the statistics, for example "host"
// and "srflx". Either part stays empty if there is no such entry, no reply or no pipeline, or if
// the object was destroyed meanwhile.
QCoro::Task<std::pair<QString, QString>> WebrtcCallMedia::selectedPairTypes()
{
    if (!_pipeline)
        co_return {};
    const auto alive = _alive;
    GstStructure *stats = co_await PromiseAwaiter([webrtc = _pipeline->webrtc()](GstPromise *p) {
        g_signal_emit_by_name(webrtc, "get-stats", nullptr, p);
    });
    StructureGuard guard{stats};
    std::pair<QString, QString> types;
    if (!*alive || !stats)
        co_return types;
    const gint n = gst_structure_n_fields(stats);
    for (gint i = 0; i < n; ++i) {
        const GValue *v = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
        // Each statistics entry is a nested structure; other fields are skipped, as are entries
        // without a candidate type.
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

// No value means there is no pipeline, which is different from a pipeline without sound.
std::optional<CallAudioFlow> WebrtcCallMedia::audioFlow() const
{
    if (!_pipeline)
        return std::nullopt;
    return _pipeline->audioFlow();
}

GstElement *WebrtcCallMedia::element(const char *name) const
{
    return _pipeline ? _pipeline->element(name) : nullptr;
}

void WebrtcCallMedia::dispose()
{
    if (!_pipeline)
        return;
    // reset() clears the pointer before it destroys the pipeline, so an event raised during
    // teardown finds _pipeline null and is ignored.
    _pipeline.reset();
    _pending.clear();
    // Lowered again so that candidates for the next pipeline wait for its own remote description.
    _remoteSet = false;
    // Audio routing to the loud speaker is the desktop's choice; nothing to switch back here.
}

} // namespace ostrel
