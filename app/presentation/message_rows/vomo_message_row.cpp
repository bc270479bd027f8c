/*
 * Shows one chat message as a full-width row: dividers, avatar, bubble, and a stack of blocks for
 * header, quote, media, text and marks. setInputs() compares new inputs with the old, derives a
 * shape from them and has the blocks rebuilt; layout() then positions them in placed_, the list
 * that painting and pointer handling walk. That list holds plain pointers, so whatever replaces a
 * block clears it first, and layout() must run again. Avatar, bubble and blocks are cached in an
 * image that repaint() marks stale, while dividers, highlights and the hover bar are painted
 * outside it. Blocks receive pointer positions relative to their own top left corner.
 */
#include "presentation/message_rows/vomo_message_row.h"

#include "data/services/media_address.h"
#include "l10n/app_localizations.h"
#include "presentation/common/message_classification.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/common/vomo_chat_helpers.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_type.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyleHints>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

// Treats a missing and a blank string alike: "  " becomes nullopt and " hi " becomes "hi".
std::optional<QString> nonBlank(const std::optional<QString> &s)
{
    if (!s)
        return std::nullopt;
    const QString t = s->trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

} // namespace

// Derives all display decisions from the inputs alone. Later fields read earlier ones, so the
// order of the assignments matters, and in.message must not be null.
VomoRowShape vomoRowShape(const VomoMessageRowInputs &in, const AppLocalizations &texts)
{
    VomoRowShape s;
    const ChatMessage &m = *in.message;
    s.outgoing = m.isOutgoing;
    s.retracted = m.isRetracted;
    s.callLog = m.callOutcome.has_value();
    s.isVoice = isVoiceMessage(m);
    s.hasMedia = m.attachmentUrl.has_value();
    // A single image attachment counts as an album of one; an explicit list of album addresses
    // takes precedence over it.
    QStringList images = in.albumUrls;
    if (images.isEmpty() && m.attachmentUrl && isImageAttachment(*m.attachmentUrl, m.attachmentMime))
        images << *m.attachmentUrl;
    s.isAlbum = !images.isEmpty();
    s.isVideo = s.hasMedia && isVideoAttachment(m.attachmentUrl, m.attachmentMime);
    s.isNudge = !s.retracted && isNudgeBody(m.body);
    s.smileyOnly = !s.hasMedia && !s.isNudge && !s.retracted && isSmileyOnlyBody(m.body);
    // A caption that is present replaces the body even when it is empty, so an album with caption
    // "" is bare whatever the body says.
    s.bareAlbum = s.isAlbum && !s.retracted && in.albumCaptionText.value_or(m.body).trimmed().isEmpty();
    s.bubble = !(s.retracted || s.isNudge || s.smileyOnly);
    s.textOnly = !s.isAlbum && !s.isVideo && !s.isVoice && !s.hasMedia && !s.isNudge && !s.retracted;
    s.isForwarded = m.forwardFromName.has_value();
    s.forwardText = nonBlank(m.forwardBody);
    s.placeholder = decryptPlaceholderText(texts, m.decryptState);
    s.lockCount = e2eLockCount(m);
    const QString body = m.body.trimmed();
    // The sender's own words are a comment only when something else is being forwarded. With
    // forward text "news" and body "look", "look" is the comment and "news" the main text; with
    // neither forward text nor media, "look" itself becomes the main text.
    if (!s.placeholder && s.isForwarded && !body.isEmpty()
        && (s.forwardText || s.isVoice || m.attachmentUrl || s.isAlbum))
        s.forwardComment = body;
    if (s.placeholder)
        s.mainText.clear();
    else if (!s.isForwarded)
        s.mainText = m.body;
    else if (m.forwardBody)
        s.mainText = m.forwardBody->trimmed();
    else if (!s.forwardComment)
        s.mainText = body;
    s.senderLabel = incomingSenderLabel(in.chatDisplayName, in.isGroupChat, m);
    // A body that merely repeats the attachment's address is not shown as text beside the
    // attachment.
    const bool duplicatesUrl = m.attachmentUrl && body == m.attachmentUrl->trimmed();
    s.showsMainText = !s.isAlbum && !s.isVoice && !s.isVideo && !duplicatesUrl && !s.mainText.trimmed().isEmpty();
    // Forwarded text comes first. A body already used as the comment is not taken as the caption
    // as well, or it would appear twice.
    if (s.forwardText)
        s.albumCaption = s.forwardText;
    else if (!(s.isForwarded && s.forwardComment))
        s.albumCaption = nonBlank(in.albumCaptionText ? in.albumCaptionText : std::optional<QString>(m.body));
    return s;
}

VomoMessageRow::VomoMessageRow(const AppLocalizations &texts) : texts_(texts) {}

// Runs while the blocks are still alive, so they can be told that they have left the viewport
// before the members are destroyed.
VomoMessageRow::~VomoMessageRow()
{
    placeInViewport(nullptr, std::nullopt);
}

// For changes to the content itself. Changes drawn outside the cached image, such as hover, call
// onRepaint directly and keep the image.
void VomoMessageRow::repaint()
{
    layerDirty_ = true;
    if (onRepaint)
        onRepaint();
}

