// Wire formats of the encryption protocol: device lists and their signatures, bundles, publish-subscribe and
// one-time-key requests and replies, the envelope and the outer stanza, resend requests.
#include "crypto/e2e/e2e_device_list.h"
#include "crypto/e2e/e2e_envelope.h"
#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_pep.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>

using namespace ostrel;
using xmpp::XmlElement;

namespace {

// A parse failure is recorded with EXPECT and an empty element is returned, so the calling test
// runs on and reports its own failures instead of dereferencing an empty optional.
XmlElement xml(const QString &text)
{
    auto element = XmlElement::parse(text);
    EXPECT_TRUE(element) << text.toStdString();
    return element ? *element : XmlElement();
}

// A signing identity for device lists: seed is the base64 of the raw seed bytes, and pub is
// derived from that same seed, so the two match unless a test mixes them on purpose.
struct MasterKey {
    QString pub;
    QString seed;
};

// The seed is one byte repeated, so the key is the same on every run: masterKey(1) gives one fixed
// identity and masterKey(2) a different one to play the stranger.
MasterKey masterKey(unsigned char fill)
{
    QByteArray seed(crypto_sign_SEEDBYTES, char(fill));
    MasterKey key;
    key.seed = QString::fromLatin1(seed.toBase64());
    key.pub = masterPublicKeyFromSeed(key.seed);
    return key;
}

// Device 7 stands before device 3 on purpose: the element keeps the caller's order while the
// canonical text sorts by id, and a list already in order would not show the difference. The short
// key texts are not 32-byte keys, so this list suits building and parsing but not signing, which
// refuses them.
const QList<E2eDeviceEntry> kDevices = {{7, QStringLiteral("C7"), QStringLiteral("E7")},
                                        {3, QStringLiteral("C3"), QStringLiteral("E3")}};

// A 32-byte key as the crypto library writes it (unpadded base64).
QString key32(char fill)
{
    // 32 bytes give 43 base64 characters once the single trailing "=" is left out.
    return QString::fromLatin1(QByteArray(32, fill).toBase64(QByteArray::OmitTrailingEquals));
}

// The same ids and order as kDevices, but with keys of the right length, because signDeviceList
// throws on a key field that is not the base64 of 32 bytes. Each fill character differs, so a
// swapped or dropped key changes the signed text.
const QList<E2eDeviceEntry> kKeyed = {{7, key32('c'), key32('e')}, {3, key32('C'), key32('E')}};

} // namespace

// Pins both texts of a device list byte for byte. The element is what travels, the canonical text
// is what gets signed, so a change in the latter would invalidate signatures that already exist.
TEST(DeviceListFormat, ElementAndCanonicalText)
{
    // Devices come out in the order given, 7 then 3, while the revoked ids are written in
    // ascending order: {9, 2} becomes 2, 9. They are held in a QSet, which has no order of its
    // own, so without sorting this text would not be stable.
    EXPECT_EQ(buildDeviceListXml(kDevices, QStringLiteral("MSK"), {9, 2}, QStringLiteral("SIG"), 4),
              QStringLiteral("<devices xmlns=\"urn:ostrel:e2e:0\" version=\"4\"><msk>MSK</msk>"
                             "<device rid=\"7\"><curve25519>C7</curve25519><ed25519>E7</ed25519></device>"
                             "<device rid=\"3\"><curve25519>C3</curve25519><ed25519>E3</ed25519></device>"
                             "<revoked rid=\"2\"/><revoked rid=\"9\"/><signature>SIG</signature></devices>"));
    // With nobody revoked the header is v1 and no "revoked" line appears. Fields are joined by
    // line breaks with none at the end, and devices are sorted by id, so 3 comes before 7.
    EXPECT_EQ(canonicalDeviceList(kDevices, QStringLiteral("MSK"), {}, 4),
              QByteArray("ostrel-e2e-devices-v1\n4\nMSK\n3\nC3\nE3\n7\nC7\nE7"));
    // One revoked id is enough to switch the header to v2 and append the word "revoked" followed
    // by the ids in numeric order, here 2 then 9.
    EXPECT_EQ(canonicalDeviceList(kDevices, QStringLiteral("MSK"), {9, 2}, 4),
              QByteArray("ostrel-e2e-devices-v2\n4\nMSK\n3\nC3\nE3\n7\nC7\nE7\nrevoked\n2\n9"));
    // The order of the entries does not matter.
    EXPECT_EQ(canonicalDeviceList({kDevices[1], kDevices[0]}, QStringLiteral("MSK"), {}, 4),
              canonicalDeviceList(kDevices, QStringLiteral("MSK"), {}, 4));
}

