/*
 * Predicts a row's pixel height by adding fixed allowances for its parts to the height of its
 * text. The estimate first sorts the message into retracted, nudge, smiley-only, picture, voice,
 * video or other attachment, then decides on the bubble, because several allowances depend on it.
 * Text is either laid out line by line or approximated from the average glyph width; both
 * functions take the same arguments, so the caller chooses between precision and speed. The
 * allowances have to follow the real row's layout, or the prediction drifts from what is drawn.
 */
#include "presentation/chat_pane/chat_row_extent.h"

#include "presentation/common/message_classification.h"
#include "presentation/common/smiley_sets.h"
#include "presentation/media/chat_row_items.h"
#include "presentation/theme/vomo_type.h"

#include <QRegularExpression>
#include <QFontMetricsF>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace ostrel {

const MessageRowChrome MessageRowChrome::none{};

MessageRowChrome MessageRowChrome::forMessage(bool outgoing, bool nudge, const ChatMessage &message, bool smileyOnly)
{
    // The direction is dropped as well, so rows without a bubble compare equal whether sent or
    // received.
    if (message.isRetracted || nudge || smileyOnly)
        return none;
    return MessageRowChrome{outgoing, true};
}

bool listIsNudgeBody(const QString &body) { return body.trimmed().toLower() == QLatin1String("*nudge*"); }

