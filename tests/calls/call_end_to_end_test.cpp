// Calls between separate program instances through the real server and the relay: each account runs in
// its own process (call_peer_driver) with its own call session and webrtcbin media.
#include "media_harness.h"
#include "support/coro_helpers.h"
#include "support/private_pulse.h"
#include "support/prosody_fixture.h"

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// One driver process and what it has printed.
class Peer {
public:
    // With a sound environment the peer captures and plays through the program's own audio elements there.
    Peer(const ProsodyServer &server, const QString &user, int tone, bool relayOnly = false,
         std::optional<QProcessEnvironment> sound = std::nullopt)
        : _user(user)
    {
        QStringList args{"--port", QString::number(server.httpsPort()), "--ca", server.caFile(), "--user", user,
                         "--password", user + "pass", "--tone", QString::number(tone)};
        if (relayOnly)
            args << "--relay-only";
        if (sound) {
            args << "--sound-server";
            _proc.setProcessEnvironment(*sound);
        }
        _proc.setProcessChannelMode(QProcess::SeparateChannels);
        if (qEnvironmentVariableIsSet("CALL_DRIVER_TRACE"))
            _proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        else
            _proc.setStandardErrorFile(QProcess::nullDevice());
        QObject::connect(&_proc, &QProcess::readyReadStandardOutput, [this] {
            while (_proc.canReadLine())
                lines << QString::fromUtf8(_proc.readLine()).trimmed();
        });
        _proc.start(QStringLiteral(CALL_PEER_DRIVER), args);
    }
    ~Peer()
    {
        if (_proc.state() != QProcess::NotRunning) {
            send("quit");
            if (!_proc.waitForFinished(5000)) {
                _proc.kill();
                _proc.waitForFinished(2000);
            }
        }
    }
    void send(const QString &command)
    {
        _proc.write((command + QLatin1Char('\n')).toUtf8());
        _proc.waitForBytesWritten(1000);
    }
    // Waits are generous: the suite runs next to other tests, and a wait ends as soon as its line shows.
    bool ready(std::chrono::milliseconds timeout = 60s) { return saw(QStringLiteral("ready"), timeout); }
    bool saw(const QString &fragment, std::chrono::milliseconds timeout = 30s)
    {
        return waitUntil([&] { return lines.filter(fragment).size() > 0; }, timeout);
    }
    QStringList states() const { return lines.filter(QRegularExpression("^state ")); }
    QString lastState() const { return states().isEmpty() ? QString() : states().last(); }
    bool stateHas(const QString &fragment, std::chrono::milliseconds timeout = 30s)
    {
        return waitUntil([&] { return lastState().contains(fragment); }, timeout);
    }
    QStringList logs() const { return lines.filter(QRegularExpression("^log ")); }
    // The safety key of the last state that had one.
    QString key() const
    {
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            const auto m = QRegularExpression(" key=([^ ]+) ").match(*it);
            if (it->startsWith("state ") && m.hasMatch() && m.captured(1) != "-")
                return m.captured(1);
        }
        return {};
    }
    // The session of the last proposal this peer received.
    QString proposedSession() const
    {
        const QStringList proposals = lines.filter(QRegularExpression("^signal propose "));
        return proposals.isEmpty() ? QString() : proposals.last().section(' ', 3, 3);
    }

    QStringList lines;

private:
    QString _user;
    QProcess _proc;
};

} // namespace

class CallEndToEnd : public CallServerSuite {
protected:
    void SetUp() override
    {
        if (!prosody || !prosody->running())
            GTEST_SKIP() << "no server";
    }
};

