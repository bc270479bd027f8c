/*
 * Draws a call as a centred pill with icon, label, optional duration and time. The constructor
 * turns the message into finished texts, layout measures them and places the pill, and paint draws
 * into the rectangle layout left in _chip, so layout has to run first. Both walk the same fonts
 * and gaps, and a change to one must be made in the other.
 */
#include "presentation/media/vomo_call_chip_row.h"

#include "data/network/call/call_state.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/media/vomo_media_paint.h"
#include "presentation/message_rows/row_marks.h"

#include <QFontMetricsF>
#include <QPainter>

namespace ostrel {

namespace {
constexpr qreal kFont = 12.5;
constexpr qreal kIcon = 14;
} // namespace

// Exact, case-sensitive match. A canceled call is not among them, so it shares the phone-off icon
// with a declined one but gets the accent colour.
bool VomoCallChipRow::isBadCall(const QString &outcome)
{
    return outcome == QLatin1String("missed") || outcome == QLatin1String("declined")
        || outcome == QLatin1String("noAnswer") || outcome == QLatin1String("busy");
}

// The outcome wins over the direction: a missed outgoing call still reads "Missed". Other
// outcomes, "completed" and unknown ones included, fall through to the direction.
VomoCallChipRow::IconLabel VomoCallChipRow::_iconLabel(const AppLocalizations &t, const QString &outcome,
                                                       bool outgoing)
{
    if (outcome == QLatin1String("missed"))
        return {QStringLiteral("phone-missed"), vomoPick(t, "Missed", "Пропущенный", "Пропущений")};
    if (outcome == QLatin1String("declined"))
        return {QStringLiteral("phone-off"), vomoPick(t, "Declined", "Отклонён", "Відхилено")};
    if (outcome == QLatin1String("canceled"))
        return {QStringLiteral("phone-off"), vomoPick(t, "Canceled", "Отменён", "Скасовано")};
    if (outcome == QLatin1String("noAnswer"))
        return {QStringLiteral("phone-missed"), vomoPick(t, "No answer", "Нет ответа", "Немає відповіді")};
    if (outcome == QLatin1String("busy"))
        return {QStringLiteral("phone-off"), vomoPick(t, "Busy", "Занято", "Зайнято")};
    if (outgoing)
        return {QStringLiteral("phone-outgoing"), vomoPick(t, "Outgoing", "Исходящий", "Вихідний")};
    return {QStringLiteral("phone-incoming"), vomoPick(t, "Incoming", "Входящий", "Вхідний")};
}

// _icon is built from _outcome and _outgoing, so the class has to declare both before it. A
// message without a direction counts as incoming. The texts are fixed here; another language needs
// a new row.
VomoCallChipRow::VomoCallChipRow(const AppLocalizations &texts, const ChatMessage &m, VomoColorsPtr colors)
    : _outcome(m.callOutcome.value_or(QStringLiteral("completed"))),
      _outgoing(m.callDirection.value_or(QString()) == QLatin1String("outgoing")),
      _icon(_iconLabel(texts, _outcome, _outgoing)), _time(rowTimeText(m.timestamp)), _colors(std::move(colors))
{
    // A zero or negative duration leaves the text empty, and layout and paint then drop it
    // together with its gap.
    if (const qint64 d = m.callDurationSeconds.value_or(0); d > 0)
        _duration = formatCallTime(d);
}

QColor VomoCallChipRow::iconColor() const
{
    if (isBadCall(_outcome))
        return _colors->danger;
    // The deep accent nearly vanishes on the dark chip; the dark theme takes the plain accent.
    return vomoIsDark(*_colors) ? _colors->accent : _colors->accentDeep;
}

// With label 50, duration 30 and time 32 wide, w is 12 + 14 + 7 + 50 + 6 + 30 + 6 + 32 + 12 = 169.
// In a row of 400 the pill starts at 115.5; in a row of 180 it shrinks to 140, keeping 20 free on
// each side.
QSizeF VomoCallChipRow::layout(qreal maxWidth)
{
    const QFontMetricsF label(vomoMediaFont(kFont, QFont::DemiBold));
    const QFontMetricsF num(vomoMediaFont(kFont, QFont::Normal, true));
    qreal w = 12 + kIcon + 7 + label.horizontalAdvance(_icon.label);
    if (!_duration.isEmpty())
        w += 6 + num.horizontalAdvance(_duration);
    w += 6 + num.horizontalAdvance(_time) + 12;
    w = std::ceil(w);
    const qreal h = std::ceil(std::max(label.height(), kIcon) + 14);
    const qreal outer = std::max<qreal>(0, maxWidth);
    _size = QSizeF(outer, h + 20);
    const qreal chipW = std::min(w, std::max<qreal>(0, outer - 40));
    _chip = QRectF((outer - chipW) / 2, 10, chipW, h);
    return _size;
}

void VomoCallChipRow::paint(QPainter &painter, const QPointF &origin) const
{
    const VomoColors &c = *_colors;
    painter.save();
    painter.translate(origin);
    painter.setRenderHint(QPainter::Antialiasing);
    // In a narrow row the texts are not shortened, so this clip cuts what runs past the pill. The
    // extra pixel leaves room for the smoothed edge.
    painter.setClipRect(_chip.adjusted(-1, -1, 1, 1));
    painter.setPen(QPen(c.border, 1));
    painter.setBrush(c.cardBg);
    // The half-pixel inset puts the 1-wide border on whole pixels instead of across two.
    painter.drawRoundedRect(_chip.adjusted(0.5, 0.5, -0.5, -0.5), _chip.height() / 2, _chip.height() / 2);

    qreal x = _chip.left() + 12;
    const qreal cy = _chip.center().y();
    paintMediaIcon(painter, _icon.icon, QRectF(x, cy - kIcon / 2, kIcon, kIcon), iconColor(), 2);
    x += kIcon + 7;
    const QFont labelFont = vomoMediaFont(kFont, QFont::DemiBold);
    const QFont numFont = vomoMediaFont(kFont, QFont::Normal, true);
    // Moves x on by the measured width alone, as layout counted it; the 1 added to the rectangle
    // is only slack against rounding.
    auto text = [&](const QString &s, const QFont &f, const QColor &col) {
        const QFontMetricsF fm(f);
        const qreal w = fm.horizontalAdvance(s);
        painter.setFont(f);
        painter.setPen(col);
        painter.drawText(QRectF(x, _chip.top(), w + 1, _chip.height()), Qt::AlignLeft | Qt::AlignVCenter, s);
        x += w;
    };
    text(_icon.label, labelFont, c.text);
    if (!_duration.isEmpty()) {
        x += 6;
        text(_duration, numFont, c.textSecondary);
    }
    x += 6;
    text(_time, numFont, c.textMuted);
    painter.restore();
}

} // namespace ostrel
