// Two call media objects in one process, wired to each other, with a tone on each side and the far side's
// audio collected; plus a throwaway coturn on loopback.
#pragma once

#include "data/network/call/webrtc_call_media.h"
#include "support/coro_helpers.h"
#include "support/prosody_fixture.h"

#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <cmath>
#include <vector>

namespace ostrel::test {

// Power of one frequency in 48 kHz samples (Goertzel).
inline double tonePower(const std::vector<qint16> &samples, double frequency)
{
    const double w = 2.0 * M_PI * frequency / 48000.0;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (const qint16 x : samples) {
        const double s = double(x) + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// Media that reports a certificate other than the one its peer presented, as a relay re-terminating DTLS
// would make it see.
class ForeignCertificateMedia : public WebrtcCallMedia {
public:
    using WebrtcCallMedia::WebrtcCallMedia;

protected:
    QString remoteCertificatePem() const override
    {
        return QStringLiteral(
            "-----BEGIN CERTIFICATE-----\n"
            "MIIBczCCARmgAwIBAgIUBXiIewOHGTVHLNrkyHbh+4p0awkwCgYIKoZIzj0EAwIw\n"
            "DzENMAsGA1UEAwwEcGVlcjAeFw0yNjEyMTkwNzE1MDFaFw0zNjEyMTYwNzE1MDFa\n"
            "MA8xDTALBgNVBAMMBHBlZXIwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAASvGIMi\n"
            "eYwXNCVN+mqzpMD+YmV/JLxG7qqKdDTp/35ADx5RZMGqD4zJJskaij6QVF2L8rNa\n"
            "Gaalgd4JIv33pw6to1MwUTAdBgNVHQ4EFgQUlGZAhm1suruHhTxLkLIV6BkXTLAw\n"
            "HwYDVR0jBBgwFoAUlGZAhm1suruHhTxLkLIV6BkXTLAwDwYDVR0TAQH/BAUwAwEB\n"
            "/zAKBggqhkjOPQQDAgNIADBFAiBNZKanCahFrMHqtJhw3kzzCe2QGLlCUvp4ebiw\n"
            "bEGKWgIhAKmakSgbjY3vrPjRMHy+ar63/G3JDV5bJowZJoVBsFsg\n"
            "-----END CERTIFICATE-----\n");
    }
};

struct MediaPeer {
    // With `toneBuffers` the tone ends after that many buffers of 10 ms, as a microphone that stops delivering.
    explicit MediaPeer(int toneHz, bool foreignCertificate = false, int toneBuffers = -1)
    {
        WebrtcMediaOptions options;
        options.source = QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.4 freq=%1 samplesperbuffer=480 num-buffers=%2")
                             .arg(toneHz)
                             .arg(toneBuffers);
        options.sink = QStringLiteral(
            "appsink name=far sync=false max-buffers=400 drop=true caps=audio/x-raw,format=S16LE,rate=48000,channels=1");
        options.localAddresses = {QStringLiteral("127.0.0.1")};
        auto onCandidate = [this](const QString &line, const std::optional<QString> &mid, std::optional<int> mline) {
            candidates << line;
            mids << mid.value_or(QStringLiteral("<none>"));
            if (other)
                other->media->addIceCandidate(line, mid, mline);
        };
        auto onState = [this](CallConnectionState s) { states << s; };
        if (foreignCertificate)
            media = std::make_unique<ForeignCertificateMedia>(onCandidate, onState, options);
        else
            media = std::make_unique<WebrtcCallMedia>(onCandidate, onState, options);
    }

    // Drains what the far side's audio sink holds into `heard`.
    void collect()
    {
        GstElement *sink = media->element("far");
        if (!sink)
            return;
        while (GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0)) {
            GstBuffer *buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                const auto *p = reinterpret_cast<const qint16 *>(map.data);
                heard.insert(heard.end(), p, p + map.size / 2);
                gst_buffer_unmap(buffer, &map);
            }
            gst_sample_unref(sample);
        }
    }

    bool has(CallConnectionState s) const { return states.contains(s); }

    std::unique_ptr<WebrtcCallMedia> media;
    MediaPeer *other = nullptr;
    QStringList candidates;
    QStringList mids;
    QList<CallConnectionState> states;
    std::vector<qint16> heard;
};

// Offer from a, answer from b, candidates flowing as they come (b's early ones are held by a).
inline void negotiate(MediaPeer &a, MediaPeer &b, bool expectCandidates = true)
{
    a.other = &b;
    b.other = &a;
    const auto offer = runTask(a.media->createOffer()).value_or(QString());
    ASSERT_FALSE(offer.isEmpty());
    // a's first candidates reach b before b has the offer: b must hold them.
    if (expectCandidates) {
        ASSERT_TRUE(waitUntil([&] { return !a.candidates.isEmpty(); }, 5s));
        EXPECT_GT(b.media->remoteCandidateCount(), 0);
    }
    // LF-only, as XML transport delivers it.
    QString lfOffer = offer;
    lfOffer.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    ASSERT_TRUE(runTask(b.media->setRemoteOffer(lfOffer)));
    const auto answer = runTask(b.media->createAnswer()).value_or(QString());
    ASSERT_FALSE(answer.isEmpty());
    ASSERT_TRUE(runTask(a.media->setRemoteAnswer(answer)));
}

class CoturnServer {
public:
    ~CoturnServer() { stop(); }
    bool start()
    {
        QProcess proc;
        proc.start(QStringLiteral("bash"), {script(), QStringLiteral("start")});
        if (!proc.waitForFinished(30000) || proc.exitCode() != 0)
            return false;
        for (const QString &line : QString::fromUtf8(proc.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            const QString key = line.section(QLatin1Char('='), 0, 0);
            const QString value = line.section(QLatin1Char('='), 1);
            if (key == QLatin1String("TURN_RUN_DIR"))
                runDir = value;
            else if (key == QLatin1String("TURN_PORT"))
                port = value.toInt();
            else if (key == QLatin1String("TURN_SECRET"))
                secret = value;
        }
        return port > 0 && !secret.isEmpty();
    }
    void stop()
    {
        if (runDir.isEmpty())
            return;
        QProcess proc;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TURN_RUN_DIR"), runDir);
        proc.setProcessEnvironment(env);
        proc.start(QStringLiteral("bash"), {script(), QStringLiteral("stop")});
        proc.waitForFinished(30000);
        runDir.clear();
    }
    static QString script() { return QStringLiteral(OSTREL_SOURCE_DIR "/tests/fixtures/coturn/coturn-fixture.sh"); }

    QString runDir;
    QString secret;
    int port = 0;
};

// One coturn and one Prosody for a whole suite; Prosody's TURN module hands out credentials for that coturn.
class CallServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        coturn = new CoturnServer;
        ASSERT_TRUE(coturn->start()) << "coturn fixture did not start";
        qputenv("PROSODY_TURN_SECRET", coturn->secret.toUtf8());
        qputenv("PROSODY_TURN_PORT", QByteArray::number(coturn->port));
        prosody = new ProsodyServer;
        const bool started = prosody->start();
        qunsetenv("PROSODY_TURN_SECRET");
        qunsetenv("PROSODY_TURN_PORT");
        ASSERT_TRUE(started) << prosody->error().toStdString();
    }
    static void TearDownTestSuite()
    {
        delete prosody;
        delete coturn;
        prosody = nullptr;
        coturn = nullptr;
    }

    static inline CoturnServer *coturn = nullptr;
    static inline ProsodyServer *prosody = nullptr;
};

} // namespace ostrel::test
