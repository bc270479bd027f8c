// Requests and replies of the encryption component, and the secret-storage client against a stand-in for
// the server's component that reads the exact request texts and answers in its wire format.
#include "crypto/e2e/e2e_account_keys.h"
#include "crypto/e2e/e2e_secret_storage.h"

#include "support/coro_helpers.h"

#include <QCoro/QCoroTimer>
#include <QHash>
#include <QTimer>

#include <gtest/gtest.h>

using namespace ostrel;
using ostrel::test::runTask;
using xmpp::XmlElement;

namespace {

// Checks the stanza texts the client builds, the values it reads out of replies, and a full round
// trip through an in-memory component. A client request goes through the sender callback into
// FakeComponent, which records it, waits on a timer, parses the text and answers with an element
// the client then reads. The fake's mode selects between a normal answer, an error and no reply at
// all, which is how the failure results of the client are told apart.
const QString kAlice = QStringLiteral("alice@example.org");

// A text that does not parse is recorded as a failure and an empty element is returned, because a
// fatal gtest assertion cannot be used in a function that returns a value.
XmlElement xml(const QString &text)
{
    auto element = XmlElement::parse(text);
    EXPECT_TRUE(element) << text.toStdString();
    return element ? *element : XmlElement();
}

// The server's component for secret storage: one blob per account, versions counting up.
class FakeComponent {
public:
    enum class Mode { Answer, Error, Silent };

    Mode mode = Mode::Answer;
    QStringList requests;

    // The callback captures the component by pointer, so the component must outlive the client
    // that holds it; the tests declare it first for that reason.
    E2eIqSend sender()
    {
        return [this](QString iq, QString id) { return handle(std::move(iq), std::move(id)); };
    }

    void store(const QString &account, const QString &blob)
    {
        _blobs[account] = blob;
        // A new account starts from a default of 0, so the first store gives version 1 and the
        // second gives 2. The version attribute sent in a set request is not consulted.
        ++_versions[account];
    }

private:
    // The parameters are taken by value because the coroutine suspends on the timer; references to
    // the caller's strings could dangle by the time it resumes.
    QCoro::Task<std::optional<XmlElement>> handle(QString iq, QString id)
    {
        // Recorded before the wait and before the mode is looked at, so requests that get no reply
        // or an error are listed too.
        requests << iq;
        // Replies come later, from the event loop, as they do over a connection.
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(1);
        co_await timer;
        // The mode is read after the wait, so what counts is its value when the reply is due, not
        // when the request was sent.
        if (mode == Mode::Silent)
            co_return std::nullopt;
        const XmlElement request = xml(iq);
        const QString account = request.attribute(u"to");
        const auto *child = request.firstChild(u"secret-storage", QString::fromLatin1(kE2eComponentNs));
        // Left open after the id, with a trailing space, so that each reply below can add its own
        // type and content.
        const QString head = QStringLiteral("<iq xmlns=\"jabber:client\" from=\"%1\" id=\"%2\" ").arg(account, id);
        // A request without the expected element in the right namespace, or whose id attribute
        // differs from the id passed beside it, gets the same error as Error mode. A malformed
        // request therefore shows up as a failed call.
        if (mode == Mode::Error || !child || request.attribute(u"id") != id)
            co_return xml(head + QStringLiteral("type=\"error\"><error type=\"cancel\"><service-unavailable "
                                                "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>"));
        if (request.attribute(u"type") == u"set") {
            store(account, child->text());
            co_return xml(head + QStringLiteral("type=\"result\"/>"));
        }
        // An account with nothing stored gets a successful reply with an empty element, which the
        // client must tell apart from an error.
        if (!_blobs.contains(account))
            co_return xml(head + QStringLiteral("type=\"result\"><secret-storage xmlns=\"urn:ostrel:e2e:0\"/></iq>"));
        // The arg calls apply to this literal alone, before head is joined on, so a percent sign
        // in the address or id is not taken for a placeholder.
        co_return xml(head + QStringLiteral("type=\"result\"><secret-storage xmlns=\"urn:ostrel:e2e:0\" version=\"%1\">"
                                            "%2</secret-storage></iq>")
                                 .arg(_versions[account])
                                 .arg(_blobs[account]));
    }

    QHash<QString, QString> _blobs;
    QHash<QString, qint64> _versions;
};

} // namespace

