// The call session against a scripted media object and a recording transport: what it sends, what it
// does with each signal, and what it must refuse.
#include "data/network/call/call_session.h"
#include "data/network/call/audio_devices.h"
#include "data/network/call/call_safety_key.h"
#include "data/network/call/webrtc_call_media.h"
#include "presentation/calls/call_notifier.h"
#include "presentation/calls/call_texts.h"
#include "../network/manual_clock.h"
#include "support/coro_helpers.h"

#include <gtest/gtest.h>

// GoogleTest finds PrintTo through argument-dependent lookup, so these overloads have to stand in
// the namespace of QString itself. The macro opens that namespace when Qt was built inside one and
// expands to nothing otherwise. With them a failed comparison shows readable text instead of a
// dump of characters.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << '[' << l.join(QStringLiteral(", ")).toStdString() << ']'; }
QT_END_NAMESPACE

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const QString kAlice = QStringLiteral("alice@localhost");
const QString kBob = QStringLiteral("bob@localhost");
const QString kCarol = QStringLiteral("carol@localhost");

// Media that answers at once and records what the session asks of it.
class ScriptedMedia : public CallMediaController {
public:
    // Both the rig and the media hold this record through a shared pointer, so a test can still
    // read `calls` or `disposed` after the session has let its media go. A second call on the same
    // rig writes into the same record, so entries add up across calls.
    struct Script {
        QStringList calls;
        QStringList candidates;
        bool failOffer = false;
        bool disposed = false;
        // Stays empty until the session calls setMuted, which keeps "never told" apart from "told
        // to unmute".
        std::optional<bool> muted;
        std::optional<CallAudioFlow> flow;
        // These two stand for the fingerprints in the local and remote SDP. A peer's fingerprint
        // signal with the value "bbbb" therefore matches the media, and any other value, such as
        // "cccc", does not.
        QString local = QStringLiteral("aaaa");
        QString remote = QStringLiteral("bbbb");
        // The handlers the session handed to the media factory. A test calls them to play the
        // media's part: a local candidate was found, the connection changed. Each newly made media
        // overwrites them.
        std::function<void(const QString &, const std::optional<QString> &, std::optional<int>)> onCandidate;
        std::function<void(CallConnectionState)> onState;
    };
    explicit ScriptedMedia(std::shared_ptr<Script> script) : _s(std::move(script)) {}

    QCoro::Task<> initialize(bool allowP2p, bool asCaller, QList<IceServer> servers, bool lowData) override
    {
        // Flags print as 1 or 0, so an outgoing call without TURN servers is recorded as "init
        // caller=1 p2p=1 servers=0 low=0". Tests compare this text exactly, so a change of the
        // format has to be made there too.
        _s->calls << QStringLiteral("init caller=%1 p2p=%2 servers=%3 low=%4")
                         .arg(asCaller).arg(allowP2p).arg(servers.size()).arg(lowData);
        co_return;
    }
    QCoro::Task<QString> createOffer() override
    {
        _s->calls << QStringLiteral("offer");
        // The call is recorded before the throw and `_localSet` is set only after it, so a failed
        // offer shows up in `calls` but leaves no local fingerprint. The exception reaches the
        // session where it awaits the task.
        if (_s->failOffer)
            throw CallMediaError("no microphone");
        // From here on localFingerprint() has a value. Making an offer or an answer is what gives
        // this media a local description; the remote side follows the same pattern with
        // `_remoteSet`.
        _localSet = true;
        co_return QStringLiteral("v=0 offer");
    }
    QCoro::Task<QString> createAnswer() override
    {
        _s->calls << QStringLiteral("answer");
        _localSet = true;
        co_return QStringLiteral("v=0 answer");
    }
    QCoro::Task<> setRemoteOffer(QString sdp) override
    {
        _s->calls << QStringLiteral("remoteOffer ") + sdp;
        _remoteSet = true;
        co_return;
    }
    QCoro::Task<> setRemoteAnswer(QString sdp) override
    {
        _s->calls << QStringLiteral("remoteAnswer ") + sdp;
        _remoteSet = true;
        co_return;
    }
    void addIceCandidate(const QString &candidate, const std::optional<QString> &, std::optional<int>) override
    {
        // Only the candidate line is kept. The mid and the line index are dropped, so tests on
        // incoming candidates check which ones arrive and in what order, not where they are
        // attached.
        _s->candidates << candidate;
    }
    void setMuted(bool muted) override { _s->muted = muted; }
    void dispose() override { _s->disposed = true; }
    std::optional<QString> localFingerprint() const override
    {
        // The flag belongs to this media object while the value comes from the shared script. A
        // new media therefore starts without a fingerprint, even when an earlier call on the same
        // rig had one.
        return _localSet ? std::optional(_s->local) : std::nullopt;
    }
    std::optional<QString> remoteFingerprint() const override
    {
        return _remoteSet ? std::optional(_s->remote) : std::nullopt;
    }
    std::optional<CallAudioFlow> audioFlow() const override { return _s->flow; }

private:
    std::shared_ptr<Script> _s;
    bool _localSet = false;
    bool _remoteSet = false;
};

// One signal as it left the session, already parsed back from the stanza, with the address it went
// to.
struct Sent {
    QString to;
    CallSignal signal;
};

// One account's session: bob's unless told otherwise.
struct SessionRig {
    // `media` replaces the scripted media (the product's webrtcbin media, say).
    explicit SessionRig(QString own = kBob, CallMediaFactory media = {}) : ownJid(std::move(own))
    {
        CallSessionPorts ports;
        // The ports capture the rig's address, so a rig must stay where it was built. That is why
        // helpers take it by reference.
        ports.ownBareJid = [this] { return ownJid; };
        // Each outgoing stanza goes through the real XML and signaling parsers before it is
        // recorded, so a signal the other side could not read fails the test here. ASSERT leaves
        // only this lambda: the test goes on, but the bad stanza is not added to `sent`.
        ports.transport.sendSignal = [this](const QString &stanza) {
            const auto root = xmpp::XmlElement::parse(stanza);
            ASSERT_TRUE(root.has_value());
            const auto signal = CallSignaling::parse(*root);
            ASSERT_TRUE(signal.has_value()) << stanza.toStdString();
            EXPECT_EQ(root->attribute(u"from"), ownJid);
            sent.push_back({root->attribute(u"to"), *signal});
        };
        // End-to-end fingerprints go out through a port of their own and are noted as
        // "peer|session|value". They never appear in `sent` or kinds(), so the lists of sent kinds
        // in the tests leave them out.
        ports.transport.sendCallFingerprint = [this](const QString &peer, const QString &session,
                                                     const QString &value) -> QCoro::Task<> {
            fingerprints << peer + QLatin1Char('|') + session + QLatin1Char('|') + value;
            co_return;
        };
        ports.refreshCallHistory = [this](const QString &peer) { refreshed << peer; };
        // Everybody is a known peer unless listed. The list is read at the moment of the question,
        // so a test can add strangers after the rig is built, as long as it does so before their
        // signals arrive.
        ports.isKnownPeer = [this](const QString &peer) { return !strangers.contains(peer); };
        // No TURN credentials are available, which is where "servers=0" in the recorded init calls
        // comes from.
        ports.fetchTurnCredentials = []() -> QCoro::Task<std::optional<TurnCredentials>> { co_return std::nullopt; };
        if (!media)
            media = [this](auto onCandidate, auto onState) -> std::unique_ptr<CallMediaController> {
                // Counts how often the session asked for media. Zero proves that nothing was
                // opened before the user answered, and an unchanged one proves that a repeated
                // answer or a refused call made no second media. It stays at zero when a test
                // passes its own factory.
                ++mediaMade;
                script->onCandidate = onCandidate;
                script->onState = onState;
                return std::make_unique<ScriptedMedia>(script);
            };
        // The session gets plain pointers to the cubit and the clock. Both are declared before
        // `session` in the rig, so they are built first and destroyed after it; keep that order.
        session = std::make_unique<CallSession>(ports, &cubit, std::move(media), &clock);
    }

