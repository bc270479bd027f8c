/*
 * Picks, measures and draws the small status parts of a message row: the time with its delivery
 * mark, the line for undecrypted content and the lock emoji. Each block works in two steps:
 * layout() stores positions relative to the block's own corner, then paint() and any hit tests
 * read them, so layout() has to run first and again after the content changes. deliveryMarkFor()
 * chooses the mark from the status, and that mark decides whether the head block owns a clock
 * animation, takes retry clicks or offers a tooltip. Line icons go through glyphPath() and
 * paintRowGlyph().
 */
#include "presentation/message_rows/row_marks.h"

#include "presentation/common/message_classification.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_glyphs.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ostrel {

namespace {

// Also the least height of the head block, so a small time font cannot make the row lower than the
// mark.
constexpr qreal kMarkSize = 13;
constexpr qreal kMarkGap = 4;
constexpr qreal kRetryIcon = 11;
constexpr qreal kRetryGap = 2;

// layout() measures this string and paint() draws it; sharing one keeps the reserved width equal
// to the drawn word.
const QString &retryWord()
{
    static const QString s = QStringLiteral("retry");
    return s;
}

// layout() and paint() both take the font from here; a different font in one of them would make
// the time miss its measured rectangle.
QFont timeFont()
{
    return VomoType::sansStyle(11, 400, std::nullopt, std::nullopt, true).font();
}

QFont retryFont()
{
    return VomoType::sansStyle(10).font();
}

// Builds the outline in 24-unit grid coordinates, to be stroked and not filled. An unknown name
// leaves the path empty, which paintRowGlyph() takes as nothing to draw.
QPainterPath glyphPath(const QString &name)
{
    QPainterPath p;
    if (name == QLatin1String("check")) {
        p.moveTo(4.5, 12.5);
        p.lineTo(9.5, 17.5);
        p.lineTo(19.5, 6.5);
    } else if (name == QLatin1String("check-double")) {
        p.moveTo(1.5, 12.5);
        p.lineTo(6.5, 17.5);
        p.lineTo(15.5, 7.5);
        // The second check starts near its lower corner, so its short arm does not cross the first
        // check.
        p.moveTo(11.5, 16.5);
        p.lineTo(12.5, 17.5);
        p.lineTo(22.5, 6.5);
    } else if (name == QLatin1String("hourglass")) {
        p.moveTo(6, 2.5);
        p.lineTo(18, 2.5);
        p.moveTo(6, 21.5);
        p.lineTo(18, 21.5);
        // The two side curves mirror each other around x = 12 and meet at (12, 12), which forms
        // the neck.
        p.moveTo(7, 2.5);
        p.cubicTo(7, 8, 12, 9.5, 12, 12);
        p.cubicTo(12, 14.5, 7, 16, 7, 21.5);
        p.moveTo(17, 2.5);
        p.cubicTo(17, 8, 12, 9.5, 12, 12);
        p.cubicTo(12, 14.5, 17, 16, 17, 21.5);
    } else if (name == QLatin1String("shield-alert")) {
        p.moveTo(12, 2);
        p.lineTo(20, 5);
        p.lineTo(20, 11);
        p.cubicTo(20, 16, 16.5, 19.7, 12, 22);
        p.cubicTo(7.5, 19.7, 4, 16, 4, 11);
        p.lineTo(4, 5);
        p.closeSubpath();
        p.moveTo(12, 8);
        p.lineTo(12, 12.5);
        p.moveTo(12, 16);
        // The round pen cap turns this 0.01-unit segment into a dot. The end must differ from the
        // start, because lineTo() to the current point adds no segment.
        p.lineTo(12.01, 16);
    } else if (name == QLatin1String("clock")) {
        p.addEllipse(QPointF(12, 12), 10, 10);
        p.moveTo(12, 6);
        p.lineTo(12, 12);
        p.lineTo(16, 14);
    } else if (name == QLatin1String("send")) {
        return VomoGlyphs::outline(name);
    } else if (name == QLatin1String("reply")) {
        p.moveTo(9, 17);
        p.lineTo(4, 12);
        p.lineTo(9, 7);
        p.moveTo(4, 12);
        p.lineTo(15, 12);
        p.cubicTo(18.3, 12, 20, 13.7, 20, 17);
        p.lineTo(20, 19);
    } else if (name == QLatin1String("forward")) {
        // The "reply" arrow mirrored around x = 12: each x becomes 24 - x, so 9 turns into 15 and
        // 18.3 into 5.7. Change both together.
        p.moveTo(15, 17);
        p.lineTo(20, 12);
        p.lineTo(15, 7);
        p.moveTo(20, 12);
        p.lineTo(9, 12);
        p.cubicTo(5.7, 12, 4, 13.7, 4, 17);
        p.lineTo(4, 19);
    } else if (name == QLatin1String("bell-ring")) {
        p.moveTo(6, 8);
        p.cubicTo(6, 4.7, 8.7, 2, 12, 2);
        p.cubicTo(15.3, 2, 18, 4.7, 18, 8);
        p.cubicTo(18, 15, 21, 17, 21, 17);
        p.lineTo(3, 17);
        p.cubicTo(3, 17, 6, 15, 6, 8);
        p.moveTo(10.3, 21);
        p.cubicTo(10.7, 21.8, 11.3, 22, 12, 22);
        p.cubicTo(12.7, 22, 13.3, 21.8, 13.7, 21);
        p.moveTo(2, 8);
        p.cubicTo(2, 5.8, 2.8, 3.8, 4, 2.5);
        p.moveTo(22, 8);
        p.cubicTo(22, 5.8, 21.2, 3.8, 20, 2.5);
    } else if (name == QLatin1String("bookmark")) {
        p.moveTo(19, 21);
        p.lineTo(12, 16);
        p.lineTo(5, 21);
        p.lineTo(5, 5);
        p.cubicTo(5, 3.9, 5.9, 3, 7, 3);
        p.lineTo(17, 3);
        p.cubicTo(18.1, 3, 19, 3.9, 19, 5);
        p.closeSubpath();
    } else if (name == QLatin1String("hash")) {
        p.moveTo(4, 9);
        p.lineTo(20, 9);
        p.moveTo(4, 15);
        p.lineTo(20, 15);
        p.moveTo(10, 3);
        p.lineTo(8, 21);
        p.moveTo(16, 3);
        p.lineTo(14, 21);
    }
    return p;
}

} // namespace

