// The native crypto library through its bridge: real libolm accounts and sessions.
#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_native.h"

#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace ostrel;

namespace {

// Runs real libolm accounts and sessions through the E2eNative bridge and checks both the results
// and the errors. Objects live behind numeric handles in one shared bridge, and the usual path is:
// make two accounts, generate a one-time key on one, open an outbound session to it from the
// other, encrypt, and open the inbound session from that first message. Failures are expected as
// E2eException texts starting with "E2E". The last two tests look at the library itself, namely
// the symbols it exports and the places it may be loaded from.
const QString kPickleKey = QStringLiteral("aW5zZWN1cmUtdGVzdC1waWNrbGUta2V5LTMyLWJ5dGVzIQ");

// The text of the E2eException that body raises, or an empty text when it raises none.
QString e2eError(const std::function<void()> &body)
{
    // Only E2eException is turned into a text. Another kind of exception passes through and fails
    // the test on its own.
    try {
        body();
    } catch (const E2eException &error) {
        return error.message();
    }
    return {};
}

// Also fails when the body raises nothing, since an empty text does not start with "E2E". The
// do/while makes the macro behave as one statement.
#define EXPECT_E2E_ERROR(body)                                                                       \
    do {                                                                                             \
        const QString text_ = e2eError([&] { body; });                                               \
        EXPECT_TRUE(text_.startsWith(QLatin1String("E2E"))) << "error text: " << text_.toStdString(); \
    } while (0)

// Goes to the same instance on each call, so a handle returned by one call can be used in the
// next.
E2eNative &e2e()
{
    return E2eNative::shared();
}

// Holds both ends of one conversation, so that a test can encrypt on one side and decrypt on the
// other.
struct SessionPair {
    E2eAccountInfo alice;
    E2eAccountInfo bob;
    E2eSessionInfo outbound;  // alice -> bob
    E2eInboundResult inbound; // bob's side
};

// Alice opens a session to Bob with one of Bob's one-time keys; Bob answers the first message.
SessionPair openSession(const QString &firstMessage = QStringLiteral("hello bob"))
{
    // No reply is encrypted here, so when the pair is returned the outbound session still produces
    // pre-key messages. Tests that need normal messages must let Bob write first.
    SessionPair pair;
    pair.alice = e2e().accountNew();
    pair.bob = e2e().accountNew();
    const auto otks = e2e().accountGenerateOneTimeKeys(pair.bob.handle, 1);
    EXPECT_EQ(otks.size(), 1);
    // Takes the key off Bob's unpublished list. He keeps its private half, which the inbound
    // session below needs.
    e2e().accountMarkKeysAsPublished(pair.bob.handle);
    // value(0) gives an empty entry if no key was made, so a failure shows as an error from the
    // bridge and not as an access out of range.
    pair.outbound = e2e().accountCreateOutboundSession(pair.alice.handle, pair.bob.curve25519, otks.value(0).key);
    const auto first = e2e().sessionEncrypt(pair.outbound.handle, firstMessage);
    EXPECT_EQ(first.type, E2eEncryptResult::kPreKeyMessage);
    // The inbound session can only be made from a pre-key message, because that type carries the
    // keys Bob needs to derive the same session.
    pair.inbound = e2e().accountCreateInboundSession(pair.bob.handle, pair.alice.curve25519, first.message);
    return pair;
}

// Builds the path beside the test program, where the bridge's library is expected as well.
QString libraryPath(const QString &name = QStringLiteral("libostrel_e2e.so"))
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

} // namespace

