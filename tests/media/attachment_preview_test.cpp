// Attachment previews: view choice, the voice pill playing real audio through libmpv (local file and a
// loopback HTTP server), the file chip and the call chip; screenshots of all three in both themes.
#include "core/tls_test_server.h"
#include "crypto/e2e/e2e_media_crypto.h"
#include "crypto/e2e/e2e_media_resolver.h"
#include "data/local/chat_message.h"
#include "data/services/encrypted_media_files.h"
#include "data/services/service_tls.h"
#include "l10n/app_localizations.h"
#include "presentation/chat_pane/chat_row_blocks.h"
#include "presentation/media/mpv_media_player.h"
#include "presentation/media/vomo_attachment_preview.h"
#include "presentation/media/vomo_call_chip_row.h"
#include "presentation/media/vomo_file_attachment_chip.h"
#include "presentation/message_rows/vomo_block_column.h"
#include "services/test_files.h"
#include "services/test_http_server.h"
#include "support/coro_helpers.h"
#include "support/screenshot.h"
#include "support/temp_dir.h"

#include <QtEndian>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The table in the call chip test has fields with these same names, but they are reached through
// its loop variable, so en() and the others still mean these functions there.
const AppLocalizations &en() { return lookupAppLocalizations(QStringLiteral("en")); }
const AppLocalizations &ru() { return lookupAppLocalizations(QStringLiteral("ru")); }
const AppLocalizations &uk() { return lookupAppLocalizations(QStringLiteral("uk")); }

// A mono 16-bit PCM WAV of a sine tone.
QByteArray wav(double seconds, int rate = 8000)
{
    // Two bytes per sample: wav(1.0) has 8000 samples, so 16000 bytes of sound after a 44-byte
    // header.
    const quint32 samples = quint32(seconds * rate);
    QByteArray data(int(samples * 2), '\0');
    // The peak of 8000 is about a quarter of the 16-bit range, so the tone cannot clip. At 8000
    // samples a second a 440 Hz cycle takes about 18 samples. Values are written little-endian
    // whatever the host's byte order, as WAV requires.
    for (quint32 i = 0; i < samples; ++i)
        qToLittleEndian<qint16>(qint16(8000 * std::sin(i * 2 * M_PI * 440 / rate)), data.data() + i * 2);
    QByteArray h;
    // Both helpers append to `h`, so the order of the calls below is the layout of the header.
    auto u32 = [&h](quint32 v) { char b[4]; qToLittleEndian(v, b); h.append(b, 4); };
    auto u16 = [&h](quint16 v) { char b[2]; qToLittleEndian(v, b); h.append(b, 2); };
    h += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: a 44-byte header less 8 is 36, plus the
    // samples, or 16036 for one second.
    u32(36 + quint32(data.size()));
    // The space belongs to the chunk name, which must be four bytes long.
    h += "WAVEfmt ";
    // The format chunk: 16 bytes long, PCM, one channel, sample rate, bytes per second (rate x 2),
    // bytes per sample frame, bits per sample. The rate fields must agree with the data, or the
    // length that the player reports would be off.
    u32(16);
    u16(1);
    u16(1);
    u32(quint32(rate));
    u32(quint32(rate * 2));
    u16(2);
    u16(16);
    h += "data";
    u32(quint32(data.size()));
    return h + data;
}

class MediaPlaybackTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the fixture, so no player in these tests is created
    // earlier. mpv's null output needs no sound device and still plays in real time, which the
    // pause and end-of-file checks rely on.
    static void SetUpTestSuite() { MpvMediaPlayer::setDefaultAudioOutput(QStringLiteral("null")); }
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that did not start.
    void SetUp() override { ASSERT_TRUE(server.ok()); }

    TempDir dir;
    TestHttpServer server;
};

} // namespace

