// The chat pane on the real chat state manager and store: drops land in the composer's attachment bar, rows
// show their media blocks, and the hover bar's quick reaction reaches the stored message.
#include "chat_bloc/chat_bloc_harness.h"
#include "data/services/ostrel_image_cache.h"
#include "l10n/app_localizations.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/common/message_classification.h"
#include "presentation/chat_pane/chat_row_blocks.h"
#include "presentation/chat_pane/message_list_view.h"
#include "presentation/chat_pane/message_row_delegate.h"
#include "presentation/chat_pane/vomo_chat_drop_zone.h"
#include "presentation/chat_pane/vomo_chat_pane.h"
#include "presentation/chat_pane/vomo_chat_search.h"
#include "presentation/chat_pane/vomo_forward_target_dialog.h"
#include "presentation/chat_pane/vomo_scroll_to_bottom_button.h"
#include "presentation/composer/composer_pane_host.h"
#include "presentation/composer/vomo_attach_bar.h"
#include "presentation/composer/vomo_attach_controller.h"
#include "presentation/composer/vomo_composer.h"
#include "presentation/media/vomo_attachment_preview.h"
#include "presentation/media/vomo_call_chip_row.h"
#include "presentation/media/vomo_media_album.h"
#include "presentation/media/vomo_media_lightbox.h"
#include "presentation/media/vomo_video_message.h"
#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "support/screenshot.h"
#include "support/temp_dir.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const QString kBob = QStringLiteral("bob@localhost");

// The body equals the address, as in a message that carries an attachment and no text of its own.
// A test that wants a caption sets another body afterwards.
ChatMessage withAttachment(int n, const QString &url, const QString &mime)
{
    ChatMessage m = makeMessage(kBob, n);
    m.body = url;
    m.attachmentUrl = url;
    m.attachmentMime = mime;
    return m;
}

struct PaneRig {
    // Builds the whole chain in the order it depends on: stored messages, the running manager, the
    // open chat, then the model and the pane on top. `extra` is added to messages 1..3, so its
    // numbers start at 4 in these tests. A `theme` that is passed in must outlive the rig.
    explicit PaneRig(QList<ChatMessage> extra = {}, VomoThemeController *theme = nullptr)
    {
        // The theme is attached before the pane exists, so the pane's widgets are created under
        // it.
        if (theme)
            theme->attach(&window);
        rig.seed(kBob, 1, 3);
        QList<ArchiveUpsert> batch;
        for (const ChatMessage &m : extra)
            batch.append(ArchiveUpsert{m, 0});
        // The extra messages are stored before the manager starts, so they are part of the chat
        // when it is opened rather than arriving as new ones.
        if (!batch.isEmpty()) {
            EXPECT_TRUE(runTask(rig.db->upsertArchiveBatch(batch), 30s).has_value());
        }
        rig.start();
        rig.settle();
        rig.open(kBob);
        model = ChatPaneModel::forBloc(*rig.bloc, {}, &window);
        VomoChatPaneOptions o;
        // Without the entry animation the rows take their final place at once, and the rectangles
        // the tests click on do not move.
        o.skipEnterAnimation = true;
        o.composerFactory = vomoComposerFactory(rig.bloc.get());
        // The row callbacks keep this plain pointer, so the manager has to live as long as the
        // pane.
        ChatBloc *bloc = rig.bloc.get();
        o.rowCallbacks = [bloc](const MessageRef &m) { return chatBlocRowCallbacks(*bloc, m); };
        pane = new VomoChatPane(model, o, &window);
        window.resize(900, 640);
        pane->setGeometry(window.rect());
        window.show();
        // Rows are built and painted only for a window that is really on screen, so the tests wait
        // for that and then let the event loop run for the first layout.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        spinFor(100ms);
    }
    [[nodiscard]] MessageListView *list() const { return pane->findChild<MessageListView *>(); }
    [[nodiscard]] VomoRowDelegate *rows() const { return dynamic_cast<VomoRowDelegate *>(list()->rowDelegate()); }
    // Gives null while the row is not built, which is why the tests poll it. They ask for the row
    // again after a change instead of keeping the pointer.
    [[nodiscard]] VomoMessageRow *row(const QString &id) const { return rows()->rowFor(id); }

    // Declared before `window`, so it is destroyed after it: the window takes the pane and its
    // callbacks down while the manager they point to still exists.
    BlocRig rig;
    QWidget window;
    ChatPaneModel *model = nullptr;
    VomoChatPane *pane = nullptr;
};

} // namespace

