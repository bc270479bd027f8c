/*
 * Paints and drives the strip under the roster: a notice label, a connection chip, a promo strip
 * and two status cards. The setters store their input and call refresh(), which decides
 * visibility, tooltips, accessible names and focus, while the painters read the same fields again
 * when they draw. A tap on a card opens a picker holding a snapshot of the presence, and the
 * answer is merged into that snapshot and sent through dispatch. The footer never changes the
 * presence itself; a new value shows once setChatState delivers it.
 */
#include "presentation/roster/vomo_roster_footer.h"

#include "presentation/accessibility/painted_accessibility.h"

#include "data/local/address_functions.h"
#include "l10n/app_localizations.h"
#include "l10n/status_labels.h"
#include "presentation/common/vomo_assets.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/common/vomo_status_hint.h"
#include "presentation/roster/vomo_roster_glyphs.h"
#include "presentation/roster/vomo_status_popups.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_phone_floating.h"

#include <QAccessibleActionInterface>
#include <QEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace ostrel {

namespace {

// Makes an empty text count as "not set" in the presence that is sent.
std::optional<QString> nonEmpty(const QString &s)
{
    return s.isEmpty() ? std::nullopt : std::optional<QString>(s);
}

// A painted widget whose content is a function; the footer's cards, chip and strip. One with a tap action is a
// push button for the keyboard and screen readers: a Tab stop with a focus ring, pressed with Space or Enter.
class PaintedBox : public QWidget, public VomoAccessibleControl {
    Q_OBJECT
public:
    using Painter = std::function<void(QPainter &, const QRectF &, const VomoColors &, bool dark)>;
    PaintedBox(Painter painter, QWidget *parent) : QWidget(parent), _painter(std::move(painter)), _theme(new VomoThemeLink(this)) {}
    // May be empty; the box then ignores mouse and keys and is announced as plain text.
    std::function<void()> onTap;
    // The corner radius of the focus ring.
    qreal ringRadius = 10;

    [[nodiscard]] QAccessible::Role accessibleRole() const override
    {
        // Both conditions matter: the connection chip keeps its tap action all the time but loses
        // its focus policy when there is nothing to retry, and is then announced as text.
        return onTap && focusPolicy() != Qt::NoFocus ? QAccessible::Button : QAccessible::StaticText;
    }
    [[nodiscard]] QStringList accessibleActionNames() const override
    {
        return accessibleRole() == QAccessible::Button ? QStringList{QAccessibleActionInterface::pressAction()}
                                                       : QStringList{};
    }
    void doAccessibleAction(const QString &action) override
    {
        if (action == QAccessibleActionInterface::pressAction() && onTap)
            onTap();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        // The painter is called without a check, so a box must be built with a real function. The
        // focus ring comes after it and lies on top of the content.
        _painter(p, QRectF(rect()), _theme->colors(), _theme->dark());
        if (hasFocus()) {
            const VomoColors &c = _theme->colors();
            QColor ring = c.focusRing;
            ring.setAlphaF(float(c.focusRingOpacity > 0 ? qMax(c.focusRingOpacity, 0.6) : 0.6));
            p.setPen(QPen(ring, 2));
            p.setBrush(Qt::NoBrush);
            // The ring is inset by 1 px, so its radius is 1 px smaller too. It is limited to half
            // the height: the 29 px chip with the default radius gets min(10, 14.5) - 1 = 9.
            const qreal radius = qMin(ringRadius, height() / 2.0) - 1;
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius, radius);
        }
    }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        // Acts on release inside the box, so dragging away before letting go calls the tap off.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap)
            onTap();
    }
    void keyPressEvent(QKeyEvent *e) override
    {
        const bool press = e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
        if (press && e->modifiers() == Qt::NoModifier && onTap) {
            onTap();
            e->accept();
            return;
        }
        // Other keys go to the base class, so that parents still get them.
        QWidget::keyPressEvent(e);
    }
    void focusInEvent(QFocusEvent *e) override
    {
        QWidget::focusInEvent(e);
        // The ring depends on hasFocus(), so a change of focus has to repaint the box.
        update();
    }
    void focusOutEvent(QFocusEvent *e) override
    {
        QWidget::focusOutEvent(e);
        update();
    }

private:
    Painter _painter;
    VomoThemeLink *_theme;
};