// Gives back the image's memory; the next paint() draws it anew.
void VomoMessageRow::dropLayer()
{
    layer_ = QImage();
    layerDirty_ = true;
}

// Routes a block's requests to the row: a repaint makes the cached image stale, and a relayout
// drops the cached width too, since the block's size may alter the row's height. Null is accepted
// because the setters below may be passed an empty pointer.
void VomoMessageRow::wire(VomoRowBlock *block)
{
    if (!block)
        return;
    block->onRepaint = [this] { repaint(); };
    block->onRelayout = [this] { invalidate(); };
}

// Forces the next layout() to do its work. When nobody listens for relayouts, a repaint is
// requested instead.
void VomoMessageRow::invalidate()
{
    laidOutFor_ = -1;
    layerDirty_ = true;
    if (onRelayout)
        onRelayout();
    else if (onRepaint)
        onRepaint();
}

std::unique_ptr<VomoMessageBody> VomoMessageRow::makeBody(const QString &text, bool comment) const
{
    VomoMessageBody::Options o;
    o.text = text;
    // Only the main text of a smiley-only row gets the large size; a comment stays at 48.
    o.smileySize = shape_.smileyOnly && !comment ? 72 : 48;
    o.colors = inputs_.colors;
    o.dark = inputs_.dark;
    o.outgoing = shape_.outgoing;
    o.selectable = true;
    o.texts = &texts_;
    o.linkPreview = inputs_.linkPreviews && !shape_.smileyOnly;
    o.previews = inputs_.previews;
    o.onBlockResize = inputs_.onBlockResize;
    o.openLink = inputs_.openLink;
    o.paintSmiley = inputs_.paintSmiley;
    // Reads the row's state at the time of the double click, so a later exit or retraction is
    // respected without making a new body.
    o.onDoubleTap = [this] {
        if (!inputs_.exiting && !shape_.retracted && inputs_.onReply)
            inputs_.onReply();
    };
    return std::make_unique<VomoMessageBody>(std::move(o));
}

// The flags are worked out against the old inputs, before these are overwritten. Callbacks are not
// compared: those the row reads through inputs_ when needed, such as onReply, take effect at once,
// whereas those handed to a block when it was made do not. After a rebuild the caller has to call
// layout() again.
void VomoMessageRow::setInputs(const VomoMessageRowInputs &inputs)
{
    const bool messageChanged = !built_ || inputs.message != inputs_.message;
    const bool lookChanged = !built_ || inputs.colors != inputs_.colors || inputs.dark != inputs_.dark
                             || inputs.chatDisplayName != inputs_.chatDisplayName
                             || inputs.isGroupChat != inputs_.isGroupChat
                             || inputs.peerHasNoDevice != inputs_.peerHasNoDevice
                             || inputs.groupStart != inputs_.groupStart
                             || inputs.continuesGroup != inputs_.continuesGroup
                             || inputs.showDayDivider != inputs_.showDayDivider
                             || inputs.showNewMessagesDivider != inputs_.showNewMessagesDivider
                             || inputs.exiting != inputs_.exiting || inputs.albumUrls != inputs_.albumUrls
                             || inputs.albumCaptionText != inputs_.albumCaptionText;
    // The quoted message can be loaded, replaced or dropped while this message stays the same. The
    // lookup repeats replyTarget() on the new inputs, because that method still reads the old ones
    // here.
    const bool quoteChanged = built_ && !messageChanged && [&] {
        if (!inputs.findLoaded)
            return quoteTarget_ != nullptr;
        const ChatMessage &m = *inputs.message;
        const std::optional<QString> ref = m.replyToStanzaId ? m.replyToStanzaId : m.replyToLocalId;
        return (ref && !ref->isEmpty() ? inputs.findLoaded(*ref) : MessageRef()) != quoteTarget_;
    }();
    const bool wasExiting = inputs_.exiting;
    // Spotlight, edit flash and the animation switch only make the image stale; on their own they
    // do not rebuild the blocks.
    if (messageChanged || lookChanged || quoteChanged || inputs.spotlight != inputs_.spotlight
        || inputs.editFlash != inputs_.editFlash || inputs.animationsDisabled != inputs_.animationsDisabled)
        layerDirty_ = true;
    inputs_ = inputs;
    // Pointer handlers turn events down once the row is exiting, so hover and grab are dropped
    // here rather than left waiting for a release.
    if (inputs_.exiting && !wasExiting) {
        hovered_ = false;
        grabbed_ = -1;
    }
    // Highlights run once for as long as their flag stays set.
    if (!inputs_.spotlight)
        spotlight_.reset();
    else if (!spotlight_) {
        spotlight_ = std::make_unique<VomoSearchSpotlight>();
        spotlight_->onRepaint = [this] { repaint(); };
    }
    if (!inputs_.editFlash)
        flash_.reset();
    else if (!flash_) {
        flash_ = std::make_unique<VomoEditFlash>();
        flash_->onRepaint = [this] { repaint(); };
    }
    if (messageChanged || lookChanged || quoteChanged) {
        shape_ = vomoRowShape(inputs_, texts_);
        rebuildBlocks(built_);
        built_ = true;
        laidOutFor_ = -1;
    }
}