TEST(ChatPaneAttachments, ADropOnThePaneShowsTheFilesInTheComposersBar)
{
    PaneRig p;
    auto *host = p.pane->findChild<VomoComposerPaneHost *>();
    ASSERT_NE(host, nullptr);
    // One controller per pane: the composer's bar shows what the pane stages.
    EXPECT_EQ(host->attachController(), p.pane->attachController());

    const QString a = p.rig.dir.path() + QStringLiteral("/notes.txt");
    const QString b = p.rig.dir.path() + QStringLiteral("/photo.png");
    // The dropped paths point to real files of one byte each, in the rig's own directory.
    for (const QString &f : {a, b}) {
        QFile file(f);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    // The drag events keep only a pointer to this object, so it must live until both have been
    // handled.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(a), QUrl::fromLocalFile(b)});
    VomoChatDropZone *zone = p.pane->viewport()->dropZone();
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // `event` is protected in QWidget but public in QObject. The cast makes the call possible, and
    // as the method is virtual the zone's own handling still runs. The enter event goes first, as
    // in a real drag.
    static_cast<QObject *>(zone)->event(&enter);
    QDropEvent drop(QPointF(30, 30), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    static_cast<QObject *>(zone)->event(&drop);

    // The bar may not exist yet right after the drop, so the pointer is checked before its tiles
    // are counted.
    ASSERT_TRUE(waitUntil([&] {
        VomoAttachBar *bar = host->composer()->attachBar();
        return bar && bar->shown() && bar->tiles().size() == 2;
    }, 3s));
    QStringList names;
    for (const auto &f : host->attachController()->files())
        names << f.name();
    // The files keep the order in which they were dropped.
    EXPECT_EQ(names, (QStringList{"notes.txt", "photo.png"}));

    // Cancelling in the composer empties the pane's staging too.
    host->attachController()->cancel();
    EXPECT_TRUE(p.pane->attachController()->files().isEmpty());
}

// One message for each kind of media row, numbered 4 to 6 to follow the three text messages of the
// rig.
QList<ChatMessage> mediaMessages()
{
    ChatMessage image = withAttachment(4, QStringLiteral("http://127.0.0.1:9/cat.png"), QStringLiteral("image/png"));
    ChatMessage file = withAttachment(5, QStringLiteral("http://127.0.0.1:9/report.pdf"),
                                      QStringLiteral("application/pdf"));
    file.attachmentName = QStringLiteral("report.pdf");
    file.attachmentSize = 48'213;
    ChatMessage call = makeMessage(kBob, 6);
    // The call message has no text; the outcome and direction set below are what make it a call.
    call.body = QString();
    call.callOutcome = QStringLiteral("missed");
    call.callDirection = QStringLiteral("incoming");
    return {image, file, call};
}

TEST(ChatPaneRowsScreens, MediaRowsInBothThemes)
{
    for (bool dark : {false, true}) {
        VomoThemeController theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        // With no switch time, a picture cannot catch the colours halfway between two themes.
        theme.setSwitchDuration(0);
        PaneRig p(mediaMessages(), &theme);
        // Message 6 is the newest, at the bottom where the list opens. Once its row is built, the
        // short wait lets the others finish.
        ASSERT_TRUE(waitUntil([&] { return p.row(makeMessage(kBob, 6).localId) != nullptr; }, 3s));
        spinFor(300ms);
        // Only the saving is checked. How the rows look is left to whoever opens the picture.
        EXPECT_FALSE(saveScreenshot(&p.window, QStringLiteral("chat_pane_media_") + (dark ? "dark" : "light")).isEmpty());
    }
}

// Reactions added while the rows are on screen, next to a reply, a multi-line text and a call chip.
TEST(ChatPaneRowsScreens, ReactionsAddedOnScreenInBothThemes)
{
    for (bool dark : {false, true}) {
        VomoThemeController theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        theme.setSwitchDuration(0);
        ChatMessage lines = makeMessage(kBob, 4);
        lines.body = QStringLiteral("first line\nsecond line\nthird line");
        ChatMessage reply = makeMessage(kBob, 5);
        reply.body = QStringLiteral("Replying to the second one");
        // The quoted message is number 2, which the rig always stores, so the reply has something
        // to refer to.
        reply.replyToLocalId = makeMessage(kBob, 2).localId;
        ChatMessage call = makeMessage(kBob, 6);
        call.body = QString();
        call.callOutcome = QStringLiteral("missed");
        call.callDirection = QStringLiteral("incoming");
        PaneRig p({lines, reply, call}, &theme);
        ASSERT_TRUE(waitUntil([&] { return p.row(call.localId) != nullptr; }, 3s));
        // The plain text, the multi-line text and the reply get a reaction in turn. The call chip
        // gets none and stays as their neighbour.
        for (const QString &id : {makeMessage(kBob, 2).localId, lines.localId, reply.localId}) {
            // The event needs the message object the state holds now. It is looked up in each
            // round, since a change to a message puts a new object in the list.
            MessageRef shown;
            for (const MessageRef &m : p.rig.state().activeMessages)
                if (m->localId == id)
                    shown = m;
            ASSERT_TRUE(shown);
            p.rig.bloc->dispatch(ToggleReaction{shown, kReactionHeart});
            // Waiting here makes sure that each reaction is added to a list which has already
            // taken in the one before it.
            ASSERT_TRUE(waitUntil([&] {
                VomoMessageRow *r = p.row(id);
                return r && r->inputs().message->hasReactions();
            }, 3s));
        }
        spinFor(300ms);
        EXPECT_FALSE(saveScreenshot(&p.window, QStringLiteral("chat_pane_reactions_added_") + (dark ? "dark" : "light"))
                         .isEmpty());
    }
}

TEST(ChatPaneRows, EachMessageKindGetsItsMediaBlock)
{
    ChatMessage image = withAttachment(4, QStringLiteral("http://127.0.0.1:9/cat.png"), QStringLiteral("image/png"));
    ChatMessage file = withAttachment(5, QStringLiteral("http://127.0.0.1:9/report.pdf"),
                                      QStringLiteral("application/pdf"));
    file.attachmentName = QStringLiteral("report.pdf");
    ChatMessage call = makeMessage(kBob, 6);
    call.body = QString();
    call.callOutcome = QStringLiteral("missed");
    call.callDirection = QStringLiteral("incoming");
    PaneRig p({image, file, call});

    // All four rows must be built before their blocks are read, because `row()` gives null until
    // then.
    for (const QString &id : {image.localId, file.localId, call.localId, makeMessage(kBob, 3).localId})
        ASSERT_TRUE(waitUntil([&] { return p.row(id) != nullptr; }, 3s)) << id.toStdString();

    EXPECT_NE(dynamic_cast<VomoMediaAlbum *>(p.row(image.localId)->mediaBlock()), nullptr);
    auto *preview = dynamic_cast<VomoAttachmentPreview *>(p.row(file.localId)->mediaBlock());
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->kind(), VomoAttachmentPreview::Kind::file);
    auto *chip = dynamic_cast<VomoCallChipRow *>(p.row(call.localId)->mediaBlock());
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->outcome(), QStringLiteral("missed"));
    // A plain text message has no media block at all, rather than an empty one.
    EXPECT_EQ(p.row(makeMessage(kBob, 3).localId)->mediaBlock(), nullptr);

    // The blocks are laid out inside their rows.
    p.list()->viewport()->repaint();
    for (const QString &id : {image.localId, file.localId, call.localId}) {
        VomoMessageRow *r = p.row(id);
        // The block's rectangle is relative to its row, so its bottom is compared with the row's
        // height and not with a position in the list. Half a pixel is allowed for rounding.
        const QRectF block = r->blockRect(r->mediaBlock());
        EXPECT_FALSE(block.isEmpty()) << id.toStdString();
        EXPECT_LE(block.bottom(), p.list()->rowRect(id).height() + 0.5) << id.toStdString();
    }
}

