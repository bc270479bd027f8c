// Call media end to end in one process: tones cross, fingerprints match, relay-only through a real coturn
// with credentials issued by the real server, and a refused relay ends in "failed".
#include "data/network/call/call_sdp.h"
#include "data/network/call/call_signaling.h"
#include "data/network/call/call_state.h"
#include "data/network/call/turn_credentials_service.h"
#include "media_harness.h"
#include "../network/service_harness.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QThread>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

QMutex capturedMutex;
QStringList captured;
QStringList capturedOffThread;
QtMessageHandler previousHandler = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker lock(&capturedMutex);
        captured << message;
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            capturedOffThread << message;
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

struct CaptureLog {
    CaptureLog()
    {
        QMutexLocker lock(&capturedMutex);
        captured.clear();
        capturedOffThread.clear();
        previousHandler = qInstallMessageHandler(captureHandler);
    }
    ~CaptureLog() { qInstallMessageHandler(previousHandler); }
    bool all(const std::function<bool(const QString &)> &pred) const
    {
        QMutexLocker lock(&capturedMutex);
        return std::all_of(captured.begin(), captured.end(), pred);
    }
    // Lines written from GStreamer's own threads; the log's handlers run on the application's thread only.
    QStringList offThread() const
    {
        QMutexLocker lock(&capturedMutex);
        return capturedOffThread;
    }
    bool anyContains(const QString &fragment) const
    {
        QMutexLocker lock(&capturedMutex);
        return std::any_of(captured.begin(), captured.end(), [&](const QString &l) { return l.contains(fragment); });
    }
};

// Waits until both sides connect, then gathers a second of the far side's audio on both.
void expectTonesCross(MediaPeer &a440, MediaPeer &b880)
{
    ASSERT_TRUE(waitUntil([&] {
        return a440.has(CallConnectionState::connected) && b880.has(CallConnectionState::connected);
    }, 10s)) << "not connected within 10 s";
    ASSERT_TRUE(waitUntil([&] {
        a440.collect();
        b880.collect();
        return a440.heard.size() >= 72000 && b880.heard.size() >= 72000;
    }, 10s)) << "far-side audio: " << a440.heard.size() << " / " << b880.heard.size() << " samples";
    // The last second, past the decoder's start.
    const auto lastSecond = [](const std::vector<qint16> &v) { return std::vector<qint16>(v.end() - 48000, v.end()); };
    const auto atA = lastSecond(a440.heard);
    const auto atB = lastSecond(b880.heard);
    EXPECT_GT(tonePower(atB, 440), 20 * tonePower(atB, 880)) << "the 440 Hz tone did not reach the far side";
    EXPECT_GT(tonePower(atA, 880), 20 * tonePower(atA, 440)) << "the 880 Hz tone did not reach the far side";
    EXPECT_GT(tonePower(atB, 440), 1e9);
    EXPECT_GT(tonePower(atA, 880), 1e9);
}

} // namespace

TEST(CallMediaLoopback, TonesCrossAndFingerprintsMatch)
{
    MediaPeer a(440), b(880);
    ASSERT_TRUE(runTask(a.media->initialize(true, true, {}, false)));
    ASSERT_TRUE(runTask(b.media->initialize(true, false, {}, false)));
    negotiate(a, b);
    expectTonesCross(a, b);

    ASSERT_TRUE(a.media->localFingerprint().has_value());
    ASSERT_TRUE(b.media->localFingerprint().has_value());
    EXPECT_EQ(a.media->localFingerprint(), b.media->remoteFingerprint());
    EXPECT_EQ(b.media->localFingerprint(), a.media->remoteFingerprint());
    EXPECT_EQ(a.media->localFingerprint()->size(), 64); // sha-256, hex
    // Loopback host candidates only; nothing gathered beyond 127.0.0.1.
    for (const QString &c : a.candidates + b.candidates)
        EXPECT_TRUE(c.contains(QLatin1String(" 127.0.0.1 "))) << c.toStdString();
    // Every local candidate names its media stream.
    for (const QString &mid : a.mids + b.mids)
        EXPECT_EQ(mid, QStringLiteral("audio0"));
    EXPECT_EQ(a.media->remoteCandidateCount(), b.media->localCandidateCount());
    gint bitrate = 0;
    g_object_get(b.media->element("enc"), "bitrate", &bitrate, nullptr);
    EXPECT_NE(bitrate, 24000) << "no cap without low data";

    // Muting silences what the far side hears.
    a.media->setMuted(true);
    spinFor(600ms);
    b.collect();
    b.heard.clear();
    ASSERT_TRUE(waitUntil([&] { b.collect(); return b.heard.size() >= 24000; }, 5s));
    const std::vector<qint16> muted(b.heard.end() - 24000, b.heard.end());
    EXPECT_LT(tonePower(muted, 440), 1e7);

    a.media->dispose();
    b.media->dispose();
    EXPECT_EQ(a.media->element("far"), nullptr);
}

