// Voice waveform bars (decoded audio, fallback bars, format hint, cache bound) and the animated smiley
// sheets (shared loads, frame index, shared clock with pause and resume).
#include "presentation/media/inline_smileys.h"
#include "presentation/media/pixel_smileys.h"
#include "presentation/media/smiley_sheets.h"
#include "presentation/media/voice_waveform.h"
#include "services/test_files.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QtEndian>
#include <gtest/gtest.h>

#include <cmath>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Mono 16-bit PCM: one second loud, one second quiet.
QByteArray loudThenQuietWav(int rate = 8000)
{
    // Two seconds at two bytes per sample, so the default 8000 Hz gives 32000 bytes of sound.
    QByteArray data(rate * 2 * 2, '\0');
    for (int i = 0; i < rate * 2; ++i) {
        // Both levels fit in 16 bits, and the ten to one ratio between them is what the decoded
        // bars are later checked against.
        const double amp = i < rate ? 20000 : 2000;
        qToLittleEndian<qint16>(qint16(amp * std::sin(i * 2 * M_PI * 440 / rate)), data.data() + i * 2);
    }
    QByteArray h;
    // WAV stores its integers with the low byte first, so the helpers convert explicitly and do
    // not depend on the byte order of the host.
    auto u32 = [&h](quint32 v) { char b[4]; qToLittleEndian(v, b); h.append(b, 4); };
    auto u16 = [&h](quint16 v) { char b[2]; qToLittleEndian(v, b); h.append(b, 2); };
    h += "RIFF";
    // The RIFF length leaves out its own first 8 bytes: 36 remaining header bytes plus the
    // samples, 32036 at 8000 Hz. It has to agree with the data length written last.
    u32(36 + quint32(data.size()));
    h += "WAVEfmt ";
    // The fmt chunk is 16 bytes long; the two ones after it mean uncompressed PCM and a single
    // channel.
    u32(16);
    u16(1);
    u16(1);
    u32(quint32(rate));
    // Bytes per second. With one channel of 16 bits each sample takes 2 bytes, so this, the block
    // size of 2 and the 16 bits below must change together.
    u32(quint32(rate * 2));
    u16(2);
    u16(16);
    h += "data";
    u32(quint32(data.size()));
    return h + data;
}

} // namespace

TEST(VoiceWaveform, FallbackBarsAreFixed)
{
    // Even a null address gives the full set of 32 bars. The first four are pinned to exact
    // values, so any change in how bars are derived shows up here.
    const auto empty = fallbackVoiceBars(QString());
    ASSERT_EQ(empty.size(), 32u);
    const double e[] = {0.44325, 0.66595, 0.1687, 0.7773};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(empty[size_t(i)], e[i], 1e-9) << i;
    // Another address gives other heights: the first bar is 0.4543 here against 0.44325 above.
    const auto a = fallbackVoiceBars(QStringLiteral("a"));
    const double ea[] = {0.4543, 0.4968, 0.44495, 0.94815};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(a[size_t(i)], ea[i], 1e-9) << i;
    for (double v : fallbackVoiceBars(QStringLiteral("https://h/voice_1766000000000.m4a")))
        EXPECT_TRUE(v >= 0.1 && v <= 1.0);
}