// The picture behind an address, already in the image cache (a failed one is retried on a click instead).
static void seedPicture(const QString &url, QColor colour)
{
    // Makes a plain 64 by 48 picture in one colour, encodes it in memory and stores it under the
    // exact address the message carries. Call it before the pane is built, so that the first load
    // already finds the picture.
    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    OstrelImageCache::seed(url, png, QStringLiteral("image/png"));
}

TEST(ChatPaneRows, AClickOnAPictureOpensTheViewerOnIt)
{
    ChatMessage image = withAttachment(4, QStringLiteral("http://127.0.0.1:9/cat.png"), QStringLiteral("image/png"));
    seedPicture(*image.attachmentUrl, QColor(0x64, 0xb5, 0xf6));
    // A text that differs from the address, so that the viewer has a caption to show; it is
    // checked further down.
    image.body = QStringLiteral("the cat on the roof");
    PaneRig p({image});
    ASSERT_TRUE(waitUntil([&] { return p.row(image.localId) != nullptr; }, 3s));
    QWidget *vp = p.list()->viewport();
    // Painting now makes sure the row is laid out before its rectangles are used to work out where
    // to click.
    vp->repaint();
    VomoMessageRow *r = p.row(image.localId);
    auto *album = dynamic_cast<VomoMediaAlbum *>(r->mediaBlock());
    ASSERT_NE(album, nullptr);
    // Three steps lead to the click point: the row within the viewport, the album within the row,
    // and the cell within the album. Leaving one out would hit another place.
    const QPointF at = p.list()->rowRect(image.localId).topLeft() + r->blockRect(album).topLeft()
        + album->cellRect(0).center();
    QTest::mouseClick(vp, Qt::LeftButton, {}, at.toPoint());

    VomoMediaLightbox *box = nullptr;
    // The assignment inside the condition is meant: it keeps the viewer that was found for the
    // checks below.
    ASSERT_TRUE(waitUntil([&] { return (box = p.window.findChild<VomoMediaLightbox *>()) && box->isVisible(); }, 3s));
    EXPECT_EQ(box->urls(), QStringList{*image.attachmentUrl});
    EXPECT_EQ(box->index(), 0);
    ASSERT_TRUE(box->caption() && box->caption()->message);
    EXPECT_EQ(box->caption()->message->localId, image.localId);
    EXPECT_EQ(box->caption()->text, std::optional<QString>(image.body));
    EXPECT_FALSE(box->caption()->senderName.isEmpty());
    spinFor(200ms);
    EXPECT_FALSE(saveScreenshot(&p.window, QStringLiteral("chat_pane_lightbox")).isEmpty());
    QTest::keyClick(box, Qt::Key_Escape);
    // Escape must remove the viewer, not just hide it, since the search finds hidden children as
    // well.
    EXPECT_TRUE(waitUntil([&] { return !p.window.findChild<VomoMediaLightbox *>(); }, 3s));
}