TEST(E2eNative, OneTimeAndFallbackKeysAreMadeListedAndPublished)
{
    const auto bob = e2e().accountNew();
    const auto alice = e2e().accountNew();
    EXPECT_NE(bob.handle, alice.handle);
    EXPECT_FALSE(bob.curve25519.isEmpty());
    EXPECT_FALSE(bob.ed25519.isEmpty());
    EXPECT_NE(bob.curve25519, alice.curve25519);

    const auto made = e2e().accountGenerateOneTimeKeys(bob.handle, 5);
    ASSERT_EQ(made.size(), 5);
    QSet<QString> ids;
    for (const auto &entry : made) {
        EXPECT_FALSE(entry.key.isEmpty());
        ids.insert(entry.id);
    }
    // The set drops duplicates, so five entries mean that the five ids are distinct.
    EXPECT_EQ(ids.size(), 5);
    // The listing shows keys not yet published, in the same order as they were returned when made.
    EXPECT_EQ(e2e().accountOneTimeKeys(bob.handle), made);

    e2e().accountMarkKeysAsPublished(bob.handle);
    EXPECT_TRUE(e2e().accountOneTimeKeys(bob.handle).isEmpty());

    // Only the keys just made come back, never the earlier ones.
    const auto more = e2e().accountGenerateOneTimeKeys(bob.handle, 3);
    ASSERT_EQ(more.size(), 3);
    for (const auto &entry : more)
        EXPECT_FALSE(ids.contains(entry.id));
    EXPECT_EQ(e2e().accountOneTimeKeys(bob.handle), more);
    EXPECT_TRUE(e2e().accountGenerateOneTimeKeys(bob.handle, 0).isEmpty());

    // An absurd count is bounded by what the account can hold instead of exhausting memory.
    const auto capped = e2e().accountGenerateOneTimeKeys(alice.handle, std::numeric_limits<quint64>::max());
    // Alice had no keys before, so 100 is all her account holds, which is libolm's limit on stored
    // one-time keys.
    EXPECT_EQ(capped.size(), 100);

    const auto fallback = e2e().accountGenerateFallbackKey(bob.handle);
    ASSERT_EQ(fallback.size(), 1);
    EXPECT_FALSE(fallback.first().id.isEmpty());
    EXPECT_FALSE(fallback.first().key.isEmpty());
    const auto next = e2e().accountGenerateFallbackKey(bob.handle);
    ASSERT_EQ(next.size(), 1);
    // Each call makes a new fallback key instead of returning the current one.
    EXPECT_NE(next.first().key, fallback.first().key);

    e2e().accountFree(alice.handle);
    e2e().accountFree(bob.handle);
}

TEST(E2eNative, PreKeyMessageOpensInboundSessionAndRepliesFlowBothWays)
{
    auto pair = openSession(QStringLiteral("hello bob"));
    EXPECT_EQ(pair.inbound.plaintext, QStringLiteral("hello bob"));
    // Both ends derive the session id from the same key material, so it matches, while each handle
    // names a separate object.
    EXPECT_EQ(pair.inbound.sessionId, pair.outbound.sessionId);
    EXPECT_NE(pair.inbound.handle, pair.outbound.handle);

    // Until Bob answers, Alice keeps sending pre-key messages.
    const auto second = e2e().sessionEncrypt(pair.outbound.handle, QStringLiteral("still there?"));
    EXPECT_EQ(second.type, E2eEncryptResult::kPreKeyMessage);
    // A second pre-key message is read by the session that already exists; no new inbound session
    // is made for it.
    EXPECT_EQ(e2e().sessionDecrypt(pair.inbound.handle, second.type, second.message), QStringLiteral("still there?"));

    const QString kilobyte(1024, QLatin1Char('x'));
    // Covers text beyond ASCII, escapes, a longer message, an empty one, and a text that looks
    // like a JSON status, all of which must come back unchanged.
    const QStringList texts = {QStringLiteral("hi alice"), QStringLiteral("Привіт, 世界 😀 \"quoted\"\n\ttab"),
                               kilobyte, QString(), QStringLiteral("{\"ok\":false}")};
    for (int round = 0; round < 3; ++round) {
        for (const QString &text : texts) {
            // Bob has to go first in the first round. Reading his message is what moves Alice's
            // session from pre-key to normal messages, and her type is checked right after. Three
            // rounds of five texts in two directions make 30 messages.
            const auto fromBob = e2e().sessionEncrypt(pair.inbound.handle, text);
            EXPECT_EQ(fromBob.type, E2eEncryptResult::kNormalMessage);
            EXPECT_EQ(e2e().sessionDecrypt(pair.outbound.handle, fromBob.type, fromBob.message), text);
            const auto fromAlice = e2e().sessionEncrypt(pair.outbound.handle, text);
            EXPECT_EQ(fromAlice.type, E2eEncryptResult::kNormalMessage);
            EXPECT_EQ(e2e().sessionDecrypt(pair.inbound.handle, fromAlice.type, fromAlice.message), text);
        }
    }
}

