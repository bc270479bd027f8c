// Album rows: burst collapse, album attachments, the unread divider, frame sizes, the album block's grid,
// taps, upload ring and screenshots.
#include "data/services/media_upload_progress.h"
#include "presentation/media/chat_row_items.h"
#include "presentation/media/vomo_media_album.h"
#include "presentation/media/vomo_image_decode_gate.h"
#include "presentation/message_rows/vomo_block_column.h"
#include "services/test_files.h"
#include "support/coro_helpers.h"
#include "support/screenshot.h"
#include "support/temp_dir.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <numeric>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// A base time in milliseconds: the tests add offsets to it, so kT0 + 10000 is ten seconds later.
constexpr qint64 kT0 = 1'800'000'000'000;

ChatMessage image(const QString &id, qint64 ts, const QString &body = {}, bool outgoing = false,
                  const QString &sender = QStringLiteral("bob@h"))
{
    ChatMessage m;
    m.localId = id;
    m.timestamp = ts;
    m.body = body;
    m.isOutgoing = outgoing;
    m.fromJid = sender;
    m.attachmentUrl = QStringLiteral("https://h/u/") + id + QStringLiteral(".jpg");
    m.attachmentKey = QStringLiteral("k-") + id;
    m.attachmentNonce = QStringLiteral("n-") + id;
    m.attachmentName = id + QStringLiteral(".jpg");
    return m;
}

// Sets no attachment, so ids() shows such a row with a count of 0.
ChatMessage text(const QString &id, qint64 ts, bool outgoing = false)
{
    ChatMessage m;
    m.localId = id;
    m.timestamp = ts;
    m.body = QStringLiteral("hello");
    m.isOutgoing = outgoing;
    m.fromJid = QStringLiteral("bob@h");
    return m;
}

// Reduces each row to "id:number of pictures" in list order, so that one comparison checks
// grouping, order and counts: a burst of three that ends with message c reads "c:3".
QStringList ids(const QList<ChatRowItem> &rows)
{
    QStringList out;
    for (const auto &r : rows)
        out << r.message.localId + QLatin1Char(':') + QString::number(r.imageUrls.size());
    return out;
}

} // namespace

TEST(AlbumCollapse, BurstsMergeAtTheNewestMessageOldestFirst)
{
    // Newest first, 10 s apart.
    const QList<ChatMessage> msgs = {image("c", kT0 + 20000), image("b", kT0 + 10000), image("a", kT0)};
    const auto rows = collapseImageAlbums(msgs);
    ASSERT_EQ(rows.size(), 1);
    // The row stands for the newest message, while its pictures run the other way, oldest first:
    // input c, b, a becomes a, b, c.
    EXPECT_EQ(rows[0].message.localId, QStringLiteral("c"));
    EXPECT_EQ(rows[0].imageUrls, (QStringList{"https://h/u/a.jpg", "https://h/u/b.jpg", "https://h/u/c.jpg"}));
    // Keys and names must be reordered together with the addresses: index 0 belongs to a and index
    // 2 to c in each list. Reversing only the addresses would pair a picture with another one's
    // key.
    EXPECT_EQ(rows[0].imageKeys[0], (MediaKeyNonce{QStringLiteral("k-a"), QStringLiteral("n-a")}));
    EXPECT_EQ(rows[0].imageNames[2], std::optional<QString>(QStringLiteral("c.jpg")));
    EXPECT_FALSE(rows[0].caption.has_value());
    EXPECT_EQ(mediaLayoutFor(int(rows[0].imageUrls.size())), VomoMediaLayout::tri);
    EXPECT_TRUE(collapseImageAlbums({}).isEmpty());
}