TEST(DeviceListFormat, ParseReadsWhatWasBuiltAndToleratesGaps)
{
    // Comparing with kDevices as a list also proves that the parser keeps the order of the
    // elements, since 7 still has to come first.
    const auto list = parseDeviceListXml(buildDeviceListXml(kDevices, QStringLiteral("MSK"), {5}, QStringLiteral("SIG"), 12));
    EXPECT_EQ(list.entries, kDevices);
    EXPECT_EQ(list.mskPublic, QStringLiteral("MSK"));
    EXPECT_EQ(list.signature, QStringLiteral("SIG"));
    EXPECT_EQ(list.revoked, QSet<qint64>{5});
    EXPECT_EQ(list.version, 12);

    // No version, a device without rid, an unreadable revoked rid, a prefixed root in another namespace.
    const auto sparse = parseDeviceListXml(QStringLiteral(
        "<x:devices xmlns:x=\"urn:other\"><x:msk>K</x:msk><x:device><x:curve25519>c</x:curve25519></x:device>"
        "<x:revoked rid=\"x\"/></x:devices>"));
    // A list without a version reads as version 0 instead of being refused.
    EXPECT_EQ(sparse.version, 0);
    ASSERT_EQ(sparse.entries.size(), 1);
    // A device without a rid is kept under id 0, not dropped, and its absent ed25519 key reads as
    // an empty string. Code that uses parsed entries must be ready for both.
    EXPECT_EQ(sparse.entries[0].deviceId, 0);
    EXPECT_EQ(sparse.entries[0].ed25519, QString());
    // An unreadable revoked rid is skipped. Were it read as 0 like a device's missing rid, the set
    // would not be empty and the canonical text below would change from v1 to v2.
    EXPECT_TRUE(sparse.revoked.isEmpty());
    EXPECT_TRUE(canonicalDeviceList(sparse.entries, sparse.mskPublic, sparse.revoked, 0).startsWith("ostrel-e2e-devices-v1\n"));

    // Broken XML and a well-formed element of another name end in the same exception type, so a
    // caller needs one handler for both. Only the root's local name counts, as the prefixed list
    // in a foreign namespace above was accepted.
    for (const char *bad : {"<devices", "<bundle xmlns=\"urn:ostrel:e2e:0\"/>"}) {
        EXPECT_THROW((void)parseDeviceListXml(QString::fromLatin1(bad)), E2eException) << bad;
    }
    try {
        (void)parseDeviceListXml(QStringLiteral("<bundle/>"));
    } catch (const E2eException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("E2E: not a device list"));
    }
}

