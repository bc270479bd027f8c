#include "presentation/roster/vomo_conv_row.h"

#include "data/local/address_functions.h"
#include "data/local/roster_order.h"
#include "l10n/status_labels.h"
#include "presentation/common/message_classification.h"
#include "presentation/common/vomo_assets.h"
#include "presentation/common/vomo_chat_helpers.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/common/vomo_status_hint.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_type.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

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
    return VomoType::sansStyle(size, weight).font();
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

QRectF avatarRect(const QRectF &rect)
{
    using namespace ConvRowMetrics;
    return QRectF(rect.left() + 8, rect.center().y() - kAvatar / 2, kAvatar, kAvatar);
}

} // namespace

QString rosterLastPreview(const ChatSession &session, bool isRoom, const AppLocalizations &texts)
{
    if (!session.lastMessage || session.lastMessage->isEmpty())
        return {};
    const QString &text = *session.lastMessage;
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
        if (m.xstatus || m.xstatusBirthday)
            m.xstatusHint = xStatusInlineSpec(m.xstatus, m.xstatusBirthday, s.statusText, s.xstatusDesc, texts).hoverText;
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

QRectF convRowXStatusRect(const QRectF &rect, const ConvRowModel &model)
{
    if (!model.xstatus && !model.xstatusBirthday)
        return {};
    const QFontMetricsF fm(sans(13, model.unread ? 700 : 400));
    const qreal x = avatarRect(rect).right() + 10;
    const qreal timeW = model.time ? QFontMetricsF(sans(12, 400)).horizontalAdvance(*model.time) + 8 : 0;
    const qreal avail = rect.right() - 8 - timeW - x - 40;
    const qreal titleW = qMin(fm.horizontalAdvance(model.title), qMax<qreal>(0, avail));
    return QRectF(x + titleW + 2, rect.top() + 5, 40, 22);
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
    if (st.selected || st.hovered) {
        const QColor fill = st.selected ? c.selectedBg : c.hoverBg;
        const QColor border = st.selected && !st.dark ? c.accent : QColor();
        paintVomoBox(p, box, VomoBoxDecoration(fill, border, border.isValid() ? 1 : 0, 8));
        if (st.selected && st.dark) {
            QPainterPath clip;
            clip.addRoundedRect(box, 8, 8);
            p.save();
            p.setClipPath(clip);
            p.fillRect(QRectF(box.left(), box.top(), 3, box.height()), c.accent);
            p.restore();
        }
    }

    // Avatar.
    const QRectF av = avatarRect(box);
    if (m.avatar == ConvAvatarKind::own) {
        paintVomoBox(p, av, VomoBoxDecoration(QBrush(c.gradient()), QColor(), 0, 10));
        paintBookmark(p, av, c.onAccent);
    } else {
        paintVomoBox(p, av, VomoBoxDecoration(c.cardBg, c.border, 1, 10));
        if (m.avatar == ConvAvatarKind::room) {
            paintHash(p, av, c.textSecondary);
        } else {
            p.setFont(sans(15, 600));
            p.setPen(c.heading);
            p.drawText(av, Qt::AlignCenter, m.initial);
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
    const QFont titleFont = sans(13, m.unread ? 700 : 400);
    const QFont timeFont = sans(12, 400);
    const QFontMetricsF titleFm(titleFont);
    const QFontMetricsF timeFm(timeFont);
    const qreal line1 = box.top() + 6;
    const qreal line1H = 19;
    const qreal line2 = line1 + line1H + 1;
    const qreal line2H = 17;

    qreal titleRight = right;
    if (m.time) {
        const qreal tw = timeFm.horizontalAdvance(*m.time);
        p.setFont(timeFont);
        p.setPen(c.textSecondary);
        p.drawText(QRectF(right - tw, line1, tw, line1H), Qt::AlignRight | Qt::AlignVCenter, *m.time);
        titleRight = right - tw - 8;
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
    const qreal titleAvail = qMax<qreal>(0, titleRight - x - xiconsW);
    const QString title = titleFm.elidedText(m.title, Qt::ElideRight, titleAvail);
    p.setFont(titleFont);
    p.setPen(st.selected || st.hovered ? c.text : c.textSecondary);
    p.drawText(QRectF(x, line1, titleAvail, line1H), Qt::AlignLeft | Qt::AlignVCenter, title);
    qreal ix = x + titleFm.horizontalAdvance(title) + 4;
    for (const QPixmap &px : xicons) {
        p.drawPixmap(QRectF(ix, line1 + (line1H - 16) / 2, 16, 16), px, px.rect());
        ix += 16;
    }

    // Unread badge at the right of the second line.
    qreal line2Right = right;
    if (m.unread) {
        const QString count = QString::number(m.unreadCount);
        const QFont badgeFont = sans(11, 700);
        const qreal w = qMax<qreal>(18, QFontMetricsF(badgeFont).horizontalAdvance(count) + 10);
        const QRectF pill(right - w, line2 + 0.5, w, 16);
        p.setPen(Qt::NoPen);
        p.setBrush(c.danger);
        p.drawRoundedRect(pill, 8, 8);
        p.setFont(badgeFont);
        p.setPen(Qt::white);
        p.drawText(pill, Qt::AlignCenter, count);
        line2Right = pill.left() - 6;
    }

    // Subtitle, then the reaction chips.
    const QFont subFont = sans(12, m.unread && !st.selected ? 500 : 400);
    const QFontMetricsF subFm(subFont);
    const qreal subAvail = qMax<qreal>(0, qMin(kSubtitleMaxWidth, line2Right - x));
    const QString sub = subFm.elidedText(m.subtitle, Qt::ElideRight, subAvail);
    p.setFont(subFont);
    p.setPen(m.typing ? c.accent : c.textSecondary);
    p.drawText(QRectF(x, line2, subAvail, line2H), Qt::AlignLeft | Qt::AlignVCenter, sub);
    qreal cx = x + subFm.horizontalAdvance(sub) + 6;
    const QFont chipFont = sans(10, 600);
    const QFontMetricsF chipFm(chipFont);
    const auto chip = [&](const QString &text) {
        const qreal w = chipFm.horizontalAdvance(text) + 10;
        if (cx + w > line2Right)
            return false;
        const QRectF r(cx, line2 + 1, w, line2H - 2);
        p.setPen(Qt::NoPen);
        p.setBrush(c.chipBg);
        p.drawRoundedRect(r, 7, 7);
        p.setFont(chipFont);
        p.setPen(c.textSecondary);
        p.drawText(r, Qt::AlignCenter, text);
        cx += w + 3;
        return true;
    };
    for (int i = 0; i < m.reactions.size() && i < kMaxReactionChips; ++i) {
        if (!chip(m.reactions[i].emoji + QLatin1Char(' ') + QString::number(m.reactions[i].count)))
            break;
    }
    if (m.reactions.size() > kMaxReactionChips)
        chip(QStringLiteral("+") + QString::number(m.reactions.size() - kMaxReactionChips));
    p.restore();
}

} // namespace ostrel
