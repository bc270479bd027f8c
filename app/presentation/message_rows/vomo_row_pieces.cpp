/*
 * Measures and paints the parts of a message row that surround its body, and passes pointer input
 * to them. Each block class works in two phases: layout() elides the texts and stores sizes and
 * child offsets, then paint() and the pointer handlers read those stored values, so layout() has
 * to run first and again after a width or content change. Positions are relative to the block's
 * own top left, and a container subtracts a child's offset before forwarding. The free functions
 * draw straight into the painter they get. The highlights turn a one-shot animation into an
 * opacity and ask for repaints through a callback.
 */
#include "presentation/message_rows/vomo_row_pieces.h"

#include "l10n/app_localizations.h"
#include "presentation/theme/vomo_type.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

// English leaves the switch through break and the last return, which also answers for a value
// outside the enum. With no default label, a compiler that checks enum switches can point here
// when a language is added.
QString byLanguage(const AppLocalizations &texts, const QString &en, const QString &ru, const QString &uk)
{
    switch (texts.language()) {
    case AppLanguage::Uk:
        return uk;
    case AppLanguage::Ru:
        return ru;
    case AppLanguage::En:
        break;
    }
    return en;
}

const VomoTextStyle &nameStyle()
{
    // Built on first use, not during static initialisation, and then shared, so layout() measures
    // with the same font that paint() draws with.
    static const VomoTextStyle s = VomoType::sansStyle(15, 700, std::nullopt, 1.2);
    return s;
}

const VomoTextStyle &quoteStyle()
{
    static const VomoTextStyle s = VomoType::sansStyle(12, 400, std::nullopt, 4.0 / 3.0);
    return s;
}

// Changes the painter's font and pen and does not put them back; the callers here wrap it in
// save() and restore().
void drawLine(QPainter &p, const QRectF &r, const QString &text, const VomoTextStyle &style, const QColor &color)
{
    p.setFont(style.font());
    p.setPen(color);
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
}

} // namespace

// ---- avatar and dividers ----

void fillRoundedBox(QPainter &p, const QRectF &rect, qreal radius, const QBrush &fill, const QColor &border)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // A fully transparent border skips the ring, yet the fill below stays inset by 1 px, so the
    // inner box has the same size with and without a border.
    if (border.alpha() > 0) {
        QPainterPath ring;
        // A QPainterPath fills by the odd-even rule by default, so the outer shape plus its inset
        // copy fill just the 1 px band between them. A translucent border thus never overlaps the
        // fill and does not tint its edge.
        ring.addRoundedRect(rect, radius, radius);
        // The inner radius is 1 less so that both curves share a centre: 8 outside gives 7 inside,
        // and 0 stays 0 instead of going negative.
        ring.addRoundedRect(rect.adjusted(1, 1, -1, -1), std::max(0.0, radius - 1), std::max(0.0, radius - 1));
        p.setBrush(border);
        p.drawPath(ring);
    }
    p.setBrush(fill);
    p.drawRoundedRect(rect.adjusted(1, 1, -1, -1), std::max(0.0, radius - 1), std::max(0.0, radius - 1));
    p.restore();
}

// A bookmark wins over a room when both flags are set, and with either one the initial is not
// drawn.
void paintVomoMsgAvatar(QPainter &p, const QRectF &circle, const QString &initial, bool outgoing,
                        const VomoColors &c, bool bookmark, bool room)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Half the width as corner radius gives a circle only for a square rect, which is what callers
    // have to pass.
    const qreal r = circle.width() / 2;
    fillRoundedBox(p, circle, r, outgoing ? QBrush(c.gradient()) : QBrush(c.raisedBg), QColor(0, 0, 0, 15));
    if (bookmark || room) {
        const qreal g = bookmark ? 14 : 16;
        // Centres the glyph by stepping back half its side: a 14 px bookmark starts 7 px left of
        // and above the centre.
        const QRectF sq(circle.center() - QPointF(g / 2, g / 2), QSizeF(g, g));
        paintRowGlyph(p, bookmark ? QStringLiteral("bookmark") : QStringLiteral("hash"), sq, c.textSecondary,
                      bookmark ? 1.75 : 2);
    } else {
        // The text size steps with the avatar: a 36 px circle takes 13, while 32 px and below take
        // 12.
        p.setFont(VomoType::sansStyle(circle.width() > 32 ? 13 : 12, 600, std::nullopt, 1).font());
        p.setPen(outgoing ? c.surfaceLowest : c.textSecondary);
        p.drawText(circle, Qt::AlignCenter, initial);
    }
    p.restore();
}