TEST(ChatPaneRows, PicturesSentInOneBurstShowAsOneAlbum)
{
    QList<ChatMessage> burst;
    QStringList urls;
    // The hues come out as 200, 250 and 300, so the three cells can be told apart in the saved
    // picture.
    for (int n : {4, 5, 6}) {
        const QString url = QStringLiteral("http://127.0.0.1:9/pic%1.png").arg(n);
        burst << withAttachment(n, url, QStringLiteral("image/png"));
        urls << url;
        seedPicture(url, QColor::fromHsv(n * 50, 140, 220));
    }
    PaneRig p(burst);
    // The pictures are added oldest first, so the last one, message 6, is the newest and carries
    // the album.
    const QString lead = burst.last().localId;
    ASSERT_TRUE(waitUntil([&] { return p.row(lead) != nullptr; }, 3s));

    // One row, at the newest picture, holding the run oldest first; the other two have no row.
    QStringList ids;
    // Reads the list's own rows and not the built widgets, so a message missing here really has no
    // row, rather than one that is not built yet.
    for (const DisplayRow &r : p.list()->controller()->rows())
        ids << r.message->localId;
    EXPECT_TRUE(ids.contains(lead));
    EXPECT_FALSE(ids.contains(burst[0].localId));
    EXPECT_FALSE(ids.contains(burst[1].localId));
    // The text message just before the run is not drawn into the album.
    EXPECT_TRUE(ids.contains(makeMessage(kBob, 3).localId));
    QWidget *vp = p.list()->viewport();
    vp->repaint();
    VomoMessageRow *r = p.row(lead);
    auto *album = dynamic_cast<VomoMediaAlbum *>(r->mediaBlock());
    ASSERT_NE(album, nullptr);
    EXPECT_EQ(album->cellCount(), 3);

    // A click on the middle cell opens the viewer on the run at that picture.
    const QPointF at = p.list()->rowRect(lead).topLeft() + r->blockRect(album).topLeft() + album->cellRect(1).center();
    QTest::mouseClick(vp, Qt::LeftButton, {}, at.toPoint());
    VomoMediaLightbox *box = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (box = p.window.findChild<VomoMediaLightbox *>()) && box->isVisible(); }, 3s));
    // The addresses were collected oldest first, and the viewer must hold them in that order. The
    // middle cell therefore opens at index 1.
    EXPECT_EQ(box->urls(), urls);
    EXPECT_EQ(box->index(), 1);
    // The body of these messages is only the address, which must not appear as a caption.
    EXPECT_FALSE(box->caption()->text.has_value());
    QTest::keyClick(box, Qt::Key_Escape);
    spinFor(100ms);
    EXPECT_FALSE(saveScreenshot(&p.window, QStringLiteral("chat_pane_album_burst")).isEmpty());
}

TEST(ChatPaneRows, HoverShowsTheBarAndItsQuickReactionReachesTheStore)
{
    PaneRig p;
    const QString id = makeMessage(kBob, 2).localId;
    ASSERT_TRUE(waitUntil([&] { return p.row(id) != nullptr; }, 3s));
    QWidget *vp = p.list()->viewport();
    const QRectF rowRect = p.list()->rowRect(id);
    ASSERT_FALSE(rowRect.isEmpty());

    // The bar belongs to the row under the pointer, so the row must be hovered before its actions
    // can be asked for.
    QTest::mouseMove(vp, rowRect.center().toPoint());
    ASSERT_TRUE(waitUntil([&] { return p.row(id)->hovered(); }, 2s));
    std::shared_ptr<VomoMessageRowActions> actions = p.pane->rowBlocks()->actionsFor(id);
    ASSERT_TRUE(actions);
    EXPECT_TRUE(actions->hovered());
    // The click comes after the fade-in, when the bar is fully there.
    spinFor(200ms); // fade-in

    VomoMessageRow *r = p.row(id);
    const QRectF bar = r->blockRect(r->hoverBarBlock());
    // Row, bar and item offsets are added up to reach the heart. The item is picked by kind and
    // glyph together, because the bar can hold more than one reaction button.
    const QPointF heart = rowRect.topLeft() + bar.topLeft()
        + actions->hoverBar().itemRect(VomoHoverActions::Kind::React, kReactionHeart).center();
    // The pointer moves onto the button first, as a real one would, and then clicks.
    QTest::mouseMove(vp, heart.toPoint());
    QTest::mouseClick(vp, Qt::LeftButton, {}, heart.toPoint());
    // Checks the stored message and not the row, so the whole way from the click through the
    // manager to the store is covered. The list must hold exactly this one reaction.
    ASSERT_TRUE(waitUntil([&] { return p.rig.stored(id)->myReactions() == QStringList{kReactionHeart}; }));

    // The reactions row shows the new pill under the bubble.
    ASSERT_TRUE(waitUntil([&] {
        VomoMessageRow *now = p.row(id);
        return now && now->reactionsBlock() && !now->blockRect(now->reactionsBlock()).isEmpty();
    }, 3s));

    // Leaving the row hides the bar.
    const QRectF other = p.list()->rowRect(makeMessage(kBob, 1).localId);
    // Any other row would do; the bar has to go because the pointer is no longer over its own row.
    QTest::mouseMove(vp, other.center().toPoint());
    ASSERT_TRUE(waitUntil([&] { return !actions->hovered(); }, 2s));
}