TEST(E2eNative, MessagesDecryptOnlyOnceAndOneTimeKeysAreSpent)
{
    auto pair = openSession();
    const auto message = e2e().sessionEncrypt(pair.outbound.handle, QStringLiteral("once"));
    EXPECT_EQ(e2e().sessionDecrypt(pair.inbound.handle, message.type, message.message), QStringLiteral("once"));
    // The message key is used up by the first decryption, so the same ciphertext cannot be read
    // again.
    EXPECT_E2E_ERROR((void)e2e().sessionDecrypt(pair.inbound.handle, message.type, message.message));

    // The first pre-key message cannot open a second session: its one-time key is gone.
    auto bobOtks = e2e().accountOneTimeKeys(pair.bob.handle);
    EXPECT_TRUE(bobOtks.isEmpty());
    const auto replayAlice = e2e().accountNew();
    const auto replayBob = e2e().accountNew();
    // This key is never marked as published; what removes it is opening the inbound session.
    const auto otk = e2e().accountGenerateOneTimeKeys(replayBob.handle, 1).value(0);
    const auto out = e2e().accountCreateOutboundSession(replayAlice.handle, replayBob.curve25519, otk.key);
    const auto prekey = e2e().sessionEncrypt(out.handle, QStringLiteral("replayed"));
    const auto in = e2e().accountCreateInboundSession(replayBob.handle, replayAlice.curve25519, prekey.message);
    EXPECT_EQ(in.plaintext, QStringLiteral("replayed"));
    EXPECT_E2E_ERROR((void)e2e().accountCreateInboundSession(replayBob.handle, replayAlice.curve25519, prekey.message));
}

TEST(E2eNative, InboundSessionChecksTheSenderAndKeepsTheKeyOnFailure)
{
    const auto alice = e2e().accountNew();
    const auto bob = e2e().accountNew();
    const auto carol = e2e().accountNew();
    // Left unpublished on purpose of the later checks: the listing then shows whether the key is
    // still in the account.
    const auto otk = e2e().accountGenerateOneTimeKeys(bob.handle, 1).value(0);
    const auto out = e2e().accountCreateOutboundSession(alice.handle, bob.curve25519, otk.key);
    const auto prekey = e2e().sessionEncrypt(out.handle, QStringLiteral("from alice"));

    // The sender key passed in must match the one inside the message. Carol's key, an empty one
    // and an unreadable message are all refused.
    EXPECT_E2E_ERROR((void)e2e().accountCreateInboundSession(bob.handle, carol.curve25519, prekey.message));
    EXPECT_E2E_ERROR((void)e2e().accountCreateInboundSession(bob.handle, QString(), prekey.message));
    EXPECT_E2E_ERROR((void)e2e().accountCreateInboundSession(bob.handle, alice.curve25519, QStringLiteral("garbage")));
    // The count is still 1, so none of the three failed attempts spent the key.
    EXPECT_EQ(e2e().accountOneTimeKeys(bob.handle).size(), 1);

    // The very message that was refused under the wrong sender opens under the right one, and only
    // now is the key gone.
    const auto in = e2e().accountCreateInboundSession(bob.handle, alice.curve25519, prekey.message);
    EXPECT_EQ(in.plaintext, QStringLiteral("from alice"));
    EXPECT_TRUE(e2e().accountOneTimeKeys(bob.handle).isEmpty());
}

