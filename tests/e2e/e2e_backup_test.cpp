// The history backup blob (layout, sealing, what does not open) and the backup client's chunking decisions
// against a scripted component that answers in the component's wire format.
#include "crypto/e2e/e2e_aes_gcm.h"
#include "crypto/e2e/e2e_backup.h"
#include "crypto/e2e/e2e_exception.h"
#include "crypto/e2e/e2e_sealed_backup.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <functional>
#include <memory>
#include <vector>

using namespace ostrel;
using namespace ostrel::test;
using xmpp::XmlElement;

namespace {

// Encodes 32 copies of one character as base64, the length the backup functions demand of a key.
// Two different fill characters give two well-formed keys, so a test using 'x' against a blob
// sealed with 'k' gets past the key checks and fails at authentication.
QString keyText(char fill)
{
    return QString::fromLatin1(QByteArray(32, fill).toBase64());
}

// Qt's default decoding skips characters outside the alphabet instead of reporting them, so this
// helper can't tell good text from bad. Checks on malformed text have to go through the backup
// functions themselves.
QByteArray bytesOf(const QString &blob)
{
    return QByteArray::fromBase64(blob.toLatin1());
}

QString textOf(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// Returns the message of an E2eException, or an empty string when fn finishes normally, so
// comparing with an empty string means "it worked". Exceptions of another type pass through and
// fail the test.
QString errorOf(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const E2eException &e) {
        return e.message();
    }
    return {};
}

} // namespace

TEST(BackupBlob, LayoutIsVersionNonceCiphertextTag)
{
    const QString key = keyText('k');
    const QByteArray json = R"({"version":3,"rows":[],"sessions":[]})";
    // Eight different bytes, so a wrong byte order or a truncated version would show up in the
    // comparison with the first eight bytes.
    const quint64 version = 0x0102030405060708ULL;
    const QString blob = sealBackupNow(key, json, version);
    const QByteArray raw = bytesOf(blob);
    // GCM ciphertext is as long as its plaintext, so the 37 bytes of JSON give 8 + 12 + 37 + 16 =
    // 73. This is fatal on mismatch because the offsets used below depend on it.
    ASSERT_EQ(raw.size(), 8 + 12 + json.size() + 16);
    EXPECT_EQ(raw.left(8), QByteArray::fromHex("0102030405060708"));

    // The rest is plain AES-256-GCM with the version bytes as associated data; check it independently.
    EXPECT_EQ(qFromBigEndian<quint64>(raw.constData()), version);
    const QByteArray nonce = raw.mid(8, 12);
    // The ciphertext starts at 20, after 8 version and 12 nonce bytes. Finding the JSON there
    // would mean it was stored unencrypted.
    EXPECT_NE(raw.mid(20, json.size()), json);

    const E2eOpenedBackup opened = openBackupNow(key, blob);
    EXPECT_EQ(opened.version, version);
    EXPECT_EQ(opened.payloadJson, json);

    // A fresh nonce every time: the same history never seals to the same text.
    const QString again = sealBackupNow(key, json, version);
    EXPECT_NE(again, blob);
    EXPECT_NE(bytesOf(again).mid(8, 12), nonce);

    // Off the calling thread, the same contents.
    const auto background = runTask(sealBackup(key, json, 7));
    ASSERT_TRUE(background);
    const auto reopened = runTask(openBackup(key, *background));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->version, 7u);
    EXPECT_EQ(reopened->payloadJson, json);

    // An empty export still seals to 36 bytes and opens.
    const QString empty = sealBackupNow(key, QByteArray(), 1);
    EXPECT_EQ(bytesOf(empty).size(), 36);
    EXPECT_EQ(openBackupNow(key, empty).payloadJson, QByteArray());

    // Every padding case of the text is standard base64.
    for (int size = 0; size < 6; ++size) {
        // Sizes 0 to 5 give blobs of 36 to 41 bytes, whose remainders by 3 are 0, 1, 2, 0, 1, 2.
        // That covers no padding, "==" and "=" twice each.
        const QByteArray payload(size, 'p');
        const QString text = sealBackupNow(key, payload, 2);
        // Decoding and encoding again must give back the identical text, which rules out missing
        // padding, line breaks and the URL alphabet.
        EXPECT_EQ(text, textOf(bytesOf(text))) << size;
        EXPECT_EQ(openBackupNow(key, text).payloadJson, payload) << size;
    }
}