void paintDottedRule(QPainter &p, const QPointF &from, qreal width, const QColor &color)
{
    // paintNewMessagesDivider() passes 0 when its label leaves no room for rules; nothing is drawn
    // then.
    if (width <= 0)
        return;
    p.save();
    // Without antialiasing the short dashes keep hard edges instead of smearing over neighbouring
    // pixels.
    p.setRenderHint(QPainter::Antialiasing, false);
    // Dashes of 2 px every 5 px, stroked as one dashed line.
    QPen pen(color, 1, Qt::CustomDashLine, Qt::FlatCap);
    // Dash lengths count in pen widths, so at width 1 these are 2 px on and 3 px off. A wider pen
    // would stretch the pattern by the same factor.
    pen.setDashPattern({2, 3});
    p.setPen(pen);
    p.drawLine(from, QPointF(from.x() + width, from.y()));
    p.restore();
}

void paintDayDivider(QPainter &p, const QRectF &rect, const QString &label, const VomoColors &c)
{
    // Of the 40 px in kDayDividerHeight, 12 go above and 12 below, which leaves a 16 px line for
    // the label.
    const QRectF inner = rect.adjusted(0, 12, 0, -12);
    // The half pixel puts the 1 px line on the centre of a pixel row: a rect top of 100 gives an
    // inner top of 112, then 121, then 121.5.
    paintDottedRule(p, QPointF(inner.left(), std::floor(inner.top() + 9) + 0.5), inner.width(), c.borderStrong);
    const QFont font = VomoType::sansStyle(11).font();
    // The extra 16 px leave 8 px of clear space on each side of the label.
    const qreal w = QFontMetricsF(font).horizontalAdvance(label) + 16;
    const QRectF box(inner.center().x() - w / 2, inner.top(), w, inner.height());
    p.save();
    // Covers the middle of the rule with the surface colour, so the rule must be drawn before this
    // and the label after it.
    p.fillRect(box, c.surface);
    p.setFont(font);
    p.setPen(c.textMuted);
    p.drawText(box, Qt::AlignCenter, label);
    p.restore();
}

void paintNewMessagesDivider(QPainter &p, const QRectF &rect, const QString &label, const VomoColors &c)
{
    const QRectF inner = rect.adjusted(16, 8, -16, -8);
    const QFont font = VomoType::sansStyle(11).font();
    const qreal textW = QFontMetricsF(font).horizontalAdvance(label) + 16;
    // Two separate rules leave the middle open, so no background is filled here. A 400 px rect has
    // 368 px inside; a label box of 100 px leaves 134 px per rule, and the right one starts 234 px
    // in. A label wider than the inside gives rules of 0.
    const qreal rule = std::max(0.0, (inner.width() - textW) / 2);
    const qreal y = std::floor(inner.center().y()) + 0.5;
    paintDottedRule(p, QPointF(inner.left(), y), rule, c.secondary);
    paintDottedRule(p, QPointF(inner.left() + rule + textW, y), rule, c.secondary);
    p.save();
    p.setFont(font);
    p.setPen(c.secondary);
    p.drawText(QRectF(inner.left() + rule, inner.top(), textW, inner.height()), Qt::AlignCenter, label);
    p.restore();
}

QString newMessagesLabel(const AppLocalizations &texts)
{
    return byLanguage(texts, QStringLiteral("New messages"), QStringLiteral("Новые сообщения"),
                      QStringLiteral("Нові повідомлення"));
}