// The local id is consulted only when there is no stanza id. No reference, an empty one or no
// lookup function gives a null result.
MessageRef VomoMessageRow::replyTarget() const
{
    if (!inputs_.message || !inputs_.findLoaded)
        return {};
    const ChatMessage &m = *inputs_.message;
    const std::optional<QString> ref = m.replyToStanzaId ? m.replyToStanzaId : m.replyToLocalId;
    if (!ref || ref->isEmpty())
        return {};
    return inputs_.findLoaded(*ref);
}

// grabbed_ and hoveredBlock_ are indices into placed_ and lose their meaning together with it.
void VomoMessageRow::forgetPlacement()
{
    // The placed blocks may be about to go: nothing may reach them until the next layout.
    placed_.clear();
    grabbed_ = -1;
    hoveredBlock_ = -1;
    laidOutFor_ = -1;
}

// Makes anew the blocks that follow from the message. Media, reactions and hover bar come from
// their setters and are left alone. A call log gets no blocks here, and a retracted message none
// either, though its quote target is still recorded.
void VomoMessageRow::rebuildBlocks(bool keepBody)
{
    forgetPlacement();
    const ChatMessage &m = *inputs_.message;
    const VomoRowShape &s = shape_;
    header_.reset();
    quote_.reset();
    nudge_.reset();
    placeholder_.reset();
    comment_.reset();
    edited_.reset();
    // The panel holds plain pointers to the body and the media, so it goes before the body is
    // taken away.
    forward_.reset();
    locks_.reset();
    // Held until the function returns: either moved back into body_ below or destroyed on exit.
    std::unique_ptr<VomoMessageBody> oldBody = std::move(body_);
    if (s.callLog)
        return;

    if (!s.retracted && !s.isNudge) {
        VomoHeadTimeMeta::Options o;
        o.timestamp = m.timestamp;
        o.outgoing = s.outgoing;
        o.deliveryStatus = m.deliveryStatus;
        o.peerHasNoDevice = inputs_.peerHasNoDevice;
        // An outgoing attachment whose address is not yet a remote one is shown as still
        // uploading.
        o.uploading = s.outgoing && m.attachmentUrl && !m.attachmentUrl->isEmpty() && !isRemoteMediaAddress(*m.attachmentUrl);
        o.chatDisplayName = inputs_.chatDisplayName;
        o.onRetry = inputs_.onRetry;
        o.animationsDisabled = inputs_.animationsDisabled;
        o.colors = inputs_.colors;
        const QString name = s.outgoing ? vomoPick(texts_, "You", "Вы", "Ви") : s.senderLabel;
        const QColor color = s.outgoing ? inputs_.colors->ownName
                                        : incomingSenderNameColor(inputs_.isGroupChat, m, *inputs_.colors);
        header_ = std::make_unique<VomoRowHeader>(name, color, std::make_unique<VomoHeadTimeMeta>(o, texts_),
                                                  s.bubble ? 4 : 2);
        wire(header_.get());
    }
    // Stored even if no quote is shown, so that setInputs() does not see a changed quote on each
    // later call.
    quoteTarget_ = replyTarget();
    if (!s.retracted) {
        if (const MessageRef target = quoteTarget_; target && !target->isRetracted) {
            // The callback keeps the id, so it does not depend on the quoted message object
            // staying the same.
            const QString localId = target->localId;
            quote_ = std::make_unique<VomoReplyQuote>(
                incomingSenderLabel(inputs_.chatDisplayName, inputs_.isGroupChat, *target), target->body,
                inputs_.colors, [this, localId] {
                    // Starts the time guard that jumpToReplyTarget() checks, so one tap on the
                    // quote does not reveal the message twice.
                    lastQuoteTap_.start();
                    if (inputs_.revealMessage)
                        inputs_.revealMessage(localId);
                });
            wire(quote_.get());
        }
    }
    if (s.retracted)
        return;
    if (s.isNudge) {
        nudge_ = std::make_unique<VomoNudgeLine>(nudgeLineText(texts_, s.outgoing, s.senderLabel), s.outgoing,
                                                 inputs_.colors, inputs_.dark);
    } else if (s.placeholder) {
        placeholder_ = std::make_unique<VomoDecryptPlaceholder>(texts_, m.decryptState, inputs_.colors);
    } else {
        if (s.forwardComment) {
            comment_ = makeBody(*s.forwardComment, true);
            wire(comment_.get());
        }
        if (s.showsMainText) {
            // Direction and smiley size are fixed when a body is made, so a change in either needs
            // a new one.
            if (keepBody && oldBody && oldBody->options().outgoing == s.outgoing
                && oldBody->options().smileySize == (s.smileyOnly ? 72 : 48)) {
                // An edit keeps the body, so its preview follows the new address.
                body_ = std::move(oldBody);
                body_->setColors(inputs_.colors, inputs_.dark);
                body_->setText(s.mainText);
            } else {
                body_ = makeBody(s.mainText, false);
            }
            wire(body_.get());
            if (m.isEdited && !s.isForwarded)
                edited_ = std::make_unique<VomoEditedMark>(inputs_.colors);
        }
        if (s.isForwarded) {
            forward_ = std::make_unique<VomoForwardPanel>(
                *m.forwardFromName,
                shouldShowForwardFromChat(m.forwardFromChat, m.forwardFromName, inputs_.isGroupChat)
                    ? m.forwardFromChat
                    : std::nullopt,
                inputs_.colors);
            // Only pointers are passed and the row keeps ownership. Media and body are then laid
            // out by the panel, and layout() does not place them itself.
            std::vector<VomoRowBlock *> content;
            if (media_)
                content.push_back(media_.get());
            if (body_)
                content.push_back(body_.get());
            forward_->setContent(std::move(content));
            wire(forward_.get());
        }
    }
    if (s.lockCount > 0)
        locks_ = std::make_unique<VomoLockMarks>(texts_, m, inputs_.colors);
}