TEST(BackupBlob, WhatDoesNotOpen)
{
    const QString key = keyText('k');
    const QByteArray raw = bytesOf(sealBackupNow(key, QByteArrayLiteral("{\"rows\":[1,2,3]}"), 4));
    // Flips the lowest bit of one byte in a copy. An XOR with 1 can't leave the byte as it was, so
    // the damage is certain, and raw stays intact for the other cases.
    auto flipped = [&](qsizetype at) {
        QByteArray copy = raw;
        copy[at] = char(copy[at] ^ 0x01);
        return textOf(copy);
    };
    struct Case {
        const char *name;
        QString key;
        QString blob;
        QString error;
    };
    const QString authFailed = QStringLiteral("E2E: backup authentication failed");
    // The 16-byte payload makes raw 52 bytes: version 0 to 7, nonce 8 to 19, ciphertext 20 to 35,
    // tag 36 to 51. The flipped offsets 7, 8, 21 and 51 hit one field each. The 36-byte case joins
    // header and tag with the ciphertext cut out, so it meets the minimum length and fails only on
    // the tag. Putting "@@@@" in front keeps the length a multiple of 4, which leaves the alphabet
    // as the reason for refusal.
    const std::vector<Case> cases = {
        {"wrong key", keyText('x'), textOf(raw), authFailed},
        {"version byte changed (associated data)", key, flipped(7), authFailed},
        {"nonce byte changed", key, flipped(8), authFailed},
        {"ciphertext byte changed", key, flipped(21), authFailed},
        {"tag byte changed", key, flipped(raw.size() - 1), authFailed},
        {"35 bytes", key, textOf(raw.left(35)), QStringLiteral("E2E: backup blob too short")},
        {"36 bytes that are not a backup", key, textOf(raw.left(20) + raw.right(16)), authFailed},
        {"empty", key, QString(), QStringLiteral("E2E: backup blob too short")},
        {"not base64", key, QStringLiteral("@@@@") + textOf(raw), QStringLiteral("E2E: invalid base64 in backup blob")},
        {"short key", QString::fromLatin1(QByteArray(16, 'k').toBase64()), textOf(raw),
         QStringLiteral("E2E: backup key must be 32 bytes")},
        {"key not base64", QStringLiteral("not a key!"), textOf(raw), QStringLiteral("E2E: invalid base64 in backup key")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(errorOf([&] { (void)openBackupNow(c.key, c.blob); }), c.error) << c.name;
    }
    // The background variant reports the same error to its awaiter.
    EXPECT_THROW((void)runTask(openBackup(keyText('x'), textOf(raw))), E2eException);
    // "AAAA" is valid base64 but decodes to three bytes, so sealing checks the key's length just
    // as opening does.
    EXPECT_EQ(errorOf([&] { (void)sealBackupNow(QStringLiteral("AAAA"), QByteArray("x"), 1); }),
              QStringLiteral("E2E: backup key must be 32 bytes"));
}

TEST(BackupBlob, ChunkCountIsTheCeilingOf32768Characters)
{
    // The pairs sit on both sides of each edge: 32768 still fits one chunk and 32769 needs two.
    // Length 0 gives no chunk at all, and 327685 gives ten full chunks and one of five characters.
    const std::vector<std::pair<qsizetype, qsizetype>> cases = {
        {0, 0}, {1, 1}, {32767, 1}, {32768, 1}, {32769, 2}, {65536, 2}, {65537, 3}, {10 * 32768 + 5, 11}};
    for (const auto &[length, chunks] : cases)
        EXPECT_EQ(backupChunkCount(length), chunks) << length;
}

// Plaintext of `size` bytes that does not repeat within a chunk.
QByteArray exportOf(qsizetype size)
{
    // Left uninitialized because the loop below writes each byte.
    QByteArray out(size, Qt::Uninitialized);
    // Each row of 26 letters is shifted by one from the row before: index 0 gives 'a', 1 gives 'h'
    // and 26 gives 'b'. A letter depends on its index alone, so calls with the same size agree and
    // a shorter export is a prefix of a longer one.
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char('a' + (i * 7 + i / 26) % 26);
    return out;
}

TEST(BackupBlob, SealedFileIsTheSameBlobChunkByChunk)
{
    const QString key = keyText('k');
    // Blob sizes around the chunk edge (24540 bytes of export make exactly 32768 characters) and an export
    // longer than one encryption piece.
    struct Case {
        qsizetype exportBytes;
        qsizetype piece; // appended in pieces of this size
        qsizetype chunks;
    };
    // 24540 bytes plus 36 of overhead are 24576, which base64 turns into 32768 characters, exactly
    // one chunk. One byte more gives 32772 characters and a second chunk. The last case gives
    // 614443 bytes, 819260 characters, just past 25 chunks and so 26.
    for (const Case &c : {Case{0, 1, 1}, Case{1, 1, 1}, Case{24540, 4096, 1}, Case{24541, 24541, 2},
                          Case{3 * 24576 + 100, 1000, 4}, Case{600 * 1024 + 7, 300 * 1024, 26}}) {
        const QByteArray plain = exportOf(c.exportBytes);
        TempDir dir;
        // Declared outside the inner block because the text is opened again after the sealed file
        // object has been destroyed.
        QString blob;
        {
            // The inner block ends this object's life before the directory is checked for
            // leftovers. Moving it to the outer scope would make that check see a file still in
            // use.
            E2eSealedBackupFile sealed(key, 77, dir.path());
            // The last piece is cut to what remains. With an empty export the loop doesn't run, so
            // finish() must produce a valid blob with no append() before it.
            for (qsizetype at = 0; at < plain.size(); at += c.piece)
                sealed.append(plain.constData() + at, std::min(c.piece, plain.size() - at));
            // Must come before blobChars(), blob() and chunk() are used: chunk() on an unfinished
            // file throws, as the end of this test shows.
            sealed.finish();
            EXPECT_EQ(backupChunkCount(sealed.blobChars()), c.chunks) << c.exportBytes;
            blob = sealed.blob();
            EXPECT_EQ(blob.size(), sealed.blobChars()) << c.exportBytes;

            // The chunks are the whole blob's text cut every 32768 characters.
            QString joined;
            for (qsizetype seq = 0; seq < c.chunks; ++seq) {
                const QString chunk = sealed.chunk(seq);
                EXPECT_EQ(chunk, blob.mid(seq * kBackupChunkChars, kBackupChunkChars)) << c.exportBytes << " #" << seq;
                joined += chunk;
            }
            EXPECT_EQ(joined, blob) << c.exportBytes;
            // Asking for the sequence number just past the end yields an empty text and no
            // exception. With one chunk, for example, chunk(1) is empty.
            EXPECT_TRUE(sealed.chunk(c.chunks).isEmpty()) << c.exportBytes;

            // Whatever file holds it meanwhile never holds the export itself.
            for (const QString &name : QDir(dir.path()).entryList(QDir::Files)) {
                QFile file(dir.file(name));
                ASSERT_TRUE(file.open(QIODevice::ReadOnly));
                // The stored form is the decoded blob, not its base64 text. The comparison covers
                // the entire file, so neither extra plaintext nor stray trailing bytes would pass.
                EXPECT_EQ(file.readAll(), bytesOf(blob)) << c.exportBytes;
            }
        }
        // Nothing is left with the object gone.
        EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty()) << c.exportBytes;

        // The whole-blob reader (and so every restore) opens it.
        const E2eOpenedBackup opened = openBackupNow(key, blob);
        EXPECT_EQ(opened.version, 77u) << c.exportBytes;
        EXPECT_EQ(opened.payloadJson, plain) << c.exportBytes;
        // Authentication has to fail for blobs written piece by piece as well, including the one
        // for an empty export, where the tag covers no ciphertext.
        EXPECT_EQ(errorOf([&] { (void)openBackupNow(keyText('x'), blob); }),
                  QStringLiteral("E2E: backup authentication failed"))
            << c.exportBytes;
    }

    TempDir dir;
    // The key is checked in the constructor, so a bad key fails before any export has been handed
    // over.
    EXPECT_EQ(errorOf([&] { E2eSealedBackupFile bad(QStringLiteral("AAAA"), 1, dir.path()); }),
              QStringLiteral("E2E: backup key must be 32 bytes"));
    // A directory that doesn't exist must raise an E2eException from the constructor. Any
    // non-empty message passes; its wording is not fixed here.
    EXPECT_FALSE(errorOf([&] { E2eSealedBackupFile nowhere(key, 1, dir.file(QStringLiteral("missing/dir"))); })
                     .isEmpty());
    // Read before the tag is written: refused rather than a blob that does not open.
    E2eSealedBackupFile open(key, 1, dir.path());
    open.append("abc", 3);
    EXPECT_EQ(errorOf([&] { (void)open.chunk(0); }), QStringLiteral("E2E: sealed backup not finished"));
}