QString nudgeLineText(const AppLocalizations &texts, bool outgoing, const QString &senderLabel)
{
    // The sender's label plays no part in the outgoing text.
    if (outgoing)
        return byLanguage(texts, QStringLiteral("You sent a nudge"), QStringLiteral("Вы отправили толчок"),
                          QStringLiteral("Ви надіслали підштовхування"));
    // Each ending brings its own leading space, because the label is joined to it directly.
    return senderLabel + byLanguage(texts, QStringLiteral(" nudged you"), QStringLiteral(" толкнул вас"),
                                    QStringLiteral(" підштовхнув вас"));
}

// ---- header ----

VomoRowHeader::VomoRowHeader(QString name, QColor nameColor, std::unique_ptr<VomoHeadTimeMeta> meta,
                             qreal bottomPadding)
    : name_(std::move(name)), color_(std::move(nameColor)), meta_(std::move(meta)), bottomPadding_(bottomPadding)
{
    // Passes the meta block's repaint requests on as the header's own. meta must not be null,
    // since it is dereferenced here and in the methods below, and the captured this ties the
    // callback to the header's address.
    meta_->onRepaint = [this] { requestRepaint(); };
}

QSizeF VomoRowHeader::layout(qreal maxWidth)
{
    // The meta is measured first because the name gets only what it leaves: with 300 px and a meta
    // of 60 px the name has 300 - 60 - 8 = 232 px before it is elided.
    const QSizeF m = meta_->layout(maxWidth);
    const QFontMetricsF fm(nameStyle().font());
    const qreal room = std::max(0.0, maxWidth - m.width() - 8);
    shown_ = fm.elidedText(name_, Qt::ElideRight, room);
    const qreal nameW = std::ceil(fm.horizontalAdvance(shown_));
    const qreal lineH = std::max(nameStyle().lineHeightPx(), m.height());
    // Centres the meta on the line and lowers it by 1 px. For a line of 18 px and a meta of 12 px
    // that is (18 - 12) / 2 + 1 = 4.
    metaAt_ = QPointF(nameW + 8, (lineH - m.height()) / 2 + 1);
    size_ = QSizeF(nameW + 8 + m.width(), std::ceil(lineH + bottomPadding_));
    return size_;
}

void VomoRowHeader::paint(QPainter &p, const QPointF &origin) const
{
    // Gives back the line height from layout(), plus the fraction that rounding up added to the
    // total.
    const qreal lineH = size_.height() - bottomPadding_;
    p.save();
    drawLine(p, QRectF(origin.x(), origin.y(), metaAt_.x(), lineH), shown_, nameStyle(), color_);
    p.restore();
    meta_->paint(p, origin + metaAt_);
}

// This and the three methods below only shift the position into the meta's coordinates. Nothing
// tests the meta's bounds, so a point over the name arrives there with a negative x and the meta
// has to decide about it.
Qt::CursorShape VomoRowHeader::cursorAt(const QPointF &pos) const { return meta_->cursorAt(pos - metaAt_); }

QString VomoRowHeader::tooltipAt(const QPointF &pos) const { return meta_->tooltipAt(pos - metaAt_); }

bool VomoRowHeader::mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods)
{
    return meta_->mousePress(pos - metaAt_, button, mods);
}

bool VomoRowHeader::mouseRelease(const QPointF &pos, Qt::MouseButton button)
{
    return meta_->mouseRelease(pos - metaAt_, button);
}

// ---- nudge line ----

VomoNudgeLine::VomoNudgeLine(QString text, bool outgoing, VomoColorsPtr colors, bool dark)
    : text_(std::move(text)), outgoing_(outgoing), colors_(std::move(colors)), dark_(dark)
{
}

// Sizes do not depend on colours, so the last layout stays valid. No repaint is requested here;
// that is left to the caller.
void VomoNudgeLine::setColors(VomoColorsPtr colors, bool dark)
{
    colors_ = std::move(colors);
    dark_ = dark;
}

namespace {
// Used by both layout() and paint(), so the measured font and the painted one cannot drift apart.
VomoTextStyle nudgeStyle(bool outgoing)
{
    return outgoing ? VomoType::sansStyle(13, 600, std::nullopt, 1.45, false, true)
                    : VomoType::sansStyle(12, 600, std::nullopt, 4.0 / 3.0, false, true);
}
constexpr qreal kNudgeBoxPadX = 10;
constexpr qreal kNudgeBoxPadY = 6;
} // namespace