    // Delivers one signal as if the transport had received it. `fill` sets the fields the kind
    // needs, `carbon` marks a copy of a message sent by the account's other device, and `archive`
    // one loaded from history. For a carbon the tests still pass the other party as `from`.
    // `plain` matters only for fingerprints, the one kind delivered as encrypted by default.
    void receive(const QString &from, CallSignalKind kind, const QString &sessionId,
                 const std::function<void(CallSignal &)> &fill = {}, bool carbon = false, bool archive = false,
                 bool plain = false)
    {
        CallSignal signal = newCallSignal(kind, sessionId);
        if (fill)
            fill(signal);
        // Fingerprints come end-to-end encrypted unless told otherwise.
        session->onIncoming({from, signal, carbon, archive, kind == CallSignalKind::fingerprint && !plain});
    }
    void candidate(const QString &from, const QString &sessionId, const QString &line, bool archive = false)
    {
        receive(from, CallSignalKind::candidate, sessionId, [&](CallSignal &s) { s.candidate = line; }, false, archive);
    }
    void offer(const QString &from, const QString &sessionId, bool archive = false)
    {
        receive(from, CallSignalKind::offer, sessionId, [](CallSignal &s) { s.sdp = QStringLiteral("v=0 remote"); },
                false, archive);
    }
    // The names of the sent signals in sending order, local candidates included. Most order checks
    // in the tests compare this list.
    QStringList kinds() const
    {
        QStringList out;
        for (const Sent &s : sent)
            out << callSignalKindName(s.signal.kind);
        return out;
    }
    // This refers to the cubit's live state. A test that compares before and after has to take a
    // copy first, as those with `before` do.
    const CallState &state() const { return cubit.state(); }

    QString ownJid;
    // Session time moves only when a test advances it, so limits such as 20 seconds for the offer
    // or 8 seconds for a lost connection can be hit exactly and without waiting.
    ManualClock clock{1'700'000'000'000};
    CallCubit cubit{&clock};
    // Exists before any call is placed, so a test can set `failOffer` or other answers first and
    // the media made later will follow them.
    std::shared_ptr<ScriptedMedia::Script> script = std::make_shared<ScriptedMedia::Script>();
    std::unique_ptr<CallSession> session;
    std::vector<Sent> sent;
    QStringList fingerprints;
    QStringList refreshed;
    QStringList strangers;
    int mediaMade = 0;
};

// Bob has an incoming call from alice ringing under "s1".
void ringFromAlice(SessionRig &bob, const QString &sessionId = QStringLiteral("s1"))
{
    // The session replies to the proposal with "ringing", so `sent` holds one entry after this
    // helper. The ASSERTs below end only the helper, not the test that called it.
    bob.receive(kAlice, CallSignalKind::propose, sessionId);
    ASSERT_TRUE(bob.state().active);
    ASSERT_EQ(bob.state().direction, CallDirection::incoming);
    ASSERT_EQ(bob.state().status, CallStatus::ringing);
}

} // namespace

