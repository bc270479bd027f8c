#include "presentation/roster/vomo_conv_row.h"

#include "data/local/address_functions.h"
#include "data/local/roster_order.h"
#include "l10n/status_labels.h"
#include "presentation/common/message_classification.h"
#include "presentation/common/vomo_assets.h"
#include "presentation/common/vomo_chat_helpers.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/common/vomo_status_hint.h"
#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_type.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QStaticText>

namespace ostrel {

namespace {

QString youPrefix(const AppLocalizations &texts)
{
    return vomoPick(texts, "You: ", "Вы: ", "Ви: ");
}

// Stand-in colours of the presence icons when their image files are not installed.
QColor presenceFallback(const QString &id)
{
    if (id == QLatin1String("offline"))
        return QColor(0x9A, 0x9A, 0x9A);
    if (id == QLatin1String("away") || id == QLatin1String("na") || id == QLatin1String("lunch"))
        return QColor(0xF2, 0xB1, 0x34);
    if (id == QLatin1String("dnd") || id == QLatin1String("occupied") || id == QLatin1String("evil") ||
        id == QLatin1String("depression"))
        return QColor(0xE0, 0x4B, 0x4B);
    return QColor(0x3C, 0xB8, 0x4A);
}

QFont sans(qreal size, int weight)
{
    // Rows repaint on every scroll frame: resolve each font once.
    static QHash<int, QFont> fonts;
    const int key = int(size * 10) * 1000 + weight;
    auto it = fonts.constFind(key);
    if (it == fonts.constEnd())
        it = fonts.insert(key, VomoType::sansStyle(size, weight).font());
    return *it;
}

// A text shaped once (elided to a width when one is given) and drawn from its cached glyph layout.
struct ShapedText {
    QStaticText text;
    qreal width = 0;
    qreal height = 0;
};

struct ShapedKey {
    QString text;
    QString font;
    int width; // quarter pixels; -1: not elided
    friend bool operator==(const ShapedKey &, const ShapedKey &) = default;
};

size_t qHash(const ShapedKey &k, size_t seed = 0) noexcept
{
    return qHashMulti(seed, k.text, k.font, k.width);
}

const ShapedText &shapedText(const QString &text, const QFont &font, qreal maxWidth = -1)
{
    static QHash<ShapedKey, ShapedText> cache;
    const ShapedKey key{text, font.key(), maxWidth < 0 ? -1 : int(maxWidth * 4)};
    auto it = cache.constFind(key);
    if (it != cache.constEnd())
        return *it;
    if (cache.size() > 20000)
        cache.clear();
    const QFontMetricsF fm(font);
    const QString shown = maxWidth < 0 ? text : fm.elidedText(text, Qt::ElideRight, maxWidth);
    ShapedText shaped;
    shaped.text.setTextFormat(Qt::PlainText);
    shaped.text.setPerformanceHint(QStaticText::AggressiveCaching);
    shaped.text.setText(shown);
    shaped.text.prepare(QTransform(), font);
    shaped.width = fm.horizontalAdvance(shown);
    shaped.height = fm.height();
    return *cache.insert(key, shaped);
}

// Draws the text in the line box, as drawText with the given horizontal alignment and vertical centring.
void drawShaped(QPainter &p, const ShapedText &t, const QRectF &line, Qt::Alignment h)
{
    qreal x = line.left();
    if (h & Qt::AlignRight)
        x = line.right() - t.width;
    else if (h & Qt::AlignHCenter)
        x = line.center().x() - t.width / 2;
    p.drawStaticText(QPointF(x, line.top() + (line.height() - t.height) / 2), t.text);
}

void paintBookmark(QPainter &p, const QRectF &box, const QColor &color)
{
    const qreal w = box.width() * 0.36;
    const qreal h = box.height() * 0.46;
    const QRectF r(box.center().x() - w / 2, box.center().y() - h / 2, w, h);
    QPainterPath path;
    path.moveTo(r.topLeft());
    path.lineTo(r.topRight());
    path.lineTo(r.bottomRight());
    path.lineTo(r.center().x(), r.bottom() - h * 0.28);
    path.lineTo(r.bottomLeft());
    path.closeSubpath();
    p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

void paintHash(QPainter &p, const QRectF &box, const QColor &color)
{
    const qreal s = box.width() * 0.4;
    const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
    p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(r.left() + s * 0.35, r.top()), QPointF(r.left() + s * 0.2, r.bottom()));
    p.drawLine(QPointF(r.left() + s * 0.8, r.top()), QPointF(r.left() + s * 0.65, r.bottom()));
    p.drawLine(QPointF(r.left(), r.top() + s * 0.33), QPointF(r.right(), r.top() + s * 0.33));
    p.drawLine(QPointF(r.left(), r.top() + s * 0.67), QPointF(r.right(), r.top() + s * 0.67));
}

QString colorKey(const QColor &c)
{
    return QString::number(c.rgba(), 16);
}

QRectF avatarRect(const QRectF &rect)
{
    using namespace ConvRowMetrics;
    return QRectF(rect.left() + 8, rect.center().y() - kAvatar / 2, kAvatar, kAvatar);
}

} // namespace

void paintRosterBoxCached(QPainter &p, const QRectF &box, const VomoBoxDecoration &decoration, const QString &key)
{
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    const QMarginsF room = vomoShadowExtent(decoration.shadows);
    const QMargins pad(qCeil(room.left()) + 1, qCeil(room.top()) + 1, qCeil(room.right()) + 1,
                       qCeil(room.bottom()) + 1);
    const QString full = key + QLatin1Char('|') + QString::number(box.width()) + QLatin1Char('x') +
                         QString::number(box.height()) + QLatin1Char('@') + QString::number(dpr);
    static QHash<QString, QPixmap> cache;
    auto it = cache.constFind(full);
    if (it == cache.constEnd()) {
        if (cache.size() > 256)
            cache.clear();
        const QSizeF size(box.width() + pad.left() + pad.right(), box.height() + pad.top() + pad.bottom());
        QPixmap pm((size * dpr).toSize());
        pm.setDevicePixelRatio(dpr);
        pm.fill(Qt::transparent);
        QPainter q(&pm);
        q.setRenderHint(QPainter::Antialiasing);
        paintVomoBox(q, QRectF(pad.left(), pad.top(), box.width(), box.height()), decoration);
        q.end();
        it = cache.insert(full, pm);
    }
    p.drawPixmap(QPointF(box.left() - pad.left(), box.top() - pad.top()), *it);
}

QString rosterLastPreview(const ChatSession &session, bool isRoom, const AppLocalizations &texts)
{
    if (!session.lastMessage || session.lastMessage->isEmpty())
        return {};
    // A one-line preview: line breaks read as spaces.
    const QString text = QString(*session.lastMessage).replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (isNudgePreview(text)) {
        if (session.lastMessageFromMe)
            return vomoPick(texts, "You: sent a nudge", "Вы: толкнули", "Ви: підштовхнули");
        const QString label = displayLabel(session.displayName, session.remoteJid);
        if (isRoom)
            return label + vomoPick(texts, " nudged the chat", " толкнул чат", " підштовхнув чат");
        return label + vomoPick(texts, " nudged you", " толкнул вас", " підштовхнув вас");
    }
    if (session.lastMessageForwarded) {
        const QString arrow = QStringLiteral("↪ ") + text;
        return session.lastMessageFromMe && !isRoom ? youPrefix(texts) + arrow : arrow;
    }
    return session.lastMessageFromMe ? youPrefix(texts) + text : text;
}

QString vomoRosterTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).time().toString(QStringLiteral("HH:mm"));
}

