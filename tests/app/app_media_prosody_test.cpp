// Every kind of media in an encrypted chat, end to end on the Prosody fixture: one account sends a picture, an
// album of three, a 5 MiB file, a voice note and a short video (each from its file, as the composer hands them
// over); the other account's store receives them and its views show them: the picture cells decode to the sent
// pixels, the file is saved byte for byte, the voice note plays to its end through libmpv with its length, the
// video renders frames and gets its thumbnail. The service's CA is given as the demo gives it, through
// OSTREL_SERVICE_CA_FILES, and the start-up step installs the TLS configuration and the media resolver.
#include "app_prosody_support.h"

#include "data/services/attachment_opener.h"
#include "data/services/encrypted_media_files.h"
#include "data/services/ostrel_image_cache.h"
#include "data/services/service_tls.h"
#include "presentation/app_state/app_startup.h"
#include "presentation/chat_pane/chat_row_blocks.h"
#include "presentation/media/chat_row_items.h"
#include "presentation/media/lazy_media_player.h"
#include "presentation/media/mpv_media_player.h"
#include "presentation/media/video_thumbnail_service.h"
#include "presentation/media/vomo_attachment_preview.h"
#include "presentation/media/vomo_image_decode_gate.h"
#include "presentation/media/vomo_media_album.h"
#include "presentation/media/vomo_video_message.h"
#include "presentation/message_rows/vomo_block_column.h"
#include "tests/support/screenshot.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTest>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

QImage pattern(int w, int h, QColor base)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(base);
    QPainter p(&img);
    p.fillRect(QRect(0, 0, w / 2, h / 2), base.darker(160));
    p.fillRect(QRect(w / 2, h / 2, w / 2, h / 2), Qt::white);
    p.end();
    return img;
}

QString writeFile(const TempDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.file(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ffmpeg makes the voice note (AAC in MP4, as the recorder writes) and the clip; empty without it.
QString ffmpegMake(const TempDir &dir, const QString &name, const QStringList &args)
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        return {};
    const QString out = dir.file(name);
    QProcess p;
    p.start(ffmpeg, QStringList{"-v", "error"} + args + QStringList{"-y", out});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {};
    return out;
}

// The save panel answers with a fixed path.
class SavingDesktop final : public AttachmentDesktop {
public:
    explicit SavingDesktop(QString target) : _target(std::move(target)) {}
    bool openUrl(const QUrl &) override { return true; }
    QString downloadsFolder() override { return {}; }
    QCoro::Task<std::optional<QString>> chooseSavePath(QPointer<QWidget>, QString suggested, QString) override
    {
        suggestions << suggested;
        co_return _target;
    }
    void showToast(QWidget *, const QString &text, std::chrono::milliseconds) override { toasts << text; }
    QStringList suggestions;
    QStringList toasts;

private:
    QString _target;
};

// Decrypted at the peer, with its uploaded address and key.
bool arrivesWithMedia(E2eDevice &d, const QString &localId)
{
    return waitUntil(
        [&] {
            const auto m = stored(d, localId);
            return m && m->decryptState == QLatin1String("ok") && isWireAttachmentUrl(m->attachmentUrl)
                && m->attachmentKey && !m->attachmentKey->isEmpty();
        },
        60s);
}

VomoMessageRowInputs rowInputs(const ChatRowItem &item, VomoColorsPtr colors)
{
    VomoMessageRowInputs in;
    in.message = std::make_shared<ChatMessage>(item.message);
    if (item.imageUrls.size() > 1) {
        in.albumUrls = item.imageUrls;
        in.albumKeys = item.imageKeys;
        in.albumNames = item.imageNames;
    }
    in.colors = std::move(colors);
    return in;
}

// Paints the block until every picture cell is loaded (or one failed).
bool picturesLoad(VomoMediaAlbum &album, std::chrono::milliseconds within = 30s)
{
    QImage canvas(500, 500, QImage::Format_ARGB32_Premultiplied);
    return waitUntil(
        [&] {
            canvas.fill(Qt::transparent);
            QPainter p(&canvas);
            album.paint(p, QPointF(0, 0));
            for (int i = 0; i < album.cellCount(); ++i) {
                if (album.cell(i).phase() != VomoCachedImage::Phase::loaded)
                    return false;
            }
            return true;
        },
        within);
}

} // namespace