// Rows on screen whose message changes are measured again: a reaction added or removed never paints over the
// neighbours.
TEST(ChatPaneRows, AChangedRowOnScreenIsMeasuredAgainAndOverlapsNothing)
{
    // An empty body with a pending decryption makes a row that shows a placeholder, so the
    // measuring covers that kind of row too.
    ChatMessage placeholder = makeMessage(kBob, 4);
    placeholder.body.clear();
    placeholder.decryptState = QStringLiteral("pending");
    PaneRig p({placeholder});
    // Listed from top to bottom. The overlap check below compares each entry with the next one and
    // depends on this order.
    const QStringList ids{makeMessage(kBob, 1).localId, makeMessage(kBob, 2).localId, makeMessage(kBob, 3).localId,
                          placeholder.localId};
    ASSERT_TRUE(waitUntil([&] {
        for (const QString &id : ids)
            if (!p.row(id) || p.list()->rowRect(id).isEmpty())
                return false;
        return true;
    }, 3s));
    // Each row's slot is as tall as the row lays itself out, and the slots follow one another.
    auto laidOutInPlace = [&] {
        // Painted on every try, so the check sees the geometry of the current messages and not
        // that of an earlier frame.
        p.list()->viewport()->repaint();
        for (qsizetype i = 0; i < ids.size(); ++i) {
            const QRectF r = p.list()->rowRect(ids[i]);
            VomoMessageRow *row = p.row(ids[i]);
            // `layout` returns the height the row needs at this width. A slot that kept an old
            // height differs from it by more than the half pixel allowed for rounding.
            if (!row || std::abs(r.height() - row->layout(r.width())) > 0.5)
                return false;
            // The last row has no neighbour below it, so only its height is checked.
            if (i + 1 < ids.size() && r.bottom() > p.list()->rowRect(ids[i + 1]).top() + 0.5)
                return false;
        }
        return true;
    };
    // The rows must be in place before anything changes, or a later failure would say nothing
    // about the reaction.
    ASSERT_TRUE(laidOutInPlace());

    MessageRef shown;
    for (const MessageRef &m : p.rig.state().activeMessages)
        if (m->localId == ids[1])
            shown = m;
    ASSERT_TRUE(shown);
    p.rig.bloc->dispatch(ToggleReaction{shown, kReactionHeart});
    // Waits until the row has both the new message and a visible reaction block. Checking the
    // slots earlier could pass on the old layout.
    ASSERT_TRUE(waitUntil([&] {
        VomoMessageRow *r = p.row(ids[1]);
        return r && r->inputs().message->hasReactions() && r->reactionsBlock() &&
               !r->blockRect(r->reactionsBlock()).isEmpty();
    }, 3s));
    EXPECT_TRUE(waitUntil(laidOutInPlace, 2s)) << "the reaction row paints over the next message";

    // A second change on the same row (the reaction removed) measures it again too.
    MessageRef reacted;
    // Looked up again: the object in `shown` is from before the reaction, while the second toggle
    // must start from the message that has it.
    for (const MessageRef &m : p.rig.state().activeMessages)
        if (m->localId == ids[1])
            reacted = m;
    ASSERT_TRUE(reacted);
    // The same glyph a second time takes the reaction away, so the row has to shrink again.
    p.rig.bloc->dispatch(ToggleReaction{reacted, kReactionHeart});
    ASSERT_TRUE(waitUntil([&] {
        VomoMessageRow *r = p.row(ids[1]);
        return r && !r->inputs().message->hasReactions();
    }, 3s));
    EXPECT_TRUE(waitUntil(laidOutInPlace, 2s)) << "the row keeps the reaction row's height";
}

// A language change rebuilds the rows already built: a placeholder's text follows the new language.
TEST(ChatPaneRows, BuiltRowsFollowALanguageChange)
{
    // The language is shared by the whole process, so the test sets its starting point itself and
    // puts English back at the end.
    AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));
    ChatMessage placeholder = makeMessage(kBob, 4);
    placeholder.body.clear();
    placeholder.decryptState = QStringLiteral("pending");
    PaneRig p({placeholder});
    ASSERT_TRUE(waitUntil([&] { return p.row(placeholder.localId) != nullptr; }, 3s));
    // The text is copied, not the row pointer, because the row may be rebuilt after the switch.
    const std::optional<QString> english = p.row(placeholder.localId)->shape().placeholder;
    ASSERT_TRUE(english && !english->isEmpty());
    AppLocalizationScope::instance().setLanguage(QStringLiteral("uk"));
    // The expected text comes from the same function and the same decryption state, so the test
    // does not repeat the translation.
    const std::optional<QString> ukrainian =
        decryptPlaceholderText(lookupAppLocalizations(QStringLiteral("uk")), placeholder.decryptState);
    ASSERT_TRUE(ukrainian);
    // If both languages had the same text, the wait below would succeed without any rebuild.
    ASSERT_NE(*ukrainian, *english);
    EXPECT_TRUE(waitUntil([&] {
        // A repaint on each try gives the list the chance to build the row again before its text
        // is read.
        p.list()->viewport()->repaint();
        VomoMessageRow *r = p.row(placeholder.localId);
        return r && r->shape().placeholder == ukrainian;
    }, 2s)) << "the row keeps the old language";
    AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));
}

TEST(ChatPaneRows, TheHoverBarsForwardOpensTheForwardDialog)
{
    PaneRig p;
    const QString id = makeMessage(kBob, 2).localId;
    ASSERT_TRUE(waitUntil([&] { return p.row(id) != nullptr; }, 3s));
    QWidget *vp = p.list()->viewport();
    const QRectF rowRect = p.list()->rowRect(id);
    QTest::mouseMove(vp, rowRect.center().toPoint());
    ASSERT_TRUE(waitUntil([&] { return p.row(id)->hovered(); }, 2s));
    std::shared_ptr<VomoMessageRowActions> actions = p.pane->rowBlocks()->actionsFor(id);
    ASSERT_TRUE(actions);
    spinFor(200ms); // fade-in

    VomoMessageRow *r = p.row(id);
    // The same sum of row, bar and item offsets as for a reaction, but a button with one meaning
    // needs only its kind.
    const QPointF forward = rowRect.topLeft() + r->blockRect(r->hoverBarBlock()).topLeft()
        + actions->hoverBar().itemRect(VomoHoverActions::Kind::Forward).center();
    QTest::mouseMove(vp, forward.toPoint());
    QTest::mouseClick(vp, Qt::LeftButton, {}, forward.toPoint());
    // With no other conversation the dialog says so; either way one forward dialog opens over the pane.
    ASSERT_TRUE(waitUntil([&] {
        // The dialog is searched from the top window, because it lies over the pane and need not
        // be a child of it.
        QWidget *top = p.pane->window();
        return top->findChild<VomoForwardTargetDialog *>() || top->findChild<VomoForwardEmptyDialog *>();
    }, 3s));
}