// Signs one list, then changes one input at a time and expects the signature to fail. This proves
// that the version, each key, the ids, the revoked set and the number of devices are all covered
// by the signed text.
TEST(DeviceListSignature, VerifiesOnlyTheSignedList)
{
    const MasterKey key = masterKey(1);
    const QSet<qint64> revoked{4};
    const QString sig = signDeviceList(kKeyed, key.pub, key.seed, revoked, 3);
    EXPECT_TRUE(verifyDeviceList(kKeyed, key.pub, revoked, sig, 3));
    // Swapped entries still verify because both sides sort by id before the text is signed or
    // checked.
    EXPECT_TRUE(verifyDeviceList({kKeyed[1], kKeyed[0]}, key.pub, revoked, sig, 3));
    // The list round-trips through its element.
    EXPECT_TRUE(verifyDeviceList(parseDeviceListXml(buildDeviceListXml(kKeyed, key.pub, revoked, sig, 3))));

    // Each copy differs from kKeyed in a single field, so a refusal below can be traced to that
    // field. The replacement keys are well-formed 32-byte keys; otherwise the format check would
    // refuse them and the signature would not be tested.
    QList<E2eDeviceEntry> otherId = kKeyed;
    otherId[0].deviceId = 8;
    QList<E2eDeviceEntry> otherKey = kKeyed;
    otherKey[1].curve25519 = key32('D');
    QList<E2eDeviceEntry> otherEd = kKeyed;
    otherEd[1].ed25519 = key32('F');
    const MasterKey stranger = masterKey(2);
    // There is no signature member: every case is checked against the one signature made above,
    // for kKeyed, revoked {4} and version 3.
    struct Case {
        const char *what;
        QList<E2eDeviceEntry> entries;
        QString pub;
        QSet<qint64> revoked;
        qint64 version;
    };
    // Dropping the revoked set changes the header from v2 to v1 as well as removing the lines at
    // the end, so a revocation cannot be stripped from a signed list. The version case moves 3 to
    // 4, which guards against relabelling an old list as a newer one.
    const QList<Case> cases = {
        {"version", kKeyed, key.pub, revoked, 4},
        {"device id", otherId, key.pub, revoked, 3},
        {"curve25519", otherKey, key.pub, revoked, 3},
        {"ed25519", otherEd, key.pub, revoked, 3},
        {"revoked set", kKeyed, key.pub, {}, 3},
        {"another master key", kKeyed, stranger.pub, revoked, 3},
        {"a device dropped", {kKeyed[0]}, key.pub, revoked, 3},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(verifyDeviceList(c.entries, c.pub, c.revoked, sig, c.version)) << c.what;

    // An empty master key or signature gives false, while a signature that is not base64 at all
    // throws. Callers have to handle both outcomes as "not verified".
    EXPECT_FALSE(verifyDeviceList(kKeyed, QString(), revoked, sig, 3));
    EXPECT_FALSE(verifyDeviceList(kKeyed, key.pub, revoked, QString(), 3));
    EXPECT_THROW((void)verifyDeviceList(kKeyed, key.pub, revoked, QStringLiteral("!!"), 3), E2eException);
    // Signing refuses a public key that is not the seed's.
    EXPECT_THROW((void)signDeviceList(kKeyed, stranger.pub, key.seed, revoked, 3), E2eException);
}

// The canonical text separates fields only by line breaks, so a key containing line breaks could
// make one device read like two. This test shows that the strict format of the key fields is what
// rules that out.
TEST(DeviceListSignature, CanonicalTextCannotBeReCut)
{
    const MasterKey key = masterKey(1);
    const QString sig = signDeviceList(kKeyed, key.pub, key.seed, {}, 3);
    ASSERT_TRUE(verifyDeviceList(kKeyed, key.pub, {}, sig, 3));

    // The same signed bytes read as one device whose ed25519 text carries the second device's lines.
    QList<E2eDeviceEntry> sorted = kKeyed;
    // The canonical text starts with the lowest id, so the forged single entry has to be built
    // from the devices in sorted order: 3 first, then 7.
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.deviceId < b.deviceId; });
    // The entry has id 3 and its own curve25519 key, but its ed25519 text runs on with a line
    // break, 7, and both keys of device 7. Written out line by line, this is exactly the text of
    // the two-device list, with device 7 hidden inside a key.
    const E2eDeviceEntry recut{sorted[0].deviceId, sorted[0].curve25519,
                               sorted[0].ed25519 + QStringLiteral("\n%1\n%2\n%3")
                                                       .arg(sorted[1].deviceId)
                                                       .arg(sorted[1].curve25519, sorted[1].ed25519)};
    // Equal bytes mean the signature itself matches the forged list. The refusals that follow can
    // therefore come only from the check of the key fields, not from a signature mismatch.
    ASSERT_EQ(canonicalDeviceList({recut}, key.pub, {}, 3), canonicalDeviceList(kKeyed, key.pub, {}, 3));
    EXPECT_FALSE(verifyDeviceList({recut}, key.pub, {}, sig, 3));
    // Through the element too.
    EXPECT_FALSE(verifyDeviceList(parseDeviceListXml(buildDeviceListXml({recut}, key.pub, {}, sig, 3))));

    // Every key field must be exactly the base64 of 32 bytes, padded or not, with nothing around it.
    const QString good = key32('k');
    const QString padded = QString::fromLatin1(QByteArray(32, 'k').toBase64());
    // The same bytes with the unused low bits of the last character set.
    const QByteArray alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    // 32 bytes are 256 bits: 42 characters carry 252 of them and the last carries 4, leaving its
    // two low bits unused and zero. Flipping the lowest bit turns the final "s" (index 44) into
    // "t" (45), which a lenient decoder maps to the same 32 bytes.
    QByteArray lastBits = good.toLatin1();
    lastBits.back() = alphabet.at(alphabet.indexOf(lastBits.back()) ^ 1);
    // The 31-byte key with padding and the 33-byte key without are both 44 characters long, the
    // same as the valid padded key, so checking the text's length would not tell them apart. Bytes
    // of 0xfb encode to "-" and "_" in the URL alphabet, which makes that row differ from the
    // standard alphabet.
    const struct {
        const char *what;
        QString key;
        bool fine;
    } keys[] = {
        {"unpadded", good, true},
        {"padded", padded, true},
        {"line break inside", good.left(20) + QLatin1Char('\n') + good.mid(20), false},
        {"trailing line break", good + QLatin1Char('\n'), false},
        {"space around", QLatin1Char(' ') + good, false},
        {"31 bytes", QString::fromLatin1(QByteArray(31, 'k').toBase64()), false},
        {"33 bytes", QString::fromLatin1(QByteArray(33, 'k').toBase64(QByteArray::OmitTrailingEquals)), false},
        {"not canonical", QString::fromLatin1(lastBits), false},
        {"url alphabet", QString::fromLatin1(QByteArray(32, char(0xfb)).toBase64(QByteArray::Base64UrlEncoding |
                                                                                 QByteArray::OmitTrailingEquals)),
         false},
        {"empty", QString(), false},
    };
    for (const auto &k : keys) {
        // Each text is tried in both key fields of the first entry, so a check that covers only
        // one of the fields fails here.
        for (int field = 0; field < 2; ++field) {
            QList<E2eDeviceEntry> entries = kKeyed;
            (field == 0 ? entries[0].curve25519 : entries[0].ed25519) = k.key;
            if (k.fine) {
                // Both spellings of a good key must pass signing and verification, since padding
                // is optional in these fields.
                const QString s = signDeviceList(entries, key.pub, key.seed, {}, 5);
                EXPECT_TRUE(verifyDeviceList(entries, key.pub, {}, s, 5)) << k.what;
            } else {
                // Signing refuses the list outright, so this code cannot itself publish a list
                // that others would have to reject.
                EXPECT_THROW((void)signDeviceList(entries, key.pub, key.seed, {}, 5), E2eException) << k.what;
                // Signed over the raw bytes by someone else's code, it still does not verify.
                const QByteArray message = canonicalDeviceList(entries, key.pub, {}, 5);
                // signDeviceList would throw here, so the signature is made with libsodium
                // directly. canonicalDeviceList does not check the keys and still gives the text
                // to sign.
                QByteArray seed = QByteArray::fromBase64(key.seed.toLatin1());
                unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
                crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char *>(seed.constData()));
                // The buffer may start uninitialized because crypto_sign_detached fills all
                // crypto_sign_BYTES of it.
                QByteArray raw(crypto_sign_BYTES, Qt::Uninitialized);
                crypto_sign_detached(reinterpret_cast<unsigned char *>(raw.data()), nullptr,
                                     reinterpret_cast<const unsigned char *>(message.constData()),
                                     quint64(message.size()), sk);
                // Key, message and signature all belong together, so only the field check can give
                // false. It must also return false here and not throw, unlike signing.
                EXPECT_FALSE(verifyDeviceList(entries, key.pub, {}, QString::fromLatin1(raw.toBase64()), 5)) << k.what;
            }
        }
    }
}