// The whole export read back through a received file's reader, in pieces of `piece` bytes.
QByteArray exportThrough(const E2eReceivedBackupFile &file, const QString &key, qsizetype piece)
{
    // The file must have been authenticated first, otherwise exportReader() throws instead of
    // returning a reader.
    auto read = file.exportReader(key);
    QByteArray out;
    QByteArray buffer(piece, Qt::Uninitialized);
    // The reader returns how many bytes it wrote and may return fewer than asked, so just n bytes
    // are taken from the buffer. Zero or a negative value ends the loop.
    for (qsizetype n; (n = read(buffer.data(), piece)) > 0;)
        out.append(buffer.constData(), n);
    return out;
}

TEST(BackupBlob, ReceivedFileOpensExactlyWhatTheWholeTextOpens)
{
    const QString key = keyText('k');
    // 70,036 bytes: a blob of three chunks whose text ends in "==".
    const QByteArray plain = exportOf(70000);
    const QString text = sealBackupNow(key, plain, 9);
    // The cases below chop one or two padding characters or add a third, so they mean what their
    // names say only when the text ends in exactly this padding.
    ASSERT_TRUE(text.endsWith(QStringLiteral("==")));
    const QByteArray raw = bytesOf(text);
    auto replaced = [&](qsizetype at, QChar c) {
        QString copy = text;
        copy[at] = c;
        return copy;
    };
    // A character of the last chunk changed: it still decodes, but to other bytes.
    const qsizetype lastChunk = text.size() - 40;
    // Picks a letter that differs from the present one, so the text really changes. The text has
    // 93384 characters, so the position is 93344, in the third chunk and at the start of a group
    // of four. It decodes to byte 70008, which is still ciphertext, as that ends at 70020.
    const QChar other = text[lastChunk] == u'A' ? u'B' : u'A';
    struct Case {
        const char *name;
        QString key;
        QString blob;
    };
    // No expected result is listed, because it is taken from the whole-text reader. The first
    // three cases open; the others differ in which check refuses them, and the streaming reader
    // has to give the same message for each.
    const std::vector<Case> cases = {
        {"as sealed", key, text},
        {"blanks around", key, QStringLiteral(" \n\t") + text + QStringLiteral("\r\n ")},
        {"without padding", key, text.chopped(2)},
        {"blank inside", key, text.left(40000) + QLatin1Char(' ') + text.mid(40000)},
        {"newline at a range edge", key, text.left(kBackupChunkChars) + QLatin1Char('\n') + text.mid(kBackupChunkChars)},
        {"padding inside", key, replaced(100, u'=')},
        {"three padding characters", key, text + QLatin1Char('=')},
        {"padding with a length not a multiple of 4", key, text.chopped(1)},
        {"character outside Latin-1", key, replaced(500, QChar(0x0436))},
        {"Latin-1 character that is not base64", key, replaced(500, QChar(0xe9))},
        {"last chunk damaged", key, replaced(lastChunk, other)},
        {"tag damaged", key, textOf(raw.chopped(1) + char(raw.back() ^ 0x01))},
        {"last chunk missing", key, text.left(2 * kBackupChunkChars)},
        {"35 bytes", key, textOf(raw.left(35))},
        {"only blanks", key, QStringLiteral("   ")},
        {"wrong key", keyText('x'), text},
        {"short key", QString::fromLatin1(QByteArray(16, 'k').toBase64()), text},
    };
    int opened = 0;
    for (const Case &c : cases) {
        // openBackupNow() is the reference here. An empty message means the blob opens, and
        // anything else is the exact error the received file must report.
        const QString expected = errorOf([&] { (void)openBackupNow(c.key, c.blob); });
        // 3 and 4093 are not multiples of 4, so pieces end inside base64 groups and the file has
        // to carry leftover characters into the next append(). The last value is longer than the
        // text and hands it over in a single call.
        for (const qsizetype range : {qsizetype(3), qsizetype(4093), kBackupChunkChars, c.blob.size() + 1}) {
            TempDir dir;
            E2eReceivedBackupFile file(dir.path());
            for (qsizetype at = 0; at < c.blob.size(); at += range)
                file.append(c.blob.mid(at, range));
            // Counts characters as received, including blanks and characters that are not base64,
            // so the count holds even for text that will be refused.
            EXPECT_EQ(file.chars(), c.blob.size()) << c.name;
            quint64 version = 0;
            // append() must take damaged text without throwing. The verdict comes from
            // authenticate(), and it must not depend on how the text was cut.
            EXPECT_EQ(errorOf([&] { version = file.authenticate(c.key); }), expected) << c.name << " / " << range;
            if (!expected.isEmpty()) {
                // Nothing of a blob that did not open can be read.
                EXPECT_EQ(errorOf([&] { (void)file.exportReader(c.key); }), QStringLiteral("E2E: backup not authenticated"))
                    << c.name;
                continue;
            }
            ++opened;
            EXPECT_EQ(version, 9u) << c.name;
            // The same range is used as the read size, so the export is also read back in pieces
            // of 3 bytes and in one piece larger than itself.
            EXPECT_EQ(exportThrough(file, c.key, range), openBackupNow(c.key, c.blob).payloadJson) << c.name << " / " << range;
            // Only the blob's own bytes were kept.
            for (const QString &name : QDir(dir.path()).entryList(QDir::Files)) {
                QFile kept(dir.file(name));
                ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
                // Blanks around the text and missing padding leave no trace: all three accepted
                // spellings end up as the same bytes on disk.
                EXPECT_EQ(kept.readAll(), raw) << c.name;
            }
        }
    }
    // Three cases open, each with four ranges. Without this count, the test would also pass if
    // both readers refused everything.
    EXPECT_EQ(opened, 3 * 4);

    // A read that starts again keeps nothing of the first attempt; the background variant gives the version.
    TempDir dir;
    auto file = std::make_shared<E2eReceivedBackupFile>(dir.path());
    // Text that could not be decoded, followed by 1000 genuine characters. If restart() kept the
    // error, authentication would fail; if it kept the characters, the start of the blob would be
    // there twice.
    file->append(QStringLiteral("@@@@"));
    file->append(text.left(1000));
    file->restart();
    file->append(text);
    EXPECT_EQ(runTask(authenticateBackup(file, key)), std::optional<quint64>(9));
    EXPECT_EQ(exportThrough(*file, key, 1 << 20), plain);
    // An earlier success with the right key doesn't carry over: authenticating the same file with
    // another key still fails.
    EXPECT_THROW((void)runTask(authenticateBackup(file, keyText('x'))), E2eException);
}