QSizeF VomoNudgeLine::layout(qreal maxWidth)
{
    const VomoTextStyle style = nudgeStyle(outgoing_);
    const qreal pad = outgoing_ ? 0 : kNudgeBoxPadX;
    const QFontMetricsF fm(style.font());
    // The 20 px are the 14 px bell and its 6 px gap. With 300 px an incoming text gets 300 - 20 -
    // 20 = 260 px, and an outgoing one, which has no box padding, gets 280 px.
    shown_ = fm.elidedText(text_, Qt::ElideRight, std::max(0.0, maxWidth - 2 * pad - 20));
    const qreal w = 14 + 6 + std::ceil(fm.horizontalAdvance(shown_)) + 2 * pad;
    // The line is at least as high as the bell, even when the text line is lower.
    const qreal h = std::max(14.0, style.lineHeightPx()) + 2 * (outgoing_ ? 0 : kNudgeBoxPadY);
    size_ = QSizeF(std::min(w, maxWidth), std::ceil(h));
    return size_;
}

void VomoNudgeLine::paint(QPainter &p, const QPointF &origin) const
{
    const VomoColors &c = *colors_;
    const VomoTextStyle style = nudgeStyle(outgoing_);
    const QColor color = outgoing_ ? c.heading : c.secondary;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QRectF inner(origin, size_);
    if (!outgoing_) {
        fillRoundedBox(p, inner, 8, c.nudgeBg(dark_), c.nudgeBorder(dark_));
        // The box fills all of size_; bell and text then move in by the same padding that layout()
        // added.
        inner = inner.adjusted(kNudgeBoxPadX, kNudgeBoxPadY, -kNudgeBoxPadX, -kNudgeBoxPadY);
    }
    paintRowGlyph(p, QStringLiteral("bell-ring"), QRectF(inner.left(), inner.center().y() - 7, 14, 14), color, 2);
    drawLine(p, QRectF(inner.left() + 20, inner.top(), inner.width() - 20, inner.height()), shown_, style, color);
    p.restore();
}

// ---- edited mark ----

QSizeF VomoEditedMark::layout(qreal)
{
    // The width limit is ignored, since this short fixed text is not elided. The string and the
    // style must match those in paint().
    const QFontMetricsF fm(VomoType::sansStyle(10).font());
    size_ = QSizeF(std::ceil(fm.horizontalAdvance(QStringLiteral("(edited)"))), std::ceil(fm.height()));
    return size_;
}

void VomoEditedMark::paint(QPainter &p, const QPointF &origin) const
{
    p.save();
    drawLine(p, QRectF(origin, size_), QStringLiteral("(edited)"), VomoType::sansStyle(10), colors_->textMuted);
    p.restore();
}

// ---- reply quote ----

VomoReplyQuote::VomoReplyQuote(QString label, QString body, VomoColorsPtr colors, std::function<void()> onTap)
    : label_(std::move(label)), body_(std::move(body)), colors_(std::move(colors)), onTap_(std::move(onTap))
{
}

QSizeF VomoReplyQuote::layout(qreal maxWidth)
{
    const QFontMetricsF fm(quoteStyle().font());
    // 10 px on the left hold the accent bar and a gap, and 4 px stay free on the right. From 250
    // px the body gets 236 px and the label 220 px, because the icon with its gap takes 16.
    const qreal inner = std::max(0.0, maxWidth - 10 - 4);
    labelShown_ = fm.elidedText(label_, Qt::ElideRight, std::max(0.0, inner - 16));
    QString oneLine = body_;
    // Line breaks become spaces in a copy, so a body of several lines fits on one while body()
    // still returns the original.
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
    bodyShown_ = fm.elidedText(oneLine, Qt::ElideRight, inner);
    const qreal w = std::max(16 + fm.horizontalAdvance(labelShown_), fm.horizontalAdvance(bodyShown_));
    // Two text lines plus 2 px above and below: a line height of 16 gives a block of 36.
    size_ = QSizeF(std::min(maxWidth, std::ceil(10 + w + 4)), std::ceil(2 * quoteStyle().lineHeightPx() + 4));
    return size_;
}