// The audio totals keep up with the clock while sound flows; a microphone that stops delivering stops its
// own capture total and the peer's received packets, which is what the call session watches.
TEST(CallMediaLoopback, AudioFlowCountsStopWhenAMicrophoneStops)
{
    MediaPeer a(440, false, 150), b(880);
    EXPECT_FALSE(a.media->audioFlow().has_value()) << "no counts before the media exist";
    ASSERT_TRUE(runTask(a.media->initialize(true, true, {}, false)));
    ASSERT_TRUE(runTask(b.media->initialize(true, false, {}, false)));
    negotiate(a, b);
    ASSERT_TRUE(waitUntil([&] {
        return a.has(CallConnectionState::connected) && b.has(CallConnectionState::connected);
    }, 10s));
    ASSERT_TRUE(waitUntil([&] {
        return b.media->audioFlow()->receivedPackets > 0 && a.media->audioFlow()->receivedPackets > 0;
    }, 5s));
    // a's tone ends after 1.5 s of audio; b's goes on and keeps up with the clock.
    spinFor(2500ms);
    const CallAudioFlow aStill = *a.media->audioFlow();
    const CallAudioFlow bStill = *b.media->audioFlow();
    EXPECT_NEAR(double(aStill.capturedMs), 1500.0, 20.0);
    spinFor(1000ms);
    EXPECT_EQ(a.media->audioFlow()->capturedMs, aStill.capturedMs);
    EXPECT_EQ(b.media->audioFlow()->receivedPackets, bStill.receivedPackets);
    EXPECT_NEAR(double(b.media->audioFlow()->capturedMs - bStill.capturedMs), 1000.0, 250.0) << "b's microphone goes on";
    EXPECT_GE(a.media->audioFlow()->receivedPackets - aStill.receivedPackets, 30u) << "a still hears b";
    a.media->dispose();
    EXPECT_FALSE(a.media->audioFlow().has_value());
}

TEST(CallMediaLoopback, ACertificateThatIsNotTheSdpFingerprintFailsTheConnection)
{
    MediaPeer a(440), b(880, /*foreignCertificate=*/true);
    ASSERT_TRUE(runTask(a.media->initialize(true, true, {}, false)));
    ASSERT_TRUE(runTask(b.media->initialize(true, false, {}, false)));
    negotiate(a, b);
    // a checks the certificate b really presented; b is shown another one than a's SDP names.
    ASSERT_TRUE(waitUntil([&] { return a.has(CallConnectionState::connected) && b.has(CallConnectionState::failed); }, 15s));
    EXPECT_FALSE(b.has(CallConnectionState::connected));
}

TEST(CallMediaLoopback, LowDataCapsWhatThePeerSends)
{
    MediaPeer a(440), b(880);
    ASSERT_TRUE(runTask(a.media->initialize(true, true, {}, true)));
    ASSERT_TRUE(runTask(b.media->initialize(true, false, {}, false)));
    EXPECT_TRUE(a.media->lowData());
    negotiate(a, b);
    const auto bitrate = [](MediaPeer &p) {
        gint value = 0;
        g_object_get(p.media->element("enc"), "bitrate", &value, nullptr);
        return value;
    };
    // a asked for at most 24 kbit/s in its offer; b's encoder honours it.
    EXPECT_EQ(bitrate(b), 24000);
    expectTonesCross(a, b);
}

TEST(CallMediaLoopback, StackFailuresReachTheCaller)
{
    WebrtcMediaOptions options;
    options.source = QStringLiteral("nosuchaudiosource");
    WebrtcCallMedia media({}, {}, options);
    EXPECT_THROW(runTask(media.createOffer()), CallMediaError);
    EXPECT_THROW(runTask(media.initialize(true, true, {}, false)), CallMediaError);
    EXPECT_EQ(media.element("webrtc"), nullptr);
    media.dispose(); // never fails, also twice
    media.dispose();
}

class CallMediaRelay : public CallServerSuite {
protected:
    // Credentials as the server hands them to alice.
    std::optional<TurnCredentials> fetchCredentials(ServiceRig &rig)
    {
        rig.service->connect();
        if (!rig.connectedCount(1))
            return std::nullopt;
        auto service = TurnCredentialsService::forXmpp(*rig.service);
        return runTask(service.fetch()).value_or(std::nullopt);
    }
};