// --- client against a scripted component

namespace {

// The test and the client's send function share one instance. A test sets the script fields before
// the call and reads the recorded requests afterwards; the hook may change the script in between.
struct Component {
    // The stanza text in the order sent. It is recorded before any reply is chosen, so requests
    // that get no answer count as well.
    std::vector<QString> requests;
    // Child element name of the request that is refused (error reply) and the chunk seq it applies to.
    QString refuse;
    // Negative refuses every request with that element name, whatever its sequence number.
    qint64 refuseSeq = -1;
    // Gives no reply at all, which the client must handle separately from an error reply.
    bool silent = false;
    // Empty means that no backup exists, and a read then gets a result without a backup element.
    QString stored;
    qint64 storedVersion = 0;
    // Answers reads in ranges (offset, max, length) when asked for them.
    bool ranges = false;
    // Added to the offset the component reports (a broken component).
    qint64 offsetSkew = 0;
    // Runs after each range answered (a concurrent upload can change the backup between two).
    std::function<void(Component &)> afterRange;
    // The length the component announces for ranges, when not the stored one's.
    qint64 announcedLength = -1;
};

// Callers take an empty result to mean that the attribute is absent.
QString attr(const XmlElement &e, const char *name)
{
    return e.attribute(QString::fromLatin1(name));
}

// Takes its arguments by value so that the coroutine frame owns them and they outlive the call
// that started it. The steps are: record, parse, decide on refusal, then build the reply as text
// and parse it, so the client reads elements that went through the real parser.
QCoro::Task<std::optional<XmlElement>> answer(std::shared_ptr<Component> c, QString iq, QString id)
{
    c->requests.push_back(iq);
    const auto parsed = XmlElement::parse(iq);
    // The check for children comes last and guards the front() call below. Each of these
    // conditions looks to the client like a request without an answer.
    if (!parsed || c->silent || parsed->children().empty())
        co_return std::nullopt;
    const XmlElement &child = parsed->children().front();
    // Matching is by the child element's name, so refusing "backup" hits both storing and reading,
    // as both use that element.
    const bool refused = child.name() == c->refuse
                         && (c->refuseSeq < 0 || attr(child, "seq").toLongLong() == c->refuseSeq);
    QString reply = QStringLiteral("<iq type=\"%1\" id=\"%2\" from=\"a@localhost\">")
                        .arg(refused ? QStringLiteral("error") : QStringLiteral("result"), id);
    // A request with an offset still gets the whole blob when ranges are off, like a component
    // that ignores the attribute.
    const bool range = c->ranges && !attr(child, "offset").isEmpty();
    if (!refused && child.name() == u"backup" && attr(*parsed, "type") == u"get" && !c->stored.isEmpty() && range) {
        const qint64 offset = attr(child, "offset").toLongLong();
        // Each arg() fills the lowest marker left, so the order of the calls matters. The blob
        // goes in last, and base64 has no percent sign that could be taken for a marker.
        reply += QStringLiteral("<backup xmlns=\"urn:ostrel:e2e:0\" version=\"%1\" offset=\"%2\" length=\"%3\">%4</backup>")
                     .arg(c->storedVersion)
                     .arg(offset + c->offsetSkew)
                     .arg(c->announcedLength >= 0 ? c->announcedLength : qint64(c->stored.size()))
                     .arg(c->stored.mid(offset, attr(child, "max").toLongLong()));
        // Runs after the reply text is built, so the range just answered still belongs to the old
        // backup and only the next request sees the change.
        if (c->afterRange)
            c->afterRange(*c);
    } else if (!refused && child.name() == u"backup" && attr(*parsed, "type") == u"get" && !c->stored.isEmpty()) {
        // A whole answer carries neither offset nor length, unlike a range.
        reply += QStringLiteral("<backup xmlns=\"urn:ostrel:e2e:0\" version=\"%1\">%2</backup>")
                     .arg(c->storedVersion)
                     .arg(c->stored);
    }
    if (!refused && child.name() == u"backup-status")
        reply += QStringLiteral("<backup-status xmlns=\"urn:ostrel:e2e:0\" version=\"3\" received=\"1\" total=\"4\"/>");
    if (refused)
        reply += QStringLiteral("<error type=\"modify\"><bad-request xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error>");
    reply += QStringLiteral("</iq>");
    co_return XmlElement::parse(reply);
}

// The lambda holds its own reference to the component, so a temporary client works while the test
// keeps its pointer for inspecting the requests.
E2eBackupClient clientFor(const std::shared_ptr<Component> &c)
{
    return E2eBackupClient([c](QString iq, QString id) { return answer(c, std::move(iq), std::move(id)); });
}

// Numbers are -1 when the attribute is missing, which keeps a plain upload apart from chunk 0. The
// last flag stays text so that "0" and absent remain different.
struct SentChunk {
    QString name;
    qint64 seq = -1;
    qint64 total = -1;
    QString last;
    qint64 length = 0;
    QString id;
};

// Every recorded request must parse and have a child element, since both are used without a check.
std::vector<SentChunk> sentOf(const Component &c)
{
    std::vector<SentChunk> out;
    for (const QString &text : c.requests) {
        const auto iq = XmlElement::parse(text);
        const XmlElement &child = iq->children().front();
        const QString seq = attr(child, "seq");
        const QString total = attr(child, "total");
        out.push_back({child.name(), seq.isEmpty() ? -1 : seq.toLongLong(), total.isEmpty() ? -1 : total.toLongLong(),
                       attr(child, "last"), child.text().size(), attr(*iq, "id")});
    }
    return out;
}

} // namespace