void VomoReplyQuote::paint(QPainter &p, const QPointF &origin) const
{
    const VomoColors &c = *colors_;
    p.save();
    QRectF box(origin, size_);
    if (pressed_) {
        // Pressed: the block shrinks a little around its centre.
        p.translate(box.center());
        // The centre is moved to the origin, scaled and moved back; scaling alone would pull the
        // block towards the painter's origin. Only the drawing shrinks, and size_ with the hover
        // test stays the same.
        p.scale(0.96, 0.96);
        p.translate(-box.center());
    }
    if (pressed_ || hovered_)
        p.fillRect(box, withAlpha(c.accent, pressed_ ? 0.18 : 0.08));
    p.fillRect(QRectF(box.left(), box.top(), 2, box.height()), c.accent);
    const qreal lh = quoteStyle().lineHeightPx();
    const qreal x = box.left() + 10;
    const qreal y = box.top() + 2;
    p.setRenderHint(QPainter::Antialiasing);
    paintRowGlyph(p, QStringLiteral("reply"), QRectF(x, y + (lh - 12) / 2, 12, 12), c.textSecondary, 2);
    drawLine(p, QRectF(x + 16, y, box.width() - 26, lh), labelShown_, quoteStyle(), c.textSecondary);
    drawLine(p, QRectF(x, y + lh, box.width() - 10, lh), bodyShown_, quoteStyle(), c.textSecondary);
    p.restore();
}

bool VomoReplyQuote::mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers)
{
    if (button != Qt::LeftButton)
        return false;
    // A press can come without a move before it, so the hover state is set here as well.
    hovered_ = true;
    candidate_ = true;
    pressed_ = true;
    downAt_ = pos;
    downClock_.start();
    requestRepaint();
    return true;
}

bool VomoReplyQuote::mouseMove(const QPointF &pos, Qt::MouseButtons)
{
    const bool inside = QRectF(QPointF(), size_).contains(pos);
    bool changed = inside != hovered_;
    hovered_ = inside;
    // Crossing the slop cancels the tap for the rest of the press; coming back does not revive it.
    // The straight distance counts: (5, 6) is about 7.8 px and stays a tap, (6, 6) is about 8.5 px
    // and does not.
    if (candidate_ && QLineF(pos, downAt_).length() > kMoveSlop) {
        candidate_ = false;
        changed = changed || pressed_;
        pressed_ = false;
    }
    if (changed)
        requestRepaint();
    return true;
}

bool VomoReplyQuote::mouseRelease(const QPointF &, Qt::MouseButton button)
{
    if (button != Qt::LeftButton)
        return false;
    // Read before the flags are cleared below. The release position is not checked, because
    // mouseMove() has already cancelled a press that strayed. 499 ms still counts as a tap and 500
    // ms does not.
    const bool tap = candidate_ && pressed_ && downClock_.isValid() && downClock_.elapsed() < kTapMs;
    candidate_ = false;
    pressed_ = false;
    requestRepaint();
    // The action runs last, once the press state is reset, so code it calls finds the quote idle.
    if (tap && onTap_)
        onTap_();
    return true;
}

void VomoReplyQuote::pointerLeft()
{
    if (!hovered_ && !pressed_)
        return;
    // Leaving also gives up a pending tap, so a later release runs nothing.
    hovered_ = false;
    pressed_ = false;
    candidate_ = false;
    requestRepaint();
}

// ---- forwarded panel ----