TEST(E2eComponentRequests, ExactTexts)
{
    const QString id = QStringLiteral("6f1c0a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d");
    // The expected texts keep %1 for the id, filled in by the loop below. Attribute order and
    // quoting are part of the comparison, since whole strings are compared and not parsed
    // elements.
    const struct {
        QString text;
        QString expected;
    } cases[] = {
        {secretStorageGetIq(id, kAlice),
         QStringLiteral("<iq type=\"get\" id=\"%1\" to=\"alice@example.org\"><secret-storage xmlns=\"urn:ostrel:e2e:0\"/></iq>")},
        {secretStoragePutIq(QStringLiteral("QUJD"), id, kAlice),
         QStringLiteral("<iq type=\"set\" id=\"%1\" to=\"alice@example.org\"><secret-storage xmlns=\"urn:ostrel:e2e:0\" "
                        "version=\"1\">QUJD</secret-storage></iq>")},
        {backupGetIq(id, kAlice),
         QStringLiteral("<iq type=\"get\" id=\"%1\" to=\"alice@example.org\"><backup xmlns=\"urn:ostrel:e2e:0\"/></iq>")},
        {backupPutIq(QStringLiteral("AAAA"), id, kAlice, 12),
         QStringLiteral("<iq type=\"set\" id=\"%1\" to=\"alice@example.org\"><backup xmlns=\"urn:ostrel:e2e:0\" "
                        "version=\"12\">AAAA</backup></iq>")},
        {backupStatusIq(id, kAlice),
         QStringLiteral("<iq type=\"get\" id=\"%1\" to=\"alice@example.org\"><backup-status xmlns=\"urn:ostrel:e2e:0\"/></iq>")},
        // The third of five chunks, then the fifth.
        {backupChunkIq(QStringLiteral("Y2h1bms="), id, false, 2, kAlice, 5, 7),
         QStringLiteral("<iq type=\"set\" id=\"%1\" to=\"alice@example.org\"><backup-chunk xmlns=\"urn:ostrel:e2e:0\" "
                        "version=\"7\" seq=\"2\" total=\"5\" last=\"0\">Y2h1bms=</backup-chunk></iq>")},
        {backupChunkIq(QStringLiteral("bGFzdA=="), id, true, 4, kAlice, 5, 7),
         QStringLiteral("<iq type=\"set\" id=\"%1\" to=\"alice@example.org\"><backup-chunk xmlns=\"urn:ostrel:e2e:0\" "
                        "version=\"7\" seq=\"4\" total=\"5\" last=\"1\">bGFzdA==</backup-chunk></iq>")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.text, c.expected.arg(id));

    // A value that would need escaping cannot change the stanza.
    const XmlElement hostile = xml(secretStorageGetIq(QStringLiteral("x\"/><evil/><a b=\""), kAlice));
    // Reading back the same id shows that the value was escaped and kept whole, not cut or
    // dropped; the single child is the secret-storage element.
    EXPECT_EQ(hostile.attribute(u"id"), QStringLiteral("x\"/><evil/><a b=\""));
    EXPECT_EQ(hostile.children().size(), 1u);
}

TEST(E2eComponentReplies, ReadBlobsVersionsAndStatus)
{
    // Both parsers read each reply, so a row also shows that one ignores the other's element and
    // returns a default blob. The rows cover whitespace trimmed around the blob, a version that is
    // no number read as 0 with the blob kept, and the first of two backup elements winning, 41
    // over 2.
    const struct {
        const char *reply;
        E2eStoredBlob storage;
        E2eStoredBlob backup;
    } blobs[] = {
        {R"(<iq type="result" id="1"><secret-storage xmlns="urn:ostrel:e2e:0" version="3">
           QUJD </secret-storage></iq>)",
         {QStringLiteral("QUJD"), 3},
         {}},
        {R"(<iq type="result" id="1"><secret-storage xmlns="urn:ostrel:e2e:0" version="abc">QUJD</secret-storage></iq>)",
         {QStringLiteral("QUJD"), 0},
         {}},
        {R"(<iq type="result" id="1"><secret-storage xmlns="urn:ostrel:e2e:0"/></iq>)", {}, {}},
        {R"(<iq type="result" id="1"/>)", {}, {}},
        {R"(<iq type="result" id="1"><backup xmlns="urn:ostrel:e2e:0" version="41">YmxvYg==</backup>)"
         R"(<backup xmlns="urn:ostrel:e2e:0" version="2">b2xk</backup></iq>)",
         {},
         {QStringLiteral("YmxvYg=="), 41}},
        // An error reply is read like any other.
        {R"(<iq type="error" id="1"><backup xmlns="urn:ostrel:e2e:0" version="9">eA==</backup><error type="cancel"/></iq>)",
         {},
         {QStringLiteral("eA=="), 9}},
    };
    for (const auto &c : blobs) {
        const XmlElement reply = xml(QString::fromUtf8(c.reply));
        EXPECT_EQ(parseSecretStorageResult(reply), c.storage) << c.reply;
        EXPECT_EQ(parseBackupResult(reply), c.backup) << c.reply;
    }

    // The expected values are in the order received, total, version: 3 of 9 at version 4.
    EXPECT_EQ(parseBackupStatusResult(xml(QStringLiteral(
                  R"(<iq type="result" id="1"><backup-status xmlns="urn:ostrel:e2e:0" version="4" received="3" total="9"/></iq>)"))),
              (E2eBackupStatus{3, 9, 4}));
    // A missing received count and an unreadable version each become 0 without spoiling the total
    // of 9.
    EXPECT_EQ(parseBackupStatusResult(xml(QStringLiteral(
                  R"(<iq type="result" id="1"><backup-status xmlns="urn:ostrel:e2e:0" version="x" total="9"/></iq>)"))),
              (E2eBackupStatus{0, 9, 0}));
    EXPECT_EQ(parseBackupStatusResult(xml(QStringLiteral(R"(<iq type="result" id="1"/>)"))), E2eBackupStatus{});
}