ConvRowModel convRowModel(const ChatSession &s, const std::optional<QString> &ownJid, const AppLocalizations &texts)
{
    ConvRowModel m;
    m.remoteJid = s.remoteJid;
    m.own = ownJid && *ownJid == s.remoteJid;
    m.room = !m.own && isGroupChatJid(s.remoteJid);
    m.unreadCount = s.unreadCount;
    m.unread = s.unreadCount > 0;
    const QString label = displayLabel(s.displayName, s.remoteJid);
    if (m.own)
        m.title = vomoPick(texts, "Saved messages", "Избранное", "Збережене");
    else if (m.room)
        m.title = QStringLiteral("# ") + label;
    else
        m.title = label;
    const bool oneToOne = !m.own && !m.room;
    m.hasMenu = oneToOne;

    QString statusLabel;
    std::optional<StandardStatus> status;
    if (oneToOne && s.isOnline) {
        status = standardStatusById(s.standardId);
        if (!status)
            status = resolveStandardStatus(s.show, s.statusText);
        statusLabel = stdStatusLabel(texts, status->id);
    }
    const QString offline = vomoPick(texts, "offline", "не в сети", "офлайн");
    if (oneToOne) {
        if (status) {
            m.presenceIcon = standardIconById(status->id);
            m.presenceId = status->id;
            m.presenceHint = statusLabel;
        } else {
            m.presenceIcon = standardStatusIcon(QStringLiteral("offline"));
            m.presenceId = QStringLiteral("offline");
            m.presenceHint = offline;
        }
        m.xstatus = resolveXStatusAsset(s.statusText, s.xstatusId);
        m.xstatusBirthday = s.xstatusBirthday;
        if (m.xstatus || m.xstatusBirthday) {
            const XStatusInlineSpec spec = xStatusInlineSpec(m.xstatus, m.xstatusBirthday, s.statusText, s.xstatusDesc, texts);
            m.xstatusHint = spec.hoverText;
            m.xstatusCaption = spec.title;
        }
    }

    const bool hasLast = s.lastMessage && !s.lastMessage->isEmpty();
    const QString preview = rosterLastPreview(s, m.room, texts);
    if (!m.own) {
        if (s.chatState && *s.chatState == QLatin1String("composing")) {
            m.subtitle = vomoPick(texts, "typing", "печатает", "друкує");
            m.typing = true;
        } else if (!hasLast) {
            m.subtitle = m.room ? s.groupSubject.value_or(QString()).trimmed() : (status ? statusLabel : offline);
        } else {
            m.subtitle = preview;
        }
    } else {
        m.subtitle = hasLast ? preview : vomoPick(texts, "Write a note…", "Напишите заметку…", "Напишіть нотатку…");
    }
    if (hasLast)
        m.time = vomoRosterTime(s.lastActivityAt);

    if (m.own)
        m.avatar = ConvAvatarKind::own;
    else if (m.room)
        m.avatar = ConvAvatarKind::room;
    else
        m.initial = label.isEmpty() ? QStringLiteral("?") : initialOf(label);

    for (const QString &entry : s.lastMessageReactions) {
        if (auto r = parseRosterReaction(entry))
            m.reactions << *r;
    }
    return m;
}