TEST_F(CallMediaRelay, ToneArrivesOverRelayPairWithServerCredentials)
{
    CaptureLog log;
    ServiceRig rig(prosodyRig(*prosody));
    const auto credentials = fetchCredentials(rig);
    ASSERT_TRUE(credentials.has_value());
    EXPECT_TRUE(credentials->username.endsWith(QLatin1String(":alice")));
    EXPECT_GT(credentials->ttl, 0);
    ASSERT_EQ(credentials->urls,
              QStringList{QStringLiteral("turn:127.0.0.1:%1?transport=udp").arg(coturn->port)});
    const IceServer server = *credentials->iceServer();

    // GStreamer's own debug lines (here: webrtcbin at info level) go to its own output, never into the
    // application's log, which the feedback log keeps.
    gst_debug_set_threshold_for_name("webrtcbin", GST_LEVEL_INFO);
    MediaPeer a(440), b(880);
    ASSERT_TRUE(runTask(a.media->initialize(false, true, {server}, false)));
    ASSERT_TRUE(runTask(b.media->initialize(false, false, {server}, false)));
    negotiate(a, b);
    expectTonesCross(a, b);
    gst_debug_unset_threshold_for_name("webrtcbin");

    EXPECT_EQ(a.media->localCandidateTypes().keys(), QList<QString>{QStringLiteral("relay")});
    EXPECT_EQ(b.media->localCandidateTypes().keys(), QList<QString>{QStringLiteral("relay")});
    const auto pair = runTask(a.media->selectedPairTypes()).value_or(std::pair<QString, QString>{});
    EXPECT_EQ(pair.first, QStringLiteral("relay"));
    EXPECT_EQ(pair.second, QStringLiteral("relay"));
    a.media->dispose();
    b.media->dispose();

    // The password never reaches a log line: not the call diagnostics, not the messaging service's.
    EXPECT_TRUE(log.anyContains(QStringLiteral("[call] pc conn=connected")));
    EXPECT_TRUE(log.anyContains(QStringLiteral("TurnCredentials(uris: 1")));
    EXPECT_FALSE(log.anyContains(credentials->credential));
    EXPECT_TRUE(log.all([](const QString &l) { return l.startsWith(QLatin1String("[call] ")); }));
    EXPECT_TRUE(log.anyContains(QStringLiteral("[call] ice conn=")));
    EXPECT_TRUE(log.offThread().isEmpty()) << log.offThread().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(std::any_of(rig.log.begin(), rig.log.end(),
                             [&](const QString &l) { return l.contains(credentials->credential); }));
}

TEST_F(CallMediaRelay, WrongPasswordEndsInFailed)
{
    ServiceRig rig(prosodyRig(*prosody));
    const auto credentials = fetchCredentials(rig);
    ASSERT_TRUE(credentials.has_value());
    IceServer server = *credentials->iceServer();
    server.credential = QStringLiteral("not-the-password");

    MediaPeer a(440), b(880);
    ASSERT_TRUE(runTask(a.media->initialize(false, true, {server}, false)));
    ASSERT_TRUE(runTask(b.media->initialize(false, false, {server}, false)));
    negotiate(a, b, false);
    EXPECT_TRUE(waitUntil([&] { return a.has(CallConnectionState::failed) && b.has(CallConnectionState::failed); }, 30s));
    EXPECT_FALSE(a.has(CallConnectionState::connected));
    EXPECT_EQ(a.media->localCandidateCount(), 0);
    a.collect();
    EXPECT_TRUE(a.heard.empty());
}