TEST(E2eNative, FallbackKeyOpensSessions)
{
    const auto alice = e2e().accountNew();
    const auto bob = e2e().accountNew();
    const auto fallback = e2e().accountGenerateFallbackKey(bob.handle).value(0);
    // Publishing does not discard the fallback key's private half, which is needed to open the
    // session below.
    e2e().accountMarkKeysAsPublished(bob.handle);

    const auto out = e2e().accountCreateOutboundSession(alice.handle, bob.curve25519, fallback.key);
    const auto prekey = e2e().sessionEncrypt(out.handle, QStringLiteral("via fallback"));
    // Bob has made no one-time keys, so the fallback key alone has to carry the session.
    const auto in = e2e().accountCreateInboundSession(bob.handle, alice.curve25519, prekey.message);
    EXPECT_EQ(in.plaintext, QStringLiteral("via fallback"));
    const auto reply = e2e().sessionEncrypt(in.handle, QStringLiteral("ack"));
    EXPECT_EQ(e2e().sessionDecrypt(out.handle, reply.type, reply.message), QStringLiteral("ack"));
}

TEST(E2eNative, MalformedRequestsAreErrors)
{
    auto pair = openSession();
    EXPECT_E2E_ERROR((void)e2e().accountCreateOutboundSession(pair.alice.handle, QStringLiteral("not-a-key"),
                                                              QStringLiteral("nor-this")));
    // Encrypted before the bad calls and decrypted after them, to show that the session state did
    // not move.
    const auto message = e2e().sessionEncrypt(pair.outbound.handle, QStringLiteral("typed"));
    // The ciphertext is good but 7 is no message type; Olm has only 0 for pre-key and 1 for normal
    // messages.
    EXPECT_E2E_ERROR((void)e2e().sessionDecrypt(pair.inbound.handle, 7, message.message));
    EXPECT_E2E_ERROR((void)e2e().sessionDecrypt(pair.inbound.handle, 1, QStringLiteral("!!not base64!!")));
    EXPECT_E2E_ERROR((void)e2e().sessionDecrypt(pair.inbound.handle, 1, QString()));
    // The failed attempts leave the session usable.
    EXPECT_EQ(e2e().sessionDecrypt(pair.inbound.handle, message.type, message.message), QStringLiteral("typed"));
}