QRectF convRowPresenceRect(const QRectF &rect)
{
    const QRectF a = avatarRect(rect);
    return QRectF(a.right() - 9, a.bottom() - 9, 13, 13);
}

namespace {

// The first line from the title's left edge to where the time begins: the title, then the extended-status
// icons and caption. The caption gets up to 40 % of the line when the title needs the rest.
struct TitleLine {
    qreal titleAvail = 0;
    qreal captionAvail = 0;
};

TitleLine titleLine(qreal width, qreal iconsW, qreal titleW, qreal captionW)
{
    TitleLine l;
    const qreal rest = qMax<qreal>(0, width - iconsW);
    if (captionW <= 0) {
        l.titleAvail = rest;
        return l;
    }
    const qreal caption = qMin(captionW + 4, qMax(rest - titleW, rest * 0.4));
    l.titleAvail = qMax<qreal>(0, rest - caption);
    l.captionAvail = qMax<qreal>(0, caption - 4);
    return l;
}

const QFont &captionFont()
{
    static const QFont font = sans(12, 400);
    return font;
}

} // namespace

QRectF convRowXStatusRect(const QRectF &rect, const ConvRowModel &model)
{
    if (!model.xstatus && !model.xstatusBirthday)
        return {};
    const QFontMetricsF fm(sans(13, model.unread ? 700 : 400));
    const qreal x = avatarRect(rect).right() + 10;
    const qreal timeW = model.time ? QFontMetricsF(sans(12, 400)).horizontalAdvance(*model.time) + 8 : 0;
    const qreal captionW = QFontMetricsF(captionFont()).horizontalAdvance(model.xstatusCaption);
    const qreal iconsW = (model.xstatus ? 16 : 0) + (model.xstatusBirthday ? 16 : 0) + 6;
    const TitleLine line = titleLine(rect.right() - 10 - timeW - x, iconsW, fm.horizontalAdvance(model.title), captionW);
    const qreal titleW = qMin(fm.horizontalAdvance(model.title), line.titleAvail);
    return QRectF(x + titleW + 2, rect.top() + 5, qMax<qreal>(40, iconsW + line.captionAvail + 4), 22);
}