TEST(BackupClient, ChunkingByBlobLength)
{
    struct Case {
        qsizetype length;
        std::vector<SentChunk> expected; // name, seq, total, last, length
        std::vector<std::pair<int, int>> progress;
    };
    // Up to 32768 characters go out as one plain request with no status query and no progress. One
    // character more switches to chunks: a status query first, then the chunks, with progress
    // running from zero to the total. 98304 characters make three full chunks and no empty fourth,
    // so the flag for the last one sits on a full chunk.
    const std::vector<Case> cases = {
        {10, {{QStringLiteral("backup"), -1, -1, QString(), 10, {}}}, {}},
        {32768, {{QStringLiteral("backup"), -1, -1, QString(), 32768, {}}}, {}},
        {32769,
         {{QStringLiteral("backup-status"), -1, -1, QString(), 0, {}},
          {QStringLiteral("backup-chunk"), 0, 2, QStringLiteral("0"), 32768, {}},
          {QStringLiteral("backup-chunk"), 1, 2, QStringLiteral("1"), 1, {}}},
         {{0, 2}, {1, 2}, {2, 2}}},
        {3 * 32768,
         {{QStringLiteral("backup-status"), -1, -1, QString(), 0, {}},
          {QStringLiteral("backup-chunk"), 0, 3, QStringLiteral("0"), 32768, {}},
          {QStringLiteral("backup-chunk"), 1, 3, QStringLiteral("0"), 32768, {}},
          {QStringLiteral("backup-chunk"), 2, 3, QStringLiteral("1"), 32768, {}}},
         {{0, 3}, {1, 3}, {2, 3}, {3, 3}}},
    };
    for (const auto &c : cases) {
        auto component = std::make_shared<Component>();
        E2eBackupClient client = clientFor(component);
        std::vector<std::pair<int, int>> progress;
        const QString blob(c.length, QLatin1Char('A'));
        const auto ok = runTask(client.putChunked(blob, QStringLiteral("up-1"),
                                                  [&](int done, int total) { progress.emplace_back(done, total); },
                                                  QStringLiteral("a@localhost"), 9));
        EXPECT_EQ(ok, std::optional<bool>(true)) << c.length;
        const auto sent = sentOf(*component);
        // Fatal, because the loop below indexes both lists by the same position.
        ASSERT_EQ(sent.size(), c.expected.size()) << c.length;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].name, c.expected[i].name) << c.length << " #" << i;
            EXPECT_EQ(sent[i].seq, c.expected[i].seq) << c.length << " #" << i;
            EXPECT_EQ(sent[i].total, c.expected[i].total) << c.length << " #" << i;
            EXPECT_EQ(sent[i].last, c.expected[i].last) << c.length << " #" << i;
            EXPECT_EQ(sent[i].length, c.expected[i].length) << c.length << " #" << i;
            // Status query and every chunk share the upload's id.
            EXPECT_EQ(sent[i].id, QStringLiteral("up-1"));
        }
        EXPECT_EQ(progress, c.progress) << c.length;
    }
}