// The old block is told that it has no viewport, and the placement is forgotten, before the old
// block is destroyed. Blocks are rebuilt because a forward panel may still point at it; before the
// first setInputs() there is no message to build from.
void VomoMessageRow::setMediaBlock(std::unique_ptr<VomoRowBlock> block)
{
    if (media_)
        media_->placeInViewport(nullptr, std::nullopt);
    forgetPlacement();
    media_ = std::move(block);
    wire(media_.get());
    if (built_)
        rebuildBlocks(true);
    laidOutFor_ = -1;
}

// Reactions and the hover bar are touched only by layout() and the event code, not by another
// block, so clearing the placement is enough and no rebuild is needed.
void VomoMessageRow::setReactionsBlock(std::unique_ptr<VomoRowBlock> block)
{
    forgetPlacement();
    reactions_ = std::move(block);
    wire(reactions_.get());
    laidOutFor_ = -1;
}

void VomoMessageRow::setHoverBarBlock(std::unique_ptr<VomoRowBlock> block)
{
    forgetPlacement();
    hoverBar_ = std::move(block);
    wire(hoverBar_.get());
    laidOutFor_ = -1;
}

// Runs from top to bottom with y as the pen: dividers, group margin, then the avatar with the
// bubble to its right. The row's height is returned, and the same width again returns the cached
// one. Indices into the old placement are reset because the list is refilled.
qreal VomoMessageRow::layout(qreal width)
{
    if (laidOutFor_ == width)
        return height_;
    laidOutFor_ = width;
    layerDirty_ = true;
    placed_.clear();
    grabbed_ = -1;
    hoveredBlock_ = -1;
    const VomoRowShape &s = shape_;

    // A call log is its media block alone, centred with 4 px above and below: a block of 240 by 52
    // in a width of 400 sits at x = 80 in a row 60 tall.
    if (s.callLog) {
        dividers_ = 0;
        frame_ = avatar_ = bubble_ = hoverBarRect_ = {};
        if (media_) {
            const QSizeF sz = media_->layout(width);
            placed_.push_back({media_.get(), QPointF(std::floor((width - sz.width()) / 2), 4)});
            height_ = std::ceil(sz.height() + 8);
        } else {
            height_ = 0;
        }
        frame_ = QRectF(0, 0, width, height_);
        return height_;
    }

    dividers_ = (inputs_.showDayDivider ? kDayDividerHeight : 0)
                + (inputs_.showNewMessagesDivider ? kNewMessagesDividerHeight : 0);
    if (inputs_.showDayDivider)
        dayText_ = inputs_.nowMs > 0 ? dayLabel(inputs_.message->timestamp, texts_, inputs_.nowMs)
                                     : dayLabel(inputs_.message->timestamp, texts_);
    const qreal margin = inputs_.groupStart ? VomoLayout::msgRowGroupStartMargin(width) : 0;
    const QMarginsF insets = VomoLayout::msgRowInsets(inputs_.groupStart, width);
    const qreal reserve = VomoLayout::msgHoverReserve(width);
    const qreal frameTop = dividers_ + margin;
    const qreal lineTop = frameTop + 4 + insets.top();
    avatar_ = QRectF(0, lineTop + 2, kAvatar, kAvatar);
    const qreal areaX = kAvatar + kAvatarGap;
    // The floor of 40 keeps a very narrow row from giving a negative width. With W = 500 an
    // outgoing bubble may reach 410, and the usual padding of 10 on both sides leaves 390 for its
    // content.
    const qreal W = std::max(40.0, width - areaX - reserve);
    const qreal maxBubble = s.outgoing ? 0.82 * W : W;

    // Bubble padding.
    QMarginsF pad;
    const bool album = s.isAlbum && !s.retracted;
    // The order of the cases matters: an outgoing bare album also counts as a bubble and an album,
    // and would otherwise take the padding of the next case.
    if (s.outgoing && s.bareAlbum)
        pad = QMarginsF(4, 2, 4, 2);
    else if (s.bubble && album)
        pad = QMarginsF(4, 4, 4, 4);
    else if (s.bubble)
        pad = QMarginsF(10, inputs_.continuesGroup ? 4 : 6, 10, 8);
    else if (s.smileyOnly || s.bareAlbum)
        pad = QMarginsF(4, 2, 4, 2);
    const qreal inner = std::max(1.0, maxBubble - pad.left() - pad.right());
    const qreal bubbleTop = lineTop + (s.outgoing && s.bubble && !inputs_.continuesGroup ? 2 : 0);
    const qreal x0 = areaX + pad.left();
    qreal y = bubbleTop + pad.top();
    qreal contentW = 0;
    // Places a block at the pen, moves the pen below it and widens the content. A block 100 wide
    // with dx = 20 counts as 120, so the bubble covers its indent too.
    auto place = [&](VomoRowBlock *b, qreal maxW, qreal dx = 0) {
        const QSizeF sz = b->layout(std::max(1.0, maxW - dx));
        placed_.push_back({b, QPointF(x0 + dx, y)});
        y += sz.height();
        contentW = std::max(contentW, dx + sz.width());
        return sz;
    };
    auto placeMainText = [&] {
        if (!body_)
            return;
        const qreal maxW = std::min(inner, kTextMaxWidth);
        if (edited_) {
            const QSizeF e = edited_->layout(maxW);
            placed_.push_back({edited_.get(), QPointF(x0, y)});
            const qreal top = y;
            // The text gives up the mark's width plus 4 px: a mark 16 wide moves it 20 to the
            // right. The pen is then set again from the saved top, so that the taller of the two
            // decides the height.
            const QSizeF b = place(body_.get(), maxW, e.width() + 4);
            y = top + std::max(e.height(), b.height());
        } else {
            place(body_.get(), maxW);
        }
    };

    if (header_)
        place(header_.get(), inner);
    if (quote_) {
        y += 2;
        place(quote_.get(), std::min(inner, kTextMaxWidth));
        y += 4;
    }
    // A nudge line or a placeholder stands in for comment, forward panel, media and text; a
    // retracted row has none of these.
    if (nudge_) {
        place(nudge_.get(), inner);
    } else if (placeholder_) {
        place(placeholder_.get(), std::min(inner, kTextMaxWidth));
    } else if (!s.retracted) {
        if (comment_)
            place(comment_.get(), std::min(inner, kTextMaxWidth));
        // The panel already contains media and text, so placing them here too would draw them
        // twice.
        if (forward_) {
            place(forward_.get(), inner);
        } else {
            if (media_)
                place(media_.get(), std::min(inner, kMediaMaxWidth));
            // Separates media from the text below it; an album gets no such gap.
            if (media_ && body_ && !s.isAlbum)
                y += 4;
            placeMainText();
        }
    }
    if (locks_) {
        y += 2;
        place(locks_.get(), inner);
    }
    const qreal contentBottom = y;
    // The bubble shrinks to its widest block: content of 120.4 with padding of 10 on both sides
    // makes 141, unless maxBubble is smaller.
    const qreal bubbleW = s.textOnly ? std::min(maxBubble, std::ceil(contentW + pad.left() + pad.right()))
                                     : std::min(maxBubble, std::ceil(std::max(contentW, 0.0) + pad.left() + pad.right()));
    bubble_ = s.retracted ? QRectF() : QRectF(areaX, bubbleTop, bubbleW, std::ceil(contentBottom + pad.bottom() - bubbleTop));
    // The row never ends above the avatar's bottom edge, even when the bubble is shorter or
    // absent.
    qreal lineBottom = std::max(avatar_.bottom(), s.retracted ? lineTop : bubble_.bottom());
    // Reactions hang below the bubble, so they are laid out once its bottom is known and do not
    // widen it.
    if (reactions_ && !s.retracted) {
        const QSizeF r = reactions_->layout(maxBubble);
        placed_.push_back({reactions_.get(), QPointF(areaX, bubble_.bottom())});
        lineBottom = std::max(lineBottom, bubble_.bottom() + r.height());
    }
    const qreal frameBottom = lineBottom + insets.bottom() + 4;
    frame_ = QRectF(0, frameTop, width, frameBottom - frameTop);
    // The hover bar floats at the right edge. It is kept out of placed_ and of the height, so
    // showing it does not move anything.
    if (hoverBar_) {
        const QSizeF hb = hoverBar_->layout(width);
        hoverBarRect_ = QRectF(width - hb.width(), frameTop + 4, hb.width(), hb.height());
    } else {
        hoverBarRect_ = {};
    }
    height_ = std::ceil(frameBottom);
    return height_;
}