TEST(AlbumCollapse, WhatBreaksABurst)
{
    // The three odd messages share the id "r" and the time between a and c, so only the changed
    // field can be what splits the burst.
    ChatMessage retracted = image("r", kT0 + 10000);
    retracted.isRetracted = true;
    ChatMessage reply = image("r", kT0 + 10000);
    reply.replyToLocalId = QStringLiteral("x");
    ChatMessage voice = image("r", kT0 + 10000);
    voice.attachmentUrl = QStringLiteral("https://h/u/voice_1.m4a");
    voice.attachmentMime = QStringLiteral("audio/mp4");
    // Messages are listed newest first. A gap of 60000 ms still merges and 61000 ms does not; a
    // message listed first but older than the next does not merge either. A retracted message or a
    // reply keeps its own picture (r:1), while a voice note has none (r:0). In the direction case
    // the sender is the same throughout, so the flag alone separates c, and b and a still merge
    // into b:2.
    const struct {
        const char *name;
        QList<ChatMessage> msgs;
        QStringList rows;
    } cases[] = {
        {"61 s apart", {image("b", kT0 + 61000), image("a", kT0)}, {"b:1", "a:1"}},
        {"exactly 60 s", {image("b", kT0 + 60000), image("a", kT0)}, {"b:2"}},
        {"older first in time", {image("b", kT0), image("a", kT0 + 1000)}, {"b:1", "a:1"}},
        {"retracted between", {image("c", kT0 + 20000), retracted, image("a", kT0)}, {"c:1", "r:1", "a:1"}},
        {"reply between", {image("c", kT0 + 20000), reply, image("a", kT0)}, {"c:1", "r:1", "a:1"}},
        {"voice between", {image("c", kT0 + 20000), voice, image("a", kT0)}, {"c:1", "r:0", "a:1"}},
        {"other sender", {image("c", kT0 + 20000), image("b", kT0 + 10000, {}, false, "eve@h"), image("a", kT0)},
         {"c:1", "b:1", "a:1"}},
        {"direction change", {image("c", kT0 + 20000, {}, true), image("b", kT0 + 10000), image("a", kT0)},
         {"c:1", "b:2"}},
        {"text between", {image("c", kT0 + 20000), text("t", kT0 + 10000), image("a", kT0)}, {"c:1", "t:0", "a:1"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ids(collapseImageAlbums(c.msgs)), c.rows) << c.name;
}

TEST(AlbumCollapse, AtMostOneCaptionPerBurst)
{
    // Newest and oldest captioned: the newest two merge with the newest caption; the oldest stays alone.
    auto rows = collapseImageAlbums({image("c", kT0 + 20000, "  newest "), image("b", kT0 + 10000),
                                     image("a", kT0, "oldest")});
    // Going back from c, b has no caption and joins; a would bring a second one, so it starts its
    // own row. The outer spaces of "  newest " are trimmed away.
    ASSERT_EQ(ids(rows), (QStringList{"c:2", "a:1"}));
    EXPECT_EQ(rows[0].caption, std::optional<QString>(QStringLiteral("newest")));
    EXPECT_EQ(rows[1].caption, std::optional<QString>(QStringLiteral("oldest")));
    // Only the oldest captioned: the merged row carries it, at the newest message.
    rows = collapseImageAlbums({image("c", kT0 + 20000), image("b", kT0 + 10000), image("a", kT0, "oldest")});
    ASSERT_EQ(ids(rows), (QStringList{"c:3"}));
    EXPECT_EQ(rows[0].caption, std::optional<QString>(QStringLiteral("oldest")));
    EXPECT_EQ(rows[0].message.localId, QStringLiteral("c"));
    // A body that only repeats the picture's address (how a picture sent alone is stored) is no caption.
    ChatMessage c = image("c", kT0 + 20000), b = image("b", kT0 + 10000), a = image("a", kT0);
    // If these bodies counted as captions, each message would have one and none of the three could
    // merge.
    for (ChatMessage *m : {&c, &b, &a})
        m->body = *m->attachmentUrl;
    rows = collapseImageAlbums({c, b, a});
    ASSERT_EQ(ids(rows), (QStringList{"c:3"}));
    EXPECT_FALSE(rows[0].caption.has_value());
}

TEST(AlbumAttachment, JsonListsAndFallbacks)
{
    ChatMessage m = image("al", kT0);
    m.attachmentMime = QString::fromLatin1(kAlbumMime);
    QStringList six;
    for (int i = 0; i < 6; ++i)
        six << QStringLiteral("\"https://h/u/%1.png\"").arg(i);
    // Eight entries go in and six come out: null and the empty string are dropped instead of
    // leaving blank cells.
    m.attachmentUrl = QStringLiteral("[") + six.join(QLatin1Char(',')) + QStringLiteral(",null,\"\"]");
    auto rows = collapseImageAlbums({m});
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].imageUrls.size(), 6);
    EXPECT_EQ(rows[0].imageKeys.size(), 6);
    // The message has a single key, nonce and name, so they are repeated for each picture, and the
    // lists can still be indexed in step with the addresses.
    EXPECT_EQ(rows[0].imageKeys[5], (MediaKeyNonce{QStringLiteral("k-al"), QStringLiteral("n-al")}));
    EXPECT_EQ(rows[0].imageNames[4], std::optional<QString>(QStringLiteral("al.jpg")));

    VomoMediaAlbum::Input in;
    in.urls = rows[0].imageUrls;
    VomoMediaAlbum album(in);
    // Four cells are the limit, so six pictures use the quad layout with 6 - 4 = 2 left over.
    EXPECT_EQ(album.mediaLayout(), VomoMediaLayout::quad);
    EXPECT_EQ(album.overflow(), 2);
    EXPECT_EQ(album.cellCount(), 4);

    // Without the album type, a bracketed URL is still read as a list.
    ChatMessage bracketed = image("br", kT0);
    bracketed.attachmentUrl = QStringLiteral("[\"https://h/1.png\", 42]");
    EXPECT_EQ(imageUrlsFromMessage(bracketed), (QStringList{"https://h/1.png"})); // 42 is not a web address
    // Malformed JSON with an image type: one image of that URL.
    ChatMessage broken = image("bk", kT0);
    broken.attachmentUrl = QStringLiteral("[https://h/1.png]");
    broken.attachmentMime = QStringLiteral("image/png");
    // Without quotes the text is no valid JSON, so the whole string, brackets included, is taken
    // as one address. It does not begin with a web scheme, which rules it out for an incoming
    // message but not for an outgoing one.
    EXPECT_TRUE(imageUrlsFromMessage(broken).isEmpty()); // not http(s): dropped for peers
    broken.isOutgoing = true;
    EXPECT_EQ(imageUrlsFromMessage(broken), (QStringList{"[https://h/1.png]"}));
    // Not a list: falls through to the image test.
    ChatMessage object = image("ob", kT0);
    object.attachmentMime = QString::fromLatin1(kAlbumMime);
    object.attachmentUrl = QStringLiteral("{\"a\":1}");
    EXPECT_TRUE(imageUrlsFromMessage(object).isEmpty());
}