TEST(E2eNative, AccountsAndSessionsSurvivePicklingUnderTheirKey)
{
    auto pair = openSession();

    const QString accountPickle = e2e().accountPickle(pair.bob.handle, kPickleKey);
    EXPECT_FALSE(accountPickle.isEmpty());
    // Unpickling makes a new object with its own handle but the same identity keys.
    const auto restored = e2e().accountFromPickle(kPickleKey, accountPickle);
    EXPECT_NE(restored.handle, pair.bob.handle);
    EXPECT_EQ(restored.curve25519, pair.bob.curve25519);
    EXPECT_EQ(restored.ed25519, pair.bob.ed25519);
    const QString signature = e2e().accountSign(restored.handle, QStringLiteral("bundle"));
    // Verifying against the original account's key shows that the private signing key survived
    // too, not just the public halves compared above.
    EXPECT_TRUE(e2e().verifySignature(pair.bob.ed25519, QStringLiteral("bundle"), signature));

    const QString sessionPickle = e2e().sessionPickle(pair.inbound.handle, kPickleKey);
    // Freed before the restore, so the messages below can only work from the state kept in the
    // pickle.
    e2e().sessionFree(pair.inbound.handle);
    const auto session = e2e().sessionFromPickle(kPickleKey, sessionPickle);
    EXPECT_EQ(session.sessionId, pair.outbound.sessionId);
    const auto later = e2e().sessionEncrypt(pair.outbound.handle, QStringLiteral("after restore"));
    EXPECT_EQ(e2e().sessionDecrypt(session.handle, later.type, later.message), QStringLiteral("after restore"));
    // Checks the sending direction as well, since a session holds separate state for sending and
    // receiving.
    const auto back = e2e().sessionEncrypt(session.handle, QStringLiteral("restored side"));
    EXPECT_EQ(e2e().sessionDecrypt(pair.outbound.handle, back.type, back.message), QStringLiteral("restored side"));

    const QString wrongKey = QStringLiteral("d3Jvbmcta2V5LXdyb25nLWtleS13cm9uZy1rZXktd3Jvbmc");
    EXPECT_E2E_ERROR((void)e2e().accountFromPickle(wrongKey, accountPickle));
    EXPECT_E2E_ERROR((void)e2e().sessionFromPickle(wrongKey, sessionPickle));
    // The key is right but the pickle is of a session, so the kind of object is checked and not
    // just the decryption.
    EXPECT_E2E_ERROR((void)e2e().accountFromPickle(kPickleKey, sessionPickle));
    EXPECT_E2E_ERROR((void)e2e().accountFromPickle(kPickleKey, QStringLiteral("not a pickle")));
    EXPECT_E2E_ERROR((void)e2e().sessionFromPickle(kPickleKey, QString()));
    QString truncated = accountPickle;
    // Cuts the end off a pickle that was accepted above, so the only thing wrong with it is its
    // length.
    truncated.chop(8);
    EXPECT_E2E_ERROR((void)e2e().accountFromPickle(kPickleKey, truncated));
}