// A floating card's look without its shadow: the shadow falls outside the card's own box, so the footer paints
// it (a card painting it would clip it into a square around the rounded shape).
VomoBoxDecoration cardFace(const VomoColors &c, bool dark, qreal radius)
{
    VomoBoxDecoration face = VomoPhoneFloating::decoration(c, dark, radius);
    face.shadows.clear();
    return face;
}

// Used for the shadows only. It has to give the radii with which the two cards paint their faces,
// or the shadow would stand out at the corners.
qreal cardRadius(const QWidget *card, bool round)
{
    return round ? card->height() / 2.0 : VomoLayout::phoneFloatingRadiusOf();
}

void strokeDashed(QPainter &p, const QPainterPath &outline, const QColor &color)
{
    // Dashes 4 px long beginning every 6 px along each contour; the last one is cut at the contour's end.
    p.setPen(QPen(color, 1));
    // The outline is flattened into polygons first, so that distances can be measured along it. A
    // contour 15 px long gets dashes at 0-4, 6-10 and 12-15. Each dash is one straight line
    // between its ends, which at 4 px stays close to a rounded corner.
    for (const QPolygonF &contour : outline.toSubpathPolygons()) {
        QPainterPath path;
        path.addPolygon(contour);
        const qreal length = path.length();
        for (qreal s = 0; s < length; s += 6) {
            const qreal e = qMin(length, s + 4);
            p.drawLine(path.pointAtPercent(path.percentAtLength(s)), path.pointAtPercent(path.percentAtLength(e)));
        }
    }
}

} // namespace

// The message carries all five presence values, so the ones the user did not touch are copied
// over; leaving them out would clear the extended status along with the change.
SetOwnPresence ownPresenceWithStandard(const StoredPresence &presence, const StandardStatus &picked)
{
    return SetOwnPresence{picked.id, presence.xStatus, presence.birthday, presence.xstatusId, presence.xstatusDesc};
}

// The counterpart for the extended status: only the standard id is kept. Empty caption or
// description texts become none, and no asset means no extended status id.
SetOwnPresence ownPresenceWithXStatus(const StoredPresence &presence, const std::optional<XStatusAsset> &asset,
                                      const QString &caption, bool birthday, const QString &description)
{
    return SetOwnPresence{presence.standardId, nonEmpty(caption), birthday,
                          asset ? std::optional<QString>(asset->id) : std::nullopt, nonEmpty(description)};
}

// Clears the caption, the birthday mark, the id and the description together and keeps the
// standard status.
SetOwnPresence ownPresenceWithoutXStatus(const StoredPresence &presence)
{
    return SetOwnPresence{presence.standardId, std::nullopt, false, std::nullopt, std::nullopt};
}

// The text that the picker's caption field starts with. A stock caption of the current status
// gives an empty field, so it is not carried over as if the user had typed it; a caption of the
// user's own is returned for editing.
QString xStatusCaptionSeed(const StoredPresence &presence)
{
    const QString caption = presence.xStatus.value_or(QString());
    if (!caption.isEmpty() && xStatusCaptionIsStock(caption, presence.xstatusId))
        return {};
    return caption;
}

QString footerOwnName(const std::optional<QString> &ownJid)
{
    // A missing and an empty address are treated alike, so the card always has a first line.
    if (ownJid && !ownJid->isEmpty())
        return localpart(*ownJid);
    return QStringLiteral("Ostrel");
}