// The exact stanza text goes through the real server and comes out of the peer's intake as the same signal.
TEST_F(CallMediaRelay, SignalsReachThePeerThroughTheServer)
{
    ServiceRig alice(prosodyRig(*prosody));
    ServiceRig bob(prosodyRig(*prosody, QStringLiteral("bob")));
    std::vector<IncomingCallSignal> received;
    QObject::connect(bob.service.get(), &XmppService::callSignals,
                     [&](const IncomingCallSignal &s) { received.push_back(s); });
    alice.service->connect();
    bob.service->connect();
    ASSERT_TRUE(alice.connectedCount(1));
    ASSERT_TRUE(bob.connectedCount(1));

    CallSignalSender sender(alice.service->ownBareJid(), callSignalTransportFor(*alice.service, {}));
    auto offer = newCallSignal(CallSignalKind::offer, QStringLiteral("sess-1"));
    offer.sdp = QStringLiteral("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=x:<&\"'>\r\n");
    auto candidate = newCallSignal(CallSignalKind::candidate, QStringLiteral("sess-1"));
    candidate.candidate = QStringLiteral("candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host");
    candidate.mline = 0;
    sender.send(offer, bob.service->ownBareJid());
    sender.send(candidate, bob.service->ownBareJid());
    ASSERT_TRUE(waitUntil([&] { return received.size() >= 2; }, 10s));
    EXPECT_EQ(received[0].from, alice.service->ownBareJid());
    EXPECT_FALSE(received[0].sentCarbon);
    EXPECT_FALSE(received[0].fromArchive);
    EXPECT_EQ(received[0].signal.id, offer.id);
    EXPECT_EQ(received[0].signal.session, QStringLiteral("sess-1"));
    // Line ends arrive normalised; the media restores CRLF before use.
    EXPECT_EQ(sdpWithCrlf(*received[0].signal.sdp), *offer.sdp);
    EXPECT_EQ(received[1].signal, candidate);
}

// Carbons count only from the own account and archive results only from the own archive: a stranger who
// wraps a signal in either cannot make it look like the user's own call.
TEST_F(CallMediaRelay, ForgedCarbonsAndArchiveResultsCarryNoSignal)
{
    ServiceRig bob(prosodyRig(*prosody, QStringLiteral("bob")));
    ServiceRig bobOther(prosodyRig(*prosody, QStringLiteral("bob")));
    ServiceRig carol(prosodyRig(*prosody, QStringLiteral("carol")));
    std::vector<IncomingCallSignal> received;
    QObject::connect(bob.service.get(), &XmppService::callSignals,
                     [&](const IncomingCallSignal &s) { received.push_back(s); });
    QStringList arrived;
    QObject::connect(bob.service->client(), &xmpp::XmppClient::messageReceived,
                     [&](const xmpp::Stanza &s) { arrived << s.element.attribute(u"id"); });
    for (ServiceRig *rig : {&bob, &bobOther, &carol})
        rig->service->connect();
    ASSERT_TRUE(bob.connectedCount(1));
    ASSERT_TRUE(bobOther.connectedCount(1));
    ASSERT_TRUE(carol.connectedCount(1));

    // Addressed to this device: with two resources of bob online the server may route a bare address to the other.
    const QString bobFull = bob.service->client()->boundJid().toString();
    auto propose = newCallSignal(CallSignalKind::propose, QStringLiteral("forged"));
    const QString inner = encodeCallSignal(propose, QStringLiteral("bob@localhost"), QStringLiteral("mallory@localhost"))
                              .replace(QStringLiteral("<message "), QStringLiteral("<message xmlns=\"jabber:client\" "));
    carol.service->parts().iq().sendRawWhenSessionReady(
        QStringLiteral(R"(<message to="%2" type="chat" id="f1"><sent xmlns="urn:xmpp:carbons:2">)"
                       R"(<forwarded xmlns="urn:xmpp:forward:0">%1</forwarded></sent></message>)")
            .arg(inner, bobFull));
    carol.service->parts().iq().sendRawWhenSessionReady(
        QStringLiteral(R"(<message to="%2" type="chat" id="f2"><result xmlns="urn:xmpp:mam:2" queryid="q" id="a1">)"
                       R"(<forwarded xmlns="urn:xmpp:forward:0">%1</forwarded></result></message>)")
            .arg(inner, bobFull));

    // A real carbon: bob's other device calls alice; this device sees its own sent signal.
    CallSignalSender other(QStringLiteral("bob@localhost"), callSignalTransportFor(*bobOther.service, {}));
    const auto real = newCallSignal(CallSignalKind::propose, QStringLiteral("real"));
    // Carbons are switched on during the session start: until the server has taken that, a send makes no copy.
    for (int attempt = 0; attempt < 10 && received.empty(); ++attempt) {
        other.send(real, QStringLiteral("alice@localhost"));
        waitUntil([&] { return !received.empty(); }, 1s);
    }
    ASSERT_FALSE(received.empty());
    ASSERT_TRUE(waitUntil([&] { return arrived.contains("f1") && arrived.contains("f2"); }, 5s))
        << "the forged stanzas must reach bob for this test to mean anything";
    spinFor(300ms);
    for (const IncomingCallSignal &signal : received) {
        EXPECT_EQ(signal.signal.session, QStringLiteral("real"));
        EXPECT_EQ(signal.from, QStringLiteral("alice@localhost"));
        EXPECT_TRUE(signal.sentCarbon);
    }
}