namespace {
constexpr qreal kPanelPadX = 10;
constexpr qreal kPanelPadY = 8;
const VomoTextStyle &panelHeadStyle()
{
    static const VomoTextStyle s = VomoType::sansStyle(11, 600, std::nullopt, std::nullopt, false, false, 0.66);
    return s;
}
const VomoTextStyle &panelNameStyle()
{
    static const VomoTextStyle s = VomoType::sansStyle(12, 600);
    return s;
}
const VomoTextStyle &panelChatStyle()
{
    static const VomoTextStyle s = VomoType::sansStyle(11);
    return s;
}
// The gaps of 3 and 1 px must match the steps paint() takes between the lines, or the content
// blocks would not start below the header.
qreal panelHeaderHeight(bool withChat)
{
    qreal h = panelHeadStyle().lineHeightPx() + 3 + panelNameStyle().lineHeightPx();
    if (withChat)
        h += 1 + panelChatStyle().lineHeightPx();
    return h;
}
} // namespace

VomoForwardPanel::VomoForwardPanel(QString fromName, std::optional<QString> fromChat, VomoColorsPtr colors)
    : fromName_(std::move(fromName)), fromChat_(std::move(fromChat)), colors_(std::move(colors))
{
}

QSizeF VomoForwardPanel::layout(qreal maxWidth)
{
    // The 2 px bar and 10 px padding on both sides come off first: 300 px leave 278 px.
    const qreal inner = std::max(1.0, maxWidth - 2 - 2 * kPanelPadX);
    const QFontMetricsF head(panelHeadStyle().font());
    const QFontMetricsF name(panelNameStyle().font());
    const QFontMetricsF chat(panelChatStyle().font());
    nameShown_ = name.elidedText(fromName_, Qt::ElideRight, inner);
    chatShown_ = fromChat_ ? chat.elidedText(*fromChat_, Qt::ElideRight, inner) : QString();
    // The title starts 17 px in, after a 12 px icon and its gap, and is not elided; the wider of
    // title, name and chat sets the starting width.
    qreal w = std::max({17 + head.horizontalAdvance(QStringLiteral("Forwarded message")) + 8,
                        name.horizontalAdvance(nameShown_), fromChat_ ? chat.horizontalAdvance(chatShown_) : 0.0});
    qreal y = kPanelPadY + panelHeaderHeight(fromChat_.has_value());
    // setContent() leaves the offsets alone, so they match the blocks only after the next layout.
    // That is why the loops that use both lists check both sizes.
    at_.clear();
    if (!content_.empty())
        y += 6;
    for (size_t i = 0; i < content_.size(); ++i) {
        if (i > 0)
            y += 4;
        // Blocks stack downwards, 6 px after the header and 4 px apart. With a 35 px header the
        // first starts at 8 + 35 + 6 = 49; if it is 20 px high, the second starts at 73.
        const QSizeF s = content_[i]->layout(inner);
        at_.emplace_back(2 + kPanelPadX, y);
        y += s.height();
        w = std::max(w, s.width());
    }
    y += kPanelPadY;
    size_ = QSizeF(std::min(maxWidth, std::ceil(2 + 2 * kPanelPadX + w)), std::ceil(y + kBottomSpace));
    return size_;
}

void VomoForwardPanel::paint(QPainter &p, const QPointF &origin) const
{
    const VomoColors &c = *colors_;
    // kBottomSpace belongs to the block's size but stays outside the painted frame, as a gap to
    // what follows.
    const QRectF box(origin, QSizeF(size_.width(), size_.height() - kBottomSpace));
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const qreal r = 8;
    path.moveTo(box.left(), box.top());
    path.lineTo(box.right() - r, box.top());
    // Only the right corners are round; the left ones stay square under the accent bar. Qt counts
    // angles counterclockwise, so the negative sweep follows the outline clockwise.
    path.arcTo(QRectF(box.right() - 2 * r, box.top(), 2 * r, 2 * r), 90, -90);
    path.lineTo(box.right(), box.bottom() - r);
    path.arcTo(QRectF(box.right() - 2 * r, box.bottom() - 2 * r, 2 * r, 2 * r), 0, -90);
    path.lineTo(box.left(), box.bottom());
    path.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(alphaBlend(withAlpha(c.accent, 0.08), c.chipBg));
    p.drawPath(path);
    p.fillRect(QRectF(box.left(), box.top(), 2, box.height()), c.accent);
    const qreal x = box.left() + 2 + kPanelPadX;
    qreal y = box.top() + kPanelPadY;
    const qreal inner = box.width() - 2 - 2 * kPanelPadX;
    const qreal hh = panelHeadStyle().lineHeightPx();
    paintRowGlyph(p, QStringLiteral("forward"), QRectF(x, y + (hh - 12) / 2, 12, 12), c.accent, 2);
    drawLine(p, QRectF(x + 17, y, inner - 17, hh), QStringLiteral("Forwarded message"), panelHeadStyle(), c.accent);
    y += hh + 3;
    drawLine(p, QRectF(x, y, inner, panelNameStyle().lineHeightPx()), nameShown_, panelNameStyle(), c.text);
    y += panelNameStyle().lineHeightPx();
    if (fromChat_) {
        y += 1;
        drawLine(p, QRectF(x, y, inner, panelChatStyle().lineHeightPx()), chatShown_, panelChatStyle(), c.textMuted);
    }
    p.restore();
    // Painted after restore(), so the blocks do not inherit the panel's pen, brush or font.
    for (size_t i = 0; i < content_.size() && i < at_.size(); ++i)
        content_[i]->paint(p, origin + at_[i]);
}