// The hover bar has its own rectangle because it is not in placed_. Blocks that sit inside the
// forward panel are not there either and give an empty result.
QRectF VomoMessageRow::blockRect(const VomoRowBlock *block) const
{
    if (block && block == hoverBar_.get())
        return hoverBarRect_;
    for (const Placed &p : placed_) {
        if (p.block == block)
            return QRectF(p.at, block->size());
    }
    return {};
}

void VomoMessageRow::paintBubble(QPainter &p, const QRectF &rect) const
{
    const VomoColors &c = *inputs_.colors;
    const bool out = shape_.outgoing;
    const QRectF r = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Shadows without blur: each is a soft fill behind the box, offset and spread as given.
    auto shadow = [&](const QColor &color, QPointF offset, qreal spread) {
        p.setBrush(color);
        p.drawRoundedRect(r.translated(offset).adjusted(-spread, -spread, spread, spread), 8 + spread, 8 + spread);
    };
    if (!inputs_.dark)
        shadow(withAlpha(QColor(Qt::white), 0.42), QPointF(0, 1), 0);
    // Drawn without blur, a blurred shadow would look too hard, so its opacity is halved: 0.2
    // becomes 0.1. The box painted last covers the middle of these fills.
    for (const VomoShadow &s : out ? c.bubbleOutShadows : c.bubbleInShadows) {
        QColor col = s.color;
        if (s.blurRadius > 0)
            col.setAlphaF(col.alphaF() * 0.5);
        shadow(col, s.offset, s.spreadRadius);
    }
    if (out)
        shadow(withAlpha(c.accent, inputs_.dark ? 0.22 : 0.18), QPointF(), 1);
    p.restore();
    fillRoundedBox(p, rect, 8, out ? c.bubbleOutBg : c.bubbleInBg, out ? c.bubbleOutBorder : c.bubbleInBorder);
}