VomoRosterFooter::VomoRosterFooter(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this, [this] { refresh(); }))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(8, 6, 8, 10);
    column->setSpacing(8);

    auto *chip = new PaintedBox(
        [this](QPainter &p, const QRectF &r, const VomoColors &c, bool) {
            const bool retry = _error.has_value();
            const QString text = chipText();
            const QFont font = VomoType::sansStyle(12, 500).font();
            // The pill is 12 px wider than the retry text on each side, or 30 px wide when it
            // holds just the spinner. The widget itself spans the footer's width.
            const qreal w = retry ? QFontMetricsF(font).horizontalAdvance(text) + 24 : 30;
            const QRectF box(r.left() + 0.5, r.top() + 0.5, w, 28);
            p.setPen(QPen(c.panelBorder, 1));
            p.setBrush(c.panelBg);
            p.drawRoundedRect(box, 14, 14);
            if (retry) {
                QFont underlined = font;
                underlined.setUnderline(true);
                p.setFont(underlined);
                p.setPen(c.danger);
                p.drawText(box, Qt::AlignCenter, text);
            } else {
                // The angle comes from the clock, so no counter is kept: 3 ms per degree is one
                // turn in 1080 ms, about 13 degrees for each 40 ms tick.
                const int angle = int(QTime::currentTime().msecsSinceStartOfDay() / 3 % 360);
                p.setPen(QPen(c.accent, 2, Qt::SolidLine, Qt::RoundCap));
                p.setBrush(Qt::NoBrush);
                // Arc angles are in sixteenths of a degree and grow counter-clockwise, so the
                // minus sign makes the spinner turn clockwise. The arc covers 270 degrees and
                // leaves a quarter open.
                p.drawArc(QRectF(box.center().x() - 7, box.center().y() - 7, 14, 14), -angle * 16, 270 * 16);
            }
        },
        this);
    // A full disk: what is not saved, and that the server fills the gap once space is freed.
    _storeNoticeLabel = new QLabel(this);
    _storeNoticeLabel->setObjectName(QStringLiteral("storeNotice"));
    _storeNoticeLabel->setWordWrap(true);
    _storeNoticeLabel->setFont(VomoType::sansStyle(12, 500).font());
    _storeNoticeLabel->hide();
    column->addWidget(_storeNoticeLabel);

    // The 28 px pill plus half a pixel of its outline above and below.
    chip->setFixedHeight(29);
    chip->onTap = [this] {
        // The action is set once and reads the current error and callback when tapped, so
        // setConnection need not replace it. While connecting without an error a tap does nothing.
        if (_error && _onRetry)
            _onRetry();
    };
    _chip = chip;
    auto *spin = new QTimer(chip);
    spin->setInterval(40);
    // The timer keeps running, but a repaint is requested only while the spinner is the thing to
    // show. As a child of the chip it stops when the chip is destroyed.
    connect(spin, &QTimer::timeout, chip, [chip, this] {
        if (_connecting && !_error)
            chip->update();
    });
    spin->start();
    column->addWidget(chip);

    _promo = new PaintedBox(
        [](QPainter &p, const QRectF &r, const VomoColors &c, bool) {
            const QRectF box = r.adjusted(0.5, 0.5, -0.5, -0.5);
            QLinearGradient g(box.topLeft(), box.bottomLeft());
            g.setColorAt(0, c.adStripTop);
            g.setColorAt(1, c.adStripBottom);
            QPainterPath outline;
            outline.addRoundedRect(box, 8, 8);
            p.fillPath(outline, g);
            strokeDashed(p, outline, c.borderStrong);
            const QFont tagFont = VomoType::sansStyle(9, 700).font();
            const QRectF tag(box.left() + 8, box.center().y() - 7, 20, 14);
            p.setPen(Qt::NoPen);
            p.setBrush(c.chipBg);
            p.drawRoundedRect(tag, 4, 4);
            p.setFont(tagFont);
            p.setPen(c.textSecondary);
            p.drawText(tag, Qt::AlignCenter, QStringLiteral("Ad"));
            const QFont bold = VomoType::sansStyle(11, 600).font();
            const QFont regular = VomoType::sansStyle(11).font();
            const QString head = QStringLiteral("Ostrel Pro");
            const QString rest = QStringLiteral(" — E2E groups, no cloud. Invite-only.");
            const qreal x = tag.right() + 6;
            p.setFont(bold);
            p.setPen(c.text);
            // The strip's text is drawn in two fonts, so the measured width of the bold part tells
            // where the regular part begins. Only the second part is elided when space runs out.
            const qreal hw = QFontMetricsF(bold).horizontalAdvance(head);
            p.drawText(QRectF(x, box.top(), hw + 1, box.height()), Qt::AlignVCenter, head);
            p.setFont(regular);
            p.setPen(c.textSecondary);
            const QRectF restBox(x + hw, box.top(), box.right() - x - hw - 6, box.height());
            p.drawText(restBox, Qt::AlignVCenter, QFontMetricsF(regular).elidedText(rest, Qt::ElideRight, restBox.width()));
        },
        this);
    _promo->setFixedHeight(30);
    column->addWidget(_promo);

    auto *cards = new QHBoxLayout;
    cards->setSpacing(8);
    auto *status = new PaintedBox(
        [this](QPainter &p, const QRectF &r, const VomoColors &c, bool dark) {
            const qreal h = r.height();
            paintVomoBox(p, r.adjusted(0.5, 0.5, -0.5, -0.5), cardFace(c, dark, VomoLayout::phoneFloatingRadiusOf()));
            const auto presence = this->presence();
            const auto std = standardStatusById(presence.standardId);
            // With no standard status the online icon's file is tried; the caption under the name
            // still asks for a status.
            const QString iconPath = std ? standardIconById(std->id) : standardStatusIcon(QStringLiteral("online"));
            const QRectF icon(r.left() + 16, r.center().y() - 10, 20, 20);
            const QPixmap px = vomoAssetPixmap(iconPath);
            if (!px.isNull()) {
                // Falls back in steps: the icon file if it loads, else a dot for a known status,
                // green for "online" and "free" and amber for the others, else a neutral circle.
                p.drawPixmap(icon.toRect(), px);
            } else if (std) {
                p.setPen(Qt::NoPen);
                p.setBrush(std->id == QLatin1String("online") || std->id == QLatin1String("free")
                               ? QColor(0x3C, 0xB8, 0x4A)
                               : QColor(0xF2, 0xB1, 0x34));
                p.drawEllipse(icon.adjusted(3, 3, -3, -3));
            } else {
                VomoRosterGlyphs::paint(p, QStringLiteral("circle"), icon, c.textSecondary, 1.5);
            }
            // The text starts 46 px from the left edge, after 16 px of margin, the 20 px icon and
            // a 10 px gap, and ends 14 px before the right edge: a 200 px card leaves 140 px for
            // both lines.
            const qreal x = icon.right() + 10;
            const qreal w = r.right() - 14 - x;
            const QFont nameFont = VomoType::sansStyle(13, 600).font();
            const QFont capFont = VomoType::sansStyle(12).font();
            p.setFont(nameFont);
            p.setPen(c.text);
            // The name fills the 18 px above the card's middle and the caption the 17 px below it,
            // so the pair stays centred at any card height.
            p.drawText(QRectF(x, r.top() + h / 2 - 18, w, 18), Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(nameFont).elidedText(ownName(), Qt::ElideRight, w));
            p.setFont(capFont);
            p.setPen(c.textMuted);
            p.drawText(QRectF(x, r.top() + h / 2, w, 17), Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(capFont).elidedText(statusCaption(), Qt::ElideRight, w));
        },
        this);
    status->setFixedHeight(kCardHeight);
    status->setCursor(Qt::PointingHandCursor);
    status->onTap = [this] { openStandardStatusPicker(); };
    status->setFocusPolicy(Qt::TabFocus);
    status->ringRadius = VomoLayout::phoneFloatingRadiusOf();
    _statusCard = status;
    auto *xcard = new PaintedBox(
        [this](QPainter &p, const QRectF &r, const VomoColors &c, bool dark) {
            paintVomoBox(p, r.adjusted(0.5, 0.5, -0.5, -0.5), cardFace(c, dark, r.height() / 2));
            const auto presence = this->presence();
            const auto asset = xStatusAssetById(presence.xstatusId);
            // The same test as in refresh(), which picks the tooltip; the two must agree or the
            // card would show one thing and say another.
            const bool has = presence.xstatusId || presence.birthday || !presence.xStatus.value_or(QString()).isEmpty();
            QList<QPixmap> icons;
            // An id with no matching asset still takes up an icon here, drawn with the "unset"
            // image.
            if (has && presence.xstatusId)
                icons << vomoAssetPixmap(asset ? asset->assetPath() : kXStatusUnsetAsset);
            if (has && presence.birthday)
                icons << vomoAssetPixmap(kBirthdayBalloonAsset);
            if (!has)
                icons << vomoAssetPixmap(kXStatusUnsetAsset);
            // Icons are 20 px wide and touch each other, so moving left by 10 px per icon centres
            // the row: one starts 10 px left of the middle, two start 20 px left.
            qreal x = r.center().x() - icons.size() * 10;
            for (const QPixmap &px : icons) {
                const QRectF box(x, r.center().y() - 10, 20, 20);
                // An image that does not load is replaced by a drawn glyph, so the card still
                // shows whether something is set.
                if (!px.isNull())
                    p.drawPixmap(box.toRect(), px);
                else
                    VomoRosterGlyphs::paint(p, has ? QStringLiteral("bell") : QStringLiteral("plus"), box,
                                            has ? c.accent : c.textMuted, 1.6);
                x += 20;
            }
        },
        this);
    // Square, so that a radius of half the height makes the card, and its focus ring, a circle.
    xcard->setFixedSize(kCardHeight, kCardHeight);
    xcard->setCursor(Qt::PointingHandCursor);
    xcard->onTap = [this] { openXStatusPicker(); };
    xcard->setFocusPolicy(Qt::TabFocus);
    xcard->ringRadius = kCardHeight / 2.0;
    _xCard = xcard;
    // The stretch gives the status card all the width that the round card leaves.
    cards->addWidget(status, 1);
    cards->addWidget(xcard);
    column->addLayout(cards);
    // Has to come last: refresh() reaches into the label, the chip, the strip and both cards, so
    // all of them must exist.
    refresh();
}

