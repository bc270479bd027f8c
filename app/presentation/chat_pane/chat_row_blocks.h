// The blocks a message row of the list shows besides its text: the media (picture, album, video, voice,
// file, call chip), the reactions row and the hover bar with the row's actions.
#pragma once

#include "data/services/attachment_opener.h"
#include "presentation/chat_pane/message_row_delegate.h"
#include "presentation/media/chat_row_items.h"
#include "presentation/message_rows/vomo_hover_actions.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>


namespace ostrel {

class MpvMediaPlayer;

// A click on a picture of a row: the message, its pictures and the one clicked.
struct ChatLightboxRequest {
    ChatMessage message;
    QStringList urls;
    QList<MediaKeyNonce> keys;
    QList<std::optional<QString>> names;
    std::optional<QString> caption;
    int index = 0;
};
using ChatLightboxOpener = std::function<void(const ChatLightboxRequest &)>;

// What the media blocks of the list open: the picture viewer and the full-window view of a playing video.
struct ChatMediaOpeners {
    ChatLightboxOpener lightbox;
    std::function<void(MpvMediaPlayer *)> videoPopup;
    // Opens or saves a file, audio or video attachment (the file chip's tap, a failed player's chip).
    std::function<void(const ChatAttachment &)> attachment;
};

// The media block of a message: the call chip for a call-log message, the album for pictures (one or an
// album attachment), the attachment preview for any other attachment; none for the rest.
[[nodiscard]] std::unique_ptr<VomoRowBlock> makeChatMediaBlock(const VomoMessageRowInputs &inputs,
                                                               const ChatMediaOpeners &open = {});

// Keeps one VomoMessageRowActions per row and builds the row's blocks from them.
class ChatRowBlocks : public std::enable_shared_from_this<ChatRowBlocks> {
public:
    using CallbacksFor = std::function<VomoMessageRowActions::Callbacks(const MessageRef &)>;

    // `context`: the list's viewport; `callbacks`: the actions of a message (none: no reactions, no bar).
    ChatRowBlocks(QWidget *context, CallbacksFor callbacks);

    // The factories hold this object.
    [[nodiscard]] RowBlockFactories factories();
    // Where a click on a picture goes; read when a row's media block is built.
    void setLightboxOpener(ChatLightboxOpener open) { _openLightbox = std::move(open); }
    // The row under the pointer changed.
    void setHovered(const QString &localId, bool hovered);
    [[nodiscard]] std::shared_ptr<VomoMessageRowActions> actionsFor(const QString &localId) const;

private:
    std::shared_ptr<VomoMessageRowActions> _actions(const VomoMessageRowInputs &in);

    QPointer<QWidget> _context;
    CallbacksFor _callbacks;
    ChatLightboxOpener _openLightbox;
    QHash<QString, std::weak_ptr<VomoMessageRowActions>> _rows;
};

} // namespace ostrel