// Place → ringing → answer → active on both, over the relay only; equal keys, confirmed end to end; one
// history entry each. Accounts of its own: their first device sets up encryption, so the fingerprints also
// travel encrypted.
TEST_F(CallEndToEnd, PlaceAnswerTalkAndHangUpOverTheRelay)
{
    ASSERT_TRUE(prosody->addUser(QStringLiteral("ann"), QStringLiteral("annpass")));
    ASSERT_TRUE(prosody->addUser(QStringLiteral("ben"), QStringLiteral("benpass")));
    Peer ann(*prosody, "ann", 440, true), ben(*prosody, "ben", 880, true);
    ASSERT_TRUE(ann.ready());
    ASSERT_TRUE(ben.ready());
    ASSERT_TRUE(ann.saw("e2e done", 60s)) << ann.lines.join('\n').toStdString();
    ASSERT_TRUE(ben.saw("e2e done", 60s)) << ben.lines.join('\n').toStdString();

    ann.send("call ben@localhost");
    ASSERT_TRUE(ben.stateHas("active=1 status=ringing dir=incoming peer=ann@localhost"));
    EXPECT_TRUE(ann.lastState().contains("status=ringing dir=outgoing peer=ben@localhost"));
    ASSERT_TRUE(ann.saw("signal ringing ben@localhost"));
    // The offer is there before the user answers: no waiting, no archive fetch.
    ASSERT_TRUE(ben.saw("signal offer ann@localhost"));

    ben.send("answer");
    ASSERT_TRUE(ben.stateHas("status=active", 45s)) << ben.lines.join('\n').toStdString();
    ASSERT_TRUE(ann.stateHas("status=active", 45s)) << ann.lines.join('\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return !ann.key().isEmpty() && !ben.key().isEmpty(); }, 30s));
    EXPECT_EQ(ann.key(), ben.key());
    EXPECT_EQ(ann.key().split(',').size(), 4);
    // Each side's fingerprint also came end-to-end encrypted and matches the one in the peer's SDP.
    EXPECT_TRUE(ann.saw(" verified=1 ")) << ann.lines.join('\n').toStdString();
    EXPECT_TRUE(ben.saw(" verified=1 ")) << ben.lines.join('\n').toStdString();

    // Talk until both clocks have ticked past a second.
    ASSERT_TRUE(ann.saw(" elapsed=1"));
    ASSERT_TRUE(ben.saw(" elapsed=1"));
    ann.send("end");
    ASSERT_TRUE(ann.saw("log "));
    ASSERT_TRUE(ben.saw("log "));
    EXPECT_TRUE(ann.logs().last().startsWith("log completed outgoing ben@localhost"));
    EXPECT_TRUE(ben.logs().last().startsWith("log completed incoming ann@localhost"));
    EXPECT_GE(ann.logs().last().section(' ', 4, 4).toInt(), 1) << ann.logs().last().toStdString();
    EXPECT_GE(ben.logs().last().section(' ', 4, 4).toInt(), 1) << ben.logs().last().toStdString();
    EXPECT_EQ(ann.logs().size(), 1);
    EXPECT_EQ(ben.logs().size(), 1);
    EXPECT_TRUE(ann.logs().last().endsWith("count=1"));
    ASSERT_TRUE(ann.stateHas("active=0"));
    ASSERT_TRUE(ben.stateHas("active=0"));
}

TEST_F(CallEndToEnd, DeclineEndsBothAsDeclined)
{
    Peer alice(*prosody, "alice", 440), bob(*prosody, "bob", 880);
    ASSERT_TRUE(alice.ready());
    ASSERT_TRUE(bob.ready());
    alice.send("call bob@localhost");
    ASSERT_TRUE(bob.stateHas("status=ringing dir=incoming"));
    bob.send("decline");
    ASSERT_TRUE(alice.saw("log "));
    ASSERT_TRUE(bob.saw("log "));
    EXPECT_TRUE(alice.logs().last().startsWith("log declined outgoing bob@localhost 0"));
    EXPECT_TRUE(bob.logs().last().startsWith("log declined incoming alice@localhost 0"));
}

// A third account's proposal during the call gets busy, under its own session; the call goes on.
TEST_F(CallEndToEnd, AThirdCallerGetsBusy)
{
    Peer alice(*prosody, "alice", 440), bob(*prosody, "bob", 880), carol(*prosody, "carol", 660);
    ASSERT_TRUE(alice.ready());
    ASSERT_TRUE(bob.ready());
    ASSERT_TRUE(carol.ready());
    alice.send("call bob@localhost");
    ASSERT_TRUE(bob.stateHas("status=ringing dir=incoming"));
    bob.send("answer");
    ASSERT_TRUE(bob.stateHas("status=active", 45s));
    const int bobStates = bob.states().size();

    carol.send("call bob@localhost");
    // Carol acts on the refusal only because it names her own session.
    ASSERT_TRUE(carol.saw("signal reject bob@localhost"));
    ASSERT_TRUE(carol.saw("log "));
    EXPECT_TRUE(carol.logs().last().startsWith("log declined outgoing bob@localhost"));
    const QString rejectLine = carol.lines.filter("signal reject").last();
    const QString carolSession = bob.proposedSession();
    EXPECT_TRUE(rejectLine.contains(" " + carolSession + " ")) << rejectLine.toStdString();

    // Whatever else carol sent (her offer, her candidates) has been handled once a later stanza of hers shows.
    carol.send(QStringLiteral(R"(raw <message to="bob@localhost" type="chat" id="b1">)"
                              R"(<ringing xmlns="urn:xmpp:jingle-message:0" id="b1" session="barrier"/></message>)"));
    ASSERT_TRUE(bob.saw("signal ringing carol@localhost barrier"));
    EXPECT_TRUE(bob.lastState().contains("status=active dir=incoming peer=alice@localhost"));
    for (const QString &s : bob.states().mid(bobStates))
        EXPECT_FALSE(s.contains("carol")) << s.toStdString();
    EXPECT_TRUE(bob.logs().isEmpty());
    alice.send("end");
    ASSERT_TRUE(bob.saw("log completed incoming alice@localhost"));
}

// Bob answers on his second device: the first stops ringing.
TEST_F(CallEndToEnd, AnsweringOnAnotherDeviceStopsTheFirstFromRinging)
{
    Peer alice(*prosody, "alice", 440), bob1(*prosody, "bob", 880), bob2(*prosody, "bob", 660);
    ASSERT_TRUE(alice.ready());
    ASSERT_TRUE(bob1.ready());
    ASSERT_TRUE(bob2.ready());
    // "ready" means carbons are on: bob1 gets the copy of bob2's proceed.
    alice.send("call bob@localhost");
    ASSERT_TRUE(bob1.stateHas("status=ringing dir=incoming"));
    ASSERT_TRUE(bob2.stateHas("status=ringing dir=incoming"));
    ASSERT_TRUE(bob2.saw("signal offer alice@localhost"));
    bob2.send("answer");
    ASSERT_TRUE(bob1.saw("signal proceed alice@localhost"));
    ASSERT_TRUE(bob1.stateHas("status=ended")) << bob1.lines.join('\n').toStdString();
    EXPECT_TRUE(bob1.logs().last().startsWith("log declined incoming alice@localhost"));
    ASSERT_TRUE(bob2.stateHas("status=active", 45s));
    ASSERT_TRUE(alice.stateHas("status=active", 45s));
    EXPECT_EQ(alice.key(), bob2.key());
    alice.send("end");
    ASSERT_TRUE(bob2.saw("log completed incoming"));
}

// Carol wraps signals "from bob's other device" in carbons and an archive result: nothing changes.
TEST_F(CallEndToEnd, ForgedCarbonsFromAContactChangeNothing)
{
    Peer alice(*prosody, "alice", 440), bob(*prosody, "bob", 880), carol(*prosody, "carol", 660);
    ASSERT_TRUE(alice.ready());
    ASSERT_TRUE(bob.ready());
    ASSERT_TRUE(carol.ready());
    alice.send("call bob@localhost");
    ASSERT_TRUE(bob.stateHas("status=ringing dir=incoming"));
    const QString session = bob.proposedSession();
    ASSERT_FALSE(session.isEmpty());

    const QString proceed = QStringLiteral(
        R"(<message xmlns="jabber:client" from="bob@localhost/other" to="alice@localhost" type="chat" id="f1">)"
        R"(<proceed xmlns="urn:xmpp:jingle-message:0" id="f1" session="%1"/></message>)").arg(session);
    const QString terminate = QStringLiteral(
        R"(<message xmlns="jabber:client" from="alice@localhost/x" to="bob@localhost" type="chat" id="f2">)"
        R"(<terminate xmlns="urn:ostrel:call:0" id="f2" session="%1" reason="success"/></message>)").arg(session);
    carol.send(QStringLiteral(R"(raw <message to="bob@localhost" type="chat" id="c1"><sent xmlns="urn:xmpp:carbons:2">)"
                              R"(<forwarded xmlns="urn:xmpp:forward:0">%1</forwarded></sent></message>)").arg(proceed));
    carol.send(QStringLiteral(R"(raw <message to="bob@localhost" type="chat" id="c2"><received xmlns="urn:xmpp:carbons:2">)"
                              R"(<forwarded xmlns="urn:xmpp:forward:0">%1</forwarded></received></message>)").arg(terminate));
    // And plainly, from carol herself, with the right session.
    carol.send(QStringLiteral(R"(raw <message to="bob@localhost" type="chat" id="c3">)"
                              R"(<terminate xmlns="urn:ostrel:call:0" id="c3" session="%1" reason="success"/></message>)")
                   .arg(session));
    // The plain one comes last from carol: once bob's session has handled it, it has seen the forged ones too.
    ASSERT_TRUE(bob.saw("signal terminate carol@localhost")) << "the plain one must arrive for this to mean anything";
    EXPECT_TRUE(bob.lastState().contains("status=ringing dir=incoming peer=alice@localhost"));
    EXPECT_TRUE(bob.lines.filter("carbon=1").isEmpty()) << "forged carbons never reach the call intake";
    EXPECT_TRUE(bob.logs().isEmpty());

    // The real call is untouched.
    bob.send("answer");
    ASSERT_TRUE(bob.stateHas("status=active", 45s));
    ASSERT_TRUE(alice.stateHas("status=active", 45s));
    bob.send("end");
    ASSERT_TRUE(alice.saw("log completed outgoing bob@localhost"));
}

// Each side's microphone is on a private sound server (a tone played into a null sink, or the server's own
// sine source, which delivers 2 s blocks on its own timing), its speaker a null sink: what one side says must
// come out of the other side's speaker without a break, and muting must silence it there.
enum class Microphone { tone, sineSource };

struct CallSoundCase {
    Microphone alice;
    Microphone bob;
    bool relayOnly;
};

class CallSound : public CallEndToEnd, public ::testing::WithParamInterface<CallSoundCase> {
protected:
    void SetUp() override
    {
        CallEndToEnd::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(pulse.start({"speakerA", "speakerB", "micA", "micB"}, {{"sineA", 440}, {"sineB", 880}}))
            << pulse.error().toStdString();
        ASSERT_TRUE(pulse.playTone("micA", 440));
        ASSERT_TRUE(pulse.playTone("micB", 880));
        micA = GetParam().alice == Microphone::tone ? "micA.monitor" : "sineA";
        micB = GetParam().bob == Microphone::tone ? "micB.monitor" : "sineB";
    }

    // Every 50 ms of the span carries the tone: the sound flows without a break.
    static void expectContinuousTone(const std::vector<short> &heard, double hz, double other, const char *who)
    {
        constexpr std::size_t kWindow = 48 * 50;
        ASSERT_GE(heard.size(), std::size_t(48 * 1000)) << who;
        QStringList silent, wrong;
        for (std::size_t at = 0; at + kWindow <= heard.size(); at += kWindow) {
            const auto from = heard.begin() + std::ptrdiff_t(at);
            const std::vector<short> window(from, from + std::ptrdiff_t(kWindow));
            if (rms(window) < 0.02)
                silent << QString::number(at / 48);
            else if (tonePower48k(window, hz) < 20 * tonePower48k(window, other))
                wrong << QString::number(at / 48);
        }
        const std::size_t windows = heard.size() / kWindow;
        EXPECT_TRUE(silent.isEmpty()) << who << " hears nothing in " << silent.size() << " of " << windows
                                      << " windows of 50 ms, from " << silent.mid(0, 12).join(", ").toStdString()
                                      << " ms on";
        EXPECT_TRUE(wrong.isEmpty()) << who << " does not hear the other side's tone in " << wrong.size() << " of "
                                     << windows << " windows, from " << wrong.mid(0, 12).join(", ").toStdString()
                                     << " ms on";
    }

    void talk()
    {
        const bool relayOnly = GetParam().relayOnly;
        PulseRecorder atA(pulse, "speakerA.monitor"), atB(pulse, "speakerB.monitor");
        ASSERT_TRUE(atA.started() && atB.started());
        Peer alice(*prosody, "alice", 440, relayOnly, pulse.environment("speakerA", micA));
        Peer bob(*prosody, "bob", 880, relayOnly, pulse.environment("speakerB", micB));
        ASSERT_TRUE(alice.ready());
        ASSERT_TRUE(bob.ready());
        alice.send("call bob@localhost");
        ASSERT_TRUE(bob.stateHas("status=ringing dir=incoming"));
        bob.send("answer");
        ASSERT_TRUE(bob.stateHas("status=active", 45s)) << bob.lines.join('\n').toStdString();
        ASSERT_TRUE(alice.stateHas("status=active", 45s)) << alice.lines.join('\n').toStdString();
        ASSERT_TRUE(alice.saw(" elapsed=3")) << alice.lines.join('\n').toStdString();
        // Past the start-up, four seconds at each speaker: the other side's tone, loud and clear, not one's own,
        // in every quarter of a second.
        atA.clear();
        atB.clear();
        spinFor(4000ms);
        expectContinuousTone(atA.samples(), 880, 440, "alice");
        expectContinuousTone(atB.samples(), 440, 880, "bob");

        alice.send("mute");
        ASSERT_TRUE(alice.stateHas("muted=1"));
        spinFor(5000ms);
        const auto mutedAtB = atB.last(1000ms);
        const auto stillAtA = atA.last(1000ms);
        EXPECT_LT(rms(mutedAtB), 0.002) << "alice's tone goes on at bob's speaker after she muted";
        EXPECT_GT(rms(stillAtA), 0.02) << "bob's side stopped too";
        // A muted microphone still sends (silent) audio: no media problem on either side.
        EXPECT_TRUE(alice.lines.filter("noaudio=1").isEmpty()) << alice.lines.join('\n').toStdString();
        EXPECT_TRUE(bob.lines.filter("noaudio=1").isEmpty()) << bob.lines.join('\n').toStdString();
        alice.send("end");
        ASSERT_TRUE(bob.saw("log completed incoming alice@localhost"));
    }

    PrivatePulse pulse;
    QString micA, micB;
};

TEST_P(CallSound, EachSideHearsTheOtherWithoutABreakAndMutingSilencesIt)
{
    talk();
}

INSTANTIATE_TEST_SUITE_P(
    Microphones, CallSound,
    ::testing::Values(CallSoundCase{Microphone::tone, Microphone::tone, false},
                      CallSoundCase{Microphone::tone, Microphone::tone, true},
                      CallSoundCase{Microphone::sineSource, Microphone::sineSource, false},
                      CallSoundCase{Microphone::sineSource, Microphone::sineSource, true},
                      CallSoundCase{Microphone::sineSource, Microphone::tone, false},
                      CallSoundCase{Microphone::tone, Microphone::sineSource, true}),
    [](const ::testing::TestParamInfo<CallSoundCase> &info) {
        const auto name = [](Microphone m) { return m == Microphone::tone ? "Tone" : "SineSource"; };
        return std::string(name(info.param.alice)) + "To" + name(info.param.bob)
            + (info.param.relayOnly ? "ThroughTheRelay" : "OverHostCandidates");
    });