// Brings the cached image up to date and returns true only if it was redrawn. False means that it
// was still current, that there is nothing to draw, or that a running highlight makes paint() go
// without it.
bool VomoMessageRow::prepareLayer(qreal dpr, QPainter::RenderHints hints)
{
    const QRectF area = layerRect();
    const bool highlighting = (spotlight_ && spotlight_->running()) || (flash_ && flash_->running());
    if (highlighting || area.isEmpty())
        return false;
    // Rounded up so that a fractional scale cuts nothing off: 301 by 41 at 1.5 needs 452 by 62
    // pixels.
    const QSize px(int(std::ceil(area.width() * dpr)), int(std::ceil(area.height() * dpr)));
    if (!layerDirty_ && layer_.size() == px && layer_.devicePixelRatio() == dpr)
        return false;
    if (layer_.size() != px) {
        layer_ = QImage(px, QImage::Format_ARGB32_Premultiplied);
        layer_.setDevicePixelRatio(dpr);
    }
    // The content does not cover the whole area, so old pixels would show through in a reused
    // image.
    layer_.fill(Qt::transparent);
    QPainter q(&layer_);
    q.setRenderHints(hints | QPainter::Antialiasing | QPainter::TextAntialiasing);
    // Shifts the area's corner to the image's origin; paint() adds the same offset back when it
    // draws the image.
    paintContent(q, -area.topLeft());
    q.end();
    layerDirty_ = false;
    return true;
}

void VomoMessageRow::paint(QPainter &p, const QPointF &origin)
{
    // Comes first both to lie behind the content and because it starts pending highlights, whose
    // running state is tested just below.
    paintBackdrop(p, origin);
    const QRectF area = layerRect();
    const bool highlighting = (spotlight_ && spotlight_->running()) || (flash_ && flash_->running());
    if (highlighting || area.isEmpty()) {
        // A highlight's repaints go through repaint(), which makes the image stale, so while it
        // runs the content is painted directly and the image released.
        layer_ = QImage();
        paintContent(p, origin);
    } else {
        prepareLayer(p.device() ? p.device()->devicePixelRatioF() : 1.0, p.renderHints());
        p.drawImage(origin + area.topLeft(), layer_);
    }
    if (hoverBar_ && hovered_ && !inputs_.exiting && !shape_.callLog)
        hoverBar_->paint(p, origin + hoverBarRect_.topLeft());
}

// Includes blocks that reach outside the bubble, such as reactions. The whole-number corner keeps
// the image on the pixel grid when the row's origin lies on it.
QRectF VomoMessageRow::layerRect() const
{
    QRectF r = avatar_ | bubble_;
    for (const Placed &pl : placed_)
        r |= QRectF(pl.at, pl.block->size());
    return r.isEmpty() ? QRectF() : QRectF(QPointF(std::floor(r.left()), std::floor(r.top())),
                                            QPointF(std::ceil(r.right()) + 2, std::ceil(r.bottom()) + 2));
}

// Painted outside the cached image, so moving the pointer over rows does not redraw their content.
// A call log has no backdrop.
void VomoMessageRow::paintBackdrop(QPainter &p, const QPointF &origin)
{
    if (shape_.callLog)
        return;
    const VomoColors &c = *inputs_.colors;
    p.save();
    p.translate(origin);
    qreal y = 0;
    if (inputs_.showDayDivider) {
        paintDayDivider(p, QRectF(0, y, frame_.width(), kDayDividerHeight), dayText_, c);
        y += kDayDividerHeight;
    }
    if (inputs_.showNewMessagesDivider)
        paintNewMessagesDivider(p, QRectF(0, y, frame_.width(), kNewMessagesDividerHeight), newMessagesLabel(texts_),
                                c);
    // The spotlight lies around the flash; both behind the row.
    if (spotlight_) {
        // Called on each paint while the spotlight exists, so start() has to tolerate repeated
        // calls. The highlight thus begins when the row is first drawn, not when its flag is set.
        spotlight_->start();
        spotlight_->paint(p, frame_, c.accent);
    }
    if (flash_) {
        flash_->start();
        flash_->paint(p, frame_, c.accent);
    }
    if (hovered_ && !inputs_.exiting)
        p.fillRect(frame_, c.surfaceAlt);
    p.restore();
}