TEST(BundleFormat, ElementAndNode)
{
    // The bundle's members are all strings set by position, so swapping two of them would still
    // compile. The distinct values make such a swap show up in the text below.
    E2eBundle b{QStringLiteral("CU"), QStringLiteral("ED"), QStringLiteral("AAAAAQ"), QStringLiteral("FK"),
                QStringLiteral("FS"), QStringLiteral("BS")};
    // The node name ends in the device id, so each device has its own bundle node, unlike the
    // device list, which is one node per account.
    EXPECT_EQ(e2eBundleNode(42), QStringLiteral("urn:ostrel:e2e:bundle:42"));
    // There are two signatures: FS sits inside fallback_key next to the key it goes with, and BS
    // is a direct child of the bundle. A reader must not take the first signature element it finds
    // at any depth.
    EXPECT_EQ(buildBundleXml(b, 42),
              QStringLiteral("<bundle xmlns=\"urn:ostrel:e2e:0\" rid=\"42\"><curve25519>CU</curve25519>"
                             "<ed25519>ED</ed25519><fallback_key id=\"AAAAAQ\"><key>FK</key><signature>FS</signature>"
                             "</fallback_key><signature>BS</signature></bundle>"));
}

// Compares whole stanzas as text, so a change in attribute order or quoting fails here even where
// a server would read it the same way.
TEST(PepRequests, ExactTexts)
{
    const QString own = QStringLiteral("alice@localhost");
    // Configuring needs the #owner namespace, unlike publishing. Open access lets contacts read
    // the node without a presence subscription, and persisting one item keeps just the latest
    // state.
    EXPECT_EQ(pepConfigureIq(QStringLiteral("i1"), own, QStringLiteral("N")),
              QStringLiteral("<iq type=\"set\" id=\"i1\" to=\"alice@localhost\"><pubsub "
                             "xmlns=\"http://jabber.org/protocol/pubsub#owner\"><configure node=\"N\"><x "
                             "xmlns=\"jabber:x:data\" type=\"submit\"><field var=\"FORM_TYPE\" type=\"hidden\"><value>"
                             "http://jabber.org/protocol/pubsub#node_config</value></field><field "
                             "var=\"pubsub#access_model\"><value>open</value></field><field "
                             "var=\"pubsub#persist_items\"><value>1</value></field><field "
                             "var=\"pubsub#max_items\"><value>1</value></field></x></configure></pubsub></iq>"));
    // The payload goes in unescaped, so the caller must pass well-formed XML. The fixed item id
    // "current" makes each publish replace the previous item, and the publish-options are a
    // precondition: a server that supports them refuses the publish if the node's access model is
    // not open.
    EXPECT_EQ(pepPublishRawIq(QStringLiteral("i2"), own, QStringLiteral("N"), QStringLiteral("<p/>")),
              QStringLiteral("<iq type=\"set\" id=\"i2\" to=\"alice@localhost\"><pubsub "
                             "xmlns=\"http://jabber.org/protocol/pubsub\"><publish node=\"N\"><item id=\"current\"><p/>"
                             "</item></publish><publish-options><x xmlns=\"jabber:x:data\" type=\"submit\"><field "
                             "var=\"FORM_TYPE\" type=\"hidden\"><value>http://jabber.org/protocol/pubsub#publish-options"
                             "</value></field><field var=\"pubsub#access_model\"><value>open</value></field></x>"
                             "</publish-options></pubsub></iq>"));
    EXPECT_EQ(pepFetchDeviceListIq(QStringLiteral("i3"), QStringLiteral("bob@localhost")),
              QStringLiteral("<iq type=\"get\" id=\"i3\" to=\"bob@localhost\"><pubsub "
                             "xmlns=\"http://jabber.org/protocol/pubsub\"><items node=\"urn:ostrel:e2e:devices:0\"/>"
                             "</pubsub></iq>"));
    // The request goes to the peer, whose account holds the node, while jid names the subscriber.
    // Swapping the last two arguments would subscribe the wrong account.
    EXPECT_EQ(pepSubscribeDeviceListIq(QStringLiteral("i4"), QStringLiteral("bob@localhost"), own),
              QStringLiteral("<iq type=\"set\" id=\"i4\" to=\"bob@localhost\"><pubsub "
                             "xmlns=\"http://jabber.org/protocol/pubsub\"><subscribe node=\"urn:ostrel:e2e:devices:0\" "
                             "jid=\"alice@localhost\"/></pubsub></iq>"));
    // One-time keys are uploaded to the own account under the device's rid. The signature travels
    // as an attribute and the key as the element's text.
    EXPECT_EQ(otkUploadIq(QStringLiteral("i5"), {{QStringLiteral("A"), QStringLiteral("KA"), QStringLiteral("SA")}},
                          QStringLiteral("12"), own),
              QStringLiteral("<iq type=\"set\" id=\"i5\" to=\"alice@localhost\"><otk-upload xmlns=\"urn:ostrel:e2e:0\" "
                             "rid=\"12\"><key id=\"A\" sig=\"SA\">KA</key></otk-upload></iq>"));
    // A claim is addressed to the server's domain, not to the peer, and every wanted device is
    // named by jid and rid, so one request can hold devices of several accounts.
    EXPECT_EQ(otkClaimIq(QStringLiteral("i6"), {{QStringLiteral("bob@localhost"), QStringLiteral("3")}},
                         QStringLiteral("localhost")),
              QStringLiteral("<iq type=\"get\" id=\"i6\" to=\"localhost\"><otk-claim xmlns=\"urn:ostrel:e2e:0\">"
                             "<device jid=\"bob@localhost\" rid=\"3\"/></otk-claim></iq>"));
    // 36 characters is a UUID without the braces Qt adds by default, and the character at index
    // 14, just after the second dash, is the version digit, 4 for a random one.
    const QString id = newE2eIqId();
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(id[14], QLatin1Char('4'));
}