// Plays bob's half by hand, one signal at a time, and checks the state after each. The session's
// part runs through media setup, proposal, offer, safety key and hang-up, all under one session
// id.
TEST(CallSession, OutgoingCallProposesOffersConnectsAndHangsUp)
{
    SessionRig alice(kAlice);
    const CallPeer bob = CallPeer::of(kBob, QStringLiteral("Bob"));
    ASSERT_TRUE(runTask(alice.session->call(bob)));
    // The outgoing call already counts as ringing once the proposal and the offer are out, before
    // bob's device has reported anything. His "ringing" signal further down therefore changes
    // nothing visible.
    EXPECT_EQ(alice.state().direction, CallDirection::outgoing);
    EXPECT_EQ(alice.state().status, CallStatus::ringing);
    EXPECT_EQ(alice.script->calls.value(0), QStringLiteral("init caller=1 p2p=1 servers=0 low=0"));
    ASSERT_EQ(alice.kinds(), (QStringList{"propose", "offer"}));
    const QString sessionId = alice.session->sessionId();
    EXPECT_FALSE(sessionId.isEmpty());
    for (const Sent &s : alice.sent) {
        EXPECT_EQ(s.to, kBob);
        EXPECT_EQ(s.signal.session, sessionId);
    }
    EXPECT_EQ(alice.sent[1].signal.sdp, QStringLiteral("v=0 offer"));

    // Local candidates leave as they come, to the peer, in the call's session.
    alice.script->onCandidate(QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 5000 typ host"), QStringLiteral("0"), 0);
    ASSERT_EQ(alice.kinds().last(), QStringLiteral("candidate"));
    // The mid has to travel with the candidate so that the receiver can tell which media section
    // it belongs to.
    EXPECT_EQ(alice.sent.back().signal.mid, QStringLiteral("0"));
    EXPECT_EQ(alice.sent.back().signal.session, sessionId);

    alice.receive(kBob, CallSignalKind::ringing, sessionId);
    EXPECT_EQ(alice.state().status, CallStatus::ringing);
    alice.receive(kBob, CallSignalKind::proceed, sessionId);
    EXPECT_EQ(alice.state().status, CallStatus::connecting);
    // For the caller the answer is enough to make the call active, here before the media has
    // reported a connection. The callee, in the next test, stays at connecting until its media
    // says connected.
    alice.receive(kBob, CallSignalKind::answer, sessionId, [](CallSignal &s) { s.sdp = QStringLiteral("v=0 bob"); });
    EXPECT_TRUE(alice.script->calls.contains(QStringLiteral("remoteAnswer v=0 bob")));
    EXPECT_EQ(alice.state().status, CallStatus::active);
    // Both fingerprints known: the key is shown, the own fingerprint goes end to end once.
    EXPECT_EQ(alice.state().safetyKey, callSafetyKey(QStringLiteral("aaaa"), QStringLiteral("bbbb")));
    EXPECT_FALSE(alice.state().safetyVerified);
    // Sent when the answer made both fingerprints known. The connected report just below would be
    // a second occasion, and the count of 1 after it shows that the fingerprint is not sent again.
    EXPECT_EQ(alice.fingerprints, QStringList{kBob + "|" + sessionId + "|aaaa"});
    alice.script->onState(CallConnectionState::connected);
    EXPECT_EQ(alice.fingerprints.size(), 1);
    // The same fingerprint relayed in the clear vouches for nothing.
    alice.receive(kBob, CallSignalKind::fingerprint, sessionId, [](CallSignal &s) { s.value = QStringLiteral("bbbb"); },
                  false, false, true);
    EXPECT_FALSE(alice.state().safetyVerified);
    // The peer's end-to-end fingerprint matches its SDP: verified.
    alice.receive(kBob, CallSignalKind::fingerprint, sessionId, [](CallSignal &s) { s.value = QStringLiteral("bbbb"); });
    EXPECT_TRUE(alice.state().safetyVerified);

    // The clock has stood still since the call became active, so these three seconds are its whole
    // length and the log has to say exactly 3.
    alice.clock.advance(3s);
    alice.session->end();
    EXPECT_EQ(alice.kinds().last(), QStringLiteral("terminate"));
    EXPECT_EQ(alice.sent.back().signal.reason, QStringLiteral("success"));
    EXPECT_TRUE(alice.script->disposed);
    EXPECT_EQ(alice.state().status, CallStatus::ended);
    ASSERT_EQ(alice.cubit.log().size(), 1);
    EXPECT_EQ(alice.cubit.log().front().outcome, CallOutcome::completed);
    EXPECT_EQ(alice.cubit.log().front().durationSeconds, 3);
}

TEST(CallSession, IncomingCallHoldsEarlyCandidatesAndAnswersWithProceedThenAnswer)
{
    SessionRig bob;
    // A candidate may overtake the proposal it belongs to.
    bob.candidate(kAlice, QStringLiteral("s1"), QStringLiteral("cand-early"));
    // The proposal must pick up the candidate that came before it. The session had no call yet at
    // that point, so it kept the candidate under the sender and the session id.
    ringFromAlice(bob);
    // The caller came with an address only, so the name is its part before the "@" and the initial
    // is that name's first letter in upper case.
    EXPECT_EQ(bob.state().peer, (CallPeer{kAlice, QStringLiteral("alice"), QStringLiteral("A")}));
    EXPECT_EQ(bob.kinds(), QStringList{"ringing"});
    EXPECT_EQ(bob.sent[0].to, kAlice);
    EXPECT_EQ(bob.sent[0].signal.session, QStringLiteral("s1"));
    bob.offer(kAlice, QStringLiteral("s1"));
    bob.candidate(kAlice, QStringLiteral("s1"), QStringLiteral("cand-late"));
    // One candidate came before the proposal and one after the offer. Both wait, because there is
    // no media to give them to until the user answers.
    EXPECT_EQ(bob.session->pendingIceCount(), 2);
    EXPECT_EQ(bob.mediaMade, 0) << "no media before the user answers";

    ASSERT_TRUE(runTask(bob.session->answerFromUi()));
    // The order matters: an answer can only be made against a remote offer that is already set.
    // Candidates follow in the order they arrived, the early one first.
    EXPECT_EQ(bob.script->calls, (QStringList{"init caller=0 p2p=1 servers=0 low=0", "remoteOffer v=0 remote", "answer"}));
    EXPECT_EQ(bob.script->candidates, (QStringList{"cand-early", "cand-late"}));
    // "proceed" goes out before "answer", so the caller can leave the ringing state while the SDP
    // answer is still being made.
    EXPECT_EQ(bob.kinds(), (QStringList{"ringing", "proceed", "answer"}));
    EXPECT_EQ(bob.sent.back().signal.sdp, QStringLiteral("v=0 answer"));
    EXPECT_EQ(bob.state().status, CallStatus::connecting);
    // Setting the remote offer and making the answer gave the media both fingerprints, so the key
    // is there while the call is still connecting.
    EXPECT_FALSE(bob.state().safetyKey.isEmpty());
    // Candidates after the media exists go straight in.
    bob.candidate(kAlice, QStringLiteral("s1"), QStringLiteral("cand-3"));
    EXPECT_EQ(bob.script->candidates.last(), QStringLiteral("cand-3"));

    bob.script->onState(CallConnectionState::connected);
    EXPECT_EQ(bob.state().status, CallStatus::active);
    // A second answer while one ran (or after) does nothing.
    ASSERT_TRUE(runTask(bob.session->answer()));
    // Still one media object: answering a call that is already active must not set it up again
    // over the running connection.
    EXPECT_EQ(bob.mediaMade, 1);

    // The call had been active, so the caller's hang-up is logged as completed here as well, with
    // the direction as bob saw it.
    bob.receive(kAlice, CallSignalKind::terminate, QStringLiteral("s1"), [](CallSignal &s) { s.reason = QStringLiteral("success"); });
    EXPECT_EQ(bob.state().status, CallStatus::ended);
    EXPECT_EQ(bob.cubit.log().front().outcome, CallOutcome::completed);
    EXPECT_EQ(bob.cubit.log().front().direction, CallDirection::incoming);
}

TEST(CallSession, AnswerBeforeTheOfferWaitsFetchesTheArchiveAndTakesAnArchivedOffer)
{
    SessionRig bob;
    ringFromAlice(bob);
    auto answering = std::make_shared<bool>(false);
    // The lambda captures nothing and takes what it needs as parameters. Parameters are copied
    // into the coroutine's frame, while captures would live in the temporary lambda object, which
    // is gone at the end of this statement although the coroutine is still waiting. The shared
    // flag likewise outlives a test that returns early.
    auto task = [](CallSession *s, std::shared_ptr<bool> done) -> QCoro::Task<> {
        co_await s->answer();
        *done = true;
    }(bob.session.get(), answering);
    // The user sees connecting as soon as they answer, although there is no offer yet. At the same
    // moment the session asks for alice's history once, in case the offer was missed live.
    EXPECT_EQ(bob.state().status, CallStatus::connecting);
    EXPECT_EQ(bob.refreshed, QStringList{kAlice});
    // One second short of the limit that the next test reaches, so the answer must still be
    // waiting.
    bob.clock.advanceAndSettle(19s);
    EXPECT_FALSE(*answering);
    // The offer turns up in the archive page, as an archived signal of the current session.
    bob.offer(kAlice, QStringLiteral("s1"), /*archive=*/true);
    ASSERT_TRUE(waitUntil([&] { return *answering; }, 2s));
    // "proceed" follows only once the offer is there. In the next test, where none comes, it is
    // never sent.
    EXPECT_EQ(bob.kinds(), (QStringList{"ringing", "proceed", "answer"}));
}

TEST(CallSession, NoOfferWithinTwentySecondsEndsTheCallAsFailed)
{
    SessionRig bob;
    ringFromAlice(bob);
    auto done = std::make_shared<bool>(false);
    auto task = [](CallSession *s, std::shared_ptr<bool> d) -> QCoro::Task<> {
        co_await s->answer();
        *d = true;
    }(bob.session.get(), done);
    // Exactly the limit: no offer after 20 seconds ends the wait, and answer() returns normally
    // instead of throwing.
    bob.clock.advanceAndSettle(20s);
    ASSERT_TRUE(waitUntil([&] { return *done; }, 2s));
    EXPECT_EQ(bob.kinds(), (QStringList{"ringing", "terminate"}));
    EXPECT_EQ(bob.sent.back().signal.reason, QStringLiteral("failed"));
    EXPECT_EQ(bob.sent.back().signal.session, QStringLiteral("s1"));
    EXPECT_EQ(bob.state().status, CallStatus::ended);
    // The media is made only once there is an offer to answer, so a call that dies waiting has
    // never touched the microphone.
    EXPECT_EQ(bob.mediaMade, 0);
}

TEST(CallSession, AThirdPartysProposalGetsBusyWithItsOwnSessionAndChangesNothing)
{
    SessionRig bob;
    ringFromAlice(bob);
    bob.offer(kAlice, QStringLiteral("s1"));
    ASSERT_TRUE(runTask(bob.session->answer()));
    bob.script->onState(CallConnectionState::connected);
    // A copy, not a reference, so that the comparison further down sees any field that carol's
    // proposal might have changed.
    const CallState before = bob.state();
    const auto sentBefore = bob.sent.size();

    bob.receive(kCarol, CallSignalKind::propose, QStringLiteral("carol-s"));
    ASSERT_EQ(bob.sent.size(), sentBefore + 1);
    EXPECT_EQ(bob.sent.back().to, kCarol);
    EXPECT_EQ(bob.sent.back().signal.kind, CallSignalKind::reject);
    EXPECT_EQ(bob.sent.back().signal.reason, QStringLiteral("busy"));
    // The rejection must name carol's own session. With "s1" in it, it would refer to alice's
    // running call instead, and carol's device could not match it to her proposal.
    EXPECT_EQ(bob.sent.back().signal.session, QStringLiteral("carol-s"));
    EXPECT_EQ(bob.state(), before);
    EXPECT_EQ(bob.session->sessionId(), QStringLiteral("s1"));
    EXPECT_FALSE(bob.script->disposed);
}

// Media signals count only from the current peer and for the current session.
TEST(CallSession, SignalsFromOthersOrOtherSessionsChangeNothing)
{
    // One signal that must be ignored during an active call with alice under "s1". Each case is
    // wrong in the sender or in the session, and a missing session counts as a wrong one.
    struct Case {
        const char *name;
        QString from;
        CallSignalKind kind;
        QString session;
    };
    const std::vector<Case> cases = {
        {"terminate from a stranger", kCarol, CallSignalKind::terminate, "s1"},
        {"reject from a stranger", kCarol, CallSignalKind::reject, "s1"},
        {"late terminate of an earlier call", kAlice, CallSignalKind::terminate, "s0"},
        {"late reject of an earlier call", kAlice, CallSignalKind::reject, "s0"},
        {"late retract of an earlier call", kAlice, CallSignalKind::retract, "s0"},
        {"answer of another session", kAlice, CallSignalKind::answer, "s0"},
        {"answer from a stranger", kCarol, CallSignalKind::answer, "s1"},
        {"candidate from a stranger", kCarol, CallSignalKind::candidate, "s1"},
        {"fingerprint from a stranger", kCarol, CallSignalKind::fingerprint, "s1"},
        {"offer from a stranger", kCarol, CallSignalKind::offer, "s1"},
        {"proceed from a stranger", kCarol, CallSignalKind::proceed, "s1"},
        {"terminate without session", kAlice, CallSignalKind::terminate, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case, so that a signal wrongly accepted in one case cannot hide or
        // cause a failure in the next.
        SessionRig bob;
        ringFromAlice(bob);
        bob.offer(kAlice, QStringLiteral("s1"));
        ASSERT_TRUE(runTask(bob.session->answer()));
        bob.script->onState(CallConnectionState::connected);
        const CallState before = bob.state();
        const auto calls = bob.script->calls;
        const auto candidates = bob.script->candidates;
        const auto sent = bob.sent.size();
        // Every field is filled whatever the kind, so a signal that slipped through would have
        // something to act on. The value "bbbb" is the one that matches the scripted remote
        // fingerprint: accepted from carol, it would mark the call as verified.
        bob.receive(c.from, c.kind, c.session, [](CallSignal &s) {
            s.sdp = QStringLiteral("v=0 forged");
            s.candidate = QStringLiteral("cand-forged");
            s.value = QStringLiteral("bbbb");
            s.reason = QStringLiteral("success");
        });
        EXPECT_EQ(bob.state(), before);
        // Comparing the media's record as well catches a forged answer or candidate that reaches
        // the media without showing in the call state.
        EXPECT_EQ(bob.script->calls, calls);
        EXPECT_EQ(bob.script->candidates, candidates);
        EXPECT_EQ(bob.sent.size(), sent);
        EXPECT_FALSE(bob.script->disposed);
    }
}

TEST(CallSession, CopiesOfOwnMessagesFromAnotherDevice)
{
    // The account's other device negotiating a call: none of it rings or touches the call here.
    for (const CallSignalKind kind : {CallSignalKind::propose, CallSignalKind::offer, CallSignalKind::answer,
                                      CallSignalKind::candidate, CallSignalKind::ringing}) {
        SCOPED_TRACE(callSignalKindName(kind).toStdString());
        SessionRig bob;
        bob.receive(kAlice, kind, QStringLiteral("s9"), [](CallSignal &s) { s.candidate = QStringLiteral("c"); },
                    /*carbon=*/true);
        EXPECT_FALSE(bob.state().active);
        EXPECT_TRUE(bob.sent.empty());
        // Copies are not even buffered. If they were, a later call under the same session would
        // replay signals that this account's own other device had sent.
        EXPECT_EQ(bob.session->bufferedSessionCount(), 0);
    }
    // The other device took the call: this one stops ringing, logged as declined here.
    SessionRig bob;
    ringFromAlice(bob);
    // A copy of our own "proceed", sent by the other device to alice: the call has been picked up
    // there.
    bob.receive(kAlice, CallSignalKind::proceed, QStringLiteral("s1"), {}, /*carbon=*/true);
    EXPECT_EQ(bob.state().status, CallStatus::ended);
    EXPECT_EQ(bob.state().endReason, CallEndReason::declined);
    EXPECT_EQ(bob.cubit.log().front().outcome, CallOutcome::declined);
    // Nothing goes to alice when the ringing stops here. A reject or terminate from this device
    // would end the call that the other one has just taken.
    EXPECT_EQ(bob.kinds(), QStringList{"ringing"});
}

TEST(CallSession, ArchivedSignalsNeverRingAndWaitForTheirSession)
{
    SessionRig bob;
    // A proposal found in history belongs to a call of the past, so it must neither ring nor be
    // answered with "ringing".
    bob.receive(kAlice, CallSignalKind::propose, QStringLiteral("old"), {}, false, /*archive=*/true);
    EXPECT_FALSE(bob.state().active);
    EXPECT_TRUE(bob.sent.empty());
    bob.offer(kAlice, QStringLiteral(""), /*archive=*/true);
    EXPECT_EQ(bob.session->bufferedSessionCount(), 0) << "an archived signal without session is dropped";

    // Nine sessions: the oldest is dropped.
    for (int i = 0; i < 9; ++i)
        bob.candidate(kAlice, QStringLiteral("a%1").arg(i), QStringLiteral("c%1").arg(i), true);
    // The sessions are a0 to a8, and a0, the first to arrive, had to make room. The end of this
    // test checks that it was really a0.
    EXPECT_EQ(bob.session->bufferedSessionCount(), CallSession::kArchivedSessions);

    // The live proposal of a buffered session replays what the peer sent, not what a stranger slipped in.
    bob.offer(kAlice, QStringLiteral("a8"), true);
    // Same session id, other sender. Signals are held for each sender separately, so this one does
    // not mix with alice's "a8".
    bob.candidate(kCarol, QStringLiteral("a8"), QStringLiteral("stranger"), true);
    ringFromAlice(bob, QStringLiteral("a8"));
    // Only c8 is pending: the archived offer is replayed as the offer and not as a candidate, and
    // carol's line stays out.
    EXPECT_EQ(bob.session->pendingIceCount(), 1);
    ASSERT_TRUE(runTask(bob.session->answer()));
    EXPECT_TRUE(bob.refreshed.isEmpty()) << "the replayed offer means no waiting";
    EXPECT_EQ(bob.script->candidates, QStringList{"c8"});
    // Replaying takes alice's "a8" out of the buffer, so one place is free again. What carol sent
    // under that id is still held.
    EXPECT_EQ(bob.session->bufferedSessionCount(), CallSession::kArchivedSessions - 1);

    // A session dropped from the buffer replays nothing.
    SessionRig carol(kCarol);
    for (int i = 0; i < 9; ++i)
        carol.candidate(kAlice, QStringLiteral("a%1").arg(i), QStringLiteral("c%1").arg(i), true);
    // The a8 candidate pushed a0 out, so this call rings normally but starts with no candidates.
    ringFromAlice(carol, QStringLiteral("a0"));
    EXPECT_EQ(carol.session->pendingIceCount(), 0);
}

TEST(CallSession, StrangersEarlySignalsNeverPushOutAContactsSession)
{
    SessionRig bob;
    // Strangers share a small allowance of their own inside the buffer, so the list has to be
    // filled before their signals come in.
    bob.strangers << kCarol << QStringLiteral("dave@localhost");
    bob.candidate(kAlice, QStringLiteral("s1"), QStringLiteral("cand-alice"));
    // Strangers' sessions, more than the whole buffer, and one under the very session id of alice's call.
    for (int i = 0; i < 2 * CallSession::kArchivedSessions; ++i)
        bob.candidate(i % 2 ? kCarol : QStringLiteral("dave@localhost"), QStringLiteral("f%1").arg(i), QStringLiteral("cand-fake"));
    bob.candidate(kCarol, QStringLiteral("s1"), QStringLiteral("cand-carol"));
    // One place for alice and at most kStrangerSessions for carol and dave together, however many
    // sessions they open. By age alone alice's session, the first in, would have been pushed out
    // long before.
    EXPECT_LE(bob.session->bufferedSessionCount(), 1 + CallSession::kStrangerSessions);
    ringFromAlice(bob);
    EXPECT_EQ(bob.session->pendingIceCount(), 1) << "alice's early candidate, and nobody else's";
    bob.offer(kAlice, QStringLiteral("s1"));
    ASSERT_TRUE(runTask(bob.session->answer()));
    EXPECT_EQ(bob.script->candidates, QStringList{"cand-alice"});

    // Known senders still share the whole buffer, oldest session first.
    SessionRig carol(kCarol);
    // The loop runs to kArchivedSessions inclusive, one session more than fits. A contact may fill
    // the whole buffer, but not exceed it.
    for (int i = 0; i <= CallSession::kArchivedSessions; ++i)
        carol.candidate(kAlice, QStringLiteral("a%1").arg(i), QStringLiteral("c%1").arg(i));
    EXPECT_EQ(carol.session->bufferedSessionCount(), CallSession::kArchivedSessions);
}

TEST(CallSession, AStrangersSignalsHeldUnderTheCallsSessionNeverReachTheCall)
{
    // Carol learned the session id and got her signals in first; only alice's reach alice's call.
    SessionRig bob;
    bob.strangers << kCarol;
    bob.candidate(kCarol, QStringLiteral("s1"), QStringLiteral("cand-carol"));
    // Carol's offer comes before alice's proposal. If signals were held by session id alone, bob
    // would answer carol's SDP in a call that shows alice.
    bob.receive(kCarol, CallSignalKind::offer, QStringLiteral("s1"),
                [](CallSignal &s) { s.sdp = QStringLiteral("v=0 carol"); });
    bob.candidate(kAlice, QStringLiteral("s1"), QStringLiteral("cand-alice"));
    ringFromAlice(bob);
    EXPECT_EQ(bob.session->pendingIceCount(), 1);
    // Alice's own offer. The recorded "remoteOffer v=0 remote" below is this one.
    bob.offer(kAlice, QStringLiteral("s1"));
    ASSERT_TRUE(runTask(bob.session->answer()));
    EXPECT_EQ(bob.script->candidates, QStringList{"cand-alice"});
    EXPECT_TRUE(bob.script->calls.contains(QStringLiteral("remoteOffer v=0 remote")));
    EXPECT_FALSE(bob.script->calls.contains(QStringLiteral("remoteOffer v=0 carol")));
    // Her held signals stay hers: a later call of hers under that session does not get alice's.
    EXPECT_EQ(bob.session->bufferedSessionCount(), 1);
}

TEST(CallSession, AFullEarlySignalBufferDropsAStrangersSessionBeforeAContacts)
{
    // Alice's session is the oldest; one stranger's among the contacts' fills the buffer, and one more
    // contact's session comes: the stranger's goes, alice's stays.
    const auto fill = [](SessionRig &bob) {
        bob.strangers << kCarol;
        bob.candidate(kAlice, QStringLiteral("oldest"), QStringLiteral("cand-alice"));
        // Carol's session is the second oldest. Dropping by age would take alice's, so the outcome
        // shows that the sender counts before the age.
        bob.candidate(kCarol, QStringLiteral("f0"), QStringLiteral("cand-carol"));
        // Fills the rest with contacts, since nobody but carol is on the strangers list. Asking
        // the buffer for its count keeps the test right if kArchivedSessions changes.
        for (int i = 0; bob.session->bufferedSessionCount() < CallSession::kArchivedSessions; ++i)
            bob.candidate(QStringLiteral("friend%1@localhost").arg(i), QStringLiteral("k%1").arg(i), QStringLiteral("c"));
        bob.candidate(QStringLiteral("late@localhost"), QStringLiteral("late"), QStringLiteral("c"));
        EXPECT_EQ(bob.session->bufferedSessionCount(), CallSession::kArchivedSessions);
    };
    // Two rigs with the same filling, because a ringing call takes its session out of the buffer
    // and occupies the session object. The first shows that alice's entry survived, the second
    // that carol's is gone.
    SessionRig fromAlice;
    fill(fromAlice);
    ringFromAlice(fromAlice, QStringLiteral("oldest"));
    EXPECT_EQ(fromAlice.session->pendingIceCount(), 1);

    SessionRig fromCarol;
    fill(fromCarol);
    fromCarol.receive(kCarol, CallSignalKind::propose, QStringLiteral("f0"));
    ASSERT_TRUE(fromCarol.state().active);
    EXPECT_EQ(fromCarol.session->pendingIceCount(), 0) << "the stranger's session was the one dropped";
}

TEST(CallSession, AnEncryptedFingerprintThatDiffersFromTheSdpsIsNotVerified)
{
    // A relay that rewrites the SDP gets its own fingerprint into the media; the peer's own, sent end to
    // end, then differs from it.
    SessionRig alice(kAlice);
    // Alice's media reports "bbbb" as the remote fingerprint, so "cccc" from bob plays the
    // mismatch.
    ASSERT_TRUE(runTask(alice.session->call(CallPeer::of(kBob, QStringLiteral("Bob")))));
    const QString sessionId = alice.session->sessionId();
    alice.receive(kBob, CallSignalKind::answer, sessionId, [](CallSignal &s) { s.sdp = QStringLiteral("v=0 bob"); });
    // The key is shown whether or not it is verified, so that users can still compare it by voice.
    // Only the mark depends on bob's encrypted fingerprint.
    ASSERT_FALSE(alice.state().safetyKey.isEmpty());
    alice.receive(kBob, CallSignalKind::fingerprint, sessionId, [](CallSignal &s) { s.value = QStringLiteral("cccc"); });
    EXPECT_FALSE(alice.state().safetyVerified);
    // A working connection proves nothing about who is at the other end, so connecting must not
    // set the mark.
    alice.script->onState(CallConnectionState::connected);
    EXPECT_FALSE(alice.state().safetyVerified);
    // The right one verifies; a wrong one after it takes the mark away again.
    alice.receive(kBob, CallSignalKind::fingerprint, sessionId, [](CallSignal &s) { s.value = QStringLiteral("bbbb"); });
    EXPECT_TRUE(alice.state().safetyVerified);
    alice.receive(kBob, CallSignalKind::fingerprint, sessionId, [](CallSignal &s) { s.value = QStringLiteral("dddd"); });
    EXPECT_FALSE(alice.state().safetyVerified);
}

TEST(CallSession, APlainProposalRingsAsACallThatNothingVouchesFor)
{
    SessionRig bob;
    ringFromAlice(bob);
    EXPECT_FALSE(bob.state().safetyVerified);
    bob.offer(kAlice, QStringLiteral("s1"));
    ASSERT_TRUE(runTask(bob.session->answer()));
    // The key shows, but the fingerprint relayed in the clear does not vouch for it.
    ASSERT_FALSE(bob.state().safetyKey.isEmpty());
    bob.receive(kAlice, CallSignalKind::fingerprint, QStringLiteral("s1"),
                [](CallSignal &s) { s.value = QStringLiteral("bbbb"); }, false, false, /*plain=*/true);
    EXPECT_FALSE(bob.state().safetyVerified);
}

TEST(CallSession, MediaThatFailsAfterTheKeyWasShownEndsTheCallWithoutAKey)
{
    SessionRig alice(kAlice);
    ASSERT_TRUE(runTask(alice.session->call(CallPeer::of(kBob, QStringLiteral("Bob")))));
    const QString sessionId = alice.session->sessionId();
    alice.receive(kBob, CallSignalKind::proceed, sessionId);
    alice.receive(kBob, CallSignalKind::answer, sessionId, [](CallSignal &s) { s.sdp = QStringLiteral("v=0 bob"); });
    alice.receive(kBob, CallSignalKind::fingerprint, sessionId, [](CallSignal &s) { s.value = QStringLiteral("bbbb"); });
    // These two checks make the test meaningful: key and mark must really be there before the
    // failure is expected to clear them.
    ASSERT_FALSE(alice.state().safetyKey.isEmpty());
    ASSERT_TRUE(alice.state().safetyVerified);
    // What the media reports when the peer's DTLS certificate does not match its SDP fingerprint.
    alice.script->onState(CallConnectionState::failed);
    EXPECT_EQ(alice.state().status, CallStatus::ended);
    EXPECT_TRUE(alice.state().safetyKey.isEmpty());
    EXPECT_FALSE(alice.state().safetyVerified);
    EXPECT_EQ(alice.kinds().last(), QStringLiteral("terminate"));
    EXPECT_EQ(alice.sent.back().signal.reason, QStringLiteral("failed"));
}

TEST(CallSession, ARepeatedProposalFromTheCallerAdoptsItsSession)
{
    SessionRig bob;
    ringFromAlice(bob);
    // Sent while "s1" still rings, so it does not belong to the current call yet and is held for
    // "s2".
    bob.candidate(kAlice, QStringLiteral("s2"), QStringLiteral("c-s2"));
    // The same caller proposes again under a new id. The call keeps ringing but moves to "s2", bob
    // confirms with a second "ringing", and the held candidate is replayed, which makes one
    // pending.
    bob.receive(kAlice, CallSignalKind::propose, QStringLiteral("s2"));
    EXPECT_EQ(bob.session->sessionId(), QStringLiteral("s2"));
    EXPECT_EQ(bob.kinds(), (QStringList{"ringing", "ringing"}));
    EXPECT_EQ(bob.sent.back().signal.session, QStringLiteral("s2"));
    EXPECT_EQ(bob.session->pendingIceCount(), 1);
    EXPECT_EQ(bob.state().status, CallStatus::ringing);
    // The old session's signals no longer count.
    bob.receive(kAlice, CallSignalKind::terminate, QStringLiteral("s1"));
    EXPECT_EQ(bob.state().status, CallStatus::ringing);
}

TEST(CallSession, DeclineAndRemoteRejectEndAsDeclined)
{
    SessionRig bob;
    ringFromAlice(bob);
    // The refusal goes out as a "reject" with the reason "decline", unlike a hang-up, which is a
    // "terminate".
    bob.session->decline();
    EXPECT_EQ(bob.kinds(), (QStringList{"ringing", "reject"}));
    EXPECT_EQ(bob.sent.back().signal.reason, QStringLiteral("decline"));
    EXPECT_EQ(bob.sent.back().signal.session, QStringLiteral("s1"));
    EXPECT_EQ(bob.cubit.log().front().outcome, CallOutcome::declined);

    SessionRig alice(kAlice);
    ASSERT_TRUE(runTask(alice.session->call(CallPeer::of(kBob, {}))));
    // A busy peer refuses with the same signal and another reason. For the caller both end as
    // declined.
    alice.receive(kBob, CallSignalKind::reject, alice.session->sessionId(),
                  [](CallSignal &s) { s.reason = QStringLiteral("busy"); });
    EXPECT_EQ(alice.state().endReason, CallEndReason::declined);
    EXPECT_TRUE(alice.script->disposed);
    EXPECT_EQ(alice.cubit.log().front().outcome, CallOutcome::declined);
}

TEST(CallSession, MediaStatesDriveReconnectingAndFailure)
{
    SessionRig alice(kAlice);
    ASSERT_TRUE(runTask(alice.session->call(CallPeer::of(kBob, {}))));
    const QString sessionId = alice.session->sessionId();
    // The media's report alone makes the call active, without a "proceed" or an answer having been
    // received.
    alice.script->onState(CallConnectionState::connected);
    EXPECT_EQ(alice.state().status, CallStatus::active);

    // A short drop shows reconnecting with quality 1 and recovers.
    alice.script->onState(CallConnectionState::disconnected);
    EXPECT_TRUE(alice.state().reconnecting);
    EXPECT_EQ(alice.state().quality, 1);
    // Seven seconds are still within the limit. The five after the recovery bring it to twelve
    // since the drop, so a timer that kept running after the reconnection would have ended the
    // call at eight.
    alice.clock.advance(7s);
    alice.script->onState(CallConnectionState::connected);
    EXPECT_FALSE(alice.state().reconnecting);
    alice.clock.advance(5s);
    EXPECT_EQ(alice.state().status, CallStatus::active);

    // Eight seconds without the connection end the call as failed.
    alice.script->onState(CallConnectionState::disconnected);
    alice.clock.advance(8s);
    EXPECT_EQ(alice.state().status, CallStatus::ended);
    EXPECT_EQ(alice.kinds().last(), QStringLiteral("terminate"));
    EXPECT_EQ(alice.sent.back().signal.reason, QStringLiteral("failed"));
    // The call is over, but its last signal must still carry the session it belonged to, or the
    // peer could not match it.
    EXPECT_EQ(alice.sent.back().signal.session, sessionId);

    // The old media closing afterwards sends nothing more.
    const auto sent = alice.sent.size();
    // The handler still belongs to the media of the ended call, as no new one has been made. Its
    // late report must not send a second terminate.
    alice.script->onState(CallConnectionState::closed);
    EXPECT_EQ(alice.sent.size(), sent);

    // A call whose connection fails outright.
    alice.clock.advance(2s);
    ASSERT_FALSE(alice.state().active);
    ASSERT_TRUE(runTask(alice.session->call(CallPeer::of(kBob, {}))));
    // An outright failure ends the call at once, without the eight seconds allowed for a
    // disconnection. The call never became active, so it is logged as canceled.
    alice.script->onState(CallConnectionState::failed);
    EXPECT_EQ(alice.state().status, CallStatus::ended);
    EXPECT_EQ(alice.cubit.log().front().outcome, CallOutcome::canceled);
}

TEST(CallSession, PlacingFailsCleanlyAndCallIsRefusedWhileACallIsShown)
{
    SessionRig alice(kAlice);
    alice.script->failOffer = true;
    ASSERT_TRUE(runTask(alice.session->call(CallPeer::of(kBob, {}))));
    // No "propose" was sent: the session makes its offer first and proposes only when that has
    // worked. Bob's device therefore never rings for a call that could not start, and the
    // terminate is the only signal.
    EXPECT_EQ(alice.kinds(), QStringList{"terminate"});
    EXPECT_EQ(alice.sent.back().signal.reason, QStringLiteral("failed"));
    EXPECT_TRUE(alice.script->disposed);
    EXPECT_EQ(alice.state().status, CallStatus::ended);

    // Still shown for its last 1100 ms: a new call does nothing.
    ASSERT_TRUE(runTask(alice.session->call(CallPeer::of(kCarol, {}))));
    // No second media was made and the shown peer is still bob, so the refused call to carol left
    // no trace.
    EXPECT_EQ(alice.mediaMade, 1);
    EXPECT_EQ(alice.state().peer.jid, kBob);
    alice.clock.advance(1100ms);
    EXPECT_FALSE(alice.state().active);
}

TEST(CallSession, MuteFollowsTheControllerAndDisposeLeavesTheCallShown)
{
    SessionRig alice(kAlice);
    ASSERT_TRUE(runTask(alice.session->call(CallPeer::of(kBob, {}))));
    // The button changes only the cubit. The session follows its state and passes the mute on to
    // the media.
    alice.cubit.toggleMute();
    EXPECT_EQ(alice.script->muted, true);
    alice.cubit.toggleMute();
    EXPECT_EQ(alice.script->muted, false);

    // Disposing releases the media but does not end the call in the cubit, so the window goes on
    // showing it as it was.
    alice.session->dispose();
    EXPECT_TRUE(alice.script->disposed);
    EXPECT_TRUE(alice.state().active);
    EXPECT_EQ(alice.state().status, CallStatus::ringing);
    // A disposed session hears nothing more.
    alice.receive(kBob, CallSignalKind::terminate, QStringLiteral("whatever"));
    EXPECT_EQ(alice.state().status, CallStatus::ringing);
}

// Sign-out while an answer waits for its offer: the wait ends, nothing touches the gone session.
TEST(CallSession, DestroyedWhileAnswerWaitsForTheOffer)
{
    SessionRig bob;
    ringFromAlice(bob);
    auto done = std::make_shared<bool>(false);
    auto task = [](CallSession *s, std::shared_ptr<bool> d) -> QCoro::Task<> {
        co_await s->answer();
        *d = true;
    }(bob.session.get(), done);
    // Destroys the session while answer() is still suspended inside it. The wrapper coroutine
    // holds the old pointer but does not use it again after the await.
    bob.session.reset();
    ASSERT_TRUE(waitUntil([&] { return *done; }, 2s));
    // Gives anything still queued a moment of real time to run, so a late terminate or a touch on
    // the destroyed session would show up here.
    spinFor(50ms);
    EXPECT_EQ(bob.kinds(), QStringList{"ringing"}) << "no terminate from a disposed session";
    EXPECT_EQ(bob.state().status, CallStatus::connecting) << "the controller's call stays shown";
}

// The product's media on a machine without audio devices (as CI is): both an outgoing call and answering an
// incoming one end at once and say why, instead of ending as a plain cancel.
TEST(CallSession, WithoutAnAudioDeviceTheCallSaysWhyItCouldNotStart)
{
    const AudioDevicePresence devices = probeAudioDevices();
    // Skips only when both devices are present. One missing is enough for the test to run.
    if (devices.input && devices.output)
        GTEST_SKIP() << "this machine has audio devices";
    // A missing microphone comes first: with neither device the reason is noMicrophone, and
    // noSpeaker is expected only when there is an input but no output.
    const CallEndReason expected = devices.input ? CallEndReason::noSpeaker : CallEndReason::noMicrophone;
    const QString text = devices.input ? QStringLiteral("No speaker found") : QStringLiteral("No microphone found");
    for (const bool outgoing : {true, false}) {
        SCOPED_TRACE(outgoing ? "outgoing" : "incoming");
        // The real media replaces the scripted one, so the rig's script and `mediaMade` play no
        // part in this test.
        SessionRig rig(kBob, webrtcCallMediaFactory());
        if (outgoing) {
            ASSERT_TRUE(runTask(rig.session->call(CallPeer::of(kAlice, QStringLiteral("Alice")))));
        } else {
            ringFromAlice(rig);
            rig.offer(kAlice, QStringLiteral("s1"));
            ASSERT_TRUE(runTask(rig.session->answerFromUi()));
        }
        // Real media reports in its own time, which the manual clock does not drive, hence a
        // generous limit of real seconds.
        ASSERT_TRUE(waitUntil([&] { return rig.state().status == CallStatus::ended; }, 10s));
        EXPECT_EQ(rig.state().endReason, expected);
        EXPECT_EQ(callStatusText(rig.state()), text);
        ASSERT_FALSE(rig.sent.empty());
        EXPECT_EQ(rig.sent.back().signal.kind, CallSignalKind::terminate);
        EXPECT_EQ(rig.sent.back().signal.reason, QStringLiteral("failed"));
        // The session has let its media go, so nothing keeps running behind a call that could not
        // start.
        EXPECT_EQ(rig.session->media(), nullptr);
    }
}

// A connected call whose microphone or peer gives (next to) no audio says so (and logs it) instead of
// showing a healthy call, also when sound comes only in short bursts; it shows the timer again once audio
// flows.
TEST(CallSession, ConnectedCallWithoutAudioShowsAMediaProblem)
{
    struct Case {
        const char *name;
        int microphoneMsPerSecond; // during the fault
        int packetsPerSecond;
        bool bursts = false; // 200 ms of sound and 10 packets every third second
    };
    for (const Case &c : {Case{"microphone", 0, 50}, Case{"peer", 1000, 0}, Case{"both", 0, 0},
                          Case{"microphone in bursts", 0, 50, true}, Case{"peer in bursts", 1000, 0, true}}) {
        SCOPED_TRACE(c.name);
        SessionRig alice(kAlice);
        ASSERT_TRUE(runTask(alice.session->call(CallPeer::of(kBob, QStringLiteral("Bob")))));
        const QString sessionId = alice.session->sessionId();
        alice.receive(kBob, CallSignalKind::proceed, sessionId);
        alice.receive(kBob, CallSignalKind::answer, sessionId, [](CallSignal &s) { s.sdp = QStringLiteral("v=0 bob"); });
        // The counters have to exist before the call connects. They are running totals, as a media
        // object would report them, so the session can judge the sound only by how much they grow.
        alice.script->flow = CallAudioFlow{};
        alice.script->onState(CallConnectionState::connected);
        ASSERT_EQ(alice.state().status, CallStatus::active);
        // Counts on across the runs of one case, so the rhythm of the bursts does not start again
        // with each run.
        int second = 0;
        const auto run = [&](std::chrono::seconds span, bool fault) {
            for (int i = 0; i < int(span.count()); ++i, ++second) {
                // The healthy run covers seconds 0 to 5 and the fault seconds 6 to 11, so bursts
                // fall on 6 and 9. "Microphone in bursts" thus captures 400 ms in six seconds
                // instead of 6000.
                const bool burst = c.bursts && second % 3 == 0;
                alice.script->flow->capturedMs += !fault ? 1000 : burst ? 200 : c.microphoneMsPerSecond;
                alice.script->flow->receivedPackets += !fault ? 50 : burst ? 10 : c.packetsPerSecond;
                // The totals grow first and the clock moves after, so the check that runs on this
                // second already sees its sound.
                alice.clock.advance(1s);
            }
        };
        run(6s, false);
        EXPECT_FALSE(alice.state().noAudio);
        EXPECT_EQ(callStatusText(alice.state()), formatCallTime(alice.state().elapsed));

        // In the burst cases this second, number 6, carries the first burst; in the others the
        // faulty side is silent. One bad second must not raise the warning in either.
        run(1s, true);
        EXPECT_FALSE(alice.state().noAudio) << "a short gap is no problem yet";
        run(5s, true);
        // Six bad seconds in a row are enough. The bursts in between do not count as recovery, and
        // the call itself stays active because the connection is still up.
        EXPECT_TRUE(alice.state().noAudio);
        EXPECT_EQ(alice.state().status, CallStatus::active);
        EXPECT_EQ(alice.state().quality, 1);
        EXPECT_EQ(callStatusText(alice.state()), QStringLiteral("No sound in the call"));

        // Seconds 12 to 16 with full sound clear the warning, and the status text returns to the
        // timer.
        run(5s, false);
        EXPECT_FALSE(alice.state().noAudio);
        EXPECT_EQ(callStatusText(alice.state()), formatCallTime(alice.state().elapsed));
        alice.session->end();
    }
}

// A call to a window that is not in front: the window asks for attention, the desktop shows the caller with
// Answer and Decline, Answer from there answers like the window's button; a call that rings out unseen
// leaves a missed-call notification; with previews off neither names the caller; in front, nothing is posted.
TEST(CallNotifier, AHiddenWindowGetsTheCallOnTheDesktop)
{
    struct Desktop {
        bool inFront = false;
        bool previews = true;
        QStringList shown, withdrawn, missed, log;
    };
    // The ports keep references to the rig and the desktop, and the notifier a pointer to the
    // cubit. Each block declares the notifier last, so it is destroyed before what it refers to.
    const auto rig = [](SessionRig &bob, Desktop &desktop) {
        CallNotifierPorts ports;
        ports.windowInFront = [&desktop] { return desktop.inFront; };
        ports.previewsShown = [&desktop] { return desktop.previews; };
        ports.showCall = [&desktop](const QString &id, const QString &title, const QString &body, const QString &answer,
                                    const QString &decline) {
            // Joined with "|" so that a test can check the whole notification at once or split it
            // into its five parts, with the id first.
            desktop.shown << QStringList{id, title, body, answer, decline}.join('|');
        };
        ports.withdrawCall = [&desktop](const QString &id) { desktop.withdrawn << id; };
        ports.showMissed = [&desktop](const QString &title, const QString &body, const QString &jid, const QString &) {
            desktop.missed << QStringList{title, body, jid}.join('|');
        };
        ports.alertWindow = [&desktop] { desktop.log << "alert"; };
        ports.raiseWindow = [&desktop] { desktop.log << "raise"; };
        // The task is dropped on purpose: answering goes on by itself after the port returns,
        // which is why the test waits for the "answer" signal instead of expecting it at once.
        ports.answer = [&bob] { (void)bob.session->answerFromUi(); };
        ports.decline = [&bob] { bob.session->decline(); };
        return std::make_unique<CallNotifier>(&bob.cubit, ports);
    };

    {
        SessionRig bob;
        Desktop desktop;
        auto notifier = rig(bob, desktop);
        bob.receive(kAlice, CallSignalKind::propose, QStringLiteral("s1"));
        // The offer is there before the user answers, so answering needs no wait. It must not post
        // a second notification either, as the size of 1 shows.
        bob.offer(kAlice, QStringLiteral("s1"));
        ASSERT_EQ(desktop.shown.size(), 1);
        const QStringList parts = desktop.shown[0].split('|');
        EXPECT_EQ(parts.mid(1), (QStringList{"alice", "Incoming call", "Answer", "Decline"}));
        EXPECT_EQ(desktop.log, QStringList{"alert"});
        const QString id = notifier->postedId();
        EXPECT_EQ(parts[0], id);

        notifier->onAction(QStringLiteral("another"), QStringLiteral("answer"));
        EXPECT_EQ(bob.state().status, CallStatus::ringing) << "only its own notification answers the call";
        // One action has to do three things: answer the call, raise the window for it and withdraw
        // the notification, since the call no longer rings.
        notifier->onAction(id, QStringLiteral("answer"));
        ASSERT_TRUE(waitUntil([&] { return bob.kinds().contains(QStringLiteral("answer")); }, 2s));
        EXPECT_EQ(bob.kinds().first(), QStringLiteral("ringing"));
        EXPECT_TRUE(bob.kinds().contains(QStringLiteral("proceed")));
        EXPECT_NE(bob.state().status, CallStatus::ringing);
        EXPECT_EQ(desktop.log, (QStringList{"alert", "raise"}));
        EXPECT_EQ(desktop.withdrawn, QStringList{id});
        EXPECT_TRUE(desktop.missed.isEmpty());
    }
    {
        // Decline from the desktop; then a second call that rings out unseen and is missed.
        SessionRig bob;
        Desktop desktop;
        desktop.previews = false;
        auto notifier = rig(bob, desktop);
        ringFromAlice(bob);
        ASSERT_EQ(desktop.shown.size(), 1);
        // With previews off the title is the application's name in place of the caller's.
        EXPECT_TRUE(desktop.shown[0].contains(QStringLiteral("|Ostrel|Incoming call|"))) << desktop.shown[0].toStdString();
        notifier->onAction(notifier->postedId(), QStringLiteral("decline"));
        EXPECT_EQ(bob.state().status, CallStatus::ended);
        EXPECT_TRUE(bob.kinds().contains(QStringLiteral("reject")));
        EXPECT_TRUE(desktop.missed.isEmpty()) << "a declined call is not missed";
        // Lets the declined call disappear from the screen first, so the next proposal rings as a
        // new call.
        bob.clock.advance(2s);

        bob.receive(kAlice, CallSignalKind::propose, QStringLiteral("s2"));
        ASSERT_EQ(desktop.shown.size(), 2);
        // The caller gives up while it still rings. The notification for this call is withdrawn,
        // the second after the declined one, and replaced by a missed-call notice.
        bob.receive(kAlice, CallSignalKind::retract, QStringLiteral("s2"));
        EXPECT_EQ(desktop.withdrawn.size(), 2);
        ASSERT_EQ(desktop.missed.size(), 1);
        // The visible text does not name alice, but her address is still passed along as a
        // separate argument.
        EXPECT_EQ(desktop.missed[0], QStringLiteral("Ostrel|Missed call|") + kAlice);
    }
    {
        // In front the call window itself rings; nothing goes to the desktop.
        SessionRig bob;
        Desktop desktop;
        desktop.inFront = true;
        auto notifier = rig(bob, desktop);
        ringFromAlice(bob);
        // Even a call that ends unanswered leaves no missed notice here, because the user had the
        // ringing window in front of them.
        bob.receive(kAlice, CallSignalKind::retract, QStringLiteral("s1"));
        EXPECT_TRUE(desktop.shown.isEmpty());
        EXPECT_TRUE(desktop.missed.isEmpty());
        EXPECT_TRUE(desktop.log.isEmpty());
    }
}