TEST(AlbumAttachment, PeersGetWebAddressesOnlyOwnMessagesMayUseLocalPaths)
{
    ChatMessage peer = image("p", kT0);
    peer.attachmentMime = QString::fromLatin1(kAlbumMime);
    // The raw string needs its own delimiter j: the text contains a closing parenthesis followed
    // by a quote, after alert(1, which would end a plain raw string early.
    peer.attachmentUrl = QString::fromUtf8(
        R"j(["https://h/1.png","/etc/shadow","file:///home/me/x.png","javascript:alert(1)","http://h/2.png"])j");
    EXPECT_EQ(imageUrlsFromMessage(peer), (QStringList{"https://h/1.png", "http://h/2.png"}));
    ChatMessage single = image("s", kT0);
    single.attachmentUrl = QStringLiteral("/home/victim/.ssh/id_rsa.png");
    EXPECT_TRUE(imageUrlsFromMessage(single).isEmpty());
    single.isOutgoing = true;
    EXPECT_EQ(imageUrlsFromMessage(single), (QStringList{"/home/victim/.ssh/id_rsa.png"}));
    // A copy that differs only in direction, so the flag alone accounts for five entries here
    // against two above.
    ChatMessage own = peer;
    own.isOutgoing = true;
    EXPECT_EQ(imageUrlsFromMessage(own).size(), 5); // the user's own entries are kept as written
}

TEST(AlbumRows, UnreadDividerCountsAMergedBurstOnce)
{
    const auto rows = collapseImageAlbums({text("o", kT0 + 50000, true), text("i", kT0 + 40000),
                                           image("c", kT0 + 20000), image("b", kT0 + 10000), image("a", kT0)});
    ASSERT_EQ(ids(rows), (QStringList{"o:0", "i:0", "c:3"}));
    // Counts back from the newest row over incoming rows only. The outgoing o is passed over, i is
    // the first unread and the merged row c the second, so 2 gives index 2 and 1 gives index 1.
    // Five is more than the incoming rows there are, and zero or less means nothing is unread;
    // both give -1.
    EXPECT_EQ(unreadDividerRowIndex(rows, 2), 2);
    EXPECT_EQ(unreadDividerRowIndex(rows, 1), 1);
    EXPECT_EQ(unreadDividerRowIndex(rows, 5), -1);
    EXPECT_EQ(unreadDividerRowIndex(rows, 0), -1);
    EXPECT_EQ(unreadDividerRowIndex(rows, -3), -1);
}

TEST(AlbumRows, FrameSizes)
{
    // Arguments are picture width, picture height and available width. An unknown or zero size
    // falls back to 225, three quarters of 300. True proportions would give 1200 for 1000x4000 and
    // 75 for 4000x1000, which are held to 288 and 180.
    EXPECT_EQ(legacyPhoneSingleAlbumHeight(std::nullopt, std::nullopt, 300), 225);
    EXPECT_EQ(legacyPhoneSingleAlbumHeight(1000, 4000, 300), 288);
    EXPECT_EQ(legacyPhoneSingleAlbumHeight(4000, 1000, 300), 180);
    EXPECT_EQ(legacyPhoneSingleAlbumHeight(0, 1000, 300), 225);
    // The last argument picks the rule: from 600 the height is 240, and at 599 it is still the
    // phone value of 288.
    EXPECT_EQ(singleAlbumHeightForExtent(1000, 4000, 300, 600), 240);
    EXPECT_EQ(singleAlbumHeightForExtent(1000, 4000, 300, 599), 288);
    EXPECT_EQ(chatMediaMaxWidth(), 400);
    EXPECT_EQ(chatVideoFrameHeight(), 240);
}

TEST(AlbumBlock, GridsTapsAndCaption)
{
    // Seven pictures give the same grid as four. The width offered below is 500, but each grid
    // stays at 400, the value of chatMediaMaxWidth().
    const struct {
        int count;
        qreal height;
        int cells;
    } cases[] = {{1, 240, 1}, {2, 200, 2}, {3, 240, 3}, {4, 240, 4}, {7, 240, 4}};
    for (const auto &c : cases) {
        VomoMediaAlbum::Input in;
        for (int i = 0; i < c.count; ++i)
            in.urls << QStringLiteral("https://h/%1.png").arg(i);
        std::vector<int> opened;
        in.onOpen = [&](int i) { opened.push_back(i); };
        VomoMediaAlbum album(in);
        const QSizeF s = album.layout(500);
        EXPECT_EQ(s.width(), 400) << c.count;
        EXPECT_EQ(s.height(), c.height) << c.count;
        ASSERT_EQ(album.cellCount(), c.cells);
        for (int i = 0; i < c.cells; ++i) {
            const QRectF r = album.cellRect(i);
            EXPECT_TRUE(album.gridRect().contains(r)) << c.count << " " << i;
            // Comparing only with earlier cells is enough, as each pair is then checked once.
            for (int j = 0; j < i; ++j)
                EXPECT_FALSE(r.intersects(album.cellRect(j))) << c.count << " " << i << " " << j;
            ASSERT_TRUE(album.mousePress(r.center(), Qt::LeftButton, {}));
            album.mouseRelease(r.center(), Qt::LeftButton);
            EXPECT_TRUE(album.cell(i).spec().lazy);
        }
        // Builds 0, 1, 2 and so on, up to the last cell. With seven pictures the fourth cell
        // therefore opens index 3, the picture it holds, although more are hidden behind it.
        std::vector<int> expected(size_t(c.cells));
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(opened, expected) << c.count;
    }
    // Duo cells are square; tri's right column too.
    VomoMediaAlbum::Input duo;
    duo.urls = {QStringLiteral("/local/a.png"), QStringLiteral("/local/b.png")};
    VomoMediaAlbum d(duo);
    d.layout(400);
    EXPECT_EQ(d.cellRect(0).width(), d.cellRect(0).height());
    EXPECT_FALSE(d.cell(0).spec().lazy); // local media is never lazy
    // Caption under the grid, trimmed; blank captions add nothing.
    VomoMediaAlbum::Input cap;
    cap.urls = {QStringLiteral("https://h/1.png")};
    cap.caption = QStringLiteral("   ");
    EXPECT_EQ(VomoMediaAlbum(cap).layout(400).height(), 240);
    cap.caption = QStringLiteral(" a caption that is long enough to wrap over more than one line of the album ");
    VomoMediaAlbum captioned(cap);
    // A lower limit of 277.7, not an exact height, because where the text wraps depends on the
    // font.
    EXPECT_GT(captioned.layout(400).height(), 240 + 2 * 13 * 1.45);
    // Smiley tokens in the caption are drawn as 48 px smileys.
    cap.caption = QStringLiteral(":laugh:");
    VomoMediaAlbum smiley(cap);
    EXPECT_EQ(smiley.layout(400).height(), 240 + 1 + 8 + 48 + 10);
    // No images: nothing.
    EXPECT_EQ(VomoMediaAlbum({}).layout(400), QSizeF(0, 0));
}

// A picture that cannot be had shows the retry state; a tap fetches it again instead of opening the viewer.
TEST(AlbumBlock, APictureThatCouldNotBeLoadedIsRetriedOnTap)
{
    TempDir dir;
    // Nothing exists at this path yet, so the first load must fail; the picture is saved here
    // later in the test.
    const QString path = dir.file(QStringLiteral("late.png"));
    VomoMediaAlbum::Input in;
    in.urls = {path};
    int opened = 0;
    in.onOpen = [&](int) { ++opened; };
    VomoMediaAlbum album(in);
    album.layout(400);
    QImage canvas(400, 300, QImage::Format_ARGB32_Premultiplied);
    // Clears the canvas first so that no earlier frame shows through. The painter ends with the
    // lambda, before the pixels are read.
    const auto paint = [&] {
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        album.paint(painter, QPointF(0, 0));
    };
    ASSERT_TRUE(waitUntil([&] {
        paint();
        return album.cell(0).phase() == VomoCachedImage::Phase::failed;
    }));
    // No layout follows for this album, so the point stays valid for the taps further down.
    const QPointF centre = album.cellRect(0).center();
    // The retry state is drawn over the chip colour: not a flat grey box.
    const QColor chip = VomoColors::light()->chipBg;
    // Searches a 40x40 square round the centre and stops at the first pixel that differs from the
    // chip colour.
    bool marked = false;
    for (int y = int(centre.y()) - 20; y < int(centre.y()) + 20 && !marked; ++y)
        for (int x = int(centre.x()) - 20; x < int(centre.x()) + 20 && !marked; ++x)
            marked = QColor(canvas.pixel(x, y)).rgb() != chip.rgb();
    EXPECT_TRUE(marked);
    for (const bool dark : {false, true}) {
        const VomoColorsPtr c = dark ? VomoColors::dark() : VomoColors::light();
        // A separate album with its own missing file, so taking the screenshots leaves the state
        // of the first album alone.
        VomoMediaAlbum::Input shown;
        shown.urls = {dir.file(QStringLiteral("missing.png"))};
        VomoMediaAlbum failed(shown, c);
        VomoBlockColumn column;
        column.setBackground(c->surface);
        column.addBlock({&failed, std::nullopt, {}, false});
        column.resize(440, 280);
        column.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
        ASSERT_TRUE(waitUntil([&] {
            column.repaint();
            return failed.cell(0).phase() == VomoCachedImage::Phase::failed;
        }));
        // The phase may have changed during the last repaint, so one more is needed to get the
        // retry state into the screenshot.
        column.repaint();
        saveScreenshot(&column, dark ? QStringLiteral("media_album_retry_dark") : QStringLiteral("media_album_retry_light"));
    }

    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::red);
    // Saving the file alone changes nothing in the album; the tap below is what makes it load
    // again.
    ASSERT_TRUE(picture.save(path));
    ASSERT_TRUE(album.mousePress(centre, Qt::LeftButton, {}));
    album.mouseRelease(centre, Qt::LeftButton);
    EXPECT_EQ(opened, 0);
    ASSERT_TRUE(waitUntil([&] {
        paint();
        return album.cell(0).phase() == VomoCachedImage::Phase::loaded;
    }));
    // The same tap on a loaded picture now reaches onOpen, which shows that the first one was used
    // up by the retry.
    ASSERT_TRUE(album.mousePress(centre, Qt::LeftButton, {}));
    album.mouseRelease(centre, Qt::LeftButton);
    EXPECT_EQ(opened, 1);
}