TEST(PepReplies, ItemsAndNotifications)
{
    // A prefixed devices element in another namespace is still read; the first item with one wins.
    const auto items = xml(QStringLiteral(
        "<iq type=\"result\"><pubsub xmlns=\"http://jabber.org/protocol/pubsub\"><items node=\"n\">"
        "<item id=\"a\"/><item id=\"current\"><o:devices xmlns:o=\"urn:other\" version=\"2\"/></item>"
        "</items></pubsub></iq>"));
    // The first item is empty, so it has to be passed over. Reading version 2 below proves that
    // the result came from the second.
    const auto found = pepItemXml(items);
    ASSERT_TRUE(found);
    EXPECT_EQ(parseDeviceListXml(*found).version, 2);
    EXPECT_FALSE(pepItemXml(xml(QStringLiteral("<iq type=\"result\"/>"))));
    EXPECT_FALSE(pepItemXml(xml(QStringLiteral("<iq type=\"error\"><pubsub xmlns=\"http://jabber.org/protocol/pubsub\">"
                                               "<items node=\"n\"/></pubsub></iq>"))));

    // Both placeholders are filled in one arg call, so a percent sign inside the item would not be
    // taken for a placeholder.
    const auto notice = [](const QString &node, const QString &item) {
        return xml(QStringLiteral("<message type=\"headline\"><event xmlns=\"http://jabber.org/protocol/pubsub#event\">"
                                  "<items node=\"%1\">%2</items></event></message>")
                       .arg(node, item));
    };
    const QString item = QStringLiteral("<item id=\"current\"><devices xmlns=\"urn:ostrel:e2e:0\" version=\"5\"/></item>");
    const auto update = parseE2eDeviceListUpdate(notice(QLatin1String(kE2eDevicesNode), item), QStringLiteral("bob@localhost"));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->sender, QStringLiteral("bob@localhost"));
    EXPECT_EQ(parseDeviceListXml(update->devicesXml).version, 5);
    // Each case is a valid notice with one thing wrong, so each condition of the parser is tested
    // separately.
    struct Case {
        const char *what;
        XmlElement stanza;
        QString from;
    };
    // A notification about an account's node comes from its bare address. One with a resource,
    // such as bob@localhost/res, was sent by a client and must not replace the device list.
    const QList<Case> ignored = {
        {"another node", notice(QStringLiteral("urn:ostrel:e2e:bundle:1"), item), QStringLiteral("bob@localhost")},
        {"no item", notice(QLatin1String(kE2eDevicesNode), QString()), QStringLiteral("bob@localhost")},
        {"sent by a client", notice(QLatin1String(kE2eDevicesNode), item), QStringLiteral("bob@localhost/res")},
        {"no sender", notice(QLatin1String(kE2eDevicesNode), item), QString()},
        {"no event", xml(QStringLiteral("<message><body>x</body></message>")), QStringLiteral("bob@localhost")},
    };
    for (const Case &c : ignored)
        EXPECT_FALSE(parseE2eDeviceListUpdate(c.stanza, c.from)) << c.what;
}