// A click on an in-chat search hit far above the loaded rows brings that message into view and spotlights it.
TEST(ChatPaneSearchJump, AHitFarUpIsLoadedScrolledIntoViewAndSpotlighted)
{
    for (bool dark : {false, true}) {
        VomoThemeController theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        theme.setSwitchDuration(0);
        QList<ChatMessage> history;
        // With the rig's first three this makes 160 messages, enough for number 12 to lie outside
        // the rows loaded at first.
        for (int n = 4; n <= 160; ++n)
            history << makeMessage(kBob, n);
        ChatMessage target = makeMessage(kBob, 12);
        target.body = QStringLiteral("the lighthouse keys are under the mat");
        // The history starts at message 4, so message 12 is at index 8. Only this one has the word
        // that is searched for.
        history[12 - 4] = target;
        PaneRig p(history, &theme);
        ASSERT_TRUE(waitUntil([&] { return p.row(makeMessage(kBob, 160).localId) != nullptr; }, 3s));
        ASSERT_LT(p.list()->indexOf(target.localId), 0) << "the hit should start outside the loaded rows";

        p.pane->openSearch();
        VomoChatSearchPanel *search = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (search = p.pane->searchPanel()) != nullptr; }, 2s));
        QTest::keyClicks(search->field(), QStringLiteral("lighthouse"));
        // Both conditions are needed: the search must have finished, and it must have found
        // exactly one message.
        ASSERT_TRUE(waitUntil([&] { return !search->searching() && search->hits().size() == 1; }, 3s));
        ASSERT_TRUE(waitUntil([&] { return search->hitRow(0) != nullptr; }, 2s));
        spinFor(20ms); // laid out
        QTest::mouseClick(search->hitRow(0), Qt::LeftButton, {}, QPoint(20, 10));

        // The jump is checked in stages, each with its own message: the hit is loaded, then
        // scrolled into view, then spotlighted. A failure shows which stage stopped.
        ASSERT_TRUE(waitUntil([&] { return p.list()->indexOf(target.localId) >= 0; }, 3s))
            << "the hit's message was never loaded";
        EXPECT_TRUE(waitUntil([&] { return p.list()->revealOnScreen(target.localId); }, 5s))
            << "the list did not scroll to the hit";
        EXPECT_TRUE(waitUntil([&] {
            VomoMessageRow *r = p.row(target.localId);
            return r && r->spotlight() && r->spotlight()->running();
        }, 3s)) << "the hit's row is not spotlighted";
        // Only the hit is spotlighted.
        const QString neighbour = makeMessage(kBob, 13).localId;
        // The neighbour may not be built at all, which is fine; if it is, it must have no
        // spotlight.
        VomoMessageRow *other = p.row(neighbour);
        EXPECT_TRUE(!other || !other->spotlight());
        spinFor(150ms);
        EXPECT_FALSE(saveScreenshot(&p.window, QStringLiteral("chat_pane_search_jump_") + (dark ? "dark" : "light"))
                         .isEmpty());
    }
}

// The hover bar built in one language shows the new language's texts after a switch.
TEST(ChatPaneRows, TheHoverBarsTextsFollowALanguageChange)
{
    AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));
    ChatMessage mine = makeMessage(kBob, 4);
    // One's own message: the test expects "Edit" in its bar, so the sender and the receiver are
    // turned round as well.
    mine.isOutgoing = true;
    mine.fromJid = kOwn;
    mine.toJid = kBob;
    PaneRig p({mine});
    const QString id = mine.localId;
    ASSERT_TRUE(waitUntil([&] { return p.row(id) != nullptr; }, 3s));
    QWidget *vp = p.list()->viewport();
    // Moves the pointer to the middle of a row and waits until that row reports it. The rectangle
    // is read at each call, since rows can move between calls.
    const auto hover = [&](const QString &rowId) {
        const QRectF rect = p.list()->rowRect(rowId);
        QTest::mouseMove(vp, rect.center().toPoint());
        return waitUntil([&] { return p.row(rowId) && p.row(rowId)->hovered(); }, 2s);
    };
    ASSERT_TRUE(hover(id));
    std::shared_ptr<VomoMessageRowActions> actions = p.pane->rowBlocks()->actionsFor(id);
    ASSERT_TRUE(actions);
    spinFor(200ms); // fade-in
    // What a pointer over each button shows, and the names the row gives its actions.
    const auto tooltips = [&] {
        // Asks the row for the tooltip at the centre of each button, the way a pointer would get
        // it. Separators have no text and are left out.
        QStringList out;
        VomoMessageRow *r = p.row(id);
        const QRectF bar = r->blockRect(r->hoverBarBlock());
        for (const VomoHoverActions::Item &item : actions->hoverBar().items())
            if (item.kind != VomoHoverActions::Kind::Separator)
                out << r->tooltipAt(bar.topLeft() + item.rect.center());
        return out;
    };
    const auto labels = [&] {
        QStringList out;
        for (const VomoBlockMenuItem &item : actions->menuItems(QRectF()))
            out << item.label;
        return out;
    };
    // The English texts are checked first, to prove that the bar was really built in that language
    // before the switch.
    const QStringList english = tooltips();
    ASSERT_TRUE(english.contains(QStringLiteral("Reply"))) << english.join(", ").toStdString();
    ASSERT_TRUE(english.contains(QStringLiteral("Edit")));
    ASSERT_TRUE(labels().contains(QStringLiteral("Delete")));

    AppLocalizationScope::instance().setLanguage(QStringLiteral("ru"));
    // The pointer leaves for another row and comes back, so the bar is shown anew after the
    // language change.
    ASSERT_TRUE(hover(makeMessage(kBob, 1).localId));
    ASSERT_TRUE(hover(id));
    spinFor(200ms);
    const QStringList russian = tooltips();
    const QStringList names = labels();
    // The texts are already collected, so English can be restored before the checks, and a failed
    // check leaves no other language behind.
    AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));
    for (const QString &text : {QStringLiteral("Реакция"), QStringLiteral("Ещё реакции"), QStringLiteral("Ответить"),
                                QStringLiteral("Переслать"), QStringLiteral("Копировать"), QStringLiteral("Изменить"),
                                QStringLiteral("Удалить")}) {
        EXPECT_TRUE(russian.contains(text)) << text.toStdString() << " missing in " << russian.join(", ").toStdString();
    }
    for (const QString &text : {QStringLiteral("Ответить"), QStringLiteral("Удалить"), QStringLiteral("Ещё реакции")})
        EXPECT_TRUE(names.contains(text)) << text.toStdString() << " missing in " << names.join(", ").toStdString();
    // Finding the new texts is not enough: an old one left beside them would mean the bar was only
    // partly rebuilt.
    EXPECT_FALSE(russian.contains(QStringLiteral("Reply")));
}