// The order of the tests matters. With status 0 and uploading set the result is the clock, while
// status 3 with the same flag gives retry, because the flags count only at status 0.
DeliveryMark deliveryMarkFor(bool outgoing, qint64 deliveryStatus, bool peerHasNoDevice, bool uploading)
{
    if (!outgoing)
        return DeliveryMark::none;
    if (deliveryStatus == 0 && (peerHasNoDevice || uploading))
        return DeliveryMark::waitingClock;
    if (deliveryStatus == 3)
        return DeliveryMark::retry;
    if (deliveryStatus == 2)
        return DeliveryMark::doubleCheck;
    // 0, 1, and anything unknown reads as not yet displayed.
    return DeliveryMark::check;
}

QString uploadingClockLabel(const AppLocalizations &texts)
{
    return vomoPick(texts, "Uploading…", "Загрузка…", "Завантаження…");
}

// The pattern is fixed and does not follow the locale: five past nine in the morning reads
// "09:05".
QString rowTimeText(qint64 timestampMs)
{
    return QDateTime::fromMSecsSinceEpoch(timestampMs).toLocalTime().toString(QStringLiteral("HH:mm"));
}

// The name is set between two translated halves that bring their own spaces, so "Team" gives
// "Waiting for Team to update Ostrel".
QString waitingClockLabel(const AppLocalizations &texts, const QString &chatDisplayName)
{
    return vomoPick(texts, "Waiting for ", "Ожидание, пока ", "Очікування, поки ") + chatDisplayName
        + vomoPick(texts, " to update Ostrel", " обновит Ostrel", " оновить Ostrel");
}