TEST(OtkReplies, CountAndClaim)
{
    // An error reply, a foreign namespace and an unreadable number all give 0, the same as a
    // server that has no keys left. A caller cannot tell these apart from the result.
    EXPECT_EQ(parseOtkCount(xml(QStringLiteral("<iq type=\"result\"><otk-count xmlns=\"urn:ostrel:e2e:0\" remaining=\"42\"/></iq>"))), 42);
    EXPECT_EQ(parseOtkCount(xml(QStringLiteral("<iq type=\"error\"><error type=\"cancel\"/></iq>"))), 0);
    EXPECT_EQ(parseOtkCount(xml(QStringLiteral("<iq type=\"result\"><otk-count xmlns=\"urn:x\" remaining=\"42\"/></iq>"))), 0);
    EXPECT_EQ(parseOtkCount(xml(QStringLiteral("<iq type=\"result\"><e:otk-count xmlns:e=\"urn:ostrel:e2e:0\" remaining=\"7\"/></iq>"))), 7);
    EXPECT_EQ(parseOtkCount(xml(QStringLiteral("<iq type=\"result\"><otk-count xmlns=\"urn:ostrel:e2e:0\" remaining=\"x\"/></iq>"))), 0);

    // Four key elements cover the variants: a normal key with whitespace around its text, a device
    // with no key left, a fallback key, and a key without jid, id or sig.
    const auto keys = parseOtkClaimResult(xml(QStringLiteral(
        "<iq type=\"result\"><otk-keys xmlns=\"urn:ostrel:e2e:0\">"
        "<key jid=\"b@l\" rid=\"1\" id=\"k1\" sig=\"s1\">\n   KEY1  \n</key>"
        "<key jid=\"b@l\" rid=\"2\" missing=\"true\"/>"
        "<key jid=\"b@l\" rid=\"3\" id=\"f\" sig=\"s3\" fallback=\"true\">KEY3</key>"
        "<key rid=\"4\" fallback=\"yes\">KEY4</key></otk-keys></iq>")));
    // The element marked missing is left out, so positions shift: keys[1] is rid 3, not rid 2.
    // Results must be matched to devices by jid and rid, not by index.
    ASSERT_EQ(keys.size(), 3);
    // The key text is trimmed. That matters because the device's signature is checked over this
    // text, and a leftover line break would make it fail.
    EXPECT_EQ(keys[0], (E2eClaimedKey{false, QStringLiteral("k1"), QStringLiteral("b@l"), QStringLiteral("KEY1"),
                                      QStringLiteral("1"), QStringLiteral("s1")}));
    EXPECT_TRUE(keys[1].fallback);
    EXPECT_EQ(keys[1].rid, QStringLiteral("3"));
    // The value "yes" does not count as fallback, and a key without a jid is kept with an empty
    // one, so the caller has to notice that it belongs to no known account.
    EXPECT_FALSE(keys[2].fallback);
    EXPECT_EQ(keys[2].jid, QString());
    EXPECT_TRUE(parseOtkClaimResult(xml(QStringLiteral("<iq type=\"error\"/>"))).isEmpty());
}

TEST(EnvelopeFormat, GoldenTexts)
{
    // The envelope uses single quotes, so the apostrophe in o'neil has to become &apos; or it
    // would end the attribute. The content is inserted as it is and must already be valid XML.
    EXPECT_EQ(buildEnvelope(QStringLiteral("<body>hi</body>"), QStringLiteral("o'neil@x"), QStringLiteral("id-1"),
                            E2eKind::reaction, QStringLiteral("bob@x"), 1700000000123),
              QStringLiteral("<envelope xmlns='urn:ostrel:e2e:0' v='1'><meta from='o&apos;neil@x' to='bob@x' "
                             "id='id-1' ts='1700000000123' kind='reaction'/><content><body>hi</body></content></envelope>"));
    EXPECT_EQ(buildEnvelope(QString(), QStringLiteral("a@x"), QStringLiteral("i"), E2eKind::session,
                            QStringLiteral("b@x"), 5),
              QStringLiteral("<envelope xmlns='urn:ostrel:e2e:0' v='1'><meta from='a@x' to='b@x' id='i' ts='5' "
                             "kind='session'/><content></content></envelope>"));
    // The meta attributes are escaped whatever the quotes.
    EXPECT_EQ(parseEnvelope(buildEnvelope({}, QStringLiteral("&<>'\"@x"), QStringLiteral("i"), E2eKind::msg,
                                          QStringLiteral("b@x"), 1))
                  .meta.from,
              QStringLiteral("&<>'\"@x"));

    // In each payload the numbers are the receiving device's rid and then t. The second has an
    // empty ciphertext to show that such a payload is still written and not skipped.
    const QList<E2ePayload> payloads = {{QStringLiteral("CT1"), 3, 0}, {QString(), 7, 1}};
    EXPECT_EQ(buildEncryptedElement(payloads, QStringLiteral("CURVE"), 5),
              QStringLiteral("<encrypted xmlns=\"urn:ostrel:e2e:0\" sid=\"5\" sender_key=\"CURVE\"><payload rid=\"3\" "
                             "t=\"0\">CT1</payload><payload rid=\"7\" t=\"1\"></payload></encrypted>"));
    // An empty sender key leaves the attribute out altogether, so readers must treat sender_key as
    // optional.
    EXPECT_EQ(buildEncryptedElement({}, QString(), 5), QStringLiteral("<encrypted xmlns=\"urn:ostrel:e2e:0\" sid=\"5\"></encrypted>"));
    // The id is written twice, as the stanza's id and as origin-id, because the receiver compares
    // origin-id with the id inside the envelope. The store hint asks the server to keep a message
    // that has no body it could recognise.
    EXPECT_EQ(buildE2eMessageStanza(QStringLiteral("<E/>"), QStringLiteral("m1"), false, QStringLiteral("bob@x")),
              QStringLiteral("<message to=\"bob@x\" type=\"chat\" id=\"m1\"><origin-id xmlns=\"urn:xmpp:sid:0\" "
                             "id=\"m1\"/><E/><store xmlns=\"urn:xmpp:hints\"/></message>"));
    EXPECT_EQ(buildE2eMessageStanza(QStringLiteral("<E/>"), QStringLiteral("m1"), true, QStringLiteral("bob@x")),
              QStringLiteral("<message to=\"bob@x\" type=\"chat\" id=\"m1\"><origin-id xmlns=\"urn:xmpp:sid:0\" "
                             "id=\"m1\"/><E/><hint xmlns=\"urn:ostrel:e2e:0\" push=\"none\"/><store "
                             "xmlns=\"urn:xmpp:hints\"/></message>"));
    // The outer stanza parses as XML with its payloads in order.
    const auto stanza = xml(buildE2eMessageStanza(buildEncryptedElement(payloads, QStringLiteral("CURVE"), 5),
                                                  QStringLiteral("m1"), true, QStringLiteral("bob@x")));
    const auto *encrypted = stanza.firstChild(u"encrypted", u"urn:ostrel:e2e:0");
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(encrypted->childrenNamed(u"payload").size(), 2u);
    // An address or id with XML's own characters stays the attribute's value and adds no element.
    const QString oddPeer = QStringLiteral("bob@x/a\"><body>forged</body><x a=\"");
    const QString oddId = QStringLiteral("m'<&\"");
    const auto odd = xml(buildE2eMessageStanza(QStringLiteral("<E/>"), oddId, false, oddPeer));
    // The parser undoes the escaping, so getting the original strings back shows that nothing was
    // lost and that the quotes did not end the attribute early.
    EXPECT_EQ(odd.attribute(u"to"), oddPeer);
    EXPECT_EQ(odd.attribute(u"id"), oddId);
    EXPECT_FALSE(odd.firstChild(u"body"));
    ASSERT_TRUE(odd.firstChild(u"origin-id", u"urn:xmpp:sid:0"));
    EXPECT_EQ(odd.firstChild(u"origin-id", u"urn:xmpp:sid:0")->attribute(u"id"), oddId);
}

