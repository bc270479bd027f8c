// One message of the open conversation as a painted row of the message list: dividers, avatar, a bubble
// holding the header line, reply quote, content and lock marks, and the reactions under it. The row is made
// of blocks; each lays itself out, paints, and answers the pointer. It holds no widget.
#pragma once

#include "presentation/chat_bloc/chat_state.h"
#include "presentation/media/chat_row_items.h"
#include "presentation/message_rows/vomo_link_preview.h"
#include "presentation/message_rows/vomo_message_body.h"
#include "presentation/message_rows/vomo_row_block.h"
#include "presentation/message_rows/vomo_row_pieces.h"
#include "presentation/theme/vomo_colors.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRectF>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

class AppLocalizations;

// What the list hands a row on every rebuild.
struct VomoMessageRowInputs {
    MessageRef message;
    QStringList albumUrls;               // images of a collapsed album, else empty
    QList<MediaKeyNonce> albumKeys;      // decryption key and nonce per album image
    QList<std::optional<QString>> albumNames;
    std::optional<QString> albumCaptionText;
    QString chatDisplayName;
    bool isGroupChat = false;
    QString ownInitial = QStringLiteral("Y");
    bool exiting = false;
    bool editFlash = false;
    bool spotlight = false;
    bool showDayDivider = false;
    bool showNewMessagesDivider = false;
    bool groupStart = true;
    bool continuesGroup = false;
    bool peerHasNoDevice = false;
    bool animationsDisabled = false;
    bool linkPreviews = true;
    VomoColorsPtr colors = VomoColors::light();
    bool dark = false;
    qint64 nowMs = 0; // for the day label; 0: the current time

    std::function<void()> onReply;
    std::function<void()> onRetry;
    // Brings a message into view and spotlights it (history around it is loaded when needed).
    std::function<void(const QString &localId)> revealMessage;
    // A loaded message whose stanza id or local id equals the reference, or null.
    std::function<MessageRef(const QString &reference)> findLoaded;
    std::function<void(qreal)> onBlockResize;
    LinkOpener openLink;
    LinkPreviewSource previews;
    SmileyPainter paintSmiley;
};

// What a row shows, derived from its inputs alone.
struct VomoRowShape {
    bool outgoing = false;
    bool retracted = false;
    bool callLog = false;
    bool isVoice = false;
    bool hasMedia = false;
    bool isAlbum = false;
    bool isVideo = false;
    bool isNudge = false;
    bool smileyOnly = false;
    bool bareAlbum = false;
    bool bubble = false;
    bool textOnly = false;
    bool isForwarded = false;
    std::optional<QString> forwardText;
    std::optional<QString> placeholder;
    int lockCount = 0;
    std::optional<QString> forwardComment;
    QString mainText;
    QString senderLabel;
    // Whether the main text block is shown at all.
    bool showsMainText = false;
    std::optional<QString> albumCaption;
};
[[nodiscard]] VomoRowShape vomoRowShape(const VomoMessageRowInputs &inputs, const AppLocalizations &texts);

class VomoMessageRow {
public:
    static constexpr qreal kAvatar = 36;
    static constexpr qreal kAvatarGap = 12;
    static constexpr qreal kTextMaxWidth = 520;
    static constexpr qreal kMediaMaxWidth = 400;
    static constexpr qint64 kQuoteTapGuardMs = 700;

    explicit VomoMessageRow(const AppLocalizations &texts);
    ~VomoMessageRow();

    // Takes new inputs; blocks are rebuilt only when what they show changed.
    void setInputs(const VomoMessageRowInputs &inputs);
    [[nodiscard]] const VomoMessageRowInputs &inputs() const { return inputs_; }
    [[nodiscard]] const VomoRowShape &shape() const { return shape_; }

    // Blocks from outside: attachment or call chip, reactions row, hover bar.
    void setMediaBlock(std::unique_ptr<VomoRowBlock> block);
    void setReactionsBlock(std::unique_ptr<VomoRowBlock> block);
    void setHoverBarBlock(std::unique_ptr<VomoRowBlock> block);
    [[nodiscard]] VomoRowBlock *mediaBlock() const { return media_.get(); }
    [[nodiscard]] VomoRowBlock *reactionsBlock() const { return reactions_.get(); }
    [[nodiscard]] VomoRowBlock *hoverBarBlock() const { return hoverBar_.get(); }

    // Height at this width (dividers included); cached until something changes.
    qreal layout(qreal width);
    // Whether the last layout still holds (an input change drops it).
    [[nodiscard]] bool laidOut() const { return laidOutFor_ >= 0; }
    [[nodiscard]] const AppLocalizations &texts() const { return texts_; }
    [[nodiscard]] qreal height() const { return height_; }
    // Paints from the row's own layer (a picture redrawn only when the row changed); while a highlight runs
    // the row is painted directly.
    void paint(QPainter &painter, const QPointF &origin);
    // Draws the layer now, for a paint at this pixel ratio (after layout); false when it was current already.
    bool prepareLayer(qreal dpr, QPainter::RenderHints hints = QPainter::TextAntialiasing);
    // Frees the layer (the row left the screen).
    void dropLayer();
    [[nodiscard]] bool hasLayer() const { return !layer_.isNull(); }

