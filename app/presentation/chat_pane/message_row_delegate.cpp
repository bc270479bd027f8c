/*
 * Paints chat rows in two ways. The simple delegate computes a bubble's geometry and text layout
 * from the row data, caches both by local id, and draws dividers, bubble, sender, text and time
 * itself. The other delegate keeps a VomoMessageRow object per local id: measuring, painting and
 * preparing all go through row(), which builds or refreshes that object, while pointer, hover and
 * key input reach only rows already kept. The caller reports the visible rows through shown();
 * that set protects them from eviction and decides which rows are woken when scrolling ends.
 */
#include "presentation/chat_pane/message_row_delegate.h"

#include "data/local/address_functions.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/common/vomo_chat_helpers.h"
#include "l10n/app_localizations.h"
#include "presentation/chat_pane/chat_pane_texts.h"
#include "presentation/chat_pane/chat_row_extent.h"
#include "presentation/chat_pane/vomo_chat_search.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_type.h"

#include <QDateTime>
#include <QPainter>
#include <QTextLayout>

#include <QKeyEvent>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

// These distances are shared by _layout and paint, so the space reserved for a part and the place
// it is drawn at change together.
constexpr qreal kDayDivider = 40;
constexpr qreal kNewDivider = 28;
constexpr qreal kBubblePadX = 12;
constexpr qreal kBubblePadY = 7;
constexpr qreal kTimeLine = 15;
constexpr qreal kSenderLine = 17;

const VomoTextStyle &bodyStyle()
{
    static const VomoTextStyle s = VomoType::sansStyle(13, 400, std::nullopt, 1.45);
    return s;
}

// Both the geometry and the cached text layout take their text from here, so the measured string
// is the painted one. A nudge is tested first; an attachment's name stands in only when the body
// is empty.
QString bodyText(const DisplayRow &row)
{
    const ChatMessage &m = *row.message;
    if (listIsNudgeBody(m.body))
        return m.isOutgoing ? paneText("You sent a nudge", "Вы толкнули", "Ви підштовхнули")
                            : paneText("Nudge!", "Толчок!", "Поштовх!");
    if (m.body.isEmpty() && m.attachmentName)
        return *m.attachmentName;
    return m.body;
}

// _layout, the cache flags and paint all ask this function; if one of them used another condition,
// the name would be drawn without its 17 px, or the space would stay blank.
bool showsSender(const DisplayRow &row, const RowPaintContext &ctx)
{
    return ctx.isRoom && !row.message->isOutgoing && row.groupStart;
}

} // namespace

// Positions are relative to the row's top left corner, with y running down through dividers, gap
// and bubble. For a group start without dividers, sender line or outgoing flag and a text height
// of 20, the bubble starts at y = 8, is 7 + 20 + 15 + 7 - 4 = 45 high and ends at 53, so the row
// is 55 high.
SimpleBubbleRowDelegate::Geometry SimpleBubbleRowDelegate::_layout(const DisplayRow &row, qreal width,
                                                                   const RowPaintContext &ctx) const
{
    Geometry g;
    g.dividerH = (row.dayDivider ? kDayDivider : 0) + (row.newMessagesDivider ? kNewDivider : 0);
    g.topGap = row.groupStart ? 8 : 2;
    // The bubble takes 72 % of the width, held between 80 and 520: a width of 400 gives 288, a
    // width of 1000 gives 520. The floor of 80 also leaves 80 - 24 = 56 for the text, which keeps
    // the upper bound of the clamp below above its lower bound of 40.
    const qreal maxBubble = std::min(520.0, std::max(80.0, width * 0.72));
    const QString text = bodyText(row);
    const QFontMetricsF fm(bodyStyle().font());
    qreal natural = 0;
    for (const QString &line : text.split(QLatin1Char('\n')))
        natural = std::max(natural, fm.horizontalAdvance(line));
    // The widest newline-separated line decides the width, plus one pixel beyond its measured
    // advance. Longer text is cut to the limit and has to wrap, which the height then accounts
    // for.
    const qreal textW = std::clamp(natural + 1, 40.0, maxBubble - 2 * kBubblePadX);
    // chatTextHeight receives no font, so its result fits only while it measures with the same
    // style as bodyStyle(). The lower bound keeps one line's height for empty text.
    const qreal textH = std::max(chatTextHeight(text, textW), bodyStyle().lineHeightPx());
    const qreal senderH = showsSender(row, ctx) ? kSenderLine : 0;
    const qreal bubbleW = std::max(textW, 44.0) + 2 * kBubblePadX;
    const qreal bubbleH = kBubblePadY + senderH + textH + kTimeLine + kBubblePadY - 4;
    // Own messages sit against the right edge: at a width of 400 a bubble of 288 starts at x =
    // 112.
    const qreal x = row.message->isOutgoing ? width - bubbleW : 0;
    g.bubble = QRectF(x, g.dividerH + g.topGap, bubbleW, bubbleH);
    g.text = QRectF(x + kBubblePadX, g.bubble.top() + kBubblePadY + senderH, textW, textH);
    // Rounding up keeps row heights whole, so fractional text heights don't add up along the list.
    g.height = std::ceil(g.bubble.bottom() + 2);
    return g;
}