TEST(VoiceWaveform, FormatHintTable)
{
    // A recognised MIME type beats the extension, so a.ogg with audio/mp4 gives m4a, while an
    // unrecognised one falls back to it, so a.opus gives ogg. Matching ignores case, the query
    // after the question mark does not count, and an address without an extension gives m4a. Note
    // that .aac alone maps to m4a, but audio/aac maps to aac.
    const struct {
        const char *url;
        const char *mime;
        const char *hint;
    } cases[] = {
        {"https://h/a.bin", "audio/aac", "aac"},
        {"https://h/a.aac", "", "m4a"},
        {"https://h/a.opus", "audio/x-unknown", "ogg"},
        {"https://h/a.mp3", "audio/mpeg", "mp3"},
        {"https://h/a.ogg", "audio/mp4", "m4a"},
        {"https://h/a.OGG?x=.mp3", "", "ogg"},
        {"https://h/a.webm", "", "webm"},
        {"https://h/a", "", "m4a"},
        {"/home/me/a.flac", "", "flac"},
        {"https://h/a.wav", "AUDIO/WAV", "wav"},
    };
    for (const auto &c : cases) {
        // An empty MIME cell in the table means that none is known, so it is passed as nullopt and
        // not as an empty string.
        const std::optional<QString> mime = *c.mime ? std::optional<QString>(QString::fromLatin1(c.mime)) : std::nullopt;
        EXPECT_EQ(_formatHint(QString::fromLatin1(c.url), mime), QString::fromLatin1(c.hint)) << c.url;
    }
}

TEST(VoiceWaveform, DecodesLocalAudioAndFallsBackForMissingFiles)
{
    // The cache is shared by the whole process, so results left by other tests are dropped first.
    _clearWaveformCache();
    TempDir dir;
    const QString file = dir.file(QStringLiteral("voice.wav"));
    writeFile(file, loudThenQuietWav());
    const auto bars = runTask(loadVoiceWaveform(file, QStringLiteral("audio/wav"), std::nullopt, std::nullopt));
    ASSERT_TRUE(bars.has_value());
    ASSERT_EQ(bars->size(), 32u);
    // Fallback bars also number 32 and stay within the same range, so this inequality is what
    // shows that the file was really decoded.
    EXPECT_NE(*bars, fallbackVoiceBars(file));
    // Loud first half, quiet second half, normalised to the loudest.
    EXPECT_GT((*bars)[4], 0.8);
    // Bar 28 falls in the quiet second, whose amplitude is 2000 against a peak of 20000. That is a
    // tenth of the loudest, well below the limit.
    EXPECT_LT((*bars)[28], 0.25);
    for (double v : *bars)
        EXPECT_TRUE(v >= 0.1 && v <= 1.0);

    const QString gone = dir.file(QStringLiteral("deleted.m4a"));
    // A missing file is not an error for the caller: the task still yields a value, the bars
    // derived from the address.
    EXPECT_EQ(runTask(loadVoiceWaveform(gone, std::nullopt, std::nullopt, std::nullopt)), fallbackVoiceBars(gone));
    // Remembered: the file appearing later changes nothing for this run.
    writeFile(gone, loudThenQuietWav());
    // The path now holds audio that decodes, so getting the fallback again can only come from the
    // remembered result.
    EXPECT_EQ(runTask(loadVoiceWaveform(gone, std::nullopt, std::nullopt, std::nullopt)), fallbackVoiceBars(gone));
    // Not audio at all.
    const QString junk = dir.file(QStringLiteral("junk.ogg"));
    // This file exists and its extension gives a usable hint, so the failure comes from the
    // content itself.
    writeFile(junk, QByteArray(5000, 'x'));
    EXPECT_EQ(runTask(loadVoiceWaveform(junk, std::nullopt, std::nullopt, std::nullopt)), fallbackVoiceBars(junk));
}

TEST(VoiceWaveform, CacheKeepsSixtyFourAddresses)
{
    _clearWaveformCache();
    // One address more than the cache holds. None of these files exists, so this also shows that
    // fallback results take up cache entries.
    for (int i = 0; i < 65; ++i)
        runTask(loadVoiceWaveform(QStringLiteral("/nowhere/%1.m4a").arg(i), std::nullopt, std::nullopt, std::nullopt));
    const auto keys = _waveformCacheKeys();
    ASSERT_EQ(keys.size(), 64u);
    // Keys are listed oldest first. Adding address 64 pushed out address 0, which leaves 1 to 64.
    EXPECT_EQ(keys.front(), QStringLiteral("/nowhere/1.m4a"));
    EXPECT_EQ(keys.back(), QStringLiteral("/nowhere/64.m4a"));
    _clearWaveformCache();
}