TEST(BackupClient, ASealedFileUploadsTheSameRequestsAsItsText)
{
    const QString key = keyText('k');
    // The three sizes give 184, 32772 and 163892 characters: a single request, two chunks and six
    // chunks.
    for (const qsizetype exportBytes : {qsizetype(100), qsizetype(24541), qsizetype(5 * 24576 + 3)}) {
        TempDir dir;
        auto sealed = std::make_shared<E2eSealedBackupFile>(key, 5, dir.path());
        const QByteArray plain = exportOf(exportBytes);
        sealed->append(plain.constData(), plain.size());
        sealed->finish();
        auto fromFile = std::make_shared<Component>();
        auto fromText = std::make_shared<Component>();
        std::vector<std::pair<int, int>> fileProgress, textProgress;
        EXPECT_EQ(runTask(putSealedBackup(
                      clientFor(fromFile), sealed, QStringLiteral("up"), [&](int d, int t) { fileProgress.emplace_back(d, t); },
                      QStringLiteral("a@localhost"), 5)),
                  std::optional<bool>(true));
        // Uses the text of the same sealed file. Sealing the export a second time would draw a new
        // nonce, and the requests could not be equal.
        EXPECT_EQ(runTask(clientFor(fromText).putChunked(
                      sealed->blob(), QStringLiteral("up"), [&](int d, int t) { textProgress.emplace_back(d, t); },
                      QStringLiteral("a@localhost"), 5)),
                  std::optional<bool>(true));
        EXPECT_EQ(fromFile->requests, fromText->requests) << exportBytes;
        EXPECT_EQ(fileProgress, textProgress) << exportBytes;
    }
    // A refused chunk ends the upload from a file too.
    TempDir dir;
    auto sealed = std::make_shared<E2eSealedBackupFile>(key, 6, dir.path());
    // 73728 bytes of export and 36 of overhead become 98352 characters, so there is a fourth chunk
    // of 48 characters. The refusal below hits exactly this last one, after all the others were
    // accepted.
    const QByteArray plain = exportOf(3 * 24576);
    sealed->append(plain.constData(), plain.size());
    sealed->finish();
    auto component = std::make_shared<Component>();
    component->refuse = QStringLiteral("backup-chunk");
    component->refuseSeq = 3;
    EXPECT_EQ(runTask(putSealedBackup(clientFor(component), sealed, QStringLiteral("u"), {}, QStringLiteral("a@localhost"), 6)),
              std::optional<bool>(false));
    EXPECT_EQ(sentOf(*component).size(), 5u); // status, chunks 0 to 3
}