TEST(AlbumBlock, UploadRingFollowsProgress)
{
    VomoMediaAlbum::Input in;
    in.urls = {QStringLiteral("/local/a.png")};
    in.uploading = true;
    in.uploadId = QStringLiteral("up-1");
    int repaints = 0;
    VomoMediaAlbum album(in);
    album.onRepaint = [&] { ++repaints; };
    EXPECT_TRUE(album.uploadOverlay().shown());
    // The ring value is an optional, so this checks that there is no value, not that it is zero.
    EXPECT_FALSE(album.uploadOverlay().ringValue()); // no value yet: spins
    // Progress is looked up by upload id in one process-wide object. That links it to the album,
    // and it is why the id is cleared at the end: the value would otherwise stay for later tests.
    MediaUploadProgress::instance().set(QStringLiteral("up-1"), 0.4);
    EXPECT_GT(repaints, 0);
    EXPECT_DOUBLE_EQ(*album.uploadOverlay().ringValue(), 0.4);
    MediaUploadProgress::instance().set(QStringLiteral("up-1"), 1.0);
    EXPECT_FALSE(album.uploadOverlay().ringValue()); // done but not delivered: spins
    album.setUploading(false);
    EXPECT_FALSE(album.uploadOverlay().shown());
    MediaUploadProgress::instance().clear(QStringLiteral("up-1"));
    // `in` still has uploading set, as setUploading() was called on the album, so the missing id
    // alone hides the ring here.
    VomoMediaAlbum::Input noId = in;
    noId.uploadId.clear();
    EXPECT_FALSE(VomoMediaAlbum(noId).uploadOverlay().shown());
}