TEST(SmileyFrames, IndexTable)
{
    // The index is the number of whole frames elapsed, wrapped at the frame count. At 10 fps a
    // frame lasts 100 ms, so 99 ms is still frame 0 and 100 ms is frame 1; 825 ms is frame 8,
    // which wraps to 0 of 8. A single frame, a zero rate or animation switched off gives 0.
    const struct {
        qint64 elapsed;
        double fps;
        int frames;
        bool animate;
        int index;
    } cases[] = {
        {330, 10, 8, true, 3}, {825, 10, 8, true, 0}, {0, 10, 8, true, 0},  {330, 10, 1, true, 0},
        {330, 10, 8, false, 0}, {330, 0, 8, true, 0}, {99, 10, 8, true, 0}, {100, 10, 8, true, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(smileyFrameIndex(c.elapsed, c.fps, c.frames, c.animate), c.index) << c.elapsed << " " << c.frames;
}

TEST(SmileyClockTest, TicksOnlyWithHoldersAndNotWhilePaused)
{
    SmileyClock &clock = SmileyClock::instance();
    // The clock is one shared instance, so the counts below hold only if earlier users have
    // released it.
    ASSERT_EQ(clock.holders(), 0);
    EXPECT_FALSE(clock.ticking());
    clock.acquire();
    clock.acquire();
    EXPECT_TRUE(clock.ticking());
    const qint64 start = clock.elapsedMs();
    // Ticks are called by hand and no event loop runs in between, so the sum is exact: 10 ticks of
    // 33 ms make 330.
    for (int i = 0; i < 10; ++i)
        clock._tick();
    EXPECT_EQ(clock.elapsedMs(), start + 330);
    clock.pause();
    EXPECT_FALSE(clock.ticking());
    // A direct tick must be ignored while paused, and the 120 ms wait after it would let a running
    // timer fire several times.
    clock._tick();
    spinFor(std::chrono::milliseconds(120));
    EXPECT_EQ(clock.elapsedMs(), start + 330); // frozen
    clock.resume();
    EXPECT_TRUE(clock.ticking());
    // Here the real timer has to move the time on, so the test waits for it and does not call the
    // tick itself.
    EXPECT_TRUE(waitUntil([&] { return clock.elapsedMs() > start + 330; }, std::chrono::milliseconds(500)));
    clock.release();
    EXPECT_TRUE(clock.ticking());
    clock.release();
    clock.release(); // never below zero
    EXPECT_EQ(clock.holders(), 0);
    EXPECT_FALSE(clock.ticking());
    clock.pause();
    clock.acquire(); // paused: no timer until resumed
    EXPECT_FALSE(clock.ticking());
    clock.resume();
    EXPECT_TRUE(clock.ticking());
    // Leaves the shared clock with no holders and not paused for whoever uses it next.
    clock.release();
}

TEST(SmileySheetsTest, SharedLoadsFramesAndBadMetadata)
{
    TempDir dir;
    const QString sheets = dir.file(QStringLiteral("assets/smilyes/sheets"));
    QDir().mkpath(sheets);
    // Smiley 5: 8 frames of 10 px, frame i filled with grey level 20 * i.
    QImage strip(80, 10, QImage::Format_RGB32);
    for (int i = 0; i < 8; ++i) {
        QPainter p(&strip);
        p.fillRect(QRect(i * 10, 0, 10, 10), QColor(20 * i, 20 * i, 20 * i));
    }
    // Qt can write WebP only when its image plugin is present; otherwise PNG data goes under the
    // same name, which works as long as the loader goes by the content.
    ASSERT_TRUE(strip.save(sheets + QStringLiteral("/5.webp"), "WEBP") || strip.save(sheets + QStringLiteral("/5.webp"), "PNG"));
    writeFile(sheets + QStringLiteral("/meta.json"),
              R"({"5":{"frames":8,"fps":10,"size":10},"6":{"frames":0,"fps":10,"size":10},"7":{"frames":"x","fps":1,"size":1}})");
    SmileyAtlas &atlas = SmileyAtlas::instance();
    // Clears what the shared atlas holds, so that the load count checked below belongs to this
    // test alone.
    atlas._reset();
    atlas.setAssetRoot(dir.path());

    VomoSmileyWebp a(5, 48, false);
    VomoSmileyWebp b(5, 48, false);
    ASSERT_TRUE(waitUntil([&] { return a.loaded() && b.loaded(); }));
    // Two views of the same smiley share one load of the sheet.
    EXPECT_EQ(atlas.assetLoads(), 1);
    EXPECT_EQ(a.frameIndex(), 0);
    // The source is half a pixel inside the 10 px frame on each side, which keeps it clear of the
    // neighbouring frame in the strip.
    EXPECT_EQ(a.sourceRect(), QRectF(0.5, 0.5, 9, 9));
    // Zero frames, a frame count that is not a number, and an id the metadata lacks. The task
    // itself must finish, hence value(), and only the sheet inside it is empty.
    for (int bad : {6, 7, 40})
        EXPECT_FALSE(runTask(atlas.sheet(bad)).value().has_value()) << bad;

    // Painted frame follows the shared clock.
    a.setAnimate(true);
    SmileyClock &clock = SmileyClock::instance();
    // Earlier tests may have moved the shared clock on, so the expected frame is computed from its
    // present time. No events are processed before the checks, so the time cannot change between
    // them.
    const qint64 base = clock.elapsedMs();
    const int expected = smileyFrameIndex(base, 10, 8, true);
    EXPECT_EQ(a.frameIndex(), expected);
    EXPECT_EQ(a.sourceRect().left(), expected * 10 + 0.5);
    a.setAnimate(false);
    EXPECT_EQ(a.frameIndex(), 0);

    // Metadata that is not an object: empty, and read again next time.
    atlas._reset();
    writeFile(sheets + QStringLiteral("/meta.json"), "[1,2]");
    EXPECT_TRUE(atlas._metaMap().isEmpty());
    writeFile(sheets + QStringLiteral("/meta.json"), R"({"5":{"frames":8,"fps":10,"size":10}})");
    // There is no reset between the two writes, so a filled map here proves that the bad metadata
    // was not kept.
    EXPECT_FALSE(atlas._metaMap().isEmpty());
    atlas._reset();
    // The atlas outlives this test, so it must not go on pointing into the temporary directory.
    atlas.setAssetRoot(QString());
}

TEST(InlineSmileysTest, TokensResolveInOrder)
{
    // Leading zeros are accepted, so :007: is 7, but 49 is out of range and a twenty-digit number
    // stays text. Names are case sensitive. A colon belongs to one token only: in :ok:bye: the
    // first token uses up the middle colon, which leaves bye: as plain text.
    struct Case {
        const char *text;
        std::vector<const char *> pieces; // "#n" numbered n, "z:name", "p:name", else plain text
    } cases[] = {
        {":7: :blush: :007:", {"#7", " ", "#7", " ", "#7"}},
        {":49:", {":49:"}},
        {":12345678901234567890:", {":12345678901234567890:"}},
        {":zol-beer:", {"z:zol-beer"}},
        {":Zol-beer:", {":Zol-beer:"}},
        {":laugh: :smile-static:", {"p:laugh", " ", "p:smile-static"}},
        {":smile:", {"#1"}},
        {"a:b:c", {"a:b:c"}},
        {":ok::bye:", {"#31", "#43"}},
        {":ok:bye:", {"#31", "bye:"}},
    };
    for (const Case &c : cases) {
        const auto pieces = InlineSmileys::split(QString::fromUtf8(c.text));
        // The loop below indexes both lists by the same position, so a difference in length has to
        // stop the test here.
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.text;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const QString want = QString::fromUtf8(c.pieces[i]);
            const auto &p = pieces[i];
            if (want.startsWith(QLatin1Char('#'))) {
                ASSERT_TRUE(p.smiley) << c.text;
                EXPECT_EQ(p.smiley->set, BodySmileySet::numbered);
                EXPECT_EQ(p.smiley->id, want.mid(1).toInt()) << c.text;
            } else if (want.startsWith(QLatin1String("z:")) || want.startsWith(QLatin1String("p:"))) {
                ASSERT_TRUE(p.smiley) << c.text;
                EXPECT_EQ(p.smiley->set, want.startsWith(QLatin1Char('z')) ? BodySmileySet::zol : BodySmileySet::pixel);
                EXPECT_EQ(p.smiley->name, want.mid(2));
            } else {
                EXPECT_FALSE(p.smiley) << c.text;
                EXPECT_EQ(p.text, want);
            }
        }
    }
    // Text-only input comes back unchanged.
    InlineSmileys plain(QStringLiteral("a:b:c"));
    EXPECT_EQ(plain.plainText(), QStringLiteral("a:b:c"));
    // A line holding a smiley is as tall as the smiley; the smiley takes its size plus 2 px either side.
    InlineSmileys one(QStringLiteral(":laugh:"), 48);
    EXPECT_EQ(one.layout(300).height(), 48);
    // 48 px of smiley plus 2 px on either side makes 52.
    EXPECT_NEAR(one.size().width(), 52, 1.5);
    InlineSmileys text(QStringLiteral("hello"), 48);
    EXPECT_LT(text.layout(300).height(), 48);
}

TEST(PixelSmileysTest, SpritesAndPainting)
{
    ASSERT_EQ(pixelSmileys().size(), 6u);
    EXPECT_EQ(pixelSmileyByName(QStringLiteral("laugh"))->frames.size(), 2u);
    EXPECT_EQ(pixelSmileyByName(QStringLiteral("smile-static"))->frames.front().rows[2], QStringLiteral("ayywyywya."));
    EXPECT_FALSE(pixelSmileyByName(QStringLiteral("Laugh")));
    EXPECT_EQ(zolSmileyAsset(QStringLiteral("zol-beer")), QStringLiteral("assets/smilyes/zol/zol-beer.webp"));
    // Sprite C ("laugh"): row 2 column 3 is a white mouth cell, column 0 the outline, column 9 transparent.
    QImage canvas(100, 100, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, so without this fill the transparency check at the end
    // would read garbage.
    canvas.fill(Qt::transparent);
    QPainter p(&canvas);
    paintSmileyArt(p, BodySmiley{BodySmileySet::pixel, -1, QStringLiteral("laugh")}, QRectF(0, 0, 100, 100));
    p.end();
    // Ten cells across 100 px are 10 px each, so x 35 and y 25 are the middle of column 3, row 2.
    // Sampling cell centres avoids the edges.
    EXPECT_EQ(canvas.pixelColor(35, 25), QColor(Qt::white));
    EXPECT_EQ(canvas.pixelColor(5, 25), QColor(0x2b, 0x2b, 0x2b));
    EXPECT_EQ(canvas.pixelColor(95, 25).alpha(), 0);
    // "cool" (sprite H) recolours the outline.
    PixelSpriteView cool(pixelSmileyByName(QStringLiteral("cool"))->frames.front(), 10);
    QImage small(10, 10, QImage::Format_ARGB32);
    small.fill(Qt::transparent);
    QPainter q(&small);
    cool.paint(q, QPointF(0, 0));
    q.end();
    // At size 10 a cell is a single pixel, so the pixel coordinates are the column and row
    // themselves.
    EXPECT_EQ(small.pixelColor(2, 0), QColor(0xa3, 0xe6, 0x35));
}