qreal SimpleBubbleRowDelegate::measure(const DisplayRow &row, qreal width, const RowPaintContext &ctx) const
{
    return _laid(row, width, ctx).geometry.height;
}

// Returns the cached layout when width, flags and text all match, and otherwise replaces the entry
// for this id. The reference points into the cache and holds only until the next call that inserts
// or clears.
const SimpleBubbleRowDelegate::Laid &SimpleBubbleRowDelegate::_laid(const DisplayRow &row, qreal width,
                                                                    const RowPaintContext &ctx) const
{
    constexpr qsizetype kCacheRows = 600;
    const QString text = bodyText(row);
    // Each bit is a row property that _layout turns into geometry; an incoming room message that
    // starts a group under a day divider gives 1 + 4 + 8 = 13. Anything new that _layout reads
    // must join this key, or old geometry would be reused.
    const quint8 flags = quint8((row.dayDivider ? 1 : 0) | (row.newMessagesDivider ? 2 : 0) | (row.groupStart ? 4 : 0) |
                                (showsSender(row, ctx) ? 8 : 0) | (row.message->isOutgoing ? 16 : 0));
    const QString &id = row.message->localId;
    if (const auto it = _cache.constFind(id);
        it != _cache.cend() && it->width == width && it->flags == flags && it->text == text)
        return *it;
    // The whole cache is emptied at the limit instead of tracking age; rows still in use are laid
    // out again on their next measure or paint.
    if (_cache.size() >= kCacheRows)
        _cache.clear();
    Laid laid;
    laid.text = text;
    laid.width = width;
    laid.flags = flags;
    laid.geometry = _layout(row, width, ctx);
    // QTextLayout can't be copied, so it is held by shared pointer, which lets paint keep it alive
    // apart from the cache entry.
    laid.body = std::make_shared<QTextLayout>(text, bodyStyle().font());
    QTextLayout &layout = *laid.body;
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    qreal ly = 0;
    const qreal lh = bodyStyle().lineHeightPx();
    const QFontMetricsF fm(bodyStyle().font());
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(laid.geometry.text.width());
        // Lines advance by the style's line height, not the font's own, and the glyphs are centred
        // in that taller step. With a step of 19 and a font height of 15, each line starts 2 px
        // below the top of its step.
        line.setPosition(QPointF(0, ly + (lh - fm.height()) / 2));
        ly += lh;
    }
    layout.endLayout();
    return *_cache.insert(id, std::move(laid));
}