// Finds the block under a point from the offsets and sizes of the last layout; the header, the
// padding and the gaps give -1.
int VomoForwardPanel::childAt(const QPointF &pos) const
{
    for (size_t i = 0; i < content_.size() && i < at_.size(); ++i)
        if (QRectF(at_[i], content_[i]->size()).contains(pos))
            return int(i);
    return -1;
}

Qt::CursorShape VomoForwardPanel::cursorAt(const QPointF &pos) const
{
    const int i = childAt(pos);
    return i < 0 ? Qt::ArrowCursor : content_[size_t(i)]->cursorAt(pos - at_[size_t(i)]);
}

QString VomoForwardPanel::tooltipAt(const QPointF &pos) const
{
    const int i = childAt(pos);
    return i < 0 ? QString() : content_[size_t(i)]->tooltipAt(pos - at_[size_t(i)]);
}

bool VomoForwardPanel::mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods)
{
    // The grab is kept even when the block declines the press, and a press on the header or the
    // padding clears the selection in every block.
    grabbed_ = childAt(pos);
    for (size_t i = 0; i < content_.size(); ++i)
        if (int(i) != grabbed_)
            content_[i]->clearSelection();
    return grabbed_ >= 0 && content_[size_t(grabbed_)]->mousePress(pos - at_[size_t(grabbed_)], button, mods);
}

bool VomoForwardPanel::mouseMove(const QPointF &pos, Qt::MouseButtons buttons)
{
    // While the left button is down, moves go to the grabbed block even outside its bounds, so a
    // drag begun there can go on. Hover tracking waits until then.
    if (grabbed_ >= 0 && (buttons & Qt::LeftButton))
        return content_[size_t(grabbed_)]->mouseMove(pos - at_[size_t(grabbed_)], buttons);
    const int i = childAt(pos);
    // The block left behind is told before the new one gets its move, so two blocks do not show
    // hover together.
    if (hovered_ >= 0 && hovered_ != i)
        content_[size_t(hovered_)]->pointerLeft();
    hovered_ = i;
    return i >= 0 && content_[size_t(i)]->mouseMove(pos - at_[size_t(i)], buttons);
}

bool VomoForwardPanel::mouseRelease(const QPointF &pos, Qt::MouseButton button)
{
    // The grab is cleared before forwarding, and the release goes to the block that got the press,
    // wherever the pointer is now.
    const int g = grabbed_;
    grabbed_ = -1;
    return g >= 0 && content_[size_t(g)]->mouseRelease(pos - at_[size_t(g)], button);
}

bool VomoForwardPanel::mouseDoubleClick(const QPointF &pos, Qt::MouseButton button)
{
    const int i = childAt(pos);
    return i >= 0 && content_[size_t(i)]->mouseDoubleClick(pos - at_[size_t(i)], button);
}

bool VomoForwardPanel::keyPress(QKeyEvent *event)
{
    // Blocks are asked in order, and the first one to accept the key ends the search.
    for (VomoRowBlock *b : content_)
        if (b->keyPress(event))
            return true;
    return false;
}