// Scales the 24-unit outline by the width of the square alone, so the height does not stretch it.
// The width must be above 0, since the stroke is divided by the scale.
void paintRowGlyph(QPainter &painter, const QString &name, const QRectF &square, const QColor &color, qreal stroke)
{
    const QPainterPath path = glyphPath(name);
    if (path.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(square.topLeft());
    const qreal k = square.width() / 24.0;
    painter.scale(k, k);
    // The painter scale also applies to the pen, so the stroke is divided by it first. For a
    // 13-unit square k is about 0.54, and a stroke of 2 becomes about 3.7 grid units, which are
    // drawn 2 wide again.
    painter.setPen(QPen(color, stroke / k, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

void paintWaitingClock(QPainter &painter, const QRectF &square, const QColor &color, qreal value)
{
    // The inset of 1 leaves room for the outer half of the 1.5 pen, which is 0.75. A 13-unit
    // square gives a radius of 5.5 and a hand of about 3.6.
    const qreal r = std::min(square.width(), square.height()) / 2 - 1;
    const QPointF c = square.center();
    // The y axis points down, so the quarter turn taken off puts value 0 at the top and makes
    // growing values run clockwise; 0.25 gives angle 0, pointing right.
    const qreal angle = value * 2 * M_PI - M_PI / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(c, r, r);
    painter.drawLine(c, c + QPointF(std::cos(angle), std::sin(angle)) * 0.66 * r);
    painter.restore();
}

// ---- time and mark

VomoHeadTimeMeta::VomoHeadTimeMeta(Options options, const AppLocalizations &texts)
    : options_(std::move(options)), texts_(texts)
{
    // The time text is made once, as update() takes no new timestamp. texts_ is held by reference
    // and must outlive the block.
    time_ = rowTimeText(options_.timestamp);
    mark_ = deliveryMarkFor(options_.outgoing, options_.deliveryStatus, options_.peerHasNoDevice, options_.uploading);
    // Reads mark_, so the mark has to be set before this call.
    syncClock();
}

// Defined here because the header only forward-declares QVariantAnimation, and the unique_ptr
// needs the complete type to delete it.
VomoHeadTimeMeta::~VomoHeadTimeMeta() = default;

// Both values are stored even when the mark stays the same, because accessibilityLabel() reads the
// device flag to choose between two texts for the same clock. The uploading flag keeps its
// constructor value.
void VomoHeadTimeMeta::update(qint64 deliveryStatus, bool peerHasNoDevice)
{
    options_.deliveryStatus = deliveryStatus;
    options_.peerHasNoDevice = peerHasNoDevice;
    const DeliveryMark next = deliveryMarkFor(options_.outgoing, deliveryStatus, peerHasNoDevice, options_.uploading);
    if (next == mark_)
        return;
    mark_ = next;
    syncClock();
    // Marks differ in width, so the old size no longer holds. size() stays empty until layout() is
    // called again.
    size_ = {};
    requestRepaint();
}

void VomoHeadTimeMeta::setAnimationsDisabled(bool disabled)
{
    options_.animationsDisabled = disabled;
    syncClock();
    requestRepaint();
}

void VomoHeadTimeMeta::setColors(VomoColorsPtr colors)
{
    options_.colors = std::move(colors);
    requestRepaint();
}

// Brings the animation in line with mark_ and animationsDisabled, and must follow a change of
// either. The animation object exists only while the mark is the waiting clock, so other rows
// carry no timer.
void VomoHeadTimeMeta::syncClock()
{
    if (mark_ != DeliveryMark::waitingClock) {
        clock_.reset();
        return;
    }
    if (!clock_) {
        clock_ = std::make_unique<QVariantAnimation>();
        clock_->setStartValue(0.0);
        clock_->setEndValue(1.0);
        clock_->setDuration(kClockPeriodMs);
        // Repeats without end; one turn takes kClockPeriodMs, so 400 ms into a turn the value is
        // 0.25.
        clock_->setLoopCount(-1);
        // Capturing this is sound because the block owns the animation, which is destroyed
        // together with it.
        QObject::connect(clock_.get(), &QVariantAnimation::valueChanged, [this] { requestRepaint(); });
    }
    if (options_.animationsDisabled) {
        clock_->stop();
        // Stopping keeps the last time reached, so the clock is also set back to its start.
        clock_->setCurrentTime(0);
    } else if (clock_->state() != QAbstractAnimation::Running) {
        clock_->start();
    }
}

qreal VomoHeadTimeMeta::clockValue() const
{
    if (!clock_ || clock_->state() != QAbstractAnimation::Running)
        return 0;
    return clock_->currentValue().toReal();
}

bool VomoHeadTimeMeta::clockRunning() const
{
    return clock_ && clock_->state() == QAbstractAnimation::Running;
}

// When an upload runs and the peer has no device as well, the label names the missing device.
// tooltipAt() shows the same text.
QString VomoHeadTimeMeta::accessibilityLabel() const
{
    if (mark_ != DeliveryMark::waitingClock)
        return QString();
    return options_.uploading && !options_.peerHasNoDevice ? uploadingClockLabel(texts_)
                                                           : waitingClockLabel(texts_, options_.chatDisplayName);
}

// Ignores the offered width, as the content is a single line that does not wrap. With a time 30
// wide, a check sits from 34 to 47 and the block is 47 wide.
QSizeF VomoHeadTimeMeta::layout(qreal)
{
    const QFontMetricsF tf(timeFont());
    const qreal h = std::max(kMarkSize, tf.height());
    timeRect_ = QRectF(0, 0, tf.horizontalAdvance(time_), h);
    // Cleared first, so a mark without a retry area leaves no old rectangle behind that could
    // still be hit.
    markRect_ = retryRect_ = {};
    qreal x = timeRect_.right();
    switch (mark_) {
    case DeliveryMark::none:
        break;
    case DeliveryMark::retry: {
        // paint() splits this width again into icon, gap and word with the same constants, so both
        // places must change together.
        const qreal w = kRetryIcon + kRetryGap + QFontMetricsF(retryFont()).horizontalAdvance(retryWord());
        retryRect_ = QRectF(x + kMarkGap, 0, w, h);
        markRect_ = retryRect_;
        x = retryRect_.right();
        break;
    }
    default:
        markRect_ = QRectF(x + kMarkGap, (h - kMarkSize) / 2, kMarkSize, kMarkSize);
        x = markRect_.right();
        break;
    }
    size_ = QSizeF(std::ceil(x), std::ceil(h));
    return size_;
}

void VomoHeadTimeMeta::paint(QPainter &p, const QPointF &origin) const
{
    const VomoColors &c = *options_.colors;
    p.save();
    // The stored rectangles start at the block's own corner; moving the painter lets them be used
    // unchanged.
    p.translate(origin);
    p.setFont(timeFont());
    p.setPen(c.textMuted);
    p.drawText(timeRect_, Qt::AlignLeft | Qt::AlignVCenter, time_);
    switch (mark_) {
    case DeliveryMark::none:
        break;
    case DeliveryMark::waitingClock:
        paintWaitingClock(p, markRect_, c.textMuted, clockValue());
        break;
    case DeliveryMark::retry: {
        // The rectangle is as high as the whole line, so the smaller icon is centred in it by
        // hand.
        const QRectF icon(retryRect_.left(), retryRect_.center().y() - kRetryIcon / 2, kRetryIcon, kRetryIcon);
        paintRowGlyph(p, QStringLiteral("send"), icon, c.danger, 2);
        p.setFont(retryFont());
        p.setPen(c.danger);
        p.drawText(retryRect_.adjusted(kRetryIcon + kRetryGap, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, retryWord());
        break;
    }
    case DeliveryMark::check:
        paintRowGlyph(p, QStringLiteral("check"), markRect_, c.textMuted, 2);
        break;
    case DeliveryMark::doubleCheck:
        paintRowGlyph(p, QStringLiteral("check-double"), markRect_, c.success, 2);
        break;
    }
    p.restore();
}

// The position is relative to the block's corner, like the rectangles from layout().
Qt::CursorShape VomoHeadTimeMeta::cursorAt(const QPointF &pos) const
{
    return mark_ == DeliveryMark::retry && retryRect_.contains(pos) ? Qt::PointingHandCursor : Qt::ArrowCursor;
}

QString VomoHeadTimeMeta::tooltipAt(const QPointF &pos) const
{
    return mark_ == DeliveryMark::waitingClock && markRect_.contains(pos) ? accessibilityLabel() : QString();
}

// A press only arms the retry; the action waits for the release. Any other press disarms it, since
// the flag is assigned each time.
bool VomoHeadTimeMeta::mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers)
{
    retryPressed_ = button == Qt::LeftButton && mark_ == DeliveryMark::retry && retryRect_.contains(pos);
    return retryPressed_;
}

bool VomoHeadTimeMeta::mouseRelease(const QPointF &pos, Qt::MouseButton button)
{
    // The flag is cleared whatever follows, so one press can trigger at most one retry.
    const bool pressed = std::exchange(retryPressed_, false);
    // The mark is tested again because update() may have changed it between press and release.
    // Moving off the area before letting go cancels the retry.
    if (!pressed || button != Qt::LeftButton || mark_ != DeliveryMark::retry || !retryRect_.contains(pos))
        return false;
    if (options_.onRetry)
        options_.onRetry();
    return true;
}

// ---- placeholder line

namespace {
constexpr qreal kPlaceholderIcon = 13;
constexpr qreal kPlaceholderGap = 6;
} // namespace

VomoDecryptPlaceholder::VomoDecryptPlaceholder(const AppLocalizations &texts, const QString &decryptState,
                                               VomoColorsPtr colors)
    : colors_(std::move(colors))
{
    // No text for the state means no layout_, and then layout() reports an empty size and paint()
    // draws nothing.
    text_ = decryptPlaceholderText(texts, decryptState).value_or(QString());
    // Any state other than "pending" and "failed" gets the clock.
    icon_ = decryptState == QLatin1String("pending")  ? QStringLiteral("hourglass")
          : decryptState == QLatin1String("failed") ? QStringLiteral("shield-alert")
                                                    : QStringLiteral("clock");
    if (!text_.isEmpty()) {
        layout_ = std::make_unique<QTextLayout>(text_, VomoType::sansStyle(13, 400, std::nullopt, 1.45, false, true).font());
        QTextOption opt;
        opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout_->setTextOption(opt);
        layout_->setCacheEnabled(true);
    }
}

QSizeF VomoDecryptPlaceholder::layout(qreal maxWidth)
{
    if (!layout_) {
        size_ = {};
        return size_;
    }
    // Breaking lines again is skipped for an unchanged width. laidOutFor_ starts at -1, so the
    // first call with a real width does the work.
    if (laidOutFor_ == maxWidth)
        return size_;
    laidOutFor_ = maxWidth;
    // Line pitch of 18.85, from the same font size and line factor that the constructor passes to
    // sansStyle(); keep them equal.
    const qreal lh = 13 * 1.45;
    // The floor of 20 keeps a usable line width when the row is very narrow. For a maxWidth of 200
    // the text gets 181.
    const qreal textW = std::max<qreal>(20, maxWidth - kPlaceholderIcon - kPlaceholderGap);
    layout_->beginLayout();
    qreal y = 0;
    qreal widest = 0;
    for (;;) {
        QTextLine line = layout_->createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(textW);
        line.setPosition(QPointF(0, y + (lh - line.height()) / 2));
        widest = std::max(widest, line.naturalTextWidth());
        y += lh;
    }
    layout_->endLayout();
    // The extra 2 is the icon's offset from the top in paint(). One line gives max(18.85, 15),
    // rounded up to 19.
    size_ = QSizeF(std::ceil(kPlaceholderIcon + kPlaceholderGap + widest), std::ceil(std::max(y, kPlaceholderIcon + 2)));
    return size_;
}

void VomoDecryptPlaceholder::paint(QPainter &p, const QPointF &origin) const
{
    if (!layout_)
        return;
    const QColor muted = colors_->textMuted;
    paintRowGlyph(p, icon_, QRectF(origin + QPointF(0, 2), QSizeF(kPlaceholderIcon, kPlaceholderIcon)), muted, 2);
    p.save();
    p.setPen(muted);
    layout_->draw(&p, origin + QPointF(kPlaceholderIcon + kPlaceholderGap, 0));
    p.restore();
}

// ---- lock marks

namespace {
constexpr qreal kLockTop = 2;

// The emoji families are appended, so they serve as fallbacks after the regular ones. Measuring
// and drawing both use this font.
QFont lockFont()
{
    QFont f = VomoType::sansStyle(10).font();
    QStringList families = f.families();
    families << QStringLiteral("Noto Color Emoji") << QStringLiteral("Noto Emoji");
    f.setFamilies(families);
    return f;
}

QString lockText(int count)
{
    return QString(QStringLiteral("🔒")).repeated(count);
}
} // namespace

VomoLockMarks::VomoLockMarks(const AppLocalizations &texts, const ChatMessage &message, VomoColorsPtr colors)
    : colors_(std::move(colors))
{
    count_ = e2eLockCount(message);
    if (count_ > 0)
        tooltip_ = e2eLockTooltip(texts, message);
}

QSizeF VomoLockMarks::layout(qreal)
{
    if (count_ <= 0) {
        size_ = {};
        locks_ = {};
        return size_;
    }
    // Measuring colour emoji decodes their bitmaps; every row of the same count has the same marks.
    static QHash<QString, QSizeF> measured;
    // The table is shared by all lock blocks and has no lock, so layout() must stay on one thread.
    // Font and count make the key because the width depends on both.
    const QFont font = lockFont();
    const QString key = font.key() + QLatin1Char('|') + QString::number(count_);
    auto it = measured.constFind(key);
    if (it == measured.cend()) {
        const QFontMetricsF fm(font);
        it = measured.insert(key, QSizeF(fm.horizontalAdvance(lockText(count_)), fm.height()));
    }
    locks_ = QRectF(QPointF(0, kLockTop), *it);
    size_ = QSizeF(std::ceil(locks_.right()), std::ceil(locks_.bottom()));
    return size_;
}

void VomoLockMarks::paint(QPainter &p, const QPointF &origin) const
{
    if (count_ <= 0)
        return;
    // Colour emoji come from compressed bitmaps; draw them once per look and reuse the picture.
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    // Everything that changes the picture between rows goes into the key: count, colour and pixel
    // ratio. A theme change or a move to another screen thus draws a new one.
    const QString key = QStringLiteral("%1|%2|%3").arg(count_).arg(colors_->textMuted.rgba()).arg(dpr);
    static QHash<QString, QImage> cache;
    auto it = cache.constFind(key);
    if (it == cache.cend()) {
        // The image is sized in device pixels. The extra pixel makes up for rounding down: 24.3
        // rounds to 24, and 25 still holds it.
        QImage img((locks_.size() * dpr).toSize() + QSize(1, 1), QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(dpr);
        img.fill(Qt::transparent);
        QPainter q(&img);
        q.setFont(lockFont());
        q.setPen(colors_->textMuted);
        q.drawText(QRectF(QPointF(), locks_.size()), Qt::AlignLeft | Qt::AlignVCenter, lockText(count_));
        // The painter has to finish before the image is copied into the table.
        q.end();
        // Emptied as a whole when it holds 33 pictures, which bounds the memory. The iterator is
        // invalid after that, but the insert below sets it anew.
        if (cache.size() > 32)
            cache.clear();
        it = cache.insert(key, img);
    }
    p.drawImage(locks_.topLeft() + origin, *it);
}

QString VomoLockMarks::tooltipAt(const QPointF &pos) const
{
    return count_ > 0 && locks_.contains(pos) ? tooltip_ : QString();
}

} // namespace ostrel