TEST(BackupClient, RefusedOrUnansweredRequestsFail)
{
    // 65537 characters: two full chunks and a third with a single character.
    const QString threeChunks(2 * 32768 + 1, QLatin1Char('B'));
    {
        // The second chunk is refused: nothing after it is sent, progress stops at one.
        auto component = std::make_shared<Component>();
        component->refuse = QStringLiteral("backup-chunk");
        component->refuseSeq = 1;
        std::vector<std::pair<int, int>> progress;
        const auto ok = runTask(clientFor(component).putChunked(
            threeChunks, QStringLiteral("u"), [&](int d, int t) { progress.emplace_back(d, t); },
            QStringLiteral("a@localhost"), 2));
        EXPECT_EQ(ok, std::optional<bool>(false));
        EXPECT_EQ(sentOf(*component).size(), 3u); // status, chunk 0, chunk 1
        // Progress counts accepted chunks. The pair with 0 comes at the start and the one with 1
        // after chunk 0; the refused chunk adds nothing.
        EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}}));
    }
    {
        // A refused status query still uploads from chunk 0.
        auto component = std::make_shared<Component>();
        component->refuse = QStringLiteral("backup-status");
        const auto ok = runTask(clientFor(component).putChunked(threeChunks, QStringLiteral("u"), {},
                                                                QStringLiteral("a@localhost"), 2));
        EXPECT_EQ(ok, std::optional<bool>(true));
        const auto sent = sentOf(*component);
        ASSERT_EQ(sent.size(), 4u);
        // Index 0 is the refused status query, so the first chunk is at index 1.
        EXPECT_EQ(sent[1].seq, 0);
    }
    {
        auto component = std::make_shared<Component>();
        component->refuse = QStringLiteral("backup");
        EXPECT_EQ(runTask(clientFor(component).put(QStringLiteral("x"), QStringLiteral("u"), QStringLiteral("a@localhost"), 1)),
                  std::optional<bool>(false));
        // get reads an error reply like any other: no backup element, empty and 0; getOrNull knows better.
        EXPECT_EQ(runTask(clientFor(component).get(QStringLiteral("g"), QStringLiteral("a@localhost"))),
                  std::optional<E2eStoredBlob>(E2eStoredBlob{}));
        // The outer optional comes from runTask and the inner one from getOrNull(). An empty inner
        // value tells a refused read apart from "nothing stored", which get() reports in the same
        // way as a refusal.
        EXPECT_EQ(runTask(clientFor(component).getOrNull(QStringLiteral("g"), QStringLiteral("a@localhost"))),
                  std::optional<std::optional<E2eStoredBlob>>(std::optional<E2eStoredBlob>()));
    }
    {
        auto component = std::make_shared<Component>();
        component->silent = true;
        auto client = clientFor(component);
        EXPECT_EQ(runTask(client.putChunked(threeChunks, QStringLiteral("u"), {}, QStringLiteral("a@localhost"), 2)),
                  std::optional<bool>(false));
        EXPECT_EQ(runTask(client.status(QStringLiteral("s"), QStringLiteral("a@localhost"))),
                  std::optional<E2eBackupStatus>(E2eBackupStatus{}));
        EXPECT_EQ(runTask(client.get(QStringLiteral("g"), QStringLiteral("a@localhost"))),
                  std::optional<E2eStoredBlob>(E2eStoredBlob{}));
    }
    {
        auto component = std::make_shared<Component>();
        component->stored = QStringLiteral("QUJD");
        component->storedVersion = 12;
        auto client = clientFor(component);
        EXPECT_EQ(runTask(client.get(QStringLiteral("g"), QStringLiteral("a@localhost"))),
                  std::optional<E2eStoredBlob>(E2eStoredBlob{QStringLiteral("QUJD"), 12}));
        // The component's fixed answer has version 3, received 1 and total 4, while the result
        // type lists received, total, version.
        EXPECT_EQ(runTask(client.status(QStringLiteral("s"), QStringLiteral("a@localhost"))),
                  std::optional<E2eBackupStatus>(E2eBackupStatus{1, 4, 3}));
    }
}