TEST(EnvelopeFormat, ParseRoundTripAndErrors)
{
    const QString built = buildEnvelope(QStringLiteral("<body>a &amp; b</body><request xmlns=\"urn:xmpp:receipts\"/>"),
                                        QStringLiteral("o'neil@x"), QStringLiteral("id-1"), E2eKind::edit,
                                        QStringLiteral("bob@x"), 9);
    const E2eEnvelope env = parseEnvelope(built);
    EXPECT_EQ(env.meta.from, QStringLiteral("o'neil@x"));
    EXPECT_EQ(env.meta.to, QStringLiteral("bob@x"));
    EXPECT_EQ(env.meta.id, QStringLiteral("id-1"));
    EXPECT_EQ(env.meta.kind, E2eKind::edit);
    // The content is a fragment with two top-level elements, which is not a document by itself, so
    // it is wrapped in one element before parsing. Checking the parsed result leaves the
    // serializer free to write the same XML differently.
    const auto content = xml(QStringLiteral("<c>") + env.content + QStringLiteral("</c>"));
    ASSERT_TRUE(content.firstChild(u"body"));
    EXPECT_EQ(content.firstChild(u"body")->text(), QStringLiteral("a & b"));
    EXPECT_TRUE(content.firstChild(u"request", u"urn:xmpp:receipts"));

    // No v, prefixed root, no kind, unknown kind, empty and missing content.
    const auto loose = parseEnvelope(QStringLiteral("<e:envelope xmlns:e=\"urn:x\"><e:meta id=\"i\" kind=\"Msg\"/></e:envelope>"));
    // A missing version is accepted, and "Msg" is read as msg. Content that is absent and content
    // that is empty both give an empty string, so the two cannot be told apart.
    EXPECT_EQ(loose.meta.kind, E2eKind::msg);
    EXPECT_EQ(loose.content, QString());
    EXPECT_EQ(parseEnvelope(QStringLiteral("<envelope><meta/><content/></envelope>")).content, QString());
    EXPECT_EQ(parseE2eKind(std::nullopt), E2eKind::msg);
    EXPECT_EQ(parseE2eKind(QStringLiteral("resend")), E2eKind::resend);

    struct Case {
        QString text;
        QString error;
    };
    // The first text does have a <meta>, so only its version can be at fault. The malformed case
    // ends in a colon because the parser's own explanation follows, which is why only the start of
    // the message is compared.
    const QList<Case> errors = {
        {QStringLiteral("<envelope v=\"2\"><meta/></envelope>"), QStringLiteral("E2E: unsupported envelope version 2")},
        {QStringLiteral("<message/>"), QStringLiteral("E2E: not an envelope")},
        {QStringLiteral("<envelope v=\"1\"><content/></envelope>"), QStringLiteral("E2E: envelope has no <meta>")},
        {QStringLiteral("<envelope"), QStringLiteral("E2E: malformed envelope: ")},
    };
    for (const Case &c : errors) {
        try {
            (void)parseEnvelope(c.text);
            // Reached only when nothing was thrown; without it, a parser that accepted the bad
            // text would pass unnoticed.
            ADD_FAILURE() << c.text.toStdString();
        } catch (const E2eException &e) {
            EXPECT_TRUE(e.message().startsWith(c.error)) << e.message().toStdString();
        }
    }
}