TEST(AlbumBlock, Screens)
{
    TempDir dir;
    // One colour per picture, so the screenshot shows which picture fills which cell.
    const QColor colours[] = {QColor(0xE5, 0x73, 0x73), QColor(0x81, 0xC7, 0x84), QColor(0x64, 0xB5, 0xF6),
                              QColor(0xFF, 0xD5, 0x4F), QColor(0xBA, 0x68, 0xC8)};
    QStringList files;
    for (int i = 0; i < 5; ++i) {
        QImage img(320, 240, QImage::Format_RGB32);
        img.fill(colours[i]);
        const QString f = dir.file(QStringLiteral("%1.png").arg(i));
        img.save(f);
        files << f;
    }
    for (const bool dark : {false, true}) {
        const VomoColorsPtr c = dark ? VomoColors::dark() : VomoColors::light();
        // The column is given plain pointers. The vector is declared first and so outlives it, and
        // unique_ptr keeps each album at a fixed address while the vector grows.
        std::vector<std::unique_ptr<VomoMediaAlbum>> albums;
        VomoBlockColumn column;
        column.setBackground(c->surface);
        // One size for each layout; five shows the quad with one picture left over. Odd counts are
        // drawn as outgoing.
        for (int n : {1, 2, 3, 5}) {
            VomoMediaAlbum::Input in;
            in.urls = files.mid(0, n);
            in.outgoing = n % 2 == 1;
            if (n == 3)
                in.caption = QStringLiteral("Holiday pictures, the last three days");
            if (n == 1) {
                in.uploading = true;
                in.uploadId = QStringLiteral("shot-up");
                // Set before the album is built, so the ring has a value from its first paint.
                MediaUploadProgress::instance().set(in.uploadId, 0.65);
            }
            albums.push_back(std::make_unique<VomoMediaAlbum>(in, c));
            column.addBlock({albums.back().get(), std::nullopt, {}, in.outgoing});
        }
        column.resize(440, 1200);
        // The first resize fixes the width; the height that the blocks need at that width is then
        // taken from the size hint.
        column.resize(440, column.sizeHint().height());
        column.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
        // A single cell that is not loaded yet causes another repaint, so the screenshot never
        // catches a half-loaded grid.
        ASSERT_TRUE(waitUntil([&] {
            column.repaint();
            for (auto &a : albums)
                for (int i = 0; i < a->cellCount(); ++i)
                    if (a->cell(i).phase() != VomoCachedImage::Phase::loaded)
                        return false;
            return true;
        }));
        EXPECT_FALSE(saveScreenshot(&column, dark ? QStringLiteral("media_albums_dark")
                                                  : QStringLiteral("media_albums_light"))
                         .isEmpty());
        MediaUploadProgress::instance().clear(QStringLiteral("shot-up"));
    }
}