void VomoMessageRow::paintContent(QPainter &p, const QPointF &origin)
{
    const VomoColors &c = *inputs_.colors;
    p.save();
    p.translate(origin);
    if (!shape_.callLog) {
        const QString initial = shape_.outgoing ? inputs_.ownInitial : initialOf(shape_.senderLabel);
        paintVomoMsgAvatar(p, avatar_, initial, shape_.outgoing, c);
        // An outgoing bare album gets no box, although bubble_ still has its rectangle and
        // positions the reactions.
        const bool decorated = shape_.bubble && !(shape_.outgoing && shape_.bareAlbum);
        if (decorated && !bubble_.isEmpty())
            paintBubble(p, bubble_);
    }
    for (const Placed &pl : placed_)
        pl.block->paint(p, pl.at);
    p.restore();
}

// Returns an index into placed_, -1 for no block or -2 for the hover bar; callers must deal with
// -2 before indexing. The bar is tested first as it is painted on top, and the list is searched
// backwards so that the block painted last wins.
int VomoMessageRow::placedAt(const QPointF &pos) const
{
    if (hoverBar_ && hovered_ && !inputs_.exiting && hoverBarRect_.contains(pos))
        return -2;
    for (size_t i = placed_.size(); i-- > 0;)
        if (QRectF(placed_[i].at, placed_[i].block->size()).contains(pos))
            return int(i);
    return -1;
}


void VomoMessageRow::setHovered(bool hovered)
{
    if (inputs_.exiting)
        hovered = false;
    if (hovered == hovered_)
        return;
    hovered_ = hovered;
    // No further move may arrive once the pointer has left, so the block under it is told here.
    if (!hovered) {
        if (hoveredBlock_ == -2 && hoverBar_)
            hoverBar_->pointerLeft();
        else if (hoveredBlock_ >= 0 && size_t(hoveredBlock_) < placed_.size())
            placed_[size_t(hoveredBlock_)].block->pointerLeft();
        hoveredBlock_ = -1;
    }
    if (onRepaint)
        onRepaint();
}

// Remembers the block under the press for the moves and the release that follow. Returns true even
// where there is no block, as a press on the bare row may become a tap.
bool VomoMessageRow::mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods)
{
    if (inputs_.exiting)
        return false;
    grabbed_ = placedAt(pos);
    pressAt_ = pos;
    // A press clears the selection in the other blocks, so starting to select in one does not
    // leave text marked in another.
    for (size_t i = 0; i < placed_.size(); ++i)
        if (int(i) != grabbed_)
            placed_[i].block->clearSelection();
    VomoRowBlock *b = grabbed_ == -2 ? hoverBar_.get() : grabbed_ >= 0 ? placed_[size_t(grabbed_)].block : nullptr;
    // A press on something clickable of its own (a link, the card, retry, the hover bar) is not a row tap.
    // The quote runs its own tap test, and links, the card, retry and the hover bar act themselves.
    tapCandidate_ = button == Qt::LeftButton
                    && (!b
                        || (grabbed_ >= 0 && b != quote_.get()
                            && b->cursorAt(pos - placed_[size_t(grabbed_)].at) != Qt::PointingHandCursor));
    if (b) {
        const QPointF local = grabbed_ == -2 ? pos - hoverBarRect_.topLeft() : pos - placed_[size_t(grabbed_)].at;
        b->mousePress(local, button, mods);
    }
    return true;
}

bool VomoMessageRow::mouseMove(const QPointF &pos, Qt::MouseButtons buttons)
{
    if (inputs_.exiting)
        return false;
    if (tapCandidate_ && (pos - pressAt_).manhattanLength() >= QGuiApplication::styleHints()->startDragDistance())
        tapCandidate_ = false;
    // While the left button is held, the pressed block gets the moves even when the pointer is
    // outside it, which lets a text selection continue beyond its edge.
    if ((buttons & Qt::LeftButton) && grabbed_ != -1) {
        VomoRowBlock *b = grabbed_ == -2 ? hoverBar_.get() : placed_[size_t(grabbed_)].block;
        const QPointF at = grabbed_ == -2 ? hoverBarRect_.topLeft() : placed_[size_t(grabbed_)].at;
        return b && b->mouseMove(pos - at, buttons);
    }
    const int i = placedAt(pos);
    if (i != hoveredBlock_) {
        // The block being left is told before the new one receives its first move.
        if (hoveredBlock_ == -2 && hoverBar_)
            hoverBar_->pointerLeft();
        else if (hoveredBlock_ >= 0 && size_t(hoveredBlock_) < placed_.size())
            placed_[size_t(hoveredBlock_)].block->pointerLeft();
        hoveredBlock_ = i;
    }
    if (i == -2)
        return hoverBar_->mouseMove(pos - hoverBarRect_.topLeft(), buttons);
    if (i >= 0)
        return placed_[size_t(i)].block->mouseMove(pos - placed_[size_t(i)].at, buttons);
    return false;
}