namespace {

bool isVoice(const ChatMessage &m)
{
    return m.attachmentMime && m.attachmentMime->startsWith(QLatin1String("audio/"));
}

bool isVideo(const ChatMessage &m)
{
    return m.attachmentMime && m.attachmentMime->startsWith(QLatin1String("video/"));
}

bool isImage(const ChatMessage &m)
{
    return m.attachmentUrl && !m.attachmentUrl->isEmpty() && m.attachmentMime &&
           m.attachmentMime->startsWith(QLatin1String("image/"));
}

std::optional<QString> firstUrl(const QString &text)
{
    // The last character may not be punctuation, so the match backs off from the end of a
    // sentence: an address followed by ")." stops before the bracket.
    static const QRegularExpression re(QStringLiteral(R"re(https?://[^\s<]+[^\s<.,;:!?)"'])re"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(text);
    return m.hasMatch() ? std::optional<QString>(m.captured()) : std::nullopt;
}

qreal albumHeight(int count, std::optional<qint64> w, std::optional<qint64> h, qreal content, qreal width)
{
    const bool wide = width >= 600;
    const qreal frame = std::min(content, wide ? 400.0 : 320.0);
    // The count decides first; picture dimensions matter only for a single picture in a list
    // narrower than 600.
    if (count >= 3)
        return wide ? 240 : 200;
    if (count == 2)
        return wide ? 200 : 160;
    if (wide)
        return 240;
    // With a 320 frame, a 1000x500 picture gives 160, and a 100x1000 one gives 3200, cut to 320.
    // Missing or non-positive sizes use three quarters of the frame, 240, which also avoids
    // dividing by zero.
    if (w && h && *w > 0 && *h > 0)
        return std::clamp(frame * qreal(*h) / qreal(*w), 80.0, 320.0);
    return frame * 0.75;
}

} // namespace

qreal chatTextHeight(const QString &text, qreal maxWidth)
{
    if (text.isEmpty())
        return 0;
    static const VomoTextStyle style = VomoType::sansStyle(13, 400, std::nullopt, 1.45);
    static const QFont font = style.font();
    QTextLayout layout(text, font);
    QTextOption opt;
    // Allows a break inside a word too long for the line, so unbroken text still wraps.
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    layout.beginLayout();
    int lines = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width must be set before the next createLine, since it decides where that line's
        // text begins. Lines are only counted, so they get no position.
        line.setLineWidth(std::max(1.0, maxWidth));
        ++lines;
    }
    layout.endLayout();
    return std::ceil(lines * style.lineHeightPx());
}

qreal chatTextHeightApprox(const QString &text, qreal maxWidth)
{
    if (text.isEmpty())
        return 0;
    static const VomoTextStyle style = VomoType::sansStyle(13, 400, std::nullopt, 1.45);
    static const qreal avg = QFontMetricsF(style.font()).averageCharWidth();
    qreal lines = 0;
    // Each piece between newlines counts as at least one line, so blank lines keep their height.
    // With an average of 7 px and a width of 100, 30 characters need 210 px, hence 3 lines.
    for (const QStringView line : QStringView(text).split(QLatin1Char('\n')))
        lines += std::max(1.0, std::ceil(line.size() * avg / std::max(1.0, maxWidth)));
    return std::ceil(lines * style.lineHeightPx());
}

qreal estimateChatRowExtent(const std::optional<QString> &albumCaption, bool groupStart, bool grouped,
                            const QStringList &albumUrls, const ChatMessage &message, bool dayBreak, qreal width,
                            bool exactText)
{
    const auto textHeight = exactText ? chatTextHeight : chatTextHeightApprox;
    qreal top = (dayBreak ? 40 : 0) + (groupStart ? 18 : 4);
    // A list 500 wide leaves 404 for content and bubble; at 1000 the content gets 904 while the
    // bubble stops at 520.
    const qreal content = std::clamp(width - 96, 80.0, 4000.0);
    const qreal bubbleMax = std::min(content, 520.0);
    // An album's addresses come from its JSON list; a single picture from its attachment.
    const QStringList images = !albumUrls.isEmpty() ? albumUrls
                               : isAlbumAttachment(message) ? imageUrlsFromMessage(message)
                               : isImage(message) ? QStringList{*message.attachmentUrl}
                                                  : QStringList{};
    const bool hasImages = !images.isEmpty();
    const bool voice = isVoice(message);
    const bool video = isVideo(message);
    const bool hasAttachment = message.attachmentUrl && !message.attachmentUrl->isEmpty();
    const bool retracted = message.isRetracted;
    const bool nudge = !retracted && listIsNudgeBody(message.body);
    // An attachment, nudge or retraction rules this out, so the special cases don't overlap.
    const bool smileyOnly = !(hasAttachment || nudge || retracted) && isSmileyOnlyBody(message.body);
    const bool bubble = MessageRowChrome::forMessage(message.isOutgoing, nudge, message, smileyOnly).bubble;
    if (bubble && !grouped)
        top += 2;
    // Nudges and retracted messages start from 0 because their branches add the whole content
    // height.
    qreal m = (nudge || retracted) ? 0 : (bubble ? 24 : 22);
    if (nudge) {
        m += message.isOutgoing ? 28 : 40;
    } else if (retracted) {
        m += textHeight(QStringLiteral("Message deleted"), bubbleMax);
    } else {
        if (message.replyToStanzaId || message.replyToLocalId)
            m += 38;
        if (message.forwardFromName)
            m += 24;
        if (hasImages) {
            m += albumHeight(int(images.size()), message.attachmentWidth, message.attachmentHeight, content, width) + 2 +
                 (bubble ? 0 : 4);
            // A given album caption replaces the body even when blank; then no text height is
            // added.
            const QString text = albumCaption ? albumCaption->trimmed() : message.body.trimmed();
            if (!text.isEmpty())
                m += textHeight(text, std::clamp(bubbleMax, 40.0, 300.0)) + 14;
        } else if (voice) {
            m += 50;
        } else if (video) {
            m += (width >= 600 ? 240 : 180) + 4;
            if (!message.body.trimmed().isEmpty())
                m += textHeight(message.body, bubbleMax) + 8;
        } else if (hasAttachment) {
            m += 48;
        }
        // A file attachment also gets here, so its body text and link are added on top of the 48
        // above.
        if (!hasImages && !voice && !video && smileyOnly) {
            m += 72;
        } else if (!hasImages && !voice && !video) {
            const auto url = firstUrl(message.body);
            // A body that is just the address counts only the 280 for the link, not a text line as
            // well.
            const bool linkOnly = url && message.body.trimmed() == *url;
            if (!linkOnly && !message.body.trimmed().isEmpty()) {
                m += textHeight(message.body, std::clamp(bubbleMax - 32, 40.0, 520.0));
                // An inline smiley is taller than a text line.
                if (message.body.contains(kSmileyTokenRegex()))
                    m += 28;
            }
            if (url)
                m += 280;
        }
        if (bubble)
            m += hasImages ? 8 : 14;
    }
    // The minimum applies before the outer spacing. An outgoing nudge of 28 becomes 38, and
    // without a day break or group start the row is 4 + 38 + 12 = 54.
    m = std::max(m, 38.0);
    return std::ceil((bubble ? top + 2 : top) + m + 12);
}

} // namespace ostrel