TEST(MediaLength, Table)
{
    // Hours appear only from 3600 s and are not padded: 3725 = 3600 + 2 x 60 + 5 gives 1:02:05.
    // The fraction is settled before the split into units, so 59.9996 carries into the minute and
    // 3599.9999 into the hour, while 59.4 stays at 00:59. Negative and NaN lengths read as zero.
    const struct {
        double s;
        const char *text;
    } cases[] = {{0, "00:00"},        {75, "01:15"},      {65, "01:05"},    {3725, "1:02:05"},
                 {3725.4, "1:02:05"}, {59.9996, "01:00"}, {59.4, "00:59"},  {3599.9999, "1:00:00"},
                 {36000, "10:00:00"}, {-3, "00:00"},      {NAN, "00:00"}};
    for (const auto &c : cases)
        EXPECT_EQ(formatMediaLength(c.s), QString::fromLatin1(c.text)) << c.s;
}

TEST(ThrottledClock, OneTickPer250MsAndResetLetsTheNextThrough)
{
    // The clock reads this variable through the lambda, so the test moves time by hand and never
    // waits.
    qint64 now = 1000;
    ThrottledMediaClock clock([&now] { return now; });
    EXPECT_TRUE(clock.tick());
    now += 100;
    EXPECT_FALSE(clock.tick());
    // Now 1249, which is 249 ms after the tick accepted at 1000. The tick refused at 1100 must not
    // restart the interval, or the one at 1250 would be refused as well.
    now += 149;
    EXPECT_FALSE(clock.tick());
    now += 1;
    EXPECT_TRUE(clock.tick()); // 250 ms after the accepted one
    now += 10;
    // Only 10 ms have passed since the last accepted tick, so the next one gets through because of
    // the reset alone. It then starts a new interval, and the tick after it is refused.
    clock.reset();
    EXPECT_TRUE(clock.tick());
    now += 10;
    EXPECT_FALSE(clock.tick());
}

TEST(AttachmentChoice, Table)
{
    using K = VomoAttachmentPreview::Kind;
    // A MIME type settles the kind even when the address says nothing (x.bin, x). Without one the
    // ending decides, in either letter case, and what matches neither audio nor video is a file.
    const struct {
        const char *url;
        const char *mime; // "" for none
        K kind;
    } cases[] = {
        {"https://h/voice_1.m4a", "audio/mp4", K::audio},
        {"https://h/x.bin", "audio/mp4", K::audio},
        {"https://h/note.ogg", "", K::audio},
        {"https://h/NOTE.OPUS", "", K::audio},
        {"https://h/doc.pdf", "", K::file},
        {"https://h/doc.pdf", "application/pdf", K::file},
        {"https://h/clip.mp4", "", K::video},
        {"https://h/x", "video/webm", K::video},
        {"https://h/song.mp3?sig=1", "", K::file}, // the pattern is anchored at the end
        {"/home/me/rec.wav", "", K::audio},
    };
    for (const auto &c : cases) {
        // An empty string in the table becomes no type at all, not a type that is empty.
        const std::optional<QString> mime =
            *c.mime ? std::optional<QString>(QString::fromLatin1(c.mime)) : std::nullopt;
        EXPECT_EQ(VomoAttachmentPreview::kindOf(QString::fromLatin1(c.url), mime), c.kind) << c.url;
    }
    // The file chip receives the row's open action.
    int opened = 0;
    VomoAttachmentPreview::Input in;
    in.url = QStringLiteral("https://h/doc.pdf");
    in.onOpen = [&] { ++opened; };
    VomoAttachmentPreview preview(in);
    ASSERT_EQ(preview.kind(), K::file);
    // The block gets its size here, and the press below needs it to land on the chip.
    preview.layout(400);
    ASSERT_TRUE(preview.mousePress(QPointF(20, 20), Qt::LeftButton, {}));
    preview.mouseRelease(QPointF(20, 20), Qt::LeftButton);
    EXPECT_EQ(opened, 1);
}

