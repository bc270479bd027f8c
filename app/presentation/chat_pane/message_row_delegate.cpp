#include "presentation/chat_pane/message_row_delegate.h"

#include "data/local/address_functions.h"
#include "presentation/chat_pane/chat_pane_texts.h"
#include "presentation/chat_pane/chat_row_extent.h"
#include "presentation/chat_pane/vomo_chat_search.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_type.h"

#include <QDateTime>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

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

bool showsSender(const DisplayRow &row, const RowPaintContext &ctx)
{
    return ctx.isRoom && !row.message->isOutgoing && row.groupStart;
}

} // namespace

SimpleBubbleRowDelegate::Geometry SimpleBubbleRowDelegate::_layout(const DisplayRow &row, qreal width,
                                                                   const RowPaintContext &ctx) const
{
    Geometry g;
    g.dividerH = (row.dayDivider ? kDayDivider : 0) + (row.newMessagesDivider ? kNewDivider : 0);
    g.topGap = row.groupStart ? 8 : 2;
    const qreal maxBubble = std::min(520.0, std::max(80.0, width * 0.72));
    const QString text = bodyText(row);
    const QFontMetricsF fm(bodyStyle().font());
    qreal natural = 0;
    for (const QString &line : text.split(QLatin1Char('\n')))
        natural = std::max(natural, fm.horizontalAdvance(line));
    const qreal textW = std::clamp(natural + 1, 40.0, maxBubble - 2 * kBubblePadX);
    const qreal textH = std::max(chatTextHeight(text, textW), bodyStyle().lineHeightPx());
    const qreal senderH = showsSender(row, ctx) ? kSenderLine : 0;
    const qreal bubbleW = std::max(textW, 44.0) + 2 * kBubblePadX;
    const qreal bubbleH = kBubblePadY + senderH + textH + kTimeLine + kBubblePadY - 4;
    const qreal x = row.message->isOutgoing ? width - bubbleW : 0;
    g.bubble = QRectF(x, g.dividerH + g.topGap, bubbleW, bubbleH);
    g.text = QRectF(x + kBubblePadX, g.bubble.top() + kBubblePadY + senderH, textW, textH);
    g.height = std::ceil(g.bubble.bottom() + 2);
    return g;
}

qreal SimpleBubbleRowDelegate::measure(const DisplayRow &row, qreal width, const RowPaintContext &ctx) const
{
    return _laid(row, width, ctx).geometry.height;
}

const SimpleBubbleRowDelegate::Laid &SimpleBubbleRowDelegate::_laid(const DisplayRow &row, qreal width,
                                                                    const RowPaintContext &ctx) const
{
    constexpr qsizetype kCacheRows = 600;
    const QString text = bodyText(row);
    const quint8 flags = quint8((row.dayDivider ? 1 : 0) | (row.newMessagesDivider ? 2 : 0) | (row.groupStart ? 4 : 0) |
                                (showsSender(row, ctx) ? 8 : 0) | (row.message->isOutgoing ? 16 : 0));
    const QString &id = row.message->localId;
    if (const auto it = _cache.constFind(id);
        it != _cache.cend() && it->width == width && it->flags == flags && it->text == text)
        return *it;
    if (_cache.size() >= kCacheRows)
        _cache.clear();
    Laid laid;
    laid.text = text;
    laid.width = width;
    laid.flags = flags;
    laid.geometry = _layout(row, width, ctx);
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
    const Geometry g = laid.geometry;
    const std::shared_ptr<QTextLayout> body = laid.body;
    p.save();
    p.translate(rect.topLeft());
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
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
        p.fillRect(box, c.surface);
        p.setPen(c.danger);
        p.drawText(box, Qt::AlignCenter, label);
    }
    const bool out = m.isOutgoing;
    QColor fill = out ? c.bubbleOutBg : c.bubbleInBg;
    if (row.spotlight || row.editFlash)
        fill = alphaBlend(withAlpha(c.accent, 0.22), fill);
    p.setPen(QPen(out ? c.bubbleOutBorder : c.bubbleInBorder, 1));
    p.setBrush(fill);
    p.drawRoundedRect(g.bubble.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    if (showsSender(row, ctx)) {
        p.setFont(VomoType::sansStyle(12, 600).font());
        const QList<QColor> &pal = c.senderPalette;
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

} // namespace ostrel