void SimpleBubbleRowDelegate::paint(QPainter &p, const DisplayRow &row, const QRectF &rect,
                                    const RowPaintContext &ctx) const
{
    const VomoColors &c = *ctx.colors;
    const ChatMessage &m = *row.message;
    const Laid &laid = _laid(row, rect.width(), ctx);
    // Geometry and the layout pointer are copied out so that drawing doesn't depend on the cache
    // entry staying where it is.
    const Geometry g = laid.geometry;
    const std::shared_ptr<QTextLayout> body = laid.body;
    p.save();
    p.translate(rect.topLeft());
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // y tracks only the dividers; the bubble and its text already include them through dividerH.
    // With both dividers the second begins at y = 40 and the bubble at 68 plus the gap.
    qreal y = 0;
    if (row.dayDivider) {
        p.setFont(VomoType::sansStyle(11, 600).font());
        const QString day = chatDayLabel(m.timestamp, QDateTime::currentDateTime());
        const QFontMetricsF fm(p.font());
        const qreal w = fm.horizontalAdvance(day) + 20;
        const QRectF pill((rect.width() - w) / 2, 10, w, 20);
        p.setPen(Qt::NoPen);
        p.setBrush(c.chipBg);
        p.drawRoundedRect(pill, 10, 10);
        p.setPen(c.textSecondary);
        p.drawText(pill, Qt::AlignCenter, day);
        y += kDayDivider;
    }
    if (row.newMessagesDivider) {
        p.setPen(QPen(c.danger, 1));
        p.drawLine(QPointF(0, y + kNewDivider / 2), QPointF(rect.width(), y + kNewDivider / 2));
        p.setFont(VomoType::sansStyle(11, 700).font());
        const QString label = paneText("New messages", "Новые сообщения", "Нові повідомлення");
        const qreal w = QFontMetricsF(p.font()).horizontalAdvance(label) + 16;
        const QRectF box((rect.width() - w) / 2, y + 4, w, kNewDivider - 8);
        // The label's box is filled after the line is drawn, so the line appears to break around
        // the text.
        p.fillRect(box, c.surface);
        p.setPen(c.danger);
        p.drawText(box, Qt::AlignCenter, label);
    }
    const bool out = m.isOutgoing;
    QColor fill = out ? c.bubbleOutBg : c.bubbleInBg;
    // The highlight changes colour only, so it stays out of the cache flags and needs no new
    // layout.
    if (row.spotlight || row.editFlash)
        fill = alphaBlend(withAlpha(c.accent, 0.22), fill);
    p.setPen(QPen(out ? c.bubbleOutBorder : c.bubbleInBorder, 1));
    p.setBrush(fill);
    // The half-pixel inset puts the 1 px outline on pixel centres and keeps it inside the bubble's
    // rectangle.
    p.drawRoundedRect(g.bubble.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    if (showsSender(row, ctx)) {
        p.setFont(VomoType::sansStyle(12, 600).font());
        const QList<QColor> &pal = c.senderPalette;
        // Hashing the sender gives the same person the same colour in every row as long as the
        // palette keeps its size. The empty check also prevents a division by zero.
        p.setPen(pal.isEmpty() ? c.accent : pal[int(qHash(m.fromJid) % quint32(pal.size()))]);
        p.drawText(QRectF(g.text.left(), g.bubble.top() + kBubblePadY - 2, g.bubble.width() - 2 * kBubblePadX, kSenderLine),
                   Qt::AlignLeft | Qt::AlignVCenter, displayLabel(std::nullopt, m.fromJid));
    }
    // Body.
    p.setPen(c.text);
    body->draw(&p, g.text.topLeft());
    // Time, and the delivery mark of own messages.
    p.setFont(VomoType::sansStyle(10).font());
    p.setPen(c.textMuted);
    QString time = chatSearchClock(m.timestamp);
    if (m.isEdited)
        time = QStringLiteral("(edited) ") + time;
    if (out)
        time += m.deliveryStatus >= 2 ? QStringLiteral(" ✓✓") : m.deliveryStatus == 3 ? QStringLiteral(" !") : QStringLiteral(" ✓");
    p.drawText(QRectF(g.bubble.left() + 8, g.text.bottom(), g.bubble.width() - 16, kTimeLine),
               Qt::AlignRight | Qt::AlignVCenter, time);
    p.restore();
}

// ---- message rows ----

namespace {

// Loaded messages by stanza id and local id, rebuilt when the list of loaded messages changes.
struct LoadedIndex {
    // These three values identify the list the index was built from. No list has size -1, so the
    // first lookup builds the index even for an empty list.
    const void *key = nullptr;
    qsizetype size = -1;
    const ChatMessage *newest = nullptr;
    QHash<QString, MessageRef> byRef;
};

// Returns an empty reference when nothing loaded matches. The one static index serves every caller
// without locking, so calls belong on one thread, and alternating between two lists rebuilds it
// each time.
MessageRef findLoaded(const ChatState &state, const QString &ref)
{
    static LoadedIndex index;
    const void *key = state.activeMessages.constData();
    const ChatMessage *newest = state.activeMessages.isEmpty() ? nullptr : state.activeMessages.front().get();
    if (index.key != key || index.size != state.activeMessages.size() || index.newest != newest) {
        index.key = key;
        index.size = state.activeMessages.size();
        index.newest = newest;
        index.byRef.clear();
        // activeMessages is newest first; the first match in that order wins.
        for (auto it = state.activeMessages.crbegin(); it != state.activeMessages.crend(); ++it) {
            const MessageRef &m = *it;
            // The walk goes from oldest to newest and insert replaces an existing entry, which is
            // how the newest message ends up owning a repeated id. Local and stanza ids share this
            // map, so a reference of either kind is found with one lookup.
            index.byRef.insert(m->localId, m);
            if (m->stanzaId)
                index.byRef.insert(*m->stanzaId, m);
        }
    }
    return index.byRef.value(ref);
}

} // namespace

VomoRowDelegate::VomoRowDelegate(ChatPaneModel *model) : model_(model), previews_(LinkPreviewSource::service()) {}

VomoRowDelegate::~VomoRowDelegate()
{
    for (const auto &r : std::as_const(rows_))
        r->placeInViewport(nullptr, std::nullopt);
}

void VomoRowDelegate::setBlockFactories(RowBlockFactories factories)
{
    // Rows receive their blocks when they are built, so the kept ones are dropped and the next
    // row() call builds them with the new factories.
    factories_ = std::move(factories);
    rows_.clear();
}

void VomoRowDelegate::setPreviewSource(LinkPreviewSource source)
{
    previews_ = std::move(source);
    // A source without its own scrolling test gets one that reads this delegate's flag at call
    // time, so it follows shown() and scrollEnded().
    if (!previews_.scrolling)
        previews_.scrolling = [this] { return scrolling_; };
    rows_.clear();
}

void VomoRowDelegate::setLinkOpener(LinkOpener opener)
{
    openLink_ = std::move(opener);
    rows_.clear();
}

// The pointer is borrowed from the kept rows and dies with its entry; it is null for an id that
// was never built or has been evicted.
VomoMessageRow *VomoRowDelegate::rowFor(const QString &localId) const { return rows_.value(localId).get(); }

VomoMessageRowInputs VomoRowDelegate::inputsFor(const DisplayRow &row, const RowPaintContext &ctx) const
{
    VomoMessageRowInputs in;
    in.message = row.message;
    in.albumUrls = row.albumUrls;
    in.albumKeys = row.albumKeys;
    in.albumNames = row.albumNames;
    in.albumCaptionText = row.albumCaption;
    in.chatDisplayName = ctx.chatTitle;
    in.isGroupChat = ctx.isRoom;
    // The state in the paint context wins over the model's. Both may be absent, so the fields
    // derived from it fall back to neutral values.
    const ChatState *state = ctx.state ? ctx.state : (model_ ? model_->state().get() : nullptr);
    if (state && state->ownJid)
        in.ownInitial = initialOf(state->ownJid->section(QLatin1Char('@'), 0, 0));
    else
        in.ownInitial = initialOf(QStringLiteral("you"));
    in.exiting = row.leaving;
    in.editFlash = row.editFlash;
    in.spotlight = row.spotlight;
    in.showDayDivider = row.dayDivider;
    in.showNewMessagesDivider = row.newMessagesDivider;
    in.groupStart = row.groupStart;
    in.continuesGroup = row.continuesGroup;
    in.peerHasNoDevice = state && state->peerHasNoDevice;
    in.animationsDisabled = ctx.animationsDisabled;
    in.colors = ctx.colorSet ? ctx.colorSet : (ctx.dark ? VomoColors::dark() : VomoColors::light());
    in.dark = ctx.dark;
    in.nowMs = nowMs_;
    in.openLink = openLink_;
    in.previews = previews_;
    if (!in.previews.scrolling)
        in.previews.scrolling = [this] { return scrolling_; };
    ChatPaneModel *model = model_;
    const MessageRef message = row.message;
    // The callbacks capture the model pointer and the message by value, not the display row, which
    // may be gone by the time they run.
    in.onReply = [model, message] {
        if (model)
            model->dispatch(ReplyMessage{message});
    };
    in.onRetry = [model, message] {
        if (model)
            model->dispatch(RetryMessage{message});
    };
    in.revealMessage = [model](const QString &localId) {
        if (model)
            model->revealMessage(localId);
    };
    // With a model, the state is read when the lookup happens, so messages loaded later are found.
    // Without one, the captured state pointer is used and must still be alive then.
    in.findLoaded = [model, state](const QString &ref) -> MessageRef {
        const ChatState *s = model ? model->state().get() : state;
        return s ? findLoaded(*s, ref) : MessageRef();
    };
    return in;
}

// Returns the kept row for a message, refreshed with current inputs, or builds it. The reference
// holds until the row is evicted, rebuilt or cleared, so callers use it at once.
VomoMessageRow &VomoRowDelegate::row(const DisplayRow &display, const RowPaintContext &ctx) const
{
    const QString &id = display.message->localId;
    // The counter grows with every call, not with every painted frame, so each stamp is unique and
    // gives a strict order of last use.
    used_[id] = ++frame_;
    auto it = rows_.find(id);
    // A row built in another language is built again.
    if (it != rows_.end() && &(*it)->texts() != &AppLocalizations::of()) {
        (*it)->placeInViewport(nullptr, std::nullopt);
        rows_.erase(it);
        it = rows_.end();
    }
    const VomoMessageRowInputs in = inputsFor(display, ctx);
    if (it == rows_.end()) {
        // Eviction starts at the limit and continues until fewer than half remain, so the sort
        // isn't repeated for each new row. A limit of 200 would leave 99 rows, or more if too many
        // are on screen.
        if (rows_.size() >= kKeptRows) {
            // Drop the rows used longest ago, never one on screen.
            QList<std::pair<quint64, QString>> order;
            for (auto u = used_.cbegin(); u != used_.cend(); ++u)
                if (!onScreen_.contains(u.key()) && u.key() != id)
                    order.append({u.value(), u.key()});
            std::sort(order.begin(), order.end());
            for (qsizetype i = 0; i < order.size() && rows_.size() >= kKeptRows / 2; ++i) {
                // A stamp can outlive its row, because the setters clear the rows but not the
                // stamps; taking such an id yields null, and only the stamp is removed.
                if (auto r = rows_.take(order[i].second))
                    r->placeInViewport(nullptr, std::nullopt);
                used_.remove(order[i].second);
            }
        }
        auto made = std::make_shared<VomoMessageRow>(AppLocalizations::of());
        auto *self = const_cast<VomoRowDelegate *>(this);
        // The handlers are looked up when the row calls, so they may be assigned after the row was
        // built. The raw pointer requires that the row not outlive this delegate.
        made->onRepaint = [self] {
            if (self->onRepaint)
                self->onRepaint();
        };
        made->onRelayout = [self, id] {
            if (self->onRowResized)
                self->onRowResized(id);
        };
        made->setInputs(in);
        if (factories_.makeMedia)
            made->setMediaBlock(factories_.makeMedia(in));
        if (factories_.makeReactions)
            made->setReactionsBlock(factories_.makeReactions(in));
        if (factories_.makeHoverBar)
            made->setHoverBarBlock(factories_.makeHoverBar(in));
        it = rows_.insert(id, std::move(made));
        // A new row sends no resize notice: it had no earlier height to correct, and measure,
        // paint and prepare each lay it out next.
        return **it;
    }
    VomoMessageRow &r = **it;
    // Every comparison with the old inputs has to come before setInputs, which replaces them.
    const bool wasLaidOut = r.laidOut();
    const bool messageChanged = r.inputs().message != in.message;
    // A merged run of pictures that grew or shrank needs a new album.
    const bool albumChanged =
        r.inputs().albumUrls != in.albumUrls || r.inputs().albumCaptionText != in.albumCaptionText;
    // The reactions row and the bar take their colours when built: a theme switch builds them again.
    const bool themeChanged = r.inputs().colors != in.colors || r.inputs().dark != in.dark;
    r.setInputs(in);
    if ((messageChanged || albumChanged) && factories_.makeMedia)
        r.setMediaBlock(factories_.makeMedia(in));
    if (messageChanged || themeChanged) {
        if (factories_.makeReactions)
            r.setReactionsBlock(factories_.makeReactions(in));
        if (factories_.makeHoverBar)
            r.setHoverBarBlock(factories_.makeHoverBar(in));
    }
    // New inputs (a reaction, a decrypted text, a loaded quote) may change the height: the list measures again.
    if (wasLaidOut && !r.laidOut() && onRowResized)
        onRowResized(id);
    // The resize notice above can fire in the middle of a measure or paint, so its handler must
    // not drop this row.
    return r;
}

qreal VomoRowDelegate::measure(const DisplayRow &display, qreal width, const RowPaintContext &ctx) const
{
    return row(display, ctx).layout(width);
}

void VomoRowDelegate::paint(QPainter &painter, const DisplayRow &display, const QRectF &rect,
                            const RowPaintContext &ctx) const
{
    VomoMessageRow &r = row(display, ctx);
    // row() may just have applied inputs that undid the layout, so it is laid out at the painted
    // width first.
    r.layout(rect.width());
    r.paint(painter, rect.topLeft());
}

bool VomoRowDelegate::prepare(const DisplayRow &display, qreal width, qreal dpr, const RowPaintContext &ctx) const
{
    VomoMessageRow &r = row(display, ctx);
    r.layout(width);
    // A prepared layer is released again in shown() once the row leaves the screen.
    return r.prepareLayer(dpr);
}

bool VomoRowDelegate::pointer(const DisplayRow &display, Pointer kind, const QPointF &pos, Qt::MouseButton button,
                              Qt::MouseButtons buttons, Qt::KeyboardModifiers mods)
{
    VomoMessageRow *r = rowFor(display.message->localId);
    if (!r)
        return false;
    switch (kind) {
    case Pointer::press:
        // A press in one row drops the selection of every other row.
        for (auto it = rows_.cbegin(); it != rows_.cend(); ++it)
            if (it.value().get() != r)
                it.value()->clearSelection();
        // Key events follow the last pressed row, even when that row doesn't handle the press
        // itself.
        focused_ = display.message->localId;
        return r->mousePress(pos, button, mods);
    case Pointer::move:
        return r->mouseMove(pos, buttons);
    case Pointer::release:
        return r->mouseRelease(pos, button);
    case Pointer::doubleClick:
        return r->mouseDoubleClick(pos, button);
    }
    return false;
}

// A null row means the pointer is over none. Nothing is sent while the id stays the same; on a
// change the old row is told first, and hovered_ still names it during the leave notice.
void VomoRowDelegate::hover(const DisplayRow *display)
{
    const QString id = display ? display->message->localId : QString();
    if (id == hovered_)
        return;
    if (VomoMessageRow *old = rowFor(hovered_))
        old->setHovered(false);
    if (onHoverChanged && !hovered_.isEmpty())
        onHoverChanged(hovered_, false);
    hovered_ = id;
    if (VomoMessageRow *now = rowFor(id))
        now->setHovered(true);
    if (onHoverChanged && !id.isEmpty())
        onHoverChanged(id, true);
}

bool VomoRowDelegate::keyPress(QKeyEvent *event)
{
    VomoMessageRow *r = rowFor(focused_);
    return r && r->keyPress(event);
}

Qt::CursorShape VomoRowDelegate::cursorAt(const DisplayRow &display, const QPointF &pos) const
{
    const VomoMessageRow *r = rowFor(display.message->localId);
    return r ? r->cursorAt(pos) : Qt::ArrowCursor;
}

QString VomoRowDelegate::tooltipAt(const DisplayRow &display, const QPointF &pos) const
{
    const VomoMessageRow *r = rowFor(display.message->localId);
    return r ? r->tooltipAt(pos) : QString();
}

std::vector<VomoBlockMenuItem> VomoRowDelegate::contextMenuAt(const DisplayRow &display, const QPointF &pos)
{
    VomoMessageRow *r = rowFor(display.message->localId);
    return r ? r->contextMenuAt(pos) : std::vector<VomoBlockMenuItem>{};
}

// Expects the complete set of visible rows on each call: a row left out is treated as having left
// the screen and loses its layer.
void VomoRowDelegate::shown(QWidget *host, const QList<std::pair<const DisplayRow *, QRectF>> &rows, bool scrolling)
{
    host_ = host;
    scrolling_ = scrolling;
    QSet<QString> now;
    for (const auto &[display, rect] : rows) {
        const QString &id = display->message->localId;
        // The id counts as visible even when no row is kept for it yet, so it is protected from
        // eviction as soon as it is built.
        now.insert(id);
        VomoMessageRow *r = rowFor(id);
        if (!r)
            continue;
        r->placeInViewport(host, rect);
        // Previews are fetched once the row comes within reach while the list stands still.
        if (!scrolling)
            r->becameVisible();
    }
    for (const QString &id : std::as_const(onScreen_))
        if (!now.contains(id))
            if (VomoMessageRow *r = rowFor(id)) {
                r->placeInViewport(host, std::nullopt);
                r->dropLayer();
            }
    onScreen_ = std::move(now);
}

void VomoRowDelegate::scrollEnded()
{
    // The flag is cleared first because the rows woken below may ask the preview source whether
    // the list is still scrolling. This makes up for the becameVisible calls that shown() skipped
    // during the scroll.
    scrolling_ = false;
    for (const QString &id : std::as_const(onScreen_))
        if (VomoMessageRow *r = rowFor(id)) {
            r->scrollEnded();
            r->becameVisible();
        }
}

} // namespace ostrel