// The round jump-to-latest button's shadow fades out around it: the edges of its box show the list behind.
TEST(ChatPaneRowsScreens, TheJumpButtonShowsTheListAroundItsRoundShape)
{
    for (bool dark : {false, true}) {
        VomoThemeController theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        theme.setSwitchDuration(0);
        QList<ChatMessage> history;
        // Together with the first three this gives 60 messages, so scrolling to number 30 moves
        // the list well away from its end, which brings up the button.
        for (int n = 4; n <= 60; ++n)
            history << makeMessage(kBob, n);
        PaneRig p(history, &theme);
        ASSERT_TRUE(waitUntil([&] { return p.row(makeMessage(kBob, 60).localId) != nullptr; }, 3s));
        p.list()->scrollToLocalId(makeMessage(kBob, 30).localId);
        VomoScrollToBottomButton *jump = p.list()->jumpButton();
        // Waits for full visibility. While the button is fading in, its edges would be fainter
        // than in the final state and the check could pass too easily.
        ASSERT_TRUE(waitUntil([&] { return jump->shown() && jump->visibility() >= 1.0; }, 5s));
        spinFor(100ms);
        EXPECT_FALSE(saveScreenshot(&p.window, QStringLiteral("chat_pane_jump_button_") + (dark ? "dark" : "light"))
                         .isEmpty());
        // Converted to a format without transparency, so that the two grabs are compared by their
        // visible colours alone.
        const QImage shown = p.window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The list alone, as it lies behind the button.
        jump->hide();
        // Lets the hiding take effect before the second grab. Nothing else may change between the
        // two, since each difference is put down to the button.
        spinFor(50ms);
        const QImage behind = p.window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        jump->show();
        // The grabbed image is in device pixels while widget positions are in logical ones. With a
        // ratio of 2, the point (10, 20) is read at (20, 40).
        const qreal dpr = shown.devicePixelRatio();
        // The difference at one point is the largest of the three colour channels, so a tint in a
        // single channel is not averaged away.
        const auto step = [&](const QPoint &pt) {
            const QPoint px = QPointF(pt * dpr).toPoint();
            const QColor a(shown.pixel(px));
            const QColor b(behind.pixel(px));
            return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                             std::abs(a.blue() - b.blue())});
        };
        // Along the border of the button's box, where the list shows it: what the button paints there fades to
        // nothing, so the box itself never shows.
        const QRect box(jump->mapTo(&p.window, QPoint(0, 0)), jump->size());
        const QRect list(p.list()->mapTo(&p.window, QPoint(0, 0)), p.list()->size());
        // Only the part of the box over the list counts, because elsewhere something other than
        // the list may lie behind it.
        const QRect ring = box.intersected(list.adjusted(0, 0, -1, -1));
        int worst = 0;
        QPoint worstAt;
        for (int x = ring.left(); x <= ring.right(); ++x) {
            for (int y = ring.top(); y <= ring.bottom(); ++y) {
                // The loops go over the whole area, but only points on the four edges of the box
                // are compared. The button itself, inside, is expected to differ.
                const bool onBorder = x == box.left() || x == box.right() || y == box.top() || y == box.bottom();
                if (!onBorder)
                    continue;
                if (const int d = step(QPoint(x, y)); d > worst) {
                    worst = d;
                    worstAt = QPoint(x, y);
                }
            }
        }
        // One step per channel is allowed for rounding in blending. The worst point is named so
        // that it can be found in the saved picture.
        EXPECT_LE(worst, 1) << (dark ? "dark" : "light") << ": the button's box shows at " << worstAt.x() << ","
                            << worstAt.y();
    }
}