    // Pointer and keys, in row coordinates.
    void setHovered(bool hovered);
    [[nodiscard]] bool hovered() const { return hovered_; }
    bool mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods);
    bool mouseMove(const QPointF &pos, Qt::MouseButtons buttons);
    bool mouseRelease(const QPointF &pos, Qt::MouseButton button);
    bool mouseDoubleClick(const QPointF &pos, Qt::MouseButton button);
    bool keyPress(QKeyEvent *event);
    [[nodiscard]] std::vector<VomoBlockMenuItem> contextMenuAt(const QPointF &pos);
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &pos) const;
    [[nodiscard]] QString tooltipAt(const QPointF &pos) const;
    void clearSelection();

    // The row came within reach of the screen (link previews are fetched); scrolling stopped.
    void becameVisible();
    void scrollEnded();
    // Where the row stands in the host widget, or none once it left the screen.
    void placeInViewport(QWidget *host, const std::optional<QRectF> &rect);

    // A click on the row: reveals the replied-to message (not within 700 ms of a quote click).
    void jumpToReplyTarget();

    // Geometry after layout, in row coordinates.
    [[nodiscard]] QRectF bubbleRect() const { return bubble_; }
    [[nodiscard]] QRectF avatarRect() const { return avatar_; }
    [[nodiscard]] QRectF frameRect() const { return frame_; }
    [[nodiscard]] QRectF blockRect(const VomoRowBlock *block) const;

    // Blocks made by the row (null when not shown).
    [[nodiscard]] VomoRowHeader *header() const { return header_.get(); }
    [[nodiscard]] VomoReplyQuote *quote() const { return quote_.get(); }
    [[nodiscard]] VomoForwardPanel *forwardPanel() const { return forward_.get(); }
    [[nodiscard]] VomoMessageBody *body() const { return body_.get(); }
    [[nodiscard]] VomoMessageBody *forwardCommentBody() const { return comment_.get(); }
    [[nodiscard]] VomoNudgeLine *nudgeLine() const { return nudge_.get(); }
    [[nodiscard]] VomoDecryptPlaceholder *placeholder() const { return placeholder_.get(); }
    [[nodiscard]] VomoLockMarks *lockMarks() const { return locks_.get(); }
    [[nodiscard]] bool showsEditedMark() const { return edited_ != nullptr; }
    [[nodiscard]] const VomoSearchSpotlight *spotlight() const { return spotlight_.get(); }
    [[nodiscard]] const VomoEditFlash *editFlash() const { return flash_.get(); }

    // Set by the holder: repaint the row; lay the row out again (its height may have changed).
    std::function<void()> onRepaint;
    std::function<void()> onRelayout;

private:
    struct Placed {
        VomoRowBlock *block = nullptr;
        QPointF at;
    };

    void rebuildBlocks(bool keepBody);
    void wire(VomoRowBlock *block);
    void invalidate();
    [[nodiscard]] MessageRef replyTarget() const;
    [[nodiscard]] int placedAt(const QPointF &pos) const;
    [[nodiscard]] std::unique_ptr<VomoMessageBody> makeBody(const QString &text, bool comment) const;
    void paintBubble(QPainter &p, const QRectF &rect) const;
    void paintContent(QPainter &p, const QPointF &origin);
    void paintBackdrop(QPainter &p, const QPointF &origin);
    // What the layer holds: avatar, bubble and blocks, in row coordinates.
    [[nodiscard]] QRectF layerRect() const;
    void forgetPlacement();
    void repaint();

    const AppLocalizations &texts_;
    VomoMessageRowInputs inputs_;
    VomoRowShape shape_;
    bool built_ = false;

    std::unique_ptr<VomoRowHeader> header_;
    std::unique_ptr<VomoReplyQuote> quote_;
    std::unique_ptr<VomoNudgeLine> nudge_;
    std::unique_ptr<VomoDecryptPlaceholder> placeholder_;
    std::unique_ptr<VomoMessageBody> comment_;
    std::unique_ptr<VomoMessageBody> body_;
    std::unique_ptr<VomoEditedMark> edited_;
    std::unique_ptr<VomoForwardPanel> forward_;
    std::unique_ptr<VomoLockMarks> locks_;
    std::unique_ptr<VomoRowBlock> media_;
    std::unique_ptr<VomoRowBlock> reactions_;
    std::unique_ptr<VomoRowBlock> hoverBar_;
    std::unique_ptr<VomoSearchSpotlight> spotlight_;
    std::unique_ptr<VomoEditFlash> flash_;

    MessageRef quoteTarget_; // the replied-to message as last looked up
    std::vector<Placed> placed_;
    qreal laidOutFor_ = -1;
    qreal height_ = 0;
    qreal dividers_ = 0;
    QRectF frame_;
    QRectF avatar_;
    QRectF bubble_;
    QRectF hoverBarRect_;
    QString dayText_;

    bool hovered_ = false;
    int grabbed_ = -1;
    int hoveredBlock_ = -1;
    bool tapCandidate_ = false;
    QPointF pressAt_;
    QElapsedTimer lastQuoteTap_;
    QWidget *host_ = nullptr;
    QImage layer_;
    bool layerDirty_ = true;
};

} // namespace ostrel