// Each row gives the reason expected from checkEnvelope, which compares what the envelope says
// about itself with what was seen outside it: the stanza's id, its sender and recipient, and the
// key of the session that decrypted it.
TEST(EnvelopeCheck, FirstFailingTestDecides)
{
    E2eEnvelope env;
    env.meta = {QStringLiteral("bob@x"), QStringLiteral("alice@x"), QStringLiteral("Id1"), E2eKind::msg, std::nullopt};
    const E2eKnownDevice device{4, QStringLiteral("CURVE"), QStringLiteral("ED")};
    // The members start with origin and then sender, but checkEnvelope takes the sender first.
    // Both are strings, so a mix-up in the call would compile.
    struct Case {
        QString origin;
        QString sender;
        QString recipient;
        std::optional<E2eKnownDevice> device;
        QString sessionKey;
        E2eEnvelopeCheck expected;
    };
    const QString bob = QStringLiteral("bob@x");
    const QString alice = QStringLiteral("alice@x");
    const QString id = QStringLiteral("Id1");
    const QString key = QStringLiteral("CURVE");
    // Ids are compared with case, so "id1" does not match "Id1". An empty session key is a
    // mismatch and not a reason to skip the test. The last row is wrong in four ways, id, sender,
    // device and session key, and must report only the id, the earliest of them.
    const QList<Case> cases = {
        {id, bob, alice, device, key, {true, QString()}},
        {QString(), bob, alice, device, key, {false, QStringLiteral("missing outer origin-id")}},
        {QStringLiteral("id1"), bob, alice, device, key, {false, QStringLiteral("meta/@id != outer origin-id")}},
        {id, QStringLiteral("eve@x"), alice, device, key, {false, QStringLiteral("meta/@from mismatch")}},
        {id, bob, QStringLiteral("carol@x"), device, key, {false, QStringLiteral("meta/@to mismatch")}},
        {id, bob, alice, std::nullopt, key, {false, QStringLiteral("sender device unknown and unbound")}},
        {id, bob, alice, device, QString(), {false, QStringLiteral("session key != sender device key")}},
        {id, bob, alice, device, QStringLiteral("OTHER"), {false, QStringLiteral("session key != sender device key")}},
        // Earlier tests win over later ones.
        {QStringLiteral("x"), QStringLiteral("eve@x"), alice, std::nullopt, QString(),
         {false, QStringLiteral("meta/@id != outer origin-id")}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(checkEnvelope(env, c.sender, c.origin, c.recipient, c.device, c.sessionKey), c.expected)
            << c.expected.reason.toStdString();
}

TEST(ResendRequest, BuildAndParse)
{
    // Building drops empty ids and repeats and keeps the order of first appearance: a, empty, b, a
    // becomes "a b". Since a space separates the ids, an id must not contain whitespace itself.
    EXPECT_EQ(buildResendRequest({QStringLiteral("a"), QString(), QStringLiteral("b"), QStringLiteral("a")}),
              QStringLiteral("<resend xmlns=\"urn:ostrel:e2e:0\" ids=\"a b\"/>"));
    EXPECT_EQ(buildResendRequest({QStringLiteral("x\"y")}), QStringLiteral("<resend xmlns=\"urn:ostrel:e2e:0\" ids=\"x&quot;y\"/>"));
    // Parsing splits on any run of spaces or tabs but keeps repeats, unlike building, so a caller
    // that must handle each id once has to remove duplicates.
    EXPECT_EQ(parseResendRequest(QStringLiteral("<resend xmlns=\"urn:ostrel:e2e:0\" ids=\"  a  b a\tc \"/>")),
              (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("c")}));
    // The text is envelope content, which may hold several top-level elements, so the request is
    // found behind a sibling and whatever its namespace.
    EXPECT_EQ(parseResendRequest(QStringLiteral("<other/><r:resend xmlns:r=\"urn:x\" ids=\"z\"/>")), QStringList{QStringLiteral("z")});
    // Unreadable input gives an empty list and no exception, unlike parseEnvelope.
    for (const char *none : {"not <xml", "<other ids=\"a\"/>", ""})
        EXPECT_TRUE(parseResendRequest(QString::fromLatin1(none)).isEmpty()) << none;
}

TEST(DeviceSignature, ClaimedKeyMustCarryTheDeviceSignature)
{
    QByteArray pub(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    QByteArray sec(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized);
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(pub.data()), reinterpret_cast<unsigned char *>(sec.data()));
    // The signature covers the key's text exactly as written, not the bytes it encodes, so this
    // text does not even have to be a real key.
    const QByteArray key = "otkKEYtext";
    QByteArray sig(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char *>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(key.constData()), quint64(key.size()),
                         reinterpret_cast<const unsigned char *>(sec.constData()));
    // Unpadded base64, as the native library writes it.
    const QString ed = QString::fromLatin1(pub.toBase64(QByteArray::OmitTrailingEquals));
    const QString s = QString::fromLatin1(sig.toBase64(QByteArray::OmitTrailingEquals));
    // The valid case comes first, so the refusals after it cannot be due to bad setup. Another key
    // text, an empty signature and a public key that is not base64 all give false without
    // throwing.
    EXPECT_TRUE(verifyDeviceSignature(ed, QString::fromLatin1(key), s));
    EXPECT_FALSE(verifyDeviceSignature(ed, QStringLiteral("otherKEY"), s));
    EXPECT_FALSE(verifyDeviceSignature(ed, QString::fromLatin1(key), QString()));
    EXPECT_FALSE(verifyDeviceSignature(QStringLiteral("%%"), QString::fromLatin1(key), s));
}