TEST(AppMediaProsody, EveryMediaKindSentInAnEncryptedChatIsShownAndPlayedByThePeer)
{
    TempDir work;
    const QString voice = ffmpegMake(work, QStringLiteral("voice_1766100000000.m4a"),
                                     {"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=1.6", "-ac",
                                      "1", "-c:a", "aac", "-b:a", "64k"});
    const QString video = ffmpegMake(work, QStringLiteral("clip.mp4"),
                                     {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                                      "sine=frequency=440:sample_rate=48000", "-t", "2", "-pix_fmt", "yuv420p", "-c:v",
                                      "libx264", "-c:a", "aac", "-shortest"});
    if (voice.isEmpty() || video.isEmpty())
        GTEST_SKIP() << "ffmpeg is needed to make the voice note and the clip";

    // As the demo starts the program: the service's CA through the environment, then the start-up step.
    const QByteArray oldCa = qgetenv(kServiceCaFilesEnvVar);
    qputenv(kServiceCaFilesEnvVar, e2eServer().caFile().toUtf8());
    struct Restore {
        QByteArray old;
        ~Restore()
        {
            qputenv(kServiceCaFilesEnvVar, old);
            ServiceTls::configure({});
            setEncryptedMediaResolver({});
        }
    } restore{oldCa};
    installProcessMediaServices();
    MpvMediaPlayer::setDefaultAudioOutput(QStringLiteral("null"));
    ImageCacheOptions images;
    images.directory = work.file(QStringLiteral("ostrel_images"));
    OstrelImageCache::useManager(images);
    VideoThumbnailService::_reset();
    VideoThumbnailService::setCacheDirectory(work.file(QStringLiteral("video_thumbs")));
    VomoImageDecodeGate::_reset();

    const QString suffix = XmppService::newStanzaId().left(6).toLower();
    e2eAccount(QStringLiteral("media_a") + suffix);
    e2eAccount(QStringLiteral("media_b") + suffix);
    E2eDevice alice(QStringLiteral("media_a") + suffix);
    E2eDevice bob(QStringLiteral("media_b") + suffix);
    ASSERT_TRUE(alice.bootstrap());
    ASSERT_TRUE(bob.bootstrap());
    const QString bobJid = bob.jid();

    // What alice sends, each from its file on disk.
    const QImage photo = pattern(320, 240, QColor(0x3d, 0x8b, 0xd6));
    QList<QImage> album;
    for (const QColor c : {QColor(0xe5, 0x73, 0x73), QColor(0x81, 0xc7, 0x84), QColor(0xff, 0xd5, 0x4f)})
        album << pattern(300, 200, c);
    QByteArray report(5 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(report.data()), report.size() / 4);
    const auto png = [](const QImage &img) {
        QByteArray out;
        QBuffer b(&out);
        b.open(QIODevice::WriteOnly);
        img.save(&b, "PNG");
        return out;
    };
    const QString photoPath = writeFile(work, QStringLiteral("photo.png"), png(photo));
    const QString reportPath = writeFile(work, QStringLiteral("Quarterly report.pdf"), report);
    QStringList albumPaths;
    for (int i = 0; i < album.size(); ++i)
        albumPaths << writeFile(work, QStringLiteral("album_%1.png").arg(i), png(album[i]));

    // One after the other, as a person sends them: each is on the peer's side before the next goes.
    const auto send = [&](const QString &path, const QString &mime) {
        const auto row = runTask(alice.service->sendMedia(bobJid, QByteArray(), QFileInfo(path).fileName(), path, mime),
                                 60s);
        EXPECT_TRUE(row.has_value()) << path.toStdString();
        const QString id = row ? row->localId : QString();
        EXPECT_TRUE(arrivesWithMedia(bob, id)) << path.toStdString();
        return id;
    };
    const QString photoId = send(photoPath, QStringLiteral("image/png"));
    const QString reportId = send(reportPath, QStringLiteral("application/pdf"));
    QStringList albumIds;
    for (const QString &p : albumPaths)
        albumIds << send(p, QStringLiteral("image/png"));
    const auto voiceRow = runTask(alice.service->sendVoiceMessage(bobJid, voice), 60s).value_or(std::nullopt);
    ASSERT_TRUE(voiceRow.has_value());
    ASSERT_TRUE(arrivesWithMedia(bob, voiceRow->localId));
    const QString videoId = send(video, QStringLiteral("video/mp4"));
    ASSERT_FALSE(HasFailure());

    // The sender is told "sent" only once the upload went through and the server has the message (its
    // acknowledgement may come just after the peer shows it).
    for (const QString &id : QStringList{photoId, reportId, voiceRow->localId, videoId}) {
        EXPECT_TRUE(waitUntil([&] {
            const auto own = stored(alice, id);
            return own && own->deliveryStatus >= 1;
        }, 10s)) << id.toStdString();
        const auto own = stored(alice, id);
        ASSERT_TRUE(own);
        EXPECT_TRUE(isWireAttachmentUrl(own->attachmentUrl)) << id.toStdString();
        EXPECT_GE(own->deliveryStatus, 1);
        EXPECT_LT(own->deliveryStatus, 3);
    }

    // The receiving side's rows, as the list builds them (newest first; the three pictures form one album).
    const QList<ChatMessage> messages = runTask(bob.db->getMessages(alice.jid(), 50)).value_or(QList<ChatMessage>());
    const QList<ChatRowItem> rows = collapseImageAlbums(messages);
    std::string shape;
    for (const ChatRowItem &r : rows)
        shape += r.message.attachmentMime.value_or(QString()).toStdString() + ":" + std::to_string(r.imageUrls.size()) + " ";
    ASSERT_EQ(rows.size(), 5) << shape;
    const auto rowOf = [&](const QString &id) -> const ChatRowItem & {
        for (const ChatRowItem &r : rows)
            if (r.message.localId == id)
                return r;
        ADD_FAILURE() << "no row for " << id.toStdString() << " in " << shape;
        return rows.first();
    };

    // Picture and album: the cells decode to the pixels that were sent.
    {
        auto block = makeChatMediaBlock(rowInputs(rowOf(photoId), VomoColors::light()));
        auto *single = dynamic_cast<VomoMediaAlbum *>(block.get());
        ASSERT_NE(single, nullptr);
        single->layout(400);
        ASSERT_TRUE(picturesLoad(*single)) << single->cell(0).error().toStdString();
        EXPECT_EQ(single->cell(0).image().convertToFormat(QImage::Format_RGB32), photo);
    }
    {
        const ChatRowItem &item = rowOf(albumIds.last());
        ASSERT_EQ(item.imageUrls.size(), 3);
        auto block = makeChatMediaBlock(rowInputs(item, VomoColors::light()));
        auto *grid = dynamic_cast<VomoMediaAlbum *>(block.get());
        ASSERT_NE(grid, nullptr);
        grid->layout(400);
        ASSERT_TRUE(picturesLoad(*grid));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(grid->cell(i).image().convertToFormat(QImage::Format_RGB32), album[i]) << i;
    }

    // The file: opened from its card and saved, byte for byte, under its own name.
    {
        const ChatMessage &m = rowOf(reportId).message;
        ChatAttachment a{*m.attachmentUrl, m.attachmentKey.value_or(QString()), m.attachmentMime, m.attachmentName,
                         m.attachmentNonce.value_or(QString())};
        SavingDesktop desktop(work.file(QStringLiteral("saved/Quarterly report.pdf")));
        QWidget view;
        ASSERT_TRUE(runTask(openChatAttachmentUrl(&view, a, desktop), 60s));
        EXPECT_EQ(desktop.suggestions, QStringList{QStringLiteral("Quarterly report.pdf")});
        EXPECT_EQ(readAll(work.file(QStringLiteral("saved/Quarterly report.pdf"))), report);
        EXPECT_EQ(desktop.toasts, QStringList{QStringLiteral("Saved Quarterly report.pdf")});
        SavingDesktop again(work.file(QStringLiteral("again.pdf")));
        EXPECT_EQ(runTask(downloadChatAttachment(a, again), 60s), ChatDownloadResult::savedFile);
        EXPECT_EQ(readAll(work.file(QStringLiteral("again.pdf"))), report);
    }

    // The voice note: a pill on both sides that plays to its end and shows its length.
    for (E2eDevice *side : {&bob, &alice}) {
        const auto m = stored(*side, voiceRow->localId);
        ASSERT_TRUE(m);
        VomoMessageRowInputs in;
        in.message = std::make_shared<ChatMessage>(*m);
        auto block = makeChatMediaBlock(in);
        auto *preview = dynamic_cast<VomoAttachmentPreview *>(block.get());
        ASSERT_NE(preview, nullptr);
        ASSERT_EQ(preview->kind(), VomoAttachmentPreview::Kind::audio);
        auto *pill = dynamic_cast<VomoMediaPreview *>(&preview->content());
        ASSERT_NE(pill, nullptr);
        pill->layout(300);
        pill->toggle();
        ASSERT_TRUE(waitUntil([&] { return pill->playing() || pill->failed(); }, 60s)) << side->user.toStdString();
        ASSERT_FALSE(pill->failed()) << side->user.toStdString();
        ASSERT_TRUE(waitUntil([&] { return pill->durationSeconds() > 0; }, 10s));
        EXPECT_EQ(pill->pill().timeLabel(), QStringLiteral("00:01"));
        ASSERT_TRUE(waitUntil([&] { return !pill->playing(); }, 20s));
        EXPECT_FALSE(pill->failed());
        // It stopped by itself at its end (nothing paused it). The null output reports the end once the last
        // buffer is handed over, so the last position lies a few hundred milliseconds before the length.
        MpvMediaPlayer *player = pill->player().player();
        ASSERT_NE(player, nullptr);
        EXPECT_GE(player->positionMs(), player->durationMs() / 2) << side->user.toStdString();
        pill->layout(300);
        EXPECT_EQ(pill->size().height(), VomoVoicePill::kHeight);
    }

    // The video: its thumbnail, and frames from the decrypted stream.
    {
        const ChatMessage &m = rowOf(videoId).message;
        const auto thumb = runTask(VideoThumbnailService::get(*m.attachmentUrl, m.attachmentKey, m.attachmentNonce), 60s)
                               .value_or(std::nullopt);
        ASSERT_TRUE(thumb.has_value());
        EXPECT_EQ(QImage(*thumb).size(), QSize(160, 120));
        LazyMediaPlayer lazy(true);
        const auto player = runTask(lazy.open(*m.attachmentUrl, m.attachmentKey, m.attachmentNonce), 60s);
        ASSERT_TRUE(player.has_value());
        ASSERT_TRUE(waitUntil([&] { return !(*player)->frame().isNull(); }, 20s));
        EXPECT_EQ((*player)->frame().size(), QSize(160, 120));
        lazy.dispose();
    }

    // The receiving side's list with every kind, in both themes.
    for (const bool dark : {false, true}) {
        const VomoColorsPtr colors = dark ? VomoColors::dark() : VomoColors::light();
        std::vector<std::unique_ptr<VomoRowBlock>> blocks;
        VomoBlockColumn column;
        column.setBackground(colors->surface);
        for (auto it = rows.crbegin(); it != rows.crend(); ++it) {
            blocks.push_back(makeChatMediaBlock(rowInputs(*it, colors)));
            ASSERT_NE(blocks.back(), nullptr);
            column.addBlock({blocks.back().get(), colors->bubbleInBg, colors->bubbleInBorder, false});
        }
        column.resize(520, 1600);
        column.resize(520, column.sizeHint().height());
        column.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
        ASSERT_TRUE(waitUntil(
            [&] {
                column.repaint();
                for (auto &b : blocks) {
                    auto *a = dynamic_cast<VomoMediaAlbum *>(b.get());
                    for (int i = 0; a && i < a->cellCount(); ++i)
                        if (a->cell(i).phase() != VomoCachedImage::Phase::loaded)
                            return false;
                }
                return true;
            },
            30s));
        // The video frame shows its thumbnail once it has come into view.
        spinFor(1500ms);
        column.repaint();
        saveScreenshot(&column, dark ? QStringLiteral("app_media_received_dark") : QStringLiteral("app_media_received_light"));
    }
}
