/*
 * Turns a message row's inputs into the blocks shown besides its text. One function chooses the
 * media block from the message, while the factories build the reactions and hover bar around
 * action objects looked up by localId. The map holds those objects weakly, so they live as long as
 * a block or another caller holds them, and hover changes reach a row through the same map. Each
 * factory keeps the ChatRowBlocks object alive by a shared pointer.
 */
#include "presentation/chat_pane/chat_row_blocks.h"

#include "data/feedback/uncaught_errors.h"
#include "l10n/app_localizations.h"
#include "presentation/media/chat_row_items.h"
#include "presentation/media/vomo_attachment_preview.h"
#include "presentation/media/vomo_call_chip_row.h"
#include "presentation/media/vomo_media_album.h"
#include "presentation/media/vomo_video_popup.h"

#include <QAbstractScrollArea>
#include <QClipboard>
#include <QGuiApplication>
#include <QScrollBar>
#include <QWidget>

namespace ostrel {

std::unique_ptr<VomoRowBlock> makeChatMediaBlock(const VomoMessageRowInputs &in, const ChatMediaOpeners &open)
{
    if (!in.message)
        return nullptr;
    const ChatMessage &m = *in.message;
    if (m.isRetracted)
        return nullptr;
    // Tested before the attachment, so a message with a call outcome gets its chip even when it
    // has no attachment address.
    if (m.callOutcome)
        return std::make_unique<VomoCallChipRow>(AppLocalizations::of(), m, in.colors);
    if (!m.attachmentUrl)
        return nullptr;

    // A list of one message goes through the album code so that a single picture and an album
    // attachment arrive in the same form. A result without pictures falls through to the preview
    // below.
    const QList<ChatRowItem> items = collapseImageAlbums(QList<ChatMessage>{m});
    if (!items.isEmpty() && !items.first().imageUrls.isEmpty()) {
        const ChatRowItem &item = items.first();
        VomoMediaAlbum::Input a;
        // Addresses, keys and names are switched together: taking them from different sources
        // would pair a picture with another one's key.
        const bool merged = !in.albumUrls.isEmpty();
        a.urls = merged ? in.albumUrls : item.imageUrls;
        a.keys = merged ? in.albumKeys : item.imageKeys;
        a.names = merged ? in.albumNames : item.imageNames;
        // A caption that is set but blank means no caption and does not fall back to the message's
        // own. "  " gives none, while " hi " is passed on untrimmed.
        if (in.albumCaptionText)
            a.caption = in.albumCaptionText->trimmed().isEmpty() ? std::nullopt : in.albumCaptionText;
        else
            a.caption = isAlbumAttachment(m) ? item.caption : attachmentCaptionOf(m);
        a.outgoing = m.isOutgoing;
        a.attachmentWidth = m.attachmentWidth;
        a.attachmentHeight = m.attachmentHeight;
        a.uploadId = m.localId;
        if (open.lightbox) {
            // The request holds its own copies, since the click comes after the inputs are gone
            // and the lists are moved into the block below. Index 0 is overwritten with the
            // clicked picture on each call, hence the mutable lambda.
            ChatLightboxRequest request{m, a.urls, a.keys, a.names, a.caption, 0};
            a.onOpen = [openLightbox = open.lightbox, request = std::move(request)](int index) mutable {
                request.index = index;
                openLightbox(request);
            };
        }
        return std::make_unique<VomoMediaAlbum>(std::move(a), in.colors);
    }

    VomoAttachmentPreview::Input p;
    p.url = *m.attachmentUrl;
    p.mime = m.attachmentMime;
    p.outgoing = m.isOutgoing;
    p.localId = m.localId;
    p.key = m.attachmentKey;
    p.nonce = m.attachmentNonce;
    p.fileName = m.attachmentName;
    p.fileSize = m.attachmentSize;
    if (open.attachment) {
        ChatAttachment a;
        a.url = p.url;
        a.key = m.attachmentKey.value_or(QString());
        a.mimeType = m.attachmentMime;
        a.fileName = m.attachmentName;
        a.nonce = m.attachmentNonce.value_or(QString());
        a.ownMedia = m.isOutgoing;
        p.onOpen = [openAttachment = open.attachment, a] { openAttachment(a); };
    }
    if (VomoAttachmentPreview::kindOf(p.url, p.mime) == VomoAttachmentPreview::Kind::video) {
        p.caption = attachmentCaptionOf(m);
        p.onOpenPopup = open.videoPopup;
    }
    return std::make_unique<VomoAttachmentPreview>(std::move(p), in.colors);
}

ChatRowBlocks::ChatRowBlocks(QWidget *context, CallbacksFor callbacks)
    : _context(context), _callbacks(std::move(callbacks))
{
}

// Returns the row's shared actions, making them if none are alive, and refreshes message, colours
// and callbacks on each call. The message must not be null; both factories check that first.
std::shared_ptr<VomoMessageRowActions> ChatRowBlocks::_actions(const VomoMessageRowInputs &in)
{
    const QString &id = in.message->localId;
    // An unknown id gives an empty weak pointer, so missing and expired entries both end up as
    // null here.
    std::shared_ptr<VomoMessageRowActions> actions = _rows.value(id).lock();
    if (!actions) {
        // Entries of rows that are gone stay until new actions are needed with more than 1000 in
        // the map. The sweep drops just the expired ones, so the map can stay above 1000 while
        // that many rows are alive.
        if (_rows.size() > 1000) {
            for (auto it = _rows.begin(); it != _rows.end();)
                it = it.value().expired() ? _rows.erase(it) : std::next(it);
        }
        actions = std::make_shared<VomoMessageRowActions>(_context.data(), AppLocalizations::of());
        // The guarded pointer is copied into the subscription, which may be called after the
        // viewport is destroyed; it then returns an empty connection.
        QPointer<QWidget> context = _context;
        actions->setScrollSubscription([context](std::function<void()> listener) {
            auto *area = context ? qobject_cast<QAbstractScrollArea *>(context->parentWidget()) : nullptr;
            if (!area)
                return QMetaObject::Connection();
            // With the scroll area as the receiver, Qt drops the connection when the area goes.
            return QObject::connect(area->verticalScrollBar(), &QScrollBar::valueChanged, area,
                                    [listener = std::move(listener)](int) { listener(); });
        });
        _rows.insert(id, actions);
    }
    actions->setMessage(*in.message, in.isGroupChat, in.chatDisplayName);
    if (in.colors)
        actions->hoverBar().setColors(in.colors, in.dark);
    VomoMessageRowActions::Callbacks callbacks = _callbacks(in.message);
    // The default copies the body as it was at this call; an edited message is picked up when its
    // row's blocks are built again.
    if (!callbacks.onCopy) {
        const QString body = in.message->body;
        callbacks.onCopy = [body] { QGuiApplication::clipboard()->setText(body); };
    }
    actions->setCallbacks(std::move(callbacks));
    // The check keeps a rebuild during the exit from starting it a second time.
    if (in.exiting && !actions->exiting())
        actions->startExiting();
    return actions;
}

RowBlockFactories ChatRowBlocks::factories()
{
    RowBlockFactories f;
    // Needs an object already owned by a shared pointer; otherwise shared_from_this throws.
    std::shared_ptr<ChatRowBlocks> self = shared_from_this();
    f.makeMedia = [self](const VomoMessageRowInputs &in) {
        ChatMediaOpeners open;
        open.lightbox = self->_openLightbox;
        open.videoPopup = [context = self->_context, colors = in.colors](MpvMediaPlayer *player) {
            VomoVideoPopup::open(context, player, colors);
        };
        open.attachment = [context = self->_context](const ChatAttachment &attachment) {
            spawn(openChatAttachmentUrl(context, attachment), QStringLiteral("[media]"));
        };
        return makeChatMediaBlock(in, open);
    };
    if (!_callbacks)
        return f;
    // The reactions block and the bar share the row's actions; the bar is built last and holds them too.
    f.makeReactions = [self](const VomoMessageRowInputs &in) -> std::unique_ptr<VomoRowBlock> {
        if (!in.message || in.message->isRetracted)
            return nullptr;
        return makeReactionsBlock(self->_actions(in), in.colors, in.dark);
    };
    f.makeHoverBar = [self](const VomoMessageRowInputs &in) -> std::unique_ptr<VomoRowBlock> {
        // Unlike the reactions, the bar is also built for a retracted message.
        if (!in.message)
            return nullptr;
        return makeHoverBarBlock(self->_actions(in));
    };
    return f;
}

void ChatRowBlocks::setHovered(const QString &localId, bool hovered)
{
    // A row whose actions no longer exist is ignored.
    if (auto actions = actionsFor(localId))
        actions->setHovered(hovered);
}

std::shared_ptr<VomoMessageRowActions> ChatRowBlocks::actionsFor(const QString &localId) const
{
    return _rows.value(localId).lock();
}

} // namespace ostrel