TEST(SecretStorageClient, StoresAndFetchesThroughTheComponent)
{
    FakeComponent component;
    const E2eSecretStorageClient client(component.sender());

    // Nothing stored yet: an empty blob, not none.
    EXPECT_EQ(runTask(client.getOrNull(QStringLiteral("id-1"), kAlice)), std::make_optional(std::make_optional(E2eStoredBlob{})));

    const auto keys = *runTask(newAccountKeys());
    const QString phrase = generateRecoveryPhrase();
    // Sealing here and opening below are given an explicit 30 seconds instead of runTask's
    // default.
    const QString blob = *runTask(sealSecretStorage(keys, phrase), std::chrono::seconds(30));
    EXPECT_EQ(runTask(client.put(blob, QStringLiteral("id-2"), kAlice)), true);
    EXPECT_EQ(component.requests.last(), secretStoragePutIq(blob, QStringLiteral("id-2"), kAlice));

    const auto fetched = runTask(client.get(QStringLiteral("id-3"), kAlice));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->blob, blob);
    // This was the first store for the account, so the fake's counter went from 0 to 1.
    EXPECT_EQ(fetched->version, 1);
    EXPECT_EQ(component.requests.last(), secretStorageGetIq(QStringLiteral("id-3"), kAlice));
    // Opening the fetched blob with the same phrase must give equal keys, which covers the whole
    // way from sealing through the stanza text and back.
    EXPECT_EQ(*runTask(openSecretStorage(phrase, fetched->blob), std::chrono::seconds(30)), keys);
}

TEST(SecretStorageClient, NoReplyAndErrorReplies)
{
    FakeComponent component;
    // Something is stored beforehand, so the empty results below come from the failed exchange and
    // not from an empty store.
    component.store(kAlice, QStringLiteral("QUJD"));
    const E2eSecretStorageClient client(component.sender());

    component.mode = FakeComponent::Mode::Silent;
    // With no reply, get falls back to an empty blob while getOrNull gives none. A caller that
    // must tell "nothing stored" from "could not ask" needs getOrNull.
    EXPECT_EQ(runTask(client.get(QStringLiteral("a"), kAlice)), std::make_optional(E2eStoredBlob{}));
    EXPECT_EQ(runTask(client.getOrNull(QStringLiteral("b"), kAlice)), std::make_optional(std::optional<E2eStoredBlob>()));
    EXPECT_EQ(runTask(client.put(QStringLiteral("QUJD"), QStringLiteral("c"), kAlice)), false);

    component.mode = FakeComponent::Mode::Error;
    EXPECT_EQ(runTask(client.get(QStringLiteral("d"), kAlice)), std::make_optional(E2eStoredBlob{}));
    EXPECT_EQ(runTask(client.getOrNull(QStringLiteral("e"), kAlice)), std::make_optional(std::optional<E2eStoredBlob>()));
    EXPECT_EQ(runTask(client.put(QStringLiteral("QUJD"), QStringLiteral("f"), kAlice)), false);

    component.mode = FakeComponent::Mode::Answer;
    // Version 1 shows that neither failed put reached the store: the blob text is the same in all
    // of them, so only the version would reveal an extra write.
    EXPECT_EQ(runTask(client.getOrNull(QStringLiteral("g"), kAlice)),
              std::make_optional(std::make_optional(E2eStoredBlob{QStringLiteral("QUJD"), 1})));
}