TEST(E2eNative, SignaturesVerifyAndTamperedOnesAreRefused)
{
    const auto alice = e2e().accountNew();
    const auto mallory = e2e().accountNew();
    const QString message = QStringLiteral("ostrel-e2e-bundle-v1\nC\nE\nF\nK");
    const QString signature = e2e().accountSign(alice.handle, message);
    ASSERT_FALSE(signature.isEmpty());

    QString flipped = signature;
    // Swaps one character for another that is surely different and still base64. The signature
    // therefore decodes to its full length and fails in the verification itself, which gives false
    // and not an error.
    flipped[5] = flipped[5] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    const QString malloryOwn = e2e().accountSign(mallory.handle, message);

    struct Case {
        const char *name;
        QString key, message, signature;
        bool valid;
    };
    // Well-formed input gets an answer, true or false. The calls after the loop cover input that
    // cannot be decoded or has the wrong length, which raises an error.
    const std::vector<Case> cases = {
        {"genuine", alice.ed25519, message, signature, true},
        {"message changed", alice.ed25519, message + QLatin1Char('!'), signature, false},
        {"signature changed", alice.ed25519, message, flipped, false},
        {"signed by another key", alice.ed25519, message, malloryOwn, false},
        {"wrong key", mallory.ed25519, message, signature, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(e2e().verifySignature(c.key, c.message, c.signature), c.valid) << c.name;

    // What is not a key or a signature at all is refused rather than answered.
    EXPECT_E2E_ERROR((void)e2e().verifySignature(QStringLiteral("%%%"), message, signature));
    EXPECT_E2E_ERROR((void)e2e().verifySignature(alice.ed25519, message, QString()));
    // 20 base64 characters hold 15 bytes, while an Ed25519 signature has 64.
    EXPECT_E2E_ERROR((void)e2e().verifySignature(alice.ed25519, message, signature.left(20)));
}

TEST(E2eNative, FreedUnknownAndMismatchedHandlesAreErrors)
{
    auto pair = openSession();
    // A handle that was not given out in this test, to stand beside 0 and the freed handles below.
    const quint64 unknown = 0x7fffffffffffULL;

    EXPECT_E2E_ERROR((void)e2e().accountSign(unknown, QStringLiteral("x")));
    EXPECT_E2E_ERROR((void)e2e().accountSign(0, QStringLiteral("x")));
    EXPECT_E2E_ERROR((void)e2e().sessionEncrypt(unknown, QStringLiteral("x")));
    // A session handle is not an account handle, and the other way round.
    EXPECT_E2E_ERROR((void)e2e().accountPickle(pair.outbound.handle, kPickleKey));
    EXPECT_E2E_ERROR((void)e2e().sessionPickle(pair.alice.handle, kPickleKey));
    EXPECT_E2E_ERROR((void)e2e().accountCreateOutboundSession(pair.outbound.handle, pair.bob.curve25519,
                                                              QStringLiteral("k")));

    // Only Alice's two objects are freed; Bob's are kept for the check at the end.
    e2e().sessionFree(pair.outbound.handle);
    e2e().accountFree(pair.alice.handle);
    // A freed handle must be reported as an error for sessions and accounts alike, and not reach
    // the memory it used to name.
    EXPECT_E2E_ERROR((void)e2e().sessionEncrypt(pair.outbound.handle, QStringLiteral("x")));
    EXPECT_E2E_ERROR((void)e2e().sessionDecrypt(pair.outbound.handle, 1, QStringLiteral("x")));
    EXPECT_E2E_ERROR((void)e2e().accountSign(pair.alice.handle, QStringLiteral("x")));
    EXPECT_E2E_ERROR((void)e2e().accountGenerateOneTimeKeys(pair.alice.handle, 1));
    // Freeing again is harmless: the failure of a free is not reported.
    e2e().sessionFree(pair.outbound.handle);
    e2e().accountFree(pair.alice.handle);
    e2e().accountFree(unknown);

    // The other objects are untouched.
    const auto still = e2e().sessionEncrypt(pair.inbound.handle, QStringLiteral("bob alone"));
    // Shows that freeing twice, or freeing an unknown handle, did not release an object belonging
    // to Bob.
    EXPECT_FALSE(still.message.isEmpty());
    EXPECT_FALSE(e2e().accountSign(pair.bob.handle, QStringLiteral("x")).isEmpty());
}

TEST(E2eNative, AccountsOfSeveralThreadsDoNotInterfere)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    // Atomic because all the threads add to it.
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // An exception that left the thread function would end the whole program, so it is
            // counted as a failure here. It also ends that thread's remaining rounds.
            try {
                for (int round = 0; round < kRounds; ++round) {
                    // Each round has its own accounts and sessions, so the threads share nothing
                    // but the bridge. Four threads with ten rounds make 40 pairs in all.
                    auto pair = openSession(QStringLiteral("round"));
                    const auto reply = e2e().sessionEncrypt(pair.inbound.handle, QStringLiteral("pong"));
                    if (pair.inbound.plaintext != QStringLiteral("round")
                        || e2e().sessionDecrypt(pair.outbound.handle, reply.type, reply.message)
                            != QStringLiteral("pong"))
                        ++failures;
                    // Frees the objects each round so that they do not pile up in the shared
                    // bridge.
                    e2e().sessionFree(pair.inbound.handle);
                    e2e().sessionFree(pair.outbound.handle);
                    e2e().accountFree(pair.alice.handle);
                    e2e().accountFree(pair.bob.handle);
                }
            } catch (const E2eException &) {
                ++failures;
            }
        });
    }
    // The threads hold references to locals of this test, so they must end before it returns and
    // before the count is read.
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(E2eNativeLibrary, ExportsExactlyTheInterface)
{
    QProcess nm;
    // Lists the dynamic symbols the library defines itself; those it merely imports are left out.
    nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"), libraryPath()});
    ASSERT_TRUE(nm.waitForFinished(30000));
    ASSERT_EQ(nm.exitCode(), 0) << nm.readAllStandardError().toStdString();
    QSet<QString> exported;
    for (const QByteArray &line : nm.readAllStandardOutput().split('\n')) {
        const auto fields = line.simplified().split(' ');
        // A defined symbol is printed as address, type and name. Other lines, such as the empty
        // one after the last line break, have a different number of fields.
        if (fields.size() == 3)
            exported.insert(QString::fromLatin1(fields[2]));
    }
    const QSet<QString> expected = {
        "ostrel_e2e_account_new", "ostrel_e2e_account_from_pickle", "ostrel_e2e_account_pickle",
        "ostrel_e2e_account_sign", "ostrel_e2e_account_generate_one_time_keys", "ostrel_e2e_account_one_time_keys",
        "ostrel_e2e_account_mark_keys_as_published", "ostrel_e2e_account_generate_fallback_key",
        "ostrel_e2e_account_fallback_key", "ostrel_e2e_account_forget_fallback_key",
        "ostrel_e2e_account_create_outbound_session", "ostrel_e2e_account_create_inbound_session",
        "ostrel_e2e_account_free", "ostrel_e2e_session_encrypt", "ostrel_e2e_session_decrypt",
        "ostrel_e2e_session_id", "ostrel_e2e_session_has_received_message", "ostrel_e2e_session_pickle",
        "ostrel_e2e_session_from_pickle", "ostrel_e2e_session_free", "ostrel_e2e_verify_signature",
        "ostrel_e2e_pickle_version", "ostrel_e2e_free"};
    // Comparing whole sets catches an extra exported symbol as well as a missing one.
    EXPECT_EQ(exported, expected);
}