TEST(BackupClient, ReadsTheBackupInRanges)
{
    const auto blobOf = [](qsizetype length, QChar fill) { return QString(length, fill); };
    // 98309 characters, so three full ranges and a fourth of five characters.
    const QString big = blobOf(3 * kBackupChunkChars + 5, QLatin1Char('A'));
    struct Case {
        const char *name;
        bool ranges;
        qint64 skew;
        bool replacedAfterFirst;
        std::optional<E2eStoredBlob> expected;
        size_t requests;
        // The replacement's length (none: 40000) and the announced length (none: the stored one's).
        qsizetype replacementLength = 40000;
        qint64 announced = -1;
    };
    // The same-length case shows that a change is noticed by version, since the length gives no
    // hint. With a skew of 3 the first reply claims offset 3 where 0 was asked for, and the read
    // ends without a result after that one request.
    const Case cases[] = {
        {"four ranges", true, 0, false, E2eStoredBlob{big, 7}, 4},
        {"a component without ranges answers whole", false, 0, false, E2eStoredBlob{big, 7}, 1},
        {"a new upload between two ranges: read again", true, 0, true, E2eStoredBlob{blobOf(40000, QLatin1Char('B')), 8}, 1 + 2},
        {"a new upload of the same length between two ranges: read again", true, 0, true,
         E2eStoredBlob{blobOf(big.size(), QLatin1Char('B')), 8}, 1 + 4, big.size()},
        {"ranges that do not follow each other", true, 3, false, std::nullopt, 1},
        {"an announced length above the maximum: refused at once", true, 0, false, std::nullopt, 1, 40000,
         kBackupMaxChars + 1},
    };
    for (const Case &c : cases) {
        auto component = std::make_shared<Component>();
        component->stored = big;
        component->storedVersion = 7;
        component->ranges = c.ranges;
        component->offsetSkew = c.skew;
        component->announcedLength = c.announced;
        if (c.replacedAfterFirst) {
            // The hook removes itself so that the backup changes only once. That statement comes
            // last because the assignment destroys the lambda along with its captured length.
            component->afterRange = [&blobOf, length = c.replacementLength](Component &self) {
                self.stored = blobOf(length, QLatin1Char('B'));
                self.storedVersion = 8;
                self.afterRange = {};
            };
        }
        const auto read = runTask(clientFor(component).getOrNull(QStringLiteral("g"), QStringLiteral("a@localhost")));
        // Fatal, because the next line dereferences the result.
        ASSERT_TRUE(read.has_value()) << c.name;
        EXPECT_EQ(*read, c.expected) << c.name;
        // A replaced backup costs one more request than the table lists: the range whose reply
        // reveals the new version. For the 40000-character replacement that makes 1 old range, 1
        // discarded and 2 for the new read, 4 in all.
        EXPECT_EQ(component->requests.size(), c.requests + (c.replacedAfterFirst ? 1 : 0)) << c.name;
        // Every range asks for at most one chunk.
        for (const QString &request : component->requests)
            EXPECT_TRUE(!c.ranges || request.contains(QStringLiteral("max=\"%1\"").arg(kBackupChunkChars))) << c.name;
    }
    // Nothing stored: empty and version 0, after one request.
    auto empty = std::make_shared<Component>();
    empty->ranges = true;
    EXPECT_EQ(runTask(clientFor(empty).get(QStringLiteral("g"), QStringLiteral("a@localhost"))),
              std::make_optional(E2eStoredBlob{}));
    EXPECT_EQ(empty->requests.size(), 1u);
}

TEST(BackupClient, ReadsTheBackupIntoAFileThatOpensAsTheBackupReadLast)
{
    const QString key = keyText('k');
    const QByteArray first = exportOf(60000);
    // Half as long as the first: 40048 characters against 80048. Anything left over from the first
    // attempt would show in the character count and in the export.
    const QByteArray second = exportOf(30000);
    auto component = std::make_shared<Component>();
    component->stored = sealBackupNow(key, first, 7);
    // Matches the version sealed into the blob. The hook changes both together too, so the
    // announced version and the authenticated one can be compared.
    component->storedVersion = 7;
    component->ranges = true;
    // Another device uploads between the first two ranges: the read starts again into an emptied file.
    component->afterRange = [&](Component &self) {
        self.stored = sealBackupNow(key, second, 8);
        self.storedVersion = 8;
        self.afterRange = {};
    };
    TempDir dir;
    auto file = std::make_shared<E2eReceivedBackupFile>(dir.path());
    EXPECT_EQ(runTask(clientFor(component).getInto(QStringLiteral("g"), QStringLiteral("a@localhost"), *file)),
              std::make_optional(std::make_optional(qint64(8))));
    // Only the second blob's text counts; the first range of the old blob was dropped by the
    // restart.
    EXPECT_EQ(file->chars(), component->stored.size());
    // This version comes from the blob's own authenticated bytes, while the 8 returned by the read
    // above is what the component announced.
    EXPECT_EQ(runTask(authenticateBackup(file, key)), std::optional<quint64>(8));
    EXPECT_EQ(exportThrough(*file, key, 4096), second);

    // Nothing stored: version 0 and nothing received; no reply: unknown.
    auto empty = std::make_shared<Component>();
    empty->ranges = true;
    // Shares the directory with the first file, which is still alive, so two received files must
    // be able to exist side by side.
    E2eReceivedBackupFile none(dir.path());
    EXPECT_EQ(runTask(clientFor(empty).getInto(QStringLiteral("g"), QStringLiteral("a@localhost"), none)),
              std::make_optional(std::make_optional(qint64(0))));
    EXPECT_EQ(none.chars(), 0);
    // The same request now gets no reply. The inner optional is then empty, so a caller can tell
    // "no backup" (0) from "could not find out".
    empty->silent = true;
    EXPECT_EQ(runTask(clientFor(empty).getInto(QStringLiteral("g"), QStringLiteral("a@localhost"), none)),
              std::make_optional(std::optional<qint64>()));
}