// Replaces all three values together. An error takes precedence over connecting: the chip then
// shows the retry text instead of the spinner.
void VomoRosterFooter::setConnection(bool connecting, const std::optional<QString> &connectionError,
                                     std::function<void()> onRetryConnect)
{
    _connecting = connecting;
    _error = connectionError;
    _onRetry = std::move(onRetryConnect);
    refresh();
}

void VomoRosterFooter::setStoreNotice(const std::optional<QString> &notice)
{
    _storeNotice = notice;
    refresh();
}

void VomoRosterFooter::setShowPromo(std::optional<bool> showPromo)
{
    _showPromo = showPromo;
    refresh();
}

void VomoRosterFooter::setChatState(const ChatStatePtr &state)
{
    // The footer shows only the own address and status of the state; most states change neither.
    const bool same = _state && state && _state->ownPresence == state->ownPresence && _state->ownJid == state->ownJid;
    // Stored even when nothing visible changed, because presence() and ownName() read from it. The
    // first state always refreshes, as there is none to compare it with.
    _state = state;
    if (!same)
        refresh();
}

StoredPresence VomoRosterFooter::presence() const
{
    // Before the first state, or with no own presence in it, callers get a default presence and
    // need no check of their own.
    return _state && _state->ownPresence ? *_state->ownPresence : StoredPresence{};
}