TEST(E2eNativeLibrary, LoadsOnlyFromTheProgramsOwnDirectories)
{
    const QString notAvailable = QStringLiteral("E2E native library not available");
    // The absolute path leads to a library that does exist, so it is refused because of its form:
    // the bridge takes a bare file name, not a path. The last name is well formed but has no file.
    const QStringList refusedNames = {QStringLiteral("../bin/libostrel_e2e.so"), libraryPath(), QStringLiteral(".."),
                                      QString(), QStringLiteral("libostrel_e2e_absent.so")};
    for (const QString &name : refusedNames) {
        // Creating the bridge does not fail for a bad name; the error comes with the first call
        // that needs the library.
        E2eNative bridge(name);
        EXPECT_EQ(e2eError([&] { (void)bridge.accountNew(); }), notAvailable) << name.toStdString();
    }

    // A copy in the working directory is never picked up.
    test::TempDir cwd;
    // A name of its own, so the default library beside the program cannot satisfy the lookup by
    // accident.
    const QString cwdName = QStringLiteral("libostrel_e2e_cwd_copy.so");
    ASSERT_TRUE(QFile::copy(libraryPath(), cwd.file(cwdName)));
    // The working directory belongs to the whole process, so it is put back below for the tests
    // that follow.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(cwd.path()));
    {
        E2eNative bridge(cwdName);
        EXPECT_EQ(e2eError([&] { (void)bridge.accountNew(); }), notAvailable);
    }
    QDir::setCurrent(previous);

    // Missing at first, installed later: the next call finds it.
    const QString lateName = QStringLiteral("libostrel_e2e_late_%1.so").arg(QCoreApplication::applicationPid());
    // The same bridge object is used before and after the copy, which shows that a failed load is
    // tried again and not remembered.
    E2eNative bridge(lateName);
    EXPECT_EQ(e2eError([&] { (void)bridge.accountNew(); }), notAvailable);
    ASSERT_TRUE(QFile::copy(libraryPath(), libraryPath(lateName)));
    E2eAccountInfo account;
    // The error is caught as text so that the copy is removed from the program's directory even
    // when the call fails. Removing it is possible at once, because on Linux a loaded library
    // stays mapped after its file is deleted.
    const QString error = e2eError([&] { account = bridge.accountNew(); });
    QFile::remove(libraryPath(lateName));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_FALSE(account.curve25519.isEmpty());
}