void paintRosterRowSelection(QPainter &p, const QRectF &box, bool selected, bool hovered, bool dark,
                             const VomoColors &c)
{
    if (!selected && !hovered)
        return;
    const QColor fill = selected ? c.selectedBg : c.hoverBg;
    const QColor border = selected && !dark ? c.accent : QColor();
    paintVomoBox(p, box, VomoBoxDecoration(fill, border, border.isValid() ? 1 : 0, 8));
    if (selected && dark) {
        QPainterPath clip;
        clip.addRoundedRect(box, 8, 8);
        p.save();
        p.setClipPath(clip);
        p.fillRect(QRectF(box.left(), box.top(), 3, box.height()), c.accent);
        p.restore();
    }
}

void paintConvRow(QPainter &p, const QRectF &rect, const ConvRowModel &m, const ConvRowPaintState &st,
                  const VomoColors &c)
{
    using namespace ConvRowMetrics;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF box = rect.translated(st.shakeOffset, 0);

    // Row box: selection and hover.
    paintRosterRowSelection(p, box, st.selected, st.hovered, st.dark, c);

    // Avatar.
    const QRectF av = avatarRect(box);
    if (m.avatar == ConvAvatarKind::own) {
        paintVomoBox(p, av, VomoBoxDecoration(QBrush(c.gradient()), QColor(), 0, 10));
        paintBookmark(p, av, c.onAccent);
    } else {
        paintRosterBoxCached(p, av, VomoBoxDecoration(c.cardBg, c.border, 1, 10),
                             QStringLiteral("avatar|") + colorKey(c.cardBg) + colorKey(c.border));
        if (m.avatar == ConvAvatarKind::room) {
            paintHash(p, av, c.textSecondary);
        } else {
            const QFont initialFont = sans(15, 600);
            p.setFont(initialFont);
            p.setPen(c.heading);
            drawShaped(p, shapedText(m.initial, initialFont), av, Qt::AlignHCenter);
        }
    }
    if (m.presenceIcon) {
        const QRectF badge = convRowPresenceRect(box);
        p.setPen(Qt::NoPen);
        p.setBrush(c.cardBg);
        p.drawEllipse(badge);
        const QRectF inner = badge.adjusted(1.5, 1.5, -1.5, -1.5);
        const QPixmap icon = vomoAssetPixmap(*m.presenceIcon);
        if (!icon.isNull()) {
            p.drawPixmap(inner.toRect(), icon);
        } else {
            p.setBrush(presenceFallback(m.presenceId.value_or(QString())));
            p.drawEllipse(inner);
        }
    }

    // Text column.
    const qreal x = av.right() + 10;
    const qreal right = box.right() - 10;
    const qreal bold = st.titleBold >= 0 ? st.titleBold : (m.unread ? 1 : 0);
    const qreal lit = st.titleLit >= 0 ? st.titleLit : (st.selected || st.hovered ? 1 : 0);
    const QFont titleFont = sans(13, qRound(400 + 300 * bold));
    const QFont timeFont = sans(12, 400);
    const qreal line1 = box.top() + 6;
    const qreal line1H = 19;
    const qreal line2 = line1 + line1H + 1;
    const qreal line2H = 17;

    qreal titleRight = right;
    if (m.time) {
        const ShapedText &time = shapedText(*m.time, timeFont);
        p.setFont(timeFont);
        p.setPen(c.textSecondary);
        drawShaped(p, time, QRectF(right - time.width, line1, time.width, line1H), Qt::AlignRight);
        titleRight = right - time.width - 8;
    }
    // The extended-status icons follow the title; missing images take no space.
    QList<QPixmap> xicons;
    if (m.xstatus) {
        const QPixmap px = vomoAssetPixmap(m.xstatus->assetPath());
        if (!px.isNull())
            xicons << px;
    }
    if (m.xstatusBirthday) {
        const QPixmap px = vomoAssetPixmap(kBirthdayBalloonAsset);
        if (!px.isNull())
            xicons << px;
    }
    const qreal xiconsW = xicons.isEmpty() ? 0 : xicons.size() * 16 + 6;
    const QString &caption = m.xstatusCaption;
    const qreal captionW = caption.isEmpty() ? 0 : shapedText(caption, captionFont()).width;
    const TitleLine layout = titleLine(titleRight - x, xiconsW, shapedText(m.title, titleFont).width, captionW);
    const ShapedText &title = shapedText(m.title, titleFont, layout.titleAvail);
    p.setFont(titleFont);
    p.setPen(lerpColor(c.textSecondary, c.text, lit));
    drawShaped(p, title, QRectF(x, line1, layout.titleAvail, line1H), Qt::AlignLeft);
    qreal ix = x + title.width + 4;
    for (const QPixmap &px : xicons) {
        p.drawPixmap(QRectF(ix, line1 + (line1H - 16) / 2, 16, 16), px, px.rect());
        ix += 16;
    }
    if (!caption.isEmpty() && layout.captionAvail >= 12) {
        const ShapedText &shown = shapedText(caption, captionFont(), layout.captionAvail);
        p.setFont(captionFont());
        p.setPen(c.textMuted);
        drawShaped(p, shown, QRectF(ix + (xicons.isEmpty() ? 0 : 3), line1, layout.captionAvail, line1H), Qt::AlignLeft);
    }

    // Unread badge at the right of the second line.
    qreal line2Right = right;
    if (m.unread) {
        const QFont badgeFont = sans(11, 700);
        const ShapedText &count = shapedText(QString::number(m.unreadCount), badgeFont);
        const qreal w = qMax<qreal>(18, count.width + 10);
        const QRectF pill(right - w, line2 + 0.5, w, 16);
        p.setPen(Qt::NoPen);
        p.setBrush(c.danger);
        p.drawRoundedRect(pill, 8, 8);
        p.setFont(badgeFont);
        p.setPen(Qt::white);
        drawShaped(p, count, pill, Qt::AlignHCenter);
        line2Right = pill.left() - 6;
    }

    // Subtitle, then the reaction chips.
    const QFont subFont = sans(12, m.unread && !st.selected ? 500 : 400);
    const qreal subAvail = qMax<qreal>(0, qMin(kSubtitleMaxWidth, line2Right - x));
    const ShapedText &sub = shapedText(m.subtitle, subFont, subAvail);
    p.setFont(subFont);
    p.setPen(m.typing ? c.accent : c.textSecondary);
    drawShaped(p, sub, QRectF(x, line2, subAvail, line2H), Qt::AlignLeft);
    qreal cx = x + sub.width + 6;
    const QFont chipFont = sans(10, 600);
    constexpr qreal kGlyph = 11;
    // A count chip leads with the emoji drawn as a reaction glyph.
    const auto chip = [&](const QString &label, const QString &emoji) {
        const ShapedText &text = shapedText(label, chipFont);
        const qreal glyphW = emoji.isEmpty() ? 0 : kGlyph + 3;
        const qreal w = glyphW + text.width + 10;
        if (cx + w > line2Right)
            return false;
        const QRectF r(cx, line2 + 1, w, line2H - 2);
        p.setPen(Qt::NoPen);
        p.setBrush(c.chipBg);
        p.drawRoundedRect(r, 7, 7);
        if (!emoji.isEmpty())
            ReactionGlyph{emoji, kGlyph}.paint(p, QRectF(r.left() + 5, r.top(), kGlyph, r.height()));
        p.setFont(chipFont);
        p.setPen(c.textSecondary);
        drawShaped(p, text, r.adjusted(glyphW, 0, 0, 0), Qt::AlignHCenter);
        cx += w + 3;
        return true;
    };
    for (int i = 0; i < m.reactions.size() && i < kMaxReactionChips; ++i) {
        if (!chip(QString::number(m.reactions[i].count), m.reactions[i].emoji))
            break;
    }
    if (m.reactions.size() > kMaxReactionChips)
        chip(QStringLiteral("+") + QString::number(m.reactions.size() - kMaxReactionChips), {});
    p.restore();
}

} // namespace ostrel