bool VomoRosterFooter::promoShown() const
{
    // Tells whether the strip was hidden explicitly, so the answer does not depend on the footer
    // being on screen.
    return !_promo->isHidden();
}

QString VomoRosterFooter::statusCaption() const
{
    const auto &t = AppLocalizations::of(this);
    const auto std = standardStatusById(presence().standardId);
    return std ? stdStatusLabel(t, std->id) : vomoPick(t, "Set a status", "Укажите статус", "Вкажіть статус");
}

QString VomoRosterFooter::ownName() const
{
    return footerOwnName(_state ? _state->ownJid : std::nullopt);
}

QString VomoRosterFooter::chipText() const
{
    if (_error)
        return QStringLiteral("Couldn't reach the server — retry");
    // Empty without an error: the chip then shows the spinner alone and has no accessible name.
    return {};
}

// Brings the child widgets in line with the stored state. It can run at any time after
// construction, since it sets everything anew from the fields and keeps nothing from the previous
// run.
void VomoRosterFooter::refresh()
{
    const auto &t = AppLocalizations::of(this);
    _storeNoticeLabel->setVisible(_storeNotice.has_value());
    _storeNoticeLabel->setText(_storeNotice.value_or(QString()));
    // A style sheet set again is applied again: only a new one is set.
    const QString noticeStyle = QStringLiteral("color:%1;background:transparent;").arg(_theme->colors().danger.name());
    if (_storeNoticeLabel->styleSheet() != noticeStyle)
        _storeNoticeLabel->setStyleSheet(noticeStyle);
    // An error keeps the chip visible after connecting has stopped, so the retry stays within
    // reach.
    _chip->setVisible(_connecting || _error.has_value());
    _chip->setCursor(_error ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // The chip is a button only while it offers the retry.
    _chip->setFocusPolicy(_error ? Qt::TabFocus : Qt::NoFocus);
    _chip->setAccessibleName(_error ? chipText() : QString());
    // An explicit choice wins; without one the strip shows only when the window is at least
    // kPromoMinWidth wide.
    const bool promo = _showPromo ? *_showPromo : (window() && window()->width() >= kPromoMinWidth);
    _promo->setVisible(promo);
    _statusCard->setToolTip(vomoPick(t, "Status: ", "Статус: ", "Статус: ") + statusCaption());
    const auto p = presence();
    const bool has = p.xstatusId || p.birthday || !p.xStatus.value_or(QString()).isEmpty();
    if (has) {
        // An extended status can exist without an id, as a birthday mark or a caption alone; the
        // label is then none and the hover text is built from the rest.
        const std::optional<QString> label =
            p.xstatusId ? std::optional<QString>(xStatusLabel(t, *p.xstatusId)) : std::nullopt;
        _xCard->setToolTip(xStatusHoverText(label, p.birthday,
                                            vomoPick(t, "Birthday", "День рождения", "День народження"), p.xStatus,
                                            p.xstatusDesc, vomoPick(t, "X-status", "X-статус", "X-статус")));
    } else {
        _xCard->setToolTip(vomoPick(t, "X-status: not set", "X-статус: не установлен", "X-статус: не встановлено"));
    }
    // The cards are named by what they show.
    _statusCard->setAccessibleName(ownName() + QStringLiteral(", ") + _statusCard->toolTip());
    _xCard->setAccessibleName(_xCard->toolTip());
    // The footer itself needs a repaint as well as its children, because it paints the cards'
    // shadows.
    update();
    _statusCard->update();
    _xCard->update();
    _chip->update();
}

void VomoRosterFooter::paintEvent(QPaintEvent *)
{
    // The cards' shadows, under the cards and around them.
    QPainter p(this);
    const VomoColors &c = _theme->colors();
    const bool dark = _theme->dark();
    for (QWidget *card : {_statusCard, _xCard}) {
        if (!card || !card->isVisibleTo(this))
            continue;
        // The radius and the half-pixel inset are those of the card's face, so the shadow follows
        // its edge exactly. A parent paints before its children, which puts the shadow underneath.
        const qreal radius = cardRadius(card, card == _xCard);
        paintVomoShadows(p, QRectF(card->geometry()).adjusted(0.5, 0.5, -0.5, -0.5), radius,
                         VomoPhoneFloating::decoration(c, dark, radius).shadows);
    }
}

void VomoRosterFooter::resizeEvent(QResizeEvent *)
{
    // The width matters only while no explicit choice was made for the promo strip; otherwise a
    // resize changes nothing that refresh() sets.
    if (!_showPromo)
        refresh();
}

bool VomoRosterFooter::eventFilter(QObject *, QEvent *)
{
    return false;
}

void VomoRosterFooter::openStandardStatusPicker()
{
    // The presence as it is now is what the answer keeps.
    const StoredPresence held = presence();
    const auto current = standardStatusById(held.standardId);
    // The popup's callbacks can run after the footer or the route has gone, so both are held
    // through guarded pointers and checked on use.
    QPointer<VomoRosterFooter> self(this);
    showVomoAnchoredStatusPopup(_statusCard, [self, held, current](VomoStatusPopupRoute &route) -> QWidget * {
        QPointer<VomoStatusPopupRoute> r(&route);
        return new VomoStdStatusPopup(
            current,
            [self, held, r](const StandardStatus &picked) {
                // The pick is merged into the presence held since opening, so a change that
                // arrives while the popup is open does not alter what is sent. An unset dispatch
                // is skipped, and the popup closes all the same.
                if (self && self->dispatch)
                    self->dispatch(ownPresenceWithStandard(held, picked));
                if (r)
                    r->close();
            },
            [r] {
                if (r)
                    r->close();
            });
    });
}

void VomoRosterFooter::openXStatusPicker()
{
    // Taken once, like the snapshot of the standard picker: it fills the popup's fields and
    // supplies the standard status for both answers, applying and clearing.
    const StoredPresence held = presence();
    const auto asset = xStatusAssetById(held.xstatusId);
    const QString seed = xStatusCaptionSeed(held);
    QPointer<VomoRosterFooter> self(this);
    showVomoCenteredStatusPopup(
        [self, held, asset, seed](VomoStatusPopupRoute &route) -> QWidget * {
            QPointer<VomoStatusPopupRoute> r(&route);
            const qreal width = vomoXStatusPopupWidth(route.size(), 0);
            // The apply and clear callbacks only send the new presence. Closing the route is a
            // callback of its own, so it is up to the popup when to call it.
            return new VomoXStatusPopup(
                asset, held.birthday, seed, held.xstatusDesc.value_or(QString()),
                [self, held](const std::optional<XStatusAsset> &a, const QString &title, bool birthday,
                             const QString &desc) {
                    if (self && self->dispatch)
                        self->dispatch(ownPresenceWithXStatus(held, a, title, birthday, desc));
                },
                [self, held] {
                    if (self && self->dispatch)
                        self->dispatch(ownPresenceWithoutXStatus(held));
                },
                [r] {
                    if (r)
                        r->close();
                },
                width, &route); // built inside the route, so it takes the window's theme
        },
        this);
}

} // namespace ostrel

#include "vomo_roster_footer.moc"