std::vector<VomoBlockMenuItem> VomoForwardPanel::contextMenuAt(const QPointF &pos)
{
    const int i = childAt(pos);
    return i < 0 ? std::vector<VomoBlockMenuItem>{} : content_[size_t(i)]->contextMenuAt(pos - at_[size_t(i)]);
}

void VomoForwardPanel::clearSelection()
{
    for (VomoRowBlock *b : content_)
        b->clearSelection();
}

void VomoForwardPanel::pointerLeft()
{
    // The bounds check covers content replaced by a shorter list since the last move.
    if (hovered_ >= 0 && size_t(hovered_) < content_.size())
        content_[size_t(hovered_)]->pointerLeft();
    hovered_ = -1;
}

void VomoForwardPanel::placeInViewport(QWidget *host, const std::optional<QRectF> &rect)
{
    // Each block gets the panel's top left plus its own offset: a panel at (40, 100) puts a block
    // with offset (12, 49) at (52, 149). An empty rect is handed on as empty.
    for (size_t i = 0; i < content_.size() && i < at_.size(); ++i)
        content_[i]->placeInViewport(host, rect ? std::optional<QRectF>(QRectF(rect->topLeft() + at_[i],
                                                                               content_[i]->size()))
                                               : std::nullopt);
}

// ---- highlights ----

VomoRowHighlight::VomoRowHighlight(int durationMs, bool easeOut) : durationMs_(durationMs), easeOut_(easeOut) {}

// Defined here because the header only declares QVariantAnimation, and the unique_ptr needs the
// full type to delete it.
VomoRowHighlight::~VomoRowHighlight() = default;

void VomoRowHighlight::start()
{
    if (started_)
        return;
    started_ = true;
    animation_ = std::make_unique<QVariantAnimation>();
    animation_->setDuration(durationMs_);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setEasingCurve(easeOut_ ? QEasingCurve::OutCubic : QEasingCurve::Linear);
    // No context object is needed: this highlight owns the animation, and so the connection ends
    // with it.
    QObject::connect(animation_.get(), &QVariantAnimation::valueChanged, [this] {
        if (onRepaint)
            onRepaint();
    });
    animation_->start();
}

bool VomoRowHighlight::running() const
{
    return animation_ && animation_->state() == QAbstractAnimation::Running;
}

// Goes from 0 before the start, through the animated value, to 1 after the end. A finished
// animation is kept but no longer running, which also reads as 1, as does the null one left by
// finish().
qreal VomoRowHighlight::value() const
{
    if (!started_)
        return 0;
    if (!animation_)
        return 1;
    return animation_->state() == QAbstractAnimation::Running ? animation_->currentValue().toReal() : 1.0;
}

void VomoRowHighlight::finish()
{
    // Marked as started without an animation, so value() is 1, both highlights are transparent,
    // and a later start() does nothing.
    started_ = true;
    animation_.reset();
}

void VomoRowHighlight::paint(QPainter &p, const QRectF &rect, const QColor &accent) const
{
    const qreal o = opacity();
    if (o <= 0)
        return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(accent, o));
    p.drawRoundedRect(rect, 8, 8);
    p.restore();
}

qreal VomoSearchSpotlight::opacityAt(qreal v) const
{
    // The strength holds for 0.72 of 2000 ms, which is 1440 ms, and fades over the rest: v = 0.86
    // gives 0.14 / 0.28 = 0.5 and an opacity of 0.16. At v = 0 it is already full.
    const qreal f = v < 0.72 ? 1.0 : (1 - v) / 0.28;
    return 0.32 * std::clamp(f, 0.0, 1.0);
}

qreal VomoEditFlash::opacityAt(qreal v) const
{
    // v is the eased value, not time: with the cubic ease-out it passes 0.25 after about 38 of the
    // 420 ms. The peak there is 0.22, and v = 0.625 gives 0.375 / 0.75 = 0.5, so 0.11.
    const qreal g = v < 0.25 ? v / 0.25 : (1 - v) / 0.75;
    return 0.22 * std::clamp(g, 0.0, 1.0);
}

} // namespace ostrel