// A video played in its row of the pane shows its frames in their own colours while it plays (the list is
// drawn over its own background, so a frame drawn see-through shows that instead), and ends on its real last
// frame under the dim of the play button.
TEST(ChatPaneRows, APlayingVideoShowsItsFramesInTheirOwnColours)
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        GTEST_SKIP() << "ffmpeg is needed to make the clip";
    TempDir dir;
    const QString clip = dir.file(QStringLiteral("colours.mp4"));
    QProcess make;
    // One second each of red, lime and blue at 25 frames per second, joined into one stream, with
    // a three-second tone as sound. Plain colours in a known order let a single pixel tell which
    // part is playing.
    make.start(ffmpeg, {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=160x120:r=25:d=1", "-f", "lavfi", "-i",
                        "color=c=lime:s=160x120:r=25:d=1", "-f", "lavfi", "-i", "color=c=blue:s=160x120:r=25:d=1",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-filter_complex",
                        "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]", "-map", "[v]", "-map", "3:a", "-pix_fmt", "yuv420p",
                        "-c:v", "libx264", "-c:a", "aac", "-y", clip});
    // If the clip cannot be made, for instance because an encoder is not available, the test is
    // skipped rather than failed.
    if (!make.waitForFinished(60000) || make.exitCode() != 0)
        GTEST_SKIP() << "ffmpeg could not make the clip";

    // One's own video (a local file plays only from one's own messages).
    ChatMessage m = withAttachment(4, clip, QStringLiteral("video/mp4"));
    m.isOutgoing = true;
    m.fromJid = kOwn;
    m.toJid = kBob;
    PaneRig p({m});
    ASSERT_TRUE(waitUntil([&] { return p.row(m.localId) != nullptr; }, 3s));
    auto *preview = dynamic_cast<VomoAttachmentPreview *>(p.row(m.localId)->mediaBlock());
    ASSERT_NE(preview, nullptr);
    ASSERT_EQ(preview->kind(), VomoAttachmentPreview::Kind::video);
    auto *video = dynamic_cast<VomoVideoMessage *>(&preview->content());
    ASSERT_NE(video, nullptr);
    p.list()->viewport()->repaint();
    // Away from the play button in the middle and the controls at the bottom.
    const auto probe = [&] {
        // Worked out anew for each sample, as the row can move. The point is a quarter of the
        // width from the left and 30% from the top, then mapped to the window, because the grab
        // covers the window.
        const QRectF row = p.list()->rowRect(m.localId);
        const QRectF block = p.row(m.localId)->blockRect(preview);
        const QRectF v = video->videoRect().translated(row.topLeft() + block.topLeft());
        const QPointF at(v.left() + v.width() * 0.25, v.top() + v.height() * 0.3);
        return p.list()->viewport()->mapTo(&p.window, at.toPoint());
    };
    // The limits leave room for the colour conversion of the video: (250, 10, 5) still counts as
    // red. A mixed or see-through colour such as (150, 90, 90) gives an empty name.
    const auto colourName = [](QColor c) {
        const int r = c.red(), g = c.green(), b = c.blue();
        if (r > 200 && g < 60 && b < 60)
            return QStringLiteral("red");
        if (g > 200 && r < 60 && b < 60)
            return QStringLiteral("green");
        if (b > 200 && r < 60 && g < 60)
            return QStringLiteral("blue");
        return QString();
    };

    video->toggle();
    ASSERT_TRUE(waitUntil([&] { return video->playing(); }, 10s));
    QStringList seen, unclear;
    QElapsedTimer clock;
    clock.start();
    bool shot = false;
    // The clip lasts three seconds; the limit of eight ends the loop if playing never stops, and
    // the check after it then fails.
    while (video->playing() && clock.elapsed() < 8000) {
        const QColor c = p.window.grab().toImage().pixelColor(probe());
        const QString name = colourName(c);
        // Samples before the first clear colour are ignored, as the picture may not be there yet.
        // Later ones are collected as unclear.
        if (name.isEmpty()) {
            if (!seen.isEmpty())
                unclear << c.name();
        } else if (seen.isEmpty() || seen.last() != name) {
            // A name is added only when it differs from the last one, so many samples of red make
            // one entry, while a colour that came back would show up as an extra one.
            seen << name;
        }
        // One picture from the middle of the playback, at about the second colour. If saving
        // fails, it is tried again at the next sample.
        if (!shot && clock.elapsed() > 1500)
            shot = !saveScreenshot(&p.window, QStringLiteral("chat_pane_video_playing")).isEmpty();
        // The event loop has to run for the video to advance. 40 ms is the length of one frame at
        // 25 frames per second.
        spinFor(40ms);
    }
    // Each colour once and in this order: a missing, repeated or swapped part changes the joined
    // text.
    EXPECT_EQ(seen.join(' ').toStdString(), "red green blue") << "unclear: " << unclear.join(' ').toStdString();
    // A few samples may fall on a change between colours. More than six would mean frames drawn in
    // colours that are not their own.
    EXPECT_LE(unclear.size(), 6) << unclear.join(' ').toStdString();
    ASSERT_FALSE(video->playing());
    spinFor(300ms);
    const QColor end = p.window.grab().toImage().pixelColor(probe());
    // The last frame is blue but lies under the dim, so the lower limit here is 140 instead of the
    // 200 used while playing. The low red and green rule out an earlier frame or the list's
    // background showing through.
    EXPECT_GT(end.blue(), 140) << end.name().toStdString();
    EXPECT_LT(end.red(), 40) << end.name().toStdString();
    EXPECT_LT(end.green(), 40) << end.name().toStdString();
    EXPECT_FALSE(saveScreenshot(&p.window, QStringLiteral("chat_pane_video_ended")).isEmpty());
}