TEST(VoicePill, PlaceholderBarsAndBarGeometry)
{
    const std::vector<double> bars = placeholderVoiceBars();
    // Bar i is ((7 x i) mod 18 + 2) / 18 in the four values checked: 2, 9, 16, and then 21 mod 18
    // = 3, plus 2, for 5.
    ASSERT_EQ(bars.size(), 16u);
    EXPECT_DOUBLE_EQ(bars[0], 2.0 / 18);
    EXPECT_DOUBLE_EQ(bars[1], 9.0 / 18);
    EXPECT_DOUBLE_EQ(bars[2], 16.0 / 18);
    EXPECT_DOUBLE_EQ(bars[3], 5.0 / 18); // (21 mod 18) + 2

    // Sixteen bars have 15 gaps of 2 px, so 30 px go to gaps. At width 80 that leaves 50 / 16 =
    // 3.1, so 3 px bars; 200 would allow 10 but 3 is the limit; 48 gives 1; 20 leaves less than
    // nothing and gives 0. A width of 0 uses the full 3. Played bars are progress x 16, rounded:
    // 0.49 gives 7.84, so 8, and 0.03 gives 0.48, so 0. A progress of 2 stops at 16.
    const struct {
        qreal width;
        double progress;
        qreal barWidth;
        int played;
    } cases[] = {{80, 0.5, 3, 8}, {200, 1, 3, 16}, {48, 0, 1, 0}, {20, 0.49, 0, 8}, {0, 0.03, 3, 0}, {64, 2, 2, 16}};
    for (const auto &c : cases) {
        const auto laid = VomoVoicePill::layoutBars(bars, c.progress, c.width, 48);
        ASSERT_EQ(laid.size(), 16u);
        int played = 0;
        for (const auto &b : laid)
            played += b.played ? 1 : 0;
        EXPECT_DOUBLE_EQ(laid[0].rect.width(), c.barWidth) << c.width;
        EXPECT_EQ(played, c.played) << c.width << " " << c.progress;
        // The gap holds even where the bars have no width, so bars that do not fit run past the
        // given width instead of overlapping.
        EXPECT_DOUBLE_EQ(laid[1].rect.left() - laid[0].rect.right(), 2.0);
    }
    const auto tall = VomoVoicePill::layoutBars({1.0, 0.0, NAN}, 0, 30, 48);
    // Height is 4 + 18 x value: 22 for a full bar and 4 for silence, so a bar never vanishes. NaN
    // counts as 0.25, and bars are centred on half of the 48 px height.
    EXPECT_DOUBLE_EQ(tall[0].rect.height(), 22);
    EXPECT_DOUBLE_EQ(tall[1].rect.height(), 4);
    EXPECT_DOUBLE_EQ(tall[2].rect.height(), 4 + 18 * 0.25);
    EXPECT_DOUBLE_EQ(tall[0].rect.center().y(), 24);
}

