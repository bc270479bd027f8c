/*
 * Converts the signed device list to and from XML and makes or checks the master key's signature
 * over it. The signature does not cover the XML: signDeviceList and verifyDeviceList both rebuild
 * the same plain text through canonicalDeviceList, and both first insist that the keys are in one
 * exact spelling. When publishing, signing comes first and its result goes into
 * buildDeviceListXml. When reading, parseDeviceListXml gives unverified data that verifyDeviceList
 * then has to accept. Key bundles and single device signatures are handled alongside, with the
 * same libsodium calls.
 */
#include "crypto/e2e/e2e_device_list.h"

#include "crypto/e2e/e2e_bytes.h"
#include "crypto/e2e/e2e_exception.h"
#include "xmpp/xml_element.h"

#include <sodium.h>

#include <algorithm>

namespace ostrel {

namespace {

// QSet has no defined iteration order. Without the sort, signer and verifier could turn the same
// set into different bytes and the signature would fail.
QList<qint64> sortedIds(const QSet<qint64> &ids)
{
    QList<qint64> out(ids.begin(), ids.end());
    std::sort(out.begin(), out.end());
    return out;
}

// A missing attribute and one that is not a number both give none, so the caller picks the
// fallback. For example " 7 " gives 7 and "7a" gives none.
std::optional<qint64> integerOf(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Looks at direct children and takes the first match. A missing child reads the same as an empty
// one.
QString childText(const xmpp::XmlElement &parent, QStringView localName)
{
    for (const auto &child : parent.children())
        if (child.name() == localName)
            return child.innerText();
    return {};
}

const unsigned char *bytes(const QByteArray &b)
{
    return reinterpret_cast<const unsigned char *>(b.constData());
}

// Exactly the standard base64 of 32 bytes, padded or not, with nothing around it: such a text holds no line
// break, so the canonical text cannot be re-cut into other fields.
bool isCanonicalKeyText(const QString &text)
{
    // 32 bytes encode to 43 characters plus one "=", so 43 is the length without padding and 44
    // the length with it.
    if (text.size() != 43 && text.size() != 44)
        return false;
    const QByteArray latin = text.toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(latin, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != qsizetype(crypto_sign_PUBLICKEYBYTES))
        return false;
    // Encoding again catches a second spelling of the same key: 43 characters carry 258 bits, two
    // more than the key needs, and a decoder may ignore those spare bits.
    const QByteArray again = text.size() == 44 ? decoded.decoded.toBase64()
                                               : decoded.decoded.toBase64(QByteArray::OmitTrailingEquals);
    return again == latin;
}

// An account with no devices passes as long as the master key itself is canonical.
bool keysCanonical(const QList<E2eDeviceEntry> &entries, const QString &mskPublic)
{
    if (!isCanonicalKeyText(mskPublic))
        return false;
    return std::all_of(entries.begin(), entries.end(), [](const E2eDeviceEntry &e) {
        return isCanonicalKeyText(e.curve25519) && isCanonicalKeyText(e.ed25519);
    });
}

} // namespace

// The signature is written as given, not computed here. Entries, master key, revoked ids and
// version must be the ones it was made over, or the receiver's check fails.
QString buildDeviceListXml(const QList<E2eDeviceEntry> &entries, const QString &mskPublic,
                           const QSet<qint64> &revoked, const QString &signature, qint64 version)
{
    xmpp::XmlElement devices(QStringLiteral("devices"), QStringLiteral("urn:ostrel:e2e:0"));
    devices.setAttribute(QStringLiteral("version"), QString::number(version));
    devices.appendTextChild(QStringLiteral("msk"), mskPublic);
    for (const E2eDeviceEntry &e : entries) {
        xmpp::XmlElement device(QStringLiteral("device"));
        device.setAttribute(QStringLiteral("rid"), QString::number(e.deviceId));
        device.appendTextChild(QStringLiteral("curve25519"), e.curve25519);
        device.appendTextChild(QStringLiteral("ed25519"), e.ed25519);
        devices.appendChild(std::move(device));
    }
    for (qint64 id : sortedIds(revoked)) {
        xmpp::XmlElement entry(QStringLiteral("revoked"));
        entry.setAttribute(QStringLiteral("rid"), QString::number(id));
        devices.appendChild(std::move(entry));
    }
    devices.appendTextChild(QStringLiteral("signature"), signature);
    return devices.toString();
}

// Checks the structure but not the signature. Missing values become 0 or empty text instead of
// raising, and unknown children are skipped.
E2eParsedDeviceList parseDeviceListXml(const QString &xml)
{
    QString error;
    const std::optional<xmpp::XmlElement> root = xmpp::XmlElement::parse(xml, &error);
    if (!root)
        throw E2eException(QStringLiteral("E2E: malformed device list: ") + error);
    if (root->name() != u"devices")
        throw E2eException(QStringLiteral("E2E: not a device list"));
    E2eParsedDeviceList list;
    list.version = integerOf(root->attributeIfPresent(u"version")).value_or(0);
    list.mskPublic = childText(*root, u"msk");
    list.signature = childText(*root, u"signature");
    for (const auto &child : root->children()) {
        if (child.name() == u"device") {
            E2eDeviceEntry entry;
            // A device without a readable id stays in the list as id 0, so it still takes part in
            // the text that is verified.
            entry.deviceId = integerOf(child.attributeIfPresent(u"rid")).value_or(0);
            entry.curve25519 = childText(child, u"curve25519");
            entry.ed25519 = childText(child, u"ed25519");
            list.entries << entry;
        } else if (child.name() == u"revoked") {
            if (const auto id = integerOf(child.attributeIfPresent(u"rid")))
                list.revoked.insert(*id);
        }
    }
    return list;
}

// One field per line. Version 3 with device 5 gives the v1 header, 3, the master key, 5 and the
// device's two keys. With ids 9 and 4 revoked, the header becomes v2 and the text ends in the
// lines revoked, 4, 9. Any change to this layout invalidates existing signatures.
QByteArray canonicalDeviceList(const QList<E2eDeviceEntry> &entries, const QString &mskPublic,
                               const QSet<qint64> &revoked, qint64 version)
{
    QList<E2eDeviceEntry> sorted = entries;
    // Entries that share an id keep the order they were given in.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const E2eDeviceEntry &a, const E2eDeviceEntry &b) { return a.deviceId < b.deviceId; });
    QString text = revoked.isEmpty() ? QStringLiteral("ostrel-e2e-devices-v1") : QStringLiteral("ostrel-e2e-devices-v2");
    text += QLatin1Char('\n') + QString::number(version) + QLatin1Char('\n') + mskPublic;
    for (const E2eDeviceEntry &e : sorted)
        text += QLatin1Char('\n') + QString::number(e.deviceId) + QLatin1Char('\n') + e.curve25519 +
                QLatin1Char('\n') + e.ed25519;
    if (!revoked.isEmpty()) {
        text += QStringLiteral("\nrevoked");
        for (qint64 id : sortedIds(revoked))
            text += QLatin1Char('\n') + QString::number(id);
    }
    return text.toUtf8();
}

// Checks everything before it signs, so a bad key raises and no signature comes out.
QString signDeviceList(const QList<E2eDeviceEntry> &entries, const QString &mskPublic, const QString &mskPrivate,
                       const QSet<qint64> &revoked, qint64 version)
{
    QByteArray seed = decodeBase64Text(mskPrivate, "master signing key");
    // Set up right after decoding, so that the seed is also wiped when a later check throws.
    WipeOnExit wipeSeed(seed);
    const QByteArray pub = decodeBase64Text(mskPublic, "master public key");
    // libsodium takes bare pointers and reads fixed lengths, so a short buffer would be read past
    // its end.
    if (seed.size() != crypto_sign_SEEDBYTES || pub.size() != crypto_sign_PUBLICKEYBYTES)
        throw E2eException(QStringLiteral("E2E: master signing key has the wrong size"));
    QByteArray derived(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    QByteArray secret(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized);
    WipeOnExit wipeSecret(secret);
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(derived.data()),
                             reinterpret_cast<unsigned char *>(secret.data()), bytes(seed));
    // A signature from a mismatched pair would fail for everyone who checks it against mskPublic.
    if (derived != pub)
        throw E2eException(QStringLiteral("E2E: master public key does not match the signing key"));
    // decodeBase64Text trims white space, so a key text with a trailing line break gets past the
    // size check above and is refused here.
    if (!keysCanonical(entries, mskPublic))
        throw E2eException(QStringLiteral("E2E: device list key is not a 32-byte base64 key"));
    const QByteArray message = canonicalDeviceList(entries, mskPublic, revoked, version);
    // Detached Ed25519 signatures have a fixed length, hence no length output is requested below.
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr, bytes(message),
                         quint64(message.size()), bytes(secret));
    return QString::fromLatin1(signature.toBase64());
}

bool verifyDeviceList(const QList<E2eDeviceEntry> &entries, const QString &mskPublic, const QSet<qint64> &revoked,
                      const QString &signature, qint64 version)
{
    // Tested before decoding, so that an empty key beside an undecodable signature gives false and
    // not an exception.
    if (mskPublic.trimmed().isEmpty() || signature.trimmed().isEmpty())
        return false;
    const QByteArray sig = decodeBase64Text(signature, "device list signature");
    const QByteArray pub = decodeBase64Text(mskPublic, "master public key");
    if (sig.size() != crypto_sign_BYTES || pub.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    // The same condition as in signDeviceList, so a list that signing would refuse is not accepted
    // here either.
    if (!keysCanonical(entries, mskPublic))
        return false;
    const QByteArray message = canonicalDeviceList(entries, mskPublic, revoked, version);
    return crypto_sign_verify_detached(bytes(sig), bytes(message), quint64(message.size()), bytes(pub)) == 0;
}

bool verifyDeviceList(const E2eParsedDeviceList &list)
{
    return verifyDeviceList(list.entries, list.mskPublic, list.revoked, list.signature, list.version);
}

// Derives the full key pair, since libsodium yields both halves together, and wipes the secret
// half on return. The result is padded base64 of 44 characters, which passes the canonical key
// check.
QString masterPublicKeyFromSeed(const QString &mskPrivate)
{
    QByteArray seed = decodeBase64Text(mskPrivate, "master signing key");
    WipeOnExit wipeSeed(seed);
    if (seed.size() != crypto_sign_SEEDBYTES)
        throw E2eException(QStringLiteral("E2E: master signing key has the wrong size"));
    QByteArray pub(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    QByteArray secret(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized);
    WipeOnExit wipeSecret(secret);
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(pub.data()),
                             reinterpret_cast<unsigned char *>(secret.data()), bytes(seed));
    return QString::fromLatin1(pub.toBase64());
}

// Device 7 gives "urn:ostrel:e2e:bundle:7".
QString e2eBundleNode(qint64 deviceId)
{
    return QLatin1String(kE2eBundleNodePrefix) + QString::number(deviceId);
}

// Both signatures are copied from the bundle, not computed. One goes inside fallback_key next to
// the key, the other directly under the root.
QString buildBundleXml(const E2eBundle &b, qint64 deviceId)
{
    xmpp::XmlElement bundle(QStringLiteral("bundle"), QStringLiteral("urn:ostrel:e2e:0"));
    bundle.setAttribute(QStringLiteral("rid"), QString::number(deviceId));
    bundle.appendTextChild(QStringLiteral("curve25519"), b.curve25519);
    bundle.appendTextChild(QStringLiteral("ed25519"), b.ed25519);
    xmpp::XmlElement fallback(QStringLiteral("fallback_key"));
    fallback.setAttribute(QStringLiteral("id"), b.fallbackKeyId);
    fallback.appendTextChild(QStringLiteral("key"), b.fallbackKey);
    fallback.appendTextChild(QStringLiteral("signature"), b.fallbackSignature);
    bundle.appendChild(std::move(fallback));
    bundle.appendTextChild(QStringLiteral("signature"), b.signature);
    return bundle.toString();
}

// Unlike verifyDeviceList, this turns a decoding error into false, so callers need no handler for
// it. The message is checked exactly as passed, without trimming.
bool verifyDeviceSignature(const QString &ed25519, const QString &message, const QString &signature)
{
    try {
        const QByteArray pub = decodeBase64Text(ed25519, "identity key");
        const QByteArray sig = decodeBase64Text(signature, "signature");
        if (pub.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES)
            return false;
        const QByteArray text = message.toUtf8();
        return crypto_sign_verify_detached(bytes(sig), bytes(text), quint64(text.size()), bytes(pub)) == 0;
    } catch (const E2eException &) {
        return false;
    }
}

} // namespace ostrel