bool VomoMessageRow::mouseRelease(const QPointF &pos, Qt::MouseButton button)
{
    if (inputs_.exiting)
        return false;
    // Cleared before the block is called, because a click handler may end up rebuilding the row,
    // which resets these indices.
    const int g = grabbed_;
    grabbed_ = -1;
    bool selected = false;
    if (g == -2 && hoverBar_) {
        hoverBar_->mouseRelease(pos - hoverBarRect_.topLeft(), button);
    } else if (g >= 0 && size_t(g) < placed_.size()) {
        VomoRowBlock *b = placed_[size_t(g)].block;
        b->mouseRelease(pos - placed_[size_t(g)].at, button);
        if (auto *body = dynamic_cast<VomoMessageBody *>(b))
            selected = body->hasSelection();
    }
    // A tap needs a press that stayed put and left no text selected in a body placed directly in
    // the row.
    if (button == Qt::LeftButton && tapCandidate_ && !selected)
        jumpToReplyTarget();
    tapCandidate_ = false;
    return true;
}

// The block is asked first. A text body runs the reply action itself and returns true, so the
// row's own reply below does not fire a second time.
bool VomoMessageRow::mouseDoubleClick(const QPointF &pos, Qt::MouseButton button)
{
    if (inputs_.exiting || button != Qt::LeftButton)
        return false;
    const int i = placedAt(pos);
    if (i == -2)
        return hoverBar_->mouseDoubleClick(pos - hoverBarRect_.topLeft(), button);
    if (i >= 0 && placed_[size_t(i)].block->mouseDoubleClick(pos - placed_[size_t(i)].at, button))
        return true;
    if (!shape_.retracted && inputs_.onReply)
        inputs_.onReply();
    return true;
}

// The first block to accept the key ends the search; text bodies accept only while they hold a
// selection.
bool VomoMessageRow::keyPress(QKeyEvent *event)
{
    for (const Placed &p : placed_)
        if (p.block->keyPress(event))
            return true;
    return false;
}

std::vector<VomoBlockMenuItem> VomoMessageRow::contextMenuAt(const QPointF &pos)
{
    const int i = placedAt(pos);
    // placedAt() gives -2 only when there is a hover bar, so no null test is needed here or in the
    // similar methods below.
    if (i == -2)
        return hoverBar_->contextMenuAt(pos - hoverBarRect_.topLeft());
    if (i >= 0)
        return placed_[size_t(i)].block->contextMenuAt(pos - placed_[size_t(i)].at);
    return {};
}

Qt::CursorShape VomoMessageRow::cursorAt(const QPointF &pos) const
{
    const int i = placedAt(pos);
    if (i == -2)
        return hoverBar_->cursorAt(pos - hoverBarRect_.topLeft());
    if (i >= 0)
        return placed_[size_t(i)].block->cursorAt(pos - placed_[size_t(i)].at);
    return Qt::ArrowCursor;
}

QString VomoMessageRow::tooltipAt(const QPointF &pos) const
{
    const int i = placedAt(pos);
    if (i == -2)
        return hoverBar_->tooltipAt(pos - hoverBarRect_.topLeft());
    if (i >= 0)
        return placed_[size_t(i)].block->tooltipAt(pos - placed_[size_t(i)].at);
    return {};
}

void VomoMessageRow::clearSelection()
{
    for (const Placed &p : placed_)
        p.block->clearSelection();
}

// Goes through the members rather than placed_, so a body inside the forward panel is reached as
// well.
void VomoMessageRow::becameVisible()
{
    if (body_)
        body_->becameVisible();
    if (comment_)
        comment_->becameVisible();
}

void VomoMessageRow::scrollEnded()
{
    if (body_)
        body_->scrollEnded();
    if (comment_)
        comment_->scrollEnded();
}

// Hands the blocks their own rectangles in the coordinates of rect; without a rect they learn that
// the row is out of view.
void VomoMessageRow::placeInViewport(QWidget *host, const std::optional<QRectF> &rect)
{
    host_ = host;
    for (const Placed &p : placed_)
        p.block->placeInViewport(host, rect ? std::optional<QRectF>(QRectF(rect->topLeft() + p.at, p.block->size()))
                                            : std::nullopt);
    // Media inside a forward panel is missing from placed_ and would not hear that the row has
    // gone. Media placed directly is told twice.
    if (media_ && !rect)
        media_->placeInViewport(host, std::nullopt);
}

void VomoMessageRow::jumpToReplyTarget()
{
    if (inputs_.exiting || shape_.retracted)
        return;
    // A recent tap on the quote has already revealed the target. The timer is invalid until the
    // first such tap, so it does not block anything before that.
    if (lastQuoteTap_.isValid() && lastQuoteTap_.elapsed() < kQuoteTapGuardMs)
        return;
    const MessageRef target = replyTarget();
    if (target && !target->isRetracted && inputs_.revealMessage)
        inputs_.revealMessage(target->localId);
}

} // namespace ostrel