TEST(MediaPlayerAddresses, OnlyWebAndFileUris)
{
    // Schemes are matched in lower case only. Web addresses need a host, and file addresses must
    // not have one. The other schemes are mpv's own ways of reaching devices, memory or other
    // protocols, so a message must not be able to name them.
    const struct {
        const char *uri;
        bool ok;
    } cases[] = {
        {"https://h.example/a.ogg", true},
        {"http://127.0.0.1:8080/a.ogg", true},
        {"file:///tmp/a.ogg", true},
        {"file://host/share/a.ogg", false},
        {"ytdl://https://h.example/watch", false},
        {"av://lavfi:sine", false},
        {"lavf://file:/etc/passwd", false},
        {"memory://abc", false},
        {"fd://3", false},
        {"/tmp/a.ogg", false},
        {"HTTPS://h.example/a.ogg", false},
        {"http:///nohost", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MpvMediaPlayer::allowedUri(QString::fromLatin1(c.uri)), c.ok) << c.uri;
    // A web address goes through unchanged, space included. A plain path, which allowedUri()
    // refuses, becomes a file address with the space escaped.
    EXPECT_EQ(LazyMediaPlayer::playerSource(QStringLiteral("https://h/a b.ogg")), QStringLiteral("https://h/a b.ogg"));
    EXPECT_EQ(LazyMediaPlayer::playerSource(QStringLiteral("/tmp/a b.ogg")), QStringLiteral("file:///tmp/a%20b.ogg"));
}

TEST_F(MediaPlaybackTest, OwnLocalVoiceNotePlaysPausesAndResumes)
{
    const QString file = dir.file(QStringLiteral("voice_1.wav"));
    // Two seconds leave time to pause and resume before the sound ends by itself.
    writeFile(file, wav(2.0));
    // The fields are address, type, key, nonce, name and whether the message is the user's own.
    // The last must be true here, because a local path is played only for own messages.
    VomoMediaPreview preview({file, QStringLiteral("audio/wav"), std::nullopt, std::nullopt, std::nullopt, true});
    preview.layout(300);
    EXPECT_EQ(preview.pill().timeLabel(), QStringLiteral("--:--"));
    EXPECT_EQ(preview.pill().bars().size(), 16u);
    EXPECT_FALSE(preview.pill().showsPause());
    EXPECT_EQ(preview.player().player(), nullptr); // nothing until the first play

    preview.toggle();
    EXPECT_TRUE(preview.loading());
    // If this call were taken as a pause or a second start, the wait for playing below could fail.
    preview.toggle(); // ignored while opening
    ASSERT_TRUE(waitUntil([&] { return preview.playing(); }));
    EXPECT_FALSE(preview.loading());
    EXPECT_FALSE(preview.failed());
    EXPECT_TRUE(preview.pill().showsPause());
    // The length can arrive after playback has begun, so it gets a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return preview.durationSeconds() > 0; }));
    EXPECT_EQ(preview.pill().timeLabel(), QStringLiteral("00:02"));
    // Kept to compare after the pause: a player that was closed and opened again would be a
    // different object.
    MpvMediaPlayer *player = preview.player().player();
    ASSERT_NE(player, nullptr);

    preview.toggle();
    ASSERT_TRUE(waitUntil([&] { return !preview.playing(); }));
    const double pausedAt = preview.positionSeconds();
    // A player still running would move on by about 0.3 s, well beyond the 0.05 allowed below.
    spinFor(std::chrono::milliseconds(300));
    EXPECT_NEAR(preview.positionSeconds(), pausedAt, 0.05);
    preview.toggle();
    ASSERT_TRUE(waitUntil([&] { return preview.playing(); }));
    EXPECT_EQ(preview.player().player(), player); // resumed, not reopened
    ASSERT_TRUE(waitUntil([&] { return preview.pill().progress() > 0.2; }));
    // Plays to the end.
    ASSERT_TRUE(waitUntil([&] { return !preview.playing(); }, std::chrono::seconds(5)));
    // Reaching the end also stops playback, and must not be mistaken for an error.
    EXPECT_FALSE(preview.failed());
}

TEST_F(MediaPlaybackTest, RemoteVoiceNoteStreamsOverHttp)
{
    server.route("/v/note.wav", {200, wav(1.0), {{"Content-Type", "audio/wav"}}, 0, 0, 0, -1});
    VomoMediaPreview preview({server.url(QStringLiteral("/v/note.wav")), QStringLiteral("audio/wav"), std::nullopt,
                              std::nullopt, std::nullopt, false});
    preview.layout(300);
    preview.toggle();
    // Waiting for either result lets a failure show at once in the next check instead of as a
    // timeout.
    ASSERT_TRUE(waitUntil([&] { return preview.playing() || preview.failed(); }));
    EXPECT_FALSE(preview.failed());
    // At least one request, not exactly one, as a player may fetch a stream in several parts.
    EXPECT_GE(server.hits("/v/note.wav"), 1);
}

// A voice note of an encrypted chat, as the service serves it (over its TLS, sealed): with the resolver that
// start-up installs it plays to the end as a pill and shows its length.
TEST_F(MediaPlaybackTest, EncryptedVoiceNoteFromTheServicePlaysToTheEndAsAPill)
{
    TlsTestServer service;
    ASSERT_TRUE(service.start()) << service.error().toStdString();
    // The server gets only the ciphertext; the key and nonce go straight to the preview below, as
    // they would travel in the message.
    const E2eEncryptedMedia sealed = encryptMediaNow(wav(1.0));
    service.route(QStringLiteral("/upload/e2e-voice.bin"), {200, sealed.ciphertext});
    // Undoes both process-wide settings when the test ends, also when an ASSERT returns early;
    // otherwise later tests would run with this server's certificate file and resolver. Declared
    // before the preview, it is destroyed after it, so the settings last as long as the preview
    // does.
    struct Reset {
        ~Reset()
        {
            ServiceTls::configure({});
            setEncryptedMediaResolver({});
        }
    } reset;
    // Both settings must be in place before toggle(), which starts the fetch: the first for the
    // connection to this server, the second for turning the sealed bytes back into sound.
    ServiceTls::configure({service.caFile()});
    E2eMediaResolver::installProcessWide();

    // The address ends in .bin, so the type and the name are what mark this as a voice note. The
    // bytes inside are really WAV, so the player has to go by content.
    VomoMediaPreview preview({service.url(QStringLiteral("/upload/e2e-voice.bin")).toString(), QStringLiteral("audio/mp4"),
                              sealed.keyB64, sealed.nonceB64, QStringLiteral("voice_1.m4a"), false});
    preview.layout(300);
    preview.toggle();
    ASSERT_TRUE(waitUntil([&] { return preview.playing() || preview.failed(); }, std::chrono::seconds(15)));
    EXPECT_FALSE(preview.failed());
    ASSERT_TRUE(waitUntil([&] { return preview.durationSeconds() > 0; }));
    EXPECT_EQ(preview.pill().timeLabel(), QStringLiteral("00:01"));
    ASSERT_TRUE(waitUntil([&] { return !preview.playing(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(preview.failed());
    // Laid out again so that the size reflects the state after playback, when a failure would have
    // made it a file card.
    preview.layout(300);
    EXPECT_EQ(preview.size().height(), VomoVoicePill::kHeight); // still a pill, not a file card
    EXPECT_NE(preview.pill().bars().size(), 16u);                // the decoded waveform replaced the placeholders
}

TEST_F(MediaPlaybackTest, FailuresTurnThePillIntoAFileChipThatOpensTheFile)
{
    // A real, playable file: its failure below can only come from the message not being the user's
    // own.
    const QString peerFile = dir.file(QStringLiteral("peer.wav"));
    writeFile(peerFile, wav(1.0));
    server.route("/v/gone.ogg", {404, QByteArray("no"), {}, 0, 0, 0, -1});
    // Answers with success but the bytes are no audio, so the failure comes from decoding and not
    // from the request.
    server.route("/v/junk.ogg", {200, QByteArray(4000, 'j'), {}, 0, 0, 0, -1});
    const QString cases[] = {
        peerFile, // a peer's local path is never played
        server.url(QStringLiteral("/v/gone.ogg")),
        server.url(QStringLiteral("/v/junk.ogg")),
        QStringLiteral("ftp://h.example/a.ogg"),
    };
    for (const QString &url : cases) {
        VomoMediaPreview preview({url, std::nullopt, std::nullopt, std::nullopt, QStringLiteral("n.ogg"), false});
        int external = 0;
        preview.onOpenExternal = [&](const VomoMediaPreview::Input &in) {
            EXPECT_EQ(in.url, url);
            ++external;
        };
        preview.layout(300);
        preview.toggle();
        ASSERT_TRUE(waitUntil([&] { return preview.failed(); }, std::chrono::seconds(15))) << url.toStdString();
        EXPECT_FALSE(preview.loading());
        EXPECT_FALSE(preview.playing());
        // Needed after the failure: the chip has another height than the pill, and the tap below
        // must meet the new layout.
        preview.layout(300);
        EXPECT_EQ(preview.size().height(), VomoFileAttachmentChip::kHeight);
        ASSERT_TRUE(preview.mousePress(QPointF(30, 20), Qt::LeftButton, {}));
        preview.mouseRelease(QPointF(30, 20), Qt::LeftButton);
        // One tap makes one call, and the playback attempt itself must not have opened anything.
        EXPECT_EQ(external, 1) << url.toStdString();
    }
}

// A file message's card hands the attachment to the opener when tapped, and never leaves its bubble.
TEST(FileChip, AMessagesCardOpensItsAttachmentAndFitsItsBubble)
{
    auto m = std::make_shared<ChatMessage>();
    m->localId = QStringLiteral("f1");
    m->attachmentUrl = QStringLiteral("https://h/upload/blob.bin");
    m->attachmentMime = QStringLiteral("application/pdf");
    m->attachmentKey = QStringLiteral("KEY");
    m->attachmentNonce = QStringLiteral("NONCE");
    // Differs from the blob.bin of the address, so the check on the file name below shows which of
    // the two is handed over.
    m->attachmentName = QStringLiteral("Report 2026.pdf");
    m->attachmentSize = 5 * 1024 * 1024;
    VomoMessageRowInputs in;
    in.message = m;
    in.colors = VomoColors::light();
    std::vector<ChatAttachment> opened;
    ChatMediaOpeners open;
    open.attachment = [&](const ChatAttachment &a) { opened.push_back(a); };
    std::unique_ptr<VomoRowBlock> block = makeChatMediaBlock(in, open);
    ASSERT_NE(block, nullptr);
    const QSizeF size = block->layout(300);
    // Pressed near the right edge, away from the icon and the name, because the whole card should
    // react.
    ASSERT_TRUE(block->mousePress(QPointF(size.width() - 20, size.height() / 2), Qt::LeftButton, {}));
    block->mouseRelease(QPointF(size.width() - 20, size.height() / 2), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].url, *m->attachmentUrl);
    EXPECT_EQ(opened[0].key, QStringLiteral("KEY"));
    EXPECT_EQ(opened[0].nonce, QStringLiteral("NONCE"));
    EXPECT_EQ(opened[0].fileName, m->attachmentName);
    // The same block is laid out again at each width, down to 90 px, and has to shrink every time.
    for (const qreal width : {320.0, 240.0, 150.0, 90.0})
        EXPECT_LE(block->layout(width).width(), width) << width;
}

TEST(FileChip, NameKindSizeAndTap)
{
    // The name comes from the message, or else from the last part of the address without its
    // query. The kind is lower-cased and comes from the ending or the type; "Notes" has neither,
    // so the name itself serves. An unknown size leaves out the size and its dot: 5500000 /
    // 1048576 = 5.2 MB, but report.PDF shows only "pdf".
    const struct {
        const char *url;
        const char *mime;
        const char *name;
        std::optional<qint64> size;
        const char *shown;
        const char *subtitle;
    } cases[] = {
        {"https://h/u/report.PDF?sig=abc", "", "", std::nullopt, "report.PDF", "pdf"},
        {"https://h/u/blob", "application/pdf", "", 5500000, "blob", "5.2 MB · pdf"},
        {"https://h/u/x", "", "Notes", 10, "Notes", "10 B · notes"},
        {"https://h/u/archive.tar.gz", "", "", 2048, "archive.tar.gz", "2.0 KB · gz"},
    };
    for (const auto &c : cases) {
        VomoFileAttachmentChip chip(QString::fromLatin1(c.url),
                                    *c.mime ? std::optional<QString>(QString::fromLatin1(c.mime)) : std::nullopt,
                                    *c.name ? std::optional<QString>(QString::fromLatin1(c.name)) : std::nullopt,
                                    c.size, {}, false);
        EXPECT_EQ(chip.displayName(), QString::fromLatin1(c.shown));
        // Read as UTF-8 because of the middle dot, which Latin-1 decoding would turn into two
        // characters.
        EXPECT_EQ(chip.subtitle(), QString::fromUtf8(c.subtitle)) << c.url;
    }
    // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
    // KB and rounds to 1024.0.
    const struct {
        std::optional<qint64> bytes;
        const char *text;
    } sizes[] = {{std::nullopt, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"},
                 {1048576, "1.0 MB"},   {5500000, "5.2 MB"}};
    for (const auto &s : sizes)
        EXPECT_EQ(humanFileSize(s.bytes), QString::fromLatin1(s.text));

    int taps = 0;
    VomoFileAttachmentChip chip(QStringLiteral("https://h/a.zip"), std::nullopt, std::nullopt, 1, [&] { ++taps; }, true);
    EXPECT_EQ(chip.layout(250).width(), 250);
    EXPECT_EQ(chip.layout(100).width(), 100); // a narrow bubble: the chip shrinks rather than overflow it
    EXPECT_EQ(chip.layout(1000).width(), VomoFileAttachmentChip::kMaxWidth);
    VomoBlockColumn column;
    column.addBlock({&chip, std::nullopt, {}, false});
    column.resize(360, 80);
    column.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
    // In the column's own coordinates, which the mouse events below need.
    const QRectF r = column.blockRect(&chip);
    QTest::mouseClick(&column, Qt::LeftButton, {}, r.center().toPoint());
    // Three pixels inside the top right corner, to show that the edge of the chip reacts as well
    // as its middle.
    QTest::mouseClick(&column, Qt::LeftButton, {}, (r.topRight() + QPointF(-3, 3)).toPoint());
    EXPECT_EQ(taps, 2);
    // Pressed on the chip, released outside: no tap.
    QTest::mousePress(&column, Qt::LeftButton, {}, r.center().toPoint());
    QTest::mouseRelease(&column, Qt::LeftButton, {}, QPoint(int(r.right()) + 20, int(r.bottom()) + 10));
    EXPECT_EQ(taps, 2);
}

TEST(CallChip, OutcomesLabelsColoursAndDuration)
{
    const VomoColorsPtr c = VomoColors::light();
    // A known outcome decides icon and label before the direction does. "completed", no outcome
    // and the unknown "failed" fall back to the direction, and a missing direction counts as
    // incoming. `bad` marks the outcomes drawn in the danger colour; a canceled call is not one of
    // them, although it shares its icon with declined and busy.
    const struct {
        const char *outcome; // "" for none
        const char *direction;
        const char *icon;
        const char *en;
        const char *ru;
        const char *uk;
        bool bad;
    } cases[] = {
        {"missed", "incoming", "phone-missed", "Missed", "Пропущенный", "Пропущений", true},
        {"declined", "outgoing", "phone-off", "Declined", "Отклонён", "Відхилено", true},
        {"canceled", "outgoing", "phone-off", "Canceled", "Отменён", "Скасовано", false},
        {"noAnswer", "outgoing", "phone-missed", "No answer", "Нет ответа", "Немає відповіді", true},
        {"busy", "outgoing", "phone-off", "Busy", "Занято", "Зайнято", true},
        {"completed", "outgoing", "phone-outgoing", "Outgoing", "Исходящий", "Вихідний", false},
        {"", "incoming", "phone-incoming", "Incoming", "Входящий", "Вхідний", false},
        {"failed", "", "phone-incoming", "Incoming", "Входящий", "Вхідний", false},
    };
    for (const auto &k : cases) {
        ChatMessage m;
        // An empty entry leaves the field unset, which is a different input from an empty string.
        if (*k.outcome)
            m.callOutcome = QString::fromLatin1(k.outcome);
        if (*k.direction)
            m.callDirection = QString::fromLatin1(k.direction);
        const VomoCallChipRow chipEn(en(), m, c);
        EXPECT_EQ(chipEn.iconName(), QString::fromLatin1(k.icon)) << k.outcome;
        EXPECT_EQ(chipEn.label(), QString::fromUtf8(k.en));
        EXPECT_EQ(VomoCallChipRow(ru(), m, c).label(), QString::fromUtf8(k.ru));
        EXPECT_EQ(VomoCallChipRow(uk(), m, c).label(), QString::fromUtf8(k.uk));
        // Only the normal colour differs by theme: accentDeep in the light one, accent in the dark
        // one checked below.
        EXPECT_EQ(chipEn.iconColor(), k.bad ? c->danger : c->accentDeep) << k.outcome;
        const VomoColorsPtr d = VomoColors::dark();
        EXPECT_EQ(VomoCallChipRow(en(), m, d).iconColor(), k.bad ? d->danger : d->accent) << k.outcome;
    }
    ChatMessage m;
    // Built from local time, so the chip shows 09:05 in whatever time zone the test runs.
    m.timestamp = QDateTime(QDate(2026, 5, 1), QTime(9, 5)).toMSecsSinceEpoch();
    EXPECT_EQ(VomoCallChipRow(en(), m, c).timeText(), QStringLiteral("09:05"));
    EXPECT_TRUE(VomoCallChipRow(en(), m, c).durationText().isEmpty());
    // Zero seconds is treated like no duration. For 75 the minutes are not padded, so the text is
    // 1:15, where formatMediaLength() gives 01:15.
    m.callDurationSeconds = 0;
    EXPECT_TRUE(VomoCallChipRow(en(), m, c).durationText().isEmpty());
    m.callDurationSeconds = 75;
    VomoCallChipRow chip(en(), m, c);
    EXPECT_EQ(chip.durationText(), QStringLiteral("1:15"));
    // Centred across the list with 20 px sides and 10 px above and below.
    const QSizeF s = chip.layout(600);
    EXPECT_EQ(s.width(), 600);
    EXPECT_EQ(chip.chipRect().top(), 10);
    EXPECT_EQ(s.height(), chip.chipRect().height() + 20);
    EXPECT_NEAR(chip.chipRect().center().x(), 300, 0.5);
    // The chip does not take the press, so a click on it opens nothing.
    EXPECT_FALSE(chip.mousePress(chip.chipRect().center(), Qt::LeftButton, {}));
}

TEST(MediaBlockScreens, PillFileChipAndCallChipInBothThemes)
{
    for (const bool dark : {false, true}) {
        const VomoColorsPtr c = dark ? VomoColors::dark() : VomoColors::light();
        VomoBlockColumn column;
        column.setBackground(c->surface);
        // Three states of the pill side by side: untouched, playing at 40 percent, and opening.
        VomoVoicePill idle(c);
        VomoVoicePill playing(c);
        playing.setPlaying(true);
        playing.setProgress(0.4);
        playing.setTimeLabel(QStringLiteral("01:15"));
        VomoVoicePill loading(c);
        loading.setLoading(true);
        // This chip has to find its name in the address and drop the query, while the next one is
        // given a name that differs from its address.
        VomoFileAttachmentChip in(QStringLiteral("https://h/u/quarterly-report-final.pdf?sig=1"), QStringLiteral("application/pdf"),
                                  std::nullopt, 5500000, {}, false, c);
        VomoFileAttachmentChip out(QStringLiteral("https://h/u/a.zip"), std::nullopt, QStringLiteral("photos.zip"), 2048, {},
                                   true, c);
        ChatMessage missed;
        missed.callOutcome = QStringLiteral("missed");
        missed.timestamp = QDateTime(QDate(2026, 5, 1), QTime(9, 5)).toMSecsSinceEpoch();
        ChatMessage done;
        done.callDirection = QStringLiteral("outgoing");
        // 754 seconds are 12 minutes and 34 seconds, so the screenshot has a duration with
        // two-digit minutes.
        done.callDurationSeconds = 754;
        done.timestamp = missed.timestamp;
        VomoCallChipRow chip1(en(), missed, c);
        VomoCallChipRow chip2(ru(), done, c);
        // The two colours draw a bubble behind the block, and the last value marks the outgoing
        // side. The call chips further down pass no background, as they stand in the list without
        // a bubble.
        column.addBlock({&idle, c->bubbleInBg, c->bubbleInBorder, false});
        column.addBlock({&playing, c->bubbleOutBg, c->bubbleOutBorder, true});
        column.addBlock({&loading, c->bubbleInBg, c->bubbleInBorder, false});
        column.addBlock({&in, c->bubbleInBg, c->bubbleInBorder, false});
        column.addBlock({&out, c->bubbleOutBg, c->bubbleOutBorder, true});
        column.addBlock({&chip1, std::nullopt, {}, false});
        column.addBlock({&chip2, std::nullopt, {}, false});
        column.resize(420, 600);
        // Trims the window to the height its blocks need at 420 px, so the screenshot has no empty
        // space below them.
        column.resize(420, column.sizeHint().height());
        column.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
        EXPECT_FALSE(saveScreenshot(&column, dark ? QStringLiteral("media_blocks_dark")
                                                  : QStringLiteral("media_blocks_light"))
                         .isEmpty());
    }
}
