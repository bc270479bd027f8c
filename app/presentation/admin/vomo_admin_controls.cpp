/*
 * Draws and wires the small parts of the admin screens: glyphs, toasts, buttons, a status badge,
 * hint texts, an error block and two dialogs. A message goes through showVomoAdminToast to the
 * nearest toast host or, where there is none, to a snack bar on the window. In the kick dialog the
 * confirm button starts runAdminDialogCommand, which marks the shell busy, awaits the command and
 * then either shows the failure or closes the route with true. Buttons share one convention: an
 * empty handler makes a click do nothing, and the dialog shell uses this to block its buttons
 * while a command runs.
 */
#include "presentation/admin/vomo_admin_controls.h"

#include "data/feedback/uncaught_errors.h"
#include "data/network/admin/admin_exception.h"
#include "data/network/admin/xmpp_admin_service.h"
#include "l10n/app_localizations.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/settings/vomo_settings_controls.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_dialog.h"

#include <QClipboard>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <cmath>

namespace ostrel {

// The argument order is English, Russian, Ukrainian. The language is read at the call, so a widget
// that stores the result keeps the wording of that moment.
QString adminTr(const char *en, const char *ru, const char *uk)
{
    return vomoPick(AppLocalizations::of(), en, ru, uk);
}

namespace {

// Writes the colour with its alpha first, the order Qt style sheets read: opaque red gives
// "color:#ffff0000;background:transparent;". A plain name would drop the alpha of translucent
// theme colours.
QString css(const QColor &color)
{
    return QStringLiteral("color:%1;background:transparent;").arg(color.name(QColor::HexArgb));
}

} // namespace

// --- glyphs

namespace AdminGlyphs {

// Returns the line drawing for a glyph name in a box of 24 by 24 units, which paint() scales to
// size. An unknown name gives an empty path, and paint() then draws nothing.
QPainterPath outline(const QString &name)
{
    QPainterPath p;
    if (name == u"ban") {
        p.addEllipse(QPointF(12, 12), 9, 9);
        // The bar ends on the ring: 5.6 and 18.4 lie 6.4 from the centre on both axes, about 9.05
        // along the diagonal against a radius of 9.
        p.moveTo(5.6, 5.6);
        p.lineTo(18.4, 18.4);
    } else if (name == u"userCheck") {
        p.addEllipse(QPointF(9, 8), 4, 4);
        p.moveTo(2, 21);
        p.cubicTo(2, 16, 5, 14, 9, 14);
        p.cubicTo(13, 14, 16, 16, 16, 21);
        p.moveTo(16, 11);
        p.lineTo(18, 13);
        p.lineTo(22, 9);
    } else if (name == u"logout") {
        p.moveTo(9, 21);
        p.lineTo(5, 21);
        p.lineTo(5, 3);
        p.lineTo(9, 3);
        p.moveTo(16, 17);
        p.lineTo(21, 12);
        p.lineTo(16, 7);
        p.moveTo(21, 12);
        p.lineTo(9, 12);
    } else if (name == u"key") {
        p.addEllipse(QPointF(7.5, 15.5), 4.5, 4.5);
        // The shaft starts at the edge of the ring: 3.2 to the right of its centre and 3.2 above
        // it is about 4.5 away, the ring's radius.
        p.moveTo(10.7, 12.3);
        p.lineTo(21, 2);
        p.moveTo(15.5, 7.5);
        p.lineTo(18.5, 10.5);
        p.moveTo(18, 5);
        p.lineTo(20.5, 7.5);
    } else if (name == u"trash") {
        p.moveTo(3, 6);
        p.lineTo(21, 6);
        p.moveTo(8, 6);
        p.lineTo(8, 4);
        p.lineTo(16, 4);
        p.lineTo(16, 6);
        p.moveTo(5.5, 6);
        p.lineTo(6.5, 20);
        p.lineTo(17.5, 20);
        p.lineTo(18.5, 6);
        p.moveTo(10, 10);
        p.lineTo(10, 16);
        p.moveTo(14, 10);
        p.lineTo(14, 16);
    } else if (name == u"refresh") {
        // arcMoveTo puts the pen at the start of the arc; without it arcTo would first draw a line
        // from the path's origin. Angles run anticlockwise from three o'clock, so 30 plus a sweep
        // of 300 ends at 330 and leaves a gap of 60 degrees on the right for the arrow head.
        p.arcMoveTo(QRectF(4, 4, 16, 16), 30);
        p.arcTo(QRectF(4, 4, 16, 16), 30, 300);
        p.moveTo(19.5, 3.5);
        p.lineTo(19.2, 8.4);
        p.lineTo(14.4, 8.0);
    } else if (name == u"copy") {
        p.addRoundedRect(QRectF(9, 9, 12, 12), 2, 2);
        p.moveTo(5, 15);
        p.lineTo(4, 15);
        p.lineTo(3, 14);
        p.lineTo(3, 4);
        p.lineTo(4, 3);
        p.lineTo(14, 3);
        p.lineTo(15, 4);
        p.lineTo(15, 5);
    } else if (name == u"alertCircle") {
        p.addEllipse(QPointF(12, 12), 9, 9);
        p.moveTo(12, 7.5);
        p.lineTo(12, 13);
        p.moveTo(12, 16.4);
        p.lineTo(12, 16.5);
    } else if (name == u"checkCircle") {
        p.addEllipse(QPointF(12, 12), 9, 9);
        p.moveTo(8, 12.5);
        p.lineTo(11, 15.5);
        p.lineTo(16.5, 9);
    }
    return p;
}

// Draws a glyph into a square given in the caller's coordinates. The stroke width is in those
// coordinates too, not in glyph units.
void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color, qreal strokeWidth)
{
    const QPainterPath path = outline(name);
    if (path.isEmpty())
        return;
    // The transform, pen and brush set below must not reach the caller, which goes on drawing with
    // the same painter.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The scale comes from the width alone, so the target is expected to be square. A 14 pixel
    // square gives about 0.583.
    const qreal scale = square.width() / 24.0;
    painter.translate(square.topLeft());
    painter.scale(scale, scale);
    // The painter scales the pen as well, so the width is divided by the scale first: 1.75 / 0.583
    // is 3 units, which come out as 1.75 pixels again.
    QPen pen(color, strokeWidth / scale, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    // Without this the closed shapes would be filled with the brush the caller last set, such as
    // the white of the toast card.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

} // namespace AdminGlyphs

// --- toast

class _VomoAdminToast : public QWidget {
public:
    explicit _VomoAdminToast(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this))
    {
        setObjectName(QStringLiteral("adminToast"));
        // The toast floats over the host's content, so the pointer must pass through it to what
        // lies below.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // Stores the text and kind and repaints; the size and place are the host's work, so
    // VomoAdminToastHost::show calls _place() after it.
    void set(const QString &message, bool error)
    {
        _message = message;
        _error = error;
        update();
    }
    void setProgress(qreal v)
    {
        _progress = v;
        update();
    }
    [[nodiscard]] QString message() const { return _message; }
    QSize sizeHint() const override
    {
        const QFontMetrics fm(VomoType::sansStyle(11, 600).font());
        // Padding of 14, icon of 14, gap of 8, the text, padding of 14 and 6 spare pixels: a text
        // 100 wide asks for 156. The spare pixels keep rounding from cutting a text that just
        // fits.
        return {fm.horizontalAdvance(_message) + 14 + 14 + 8 + 14 + 6, std::max(fm.height(), 14) + 20};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (_progress <= 0)
            return;
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Opacity runs slightly ahead of the movement: progress 0.5 gives 0.55, and from about
        // 0.91 on the card is fully opaque while it still slides.
        p.setOpacity(std::min(1.0, _progress * 220.0 / 200.0));
        const QSize want = sizeHint();
        // The card is drawn inside a wider widget and takes its wished width, or the widget's
        // width less 8 pixels if that is smaller.
        const qreal w = std::min<qreal>(want.width(), width() - 8);
        const qreal h = want.height();
        // At rest the card ends 4 pixels above the widget's lower edge. On the way in it starts
        // lower by 15 percent of its height: a 36 pixel card at progress 0.5 still sits 2.7 pixels
        // too low.
        const qreal y = height() - h - 4 + (1 - _progress) * 0.15 * h;
        const QRectF card((width() - w) / 2, y, w, h);
        // A soft shadow from three layers, the widest and faintest first: alpha 10 at 3 pixels
        // out, then 20 at 2 and 30 at 1. All are shifted 2 pixels down.
        for (int i = 3; i >= 1; --i) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, 10 * (4 - i)));
            p.drawRoundedRect(card.adjusted(-i, -i + 2, i, i + 2), 8 + i, 8 + i);
        }
        const QColor edge = lerpColor(c.border, _error ? c.danger : c.accent, 0.3);
        p.setPen(QPen(edge, 1));
        p.setBrush(QColor(Qt::white));
        p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        const QColor ink = _error ? c.danger : c.heading;
        const QRectF icon(card.left() + 14, card.center().y() - 7, 14, 14);
        AdminGlyphs::paint(p, _error ? QStringLiteral("alertCircle") : QStringLiteral("checkCircle"), icon, ink, 1.75);
        p.setPen(ink);
        p.setFont(VomoType::sansStyle(11, 600).font());
        // What is left of the card after the padding, icon and gap that sizeHint() counts. When
        // the card had to be narrowed, the text is shortened with an ellipsis to this width.
        const QRectF text(icon.right() + 8, card.top(), card.right() - icon.right() - 8 - 14, card.height());
        p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(p.font()).elidedText(_message, Qt::ElideRight, int(text.width())));
    }

private:
    QString _message;
    bool _error = false;
    // From 0, where nothing is painted, to 1, where the card is at rest. The host's animation
    // drives it in both directions.
    qreal _progress = 0;
    VomoThemeLink *_theme;
};

// Wraps the child and lays a toast over it. The toast is a child of the host but not part of its
// layout, so showing it does not move the content and _place() has to position it.
VomoAdminToastHost::VomoAdminToastHost(QWidget *child, QWidget *parent)
    : QWidget(parent), _child(child), _toast(new _VomoAdminToast(this)), _motion(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("adminToastHost"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (child)
        layout->addWidget(child);
    _toast->hide();
    _hide.setSingleShot(true);
    _clear.setSingleShot(true);
    _motion->setDuration(kClearMs);
    _motion->setEasingCurve(QEasingCurve::OutCubic);
    connect(_motion, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { _toast->setProgress(v.toReal()); });
    // End of the display time: the toast starts to fade, and _clear is set to the length of the
    // animation so that the widget is hidden once the fade is over.
    connect(&_hide, &QTimer::timeout, this, [this] {
        _visible = false;
        _animate(false);
        _clear.start(kClearMs);
    });
    connect(&_clear, &QTimer::timeout, this, [this] {
        // The message is dropped after the fade and not at its start, so it lasts as long as the
        // text can be seen.
        _message.reset();
        _toast->hide();
    });
}

VomoAdminToastHost::~VomoAdminToastHost()
{
    // The callbacks use the toast and the fields, so both timers and the animation stop before any
    // of these are destroyed.
    _hide.stop();
    _clear.stop();
    _motion->stop();
}

QWidget *VomoAdminToastHost::toast() const
{
    return _toast;
}

// Finds the closest host, starting with the place itself, so a host nested in another one gets the
// messages from its own content.
VomoAdminToastHost *VomoAdminToastHost::of(const QWidget *place)
{
    for (QWidget *w = const_cast<QWidget *>(place); w; w = w->parentWidget())
        if (auto *host = qobject_cast<VomoAdminToastHost *>(w))
            return host;
    return nullptr;
}

void VomoAdminToastHost::show(const QString &message, bool error)
{
    // Both timers stop first. Otherwise a message shown while the last one fades would be hidden
    // by the pending _clear, and one shown earlier would be cut short by the old _hide.
    _hide.stop();
    _clear.stop();
    _message = message;
    _error = error;
    _visible = true;
    _toast->set(message, error);
    // Placing comes after set(), because the geometry depends on the size the toast asks for.
    _place();
    _toast->show();
    _toast->raise();
    _animate(true);
    _hide.start(kShowMs);
}

void VomoAdminToastHost::_animate(bool in)
{
    // A running animation is turned round from where it stands: a new message at progress 0.4 of a
    // fade goes from 0.4 up to 1 and does not jump. At rest it starts from the far end, so a
    // message that replaces a fully shown one slides in anew. The state must be read before
    // stop().
    const qreal from = _motion->state() == QAbstractAnimation::Running ? _motion->currentValue().toReal()
                                                                        : (in ? 0.0 : 1.0);
    _motion->stop();
    _motion->setStartValue(from);
    _motion->setEndValue(in ? 1.0 : 0.0);
    _motion->start();
}

void VomoAdminToastHost::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _place();
}

void VomoAdminToastHost::_place()
{
    // The 12 extra pixels leave room for the shadow and the slide. In a host of 400 by 300 with a
    // wished height of 36 the toast is 48 high and lies at 12, 240 with a width of 376; a host
    // narrower than 24 gives a width of 0.
    const int h = _toast->sizeHint().height() + 12;
    _toast->setGeometry(12, height() - 12 - h, std::max(0, width() - 24), h);
}

namespace {

// The window's floating snack bar used when no toast host lies above the place.
class AdminSnackBar : public QLabel {
public:
    AdminSnackBar(const QString &message, bool error, QWidget *window) : QLabel(message, window)
    {
        setObjectName(QStringLiteral("adminSnackBar"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFont(VomoType::sansStyle(12, 600).font());
        setContentsMargins(14, 10, 14, 10);
        // The colours are read once here, so a bar keeps the colours of the moment it was made for
        // its short life.
        auto *theme = new VomoThemeLink(this);
        const VomoColors &c = theme->colors();
        setStyleSheet(QStringLiteral("color:%1;background:%2;border-radius:8px;")
                          .arg(c.onAccent.name(), (error ? c.danger : c.heading).name()));
        // Must follow the font, margins and style, since all of them count in the size that is
        // centred below.
        adjustSize();
        // Leaves at least 12 pixels on each side: a 400 pixel bar in a 300 pixel window is cut to
        // 276 and starts at 12.
        const int w = std::min(width(), window->width() - 24);
        setGeometry((window->width() - w) / 2, window->height() - height() - 16, w, height());
        // The bar removes itself after three seconds. With itself as the context, the timer is
        // dropped if a newer message deletes the bar earlier.
        QTimer::singleShot(3000, this, &QObject::deleteLater);
    }
};

} // namespace

// Shows a message for any widget on an admin screen. The host is searched at each call, so the
// caller need not know whether one is there; a null place does nothing.
void showVomoAdminToast(QWidget *place, const QString &message, bool error)
{
    if (!place)
        return;
    if (VomoAdminToastHost *host = VomoAdminToastHost::of(place)) {
        host->show(message, error);
        return;
    }
    QWidget *window = place->window();
    if (!window)
        return;
    // One bar at a time: earlier ones are removed before the new one appears. They go when control
    // returns to the event loop, and raise() keeps the new bar on top until then.
    for (auto *old : window->findChildren<QLabel *>(QStringLiteral("adminSnackBar"), Qt::FindDirectChildrenOnly))
        old->deleteLater();
    auto *bar = new AdminSnackBar(message, error, window);
    bar->show();
    bar->raise();
}

// --- buttons

VomoAdminPressable::VomoAdminPressable(std::function<void()> onPressed, QWidget *parent)
    : QAbstractButton(parent), _theme(new VomoThemeLink(this))
{
    setOnPressed(std::move(onPressed));
    // Connected once and reads the handler at the click, so setOnPressed can swap handlers without
    // touching the connection.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (_onPressed)
            _onPressed();
    });
}

void VomoAdminPressable::setOnPressed(std::function<void()> onPressed)
{
    // An empty function is allowed and means that a click does nothing; the cursor shows the
    // difference and the repaint lets subclasses do the same.
    _onPressed = std::move(onPressed);
    setCursor(_onPressed ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

const VomoColors &VomoAdminPressable::colors() const { return _theme->colors(); }

VomoAdminTextButton::VomoAdminTextButton(const QString &label, std::function<void()> onPressed, bool expand,
                                         QWidget *parent)
    : VomoAdminPressable(std::move(onPressed), parent)
{
    setText(label);
    // The height is fixed to the size hint in both cases; expand frees the width alone.
    setSizePolicy(expand ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize VomoAdminTextButton::sizeHint() const
{
    // The same font as in the paintEvent of both subclasses. If one of them changes, the text no
    // longer fits the 14 pixels at each side and 7 above and below that are added here.
    const QFontMetrics fm(VomoType::sansStyle(13, 700).font());
    return {fm.horizontalAdvance(text()) + 28, fm.height() + 14};
}

VomoAdminPrimaryButton::VomoAdminPrimaryButton(const QString &label, std::function<void()> onPressed, bool expand,
                                               QWidget *parent)
    : VomoAdminTextButton(label, std::move(onPressed), expand, parent)
{
}

void VomoAdminPrimaryButton::paintEvent(QPaintEvent *)
{
    const VomoColors &c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half pixel puts the one pixel outline on whole pixels and keeps it inside the widget,
    // where it would otherwise be blurred and cut at the edges.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(c.accentDeep, 1));
    p.setBrush(c.gradient());
    p.drawRoundedRect(r, 8, 8);
    // Glossy highlight along the top half.
    const VomoShadow gloss = c.glossyHighlight();
    // Runs from the top edge to the middle and ends fully transparent, so the highlight has no
    // visible lower edge.
    QLinearGradient shine(r.topLeft(), QPointF(r.left(), r.center().y()));
    shine.setColorAt(0, gloss.color);
    shine.setColorAt(1, QColor(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(shine);
    // Stays one pixel inside the outline, with a radius of 7 within its 8, and covers the upper
    // half: for a height of 30 the highlight is 14 high.
    p.drawRoundedRect(r.adjusted(1, 1, -1, -r.height() / 2), 7, 7);
    p.setPen(c.onAccent);
    p.setFont(VomoType::sansStyle(13, 700).font());
    p.drawText(rect(), Qt::AlignCenter, text());
}

VomoAdminOutlineButton::VomoAdminOutlineButton(const QString &label, std::function<void()> onPressed, bool danger,
                                               QWidget *parent)
    : VomoAdminTextButton(label, std::move(onPressed), false, parent), _danger(danger)
{
}

void VomoAdminOutlineButton::paintEvent(QPaintEvent *)
{
    const VomoColors &c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The danger look is a light tint, 8 percent of the danger colour over the card background and
    // 35 percent over the border, so that the text in full danger colour stays readable on it.
    const QColor fill = _danger ? alphaBlend(withAlpha(c.danger, 0.08), c.cardBg) : c.cardBg;
    const QColor edge = _danger ? alphaBlend(withAlpha(c.danger, 0.35), c.border) : c.border;
    p.setPen(QPen(edge, 1));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.setPen(_danger ? c.danger : c.text);
    p.setFont(VomoType::sansStyle(13, 700).font());
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

VomoAdminIconBtn::VomoAdminIconBtn(const QString &icon, const QString &tooltip, std::function<void()> onPressed,
                                   bool danger, QWidget *parent)
    : VomoAdminPressable(std::move(onPressed), parent), _icon(icon), _danger(danger)
{
    setToolTip(tooltip);
    // The button shows no text, so the tooltip also serves as its name for screen readers.
    setAccessibleName(tooltip);
    setFixedSize(28, 28);
    // Makes Qt repaint when the pointer enters or leaves; without it the hover background in
    // paintEvent would not follow the pointer.
    setAttribute(Qt::WA_Hover);
}

QColor VomoAdminIconBtn::iconColor() const
{
    const VomoColors &c = colors();
    // Being inactive goes before danger: a delete button without a handler is faint grey and not
    // red.
    if (!active())
        return withAlpha(c.textMuted, 0.45);
    return _danger ? c.danger : c.textSecondary;
}

void VomoAdminIconBtn::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (active() && underMouse()) {
        p.setPen(Qt::NoPen);
        p.setBrush(colors().hoverBg);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
    // A 14 pixel glyph with 7 pixels around it fills the fixed 28 by 28 of the button.
    AdminGlyphs::paint(p, _icon, QRectF(7, 7, 14, 14), iconColor(), 1.75);
}

// --- badge, danger zone, hints

VomoAdminStatusBadge::VomoAdminStatusBadge(bool online, bool banned, QWidget *parent)
    : QWidget(parent), _online(online), _banned(banned), _theme(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("adminStatusBadge"));
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

// A ban outranks presence: an account that is both online and banned reads as banned. paintEvent
// tests in the same order, so the colours match the word.
QString VomoAdminStatusBadge::textFor(bool online, bool banned)
{
    if (banned)
        return adminTr("Banned", "Бан", "Бан");
    if (online)
        return adminTr("Online", "Онлайн", "Онлайн");
    return adminTr("Offline", "Не в сети", "Офлайн");
}

QSize VomoAdminStatusBadge::sizeHint() const
{
    const QFontMetrics fm(VomoType::sansStyle(11, 600, std::nullopt, std::nullopt, true).font());
    // The 14 pixels are the 7 at each side that paintEvent takes off again before drawing the
    // text.
    return {fm.horizontalAdvance(text()) + 14, fm.height() + 4};
}

void VomoAdminStatusBadge::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QColor ink = c.textMuted;
    QColor fill = c.raisedBg;
    if (_banned) {
        ink = c.danger;
        fill = withAlpha(c.danger, 0.12);
    } else if (_online) {
        ink = c.heading;
        fill = withAlpha(c.accent, 0.18);
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QSize hint = sizeHint();
    // The pill keeps its own size at the left edge and is centred vertically, even if the layout
    // gives more room: with a hint of 60 in a width of 100 it is 60 wide. In less room it shrinks
    // and the text is shortened.
    const QRectF pill(0, (height() - hint.height()) / 2.0, std::min(width(), hint.width()), hint.height());
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    p.setPen(ink);
    p.setFont(VomoType::sansStyle(11, 600, std::nullopt, std::nullopt, true).font());
    const QRectF inner = pill.adjusted(7, 0, -7, 0);
    p.drawText(inner, Qt::AlignCenter, QFontMetrics(p.font()).elidedText(text(), Qt::ElideRight, int(inner.width())));
}

// Puts a heading with a description beside a danger button inside a titled group box. The row is
// made without a parent and handed to the box; the button is kept in _button.
VomoAdminDangerZone::VomoAdminDangerZone(const QString &title, const QString &heading, const QString &description,
                                         const QString &buttonLabel, std::function<void()> onPressed, QWidget *parent)
    : QWidget(parent)
{
    auto *row = new QWidget;
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new VomoAdminText(heading, VomoAdminText::Tone::text, 13, 600));
    auto *desc = new VomoAdminText(description, VomoAdminText::Tone::secondary, 11);
    desc->setWordWrap(true);
    texts->addWidget(desc);
    // The texts take all the spare width, so the button stays at its own size on the right while a
    // long description wraps.
    line->addLayout(texts, 1);
    _button = new VomoAdminOutlineButton(buttonLabel, std::move(onPressed), true);
    _button->setObjectName(QStringLiteral("dangerZoneButton"));
    line->addWidget(_button, 0, Qt::AlignVCenter);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new VomoSettingsGroupBox(title, row, true, true));
}

// One sentence for each admin action, followed by two general notes, in the order they are shown.
// The list is built at each call and so uses the language of that moment.
QStringList VomoAdminCommandHints::lines()
{
    return {adminTr("Ban — drop sessions and block login. Roster and history stay.",
                    "Забанить — сбросить сессии и заблокировать вход. Ростер и история останутся.",
                    "Забанити — скинути сесії й заблокувати вхід. Ростер і історія залишаться."),
            adminTr("Unban — restore login. They reconnect themselves.",
                    "Разбанить — снова разрешить вход. Подключатся сами.",
                    "Розбанити — знову дозволити вхід. Підключаться самі."),
            adminTr("Kick — drop sessions only. Login still works.", "Кикнуть — только сбросить сессии. Вход остаётся.",
                    "Кікнути — лише скинути сесії. Вхід лишається."),
            adminTr("Reset password — set a new password immediately.", "Сбросить пароль — сразу задать новый.",
                    "Скинути пароль — одразу задати новий."),
            adminTr("Delete — permanently remove the account and server data.",
                    "Удалить — навсегда стереть аккаунт и данные на сервере.",
                    "Видалити — назавжди стерти акаунт і дані на сервері."),
            adminTr("Tick accounts, then delete selected. Your own account cannot be ticked.",
                    "Отметь аккаунты и нажми удалить выбранных. Свой аккаунт отметить нельзя.",
                    "Познач акаунти й натисни видалити вибраних. Свій акаунт позначити не можна."),
            adminTr("These apply immediately over XMPP — not on Options OK.",
                    "Действия сразу по XMPP — не через OK в Options.", "Дії одразу через XMPP — не через OK у Options.")};
}

VomoAdminCommandHints::VomoAdminCommandHints(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("adminCommandHints"));
    setMaximumWidth(520);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    // Each hint gets a label of its own, so long ones wrap separately within the maximum width and
    // the spacing falls between hints, not between lines.
    for (const QString &line : lines()) {
        auto *label = new VomoAdminText(line, VomoAdminText::Tone::muted, 11);
        label->setWordWrap(true);
        column->addWidget(label);
    }
}

// --- spinner, text, error block

VomoAdminSpinner::VomoAdminSpinner(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("adminSpinner"));
    setFixedSize(22, 22);
    // Each tick turns the arc by 24 degrees, so 15 ticks of 40 ms make a full turn in 600 ms. The
    // remainder keeps the angle below 360.
    _tick.setInterval(40);
    connect(&_tick, &QTimer::timeout, this, [this] {
        _angle = (_angle + 24) % 360;
        update();
    });
    _tick.start();
}

void VomoAdminSpinner::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset of 2 pixels holds the 2.5 pixel pen, which reaches 1.25 pixels beyond the line it
    // follows.
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    p.setPen(QPen(c.mutedFill, 2.5));
    p.drawEllipse(r);
    p.setPen(QPen(c.accent, 2.5, Qt::SolidLine, Qt::RoundCap));
    // drawArc counts in sixteenths of a degree and runs anticlockwise, so the minus sign makes the
    // arc turn clockwise: an angle of 24 starts at -384. The arc covers 100 degrees of the ring.
    p.drawArc(r, -_angle * 16, 100 * 16);
}

VomoAdminText::VomoAdminText(const QString &text, Tone tone, qreal size, int weight, QWidget *parent)
    : QLabel(text, parent), _tone(tone)
{
    setFont(VomoType::sansStyle(size, weight).font());
    // The callback colours the label again when the theme changes. _restyle() reads _theme, so the
    // first call has to come after this assignment.
    _theme = new VomoThemeLink(this, [this] { _restyle(); });
    _restyle();
}

void VomoAdminText::setTone(Tone tone)
{
    _tone = tone;
    _restyle();
}

void VomoAdminText::_restyle()
{
    const VomoColors &c = _theme->colors();
    QColor color = c.text;
    switch (_tone) {
    case Tone::text: color = c.text; break;
    case Tone::secondary: color = c.textSecondary; break;
    case Tone::muted: color = c.textMuted; break;
    case Tone::danger: color = c.danger; break;
    case Tone::heading: color = c.heading; break;
    }
    // The colour is set through a style sheet and the font through setFont, so a change of tone
    // leaves size and weight alone.
    setStyleSheet(css(color));
}

// Starts hidden and takes no room until setError gives it a message. Retry runs the given function
// and does not clear the text; the owner does that through setError.
VomoAdminErrorBlock::VomoAdminErrorBlock(std::function<void()> onRetry, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("adminError"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 8);
    column->setSpacing(4);
    _text = new VomoAdminText(QString(), VomoAdminText::Tone::danger, 12);
    _text->setWordWrap(true);
    column->addWidget(_text);
    auto *retry = new VomoSettingsLink(adminTr("Retry", "Повторить", "Повторити"), std::move(onRetry));
    retry->setObjectName(QStringLiteral("adminRetry"));
    _retry = retry;
    column->addWidget(retry, 0, Qt::AlignLeft);
    hide();
}

void VomoAdminErrorBlock::setError(const std::optional<QString> &error)
{
    _text->setText(error.value_or(QString()));
    // Visibility depends on whether there is a value, not on its length: an empty message still
    // shows the block with its retry link, and nullopt hides it.
    setVisible(error.has_value());
}

// --- dialogs

_AdminDialogShell::_AdminDialogShell(VomoDialogRoute &route, const QString &title, QWidget *content,
                                     const QString &confirmLabel, bool danger, QWidget *parent)
    : QWidget(parent), _route(&route)
{
    setObjectName(QStringLiteral("adminDialog"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(22, 18, 22, 16);
    column->setSpacing(0);
    _title = new VomoAdminText(title.toUpper(), VomoAdminText::Tone::heading, 14, 700);
    _title->setObjectName(QStringLiteral("adminDialogTitle"));
    column->addWidget(_title);
    column->addSpacing(12);
    // The shell takes over the content widget and fixes its width, so with 22 pixels at each side
    // the panel is 404 wide whatever the text.
    content->setParent(this);
    content->setFixedWidth(360);
    column->addWidget(content);
    _errorText = new VomoAdminText(QString(), VomoAdminText::Tone::danger, 12);
    _errorText->setObjectName(QStringLiteral("adminDialogError"));
    _errorText->setWordWrap(true);
    _errorText->setFixedWidth(360);
    _errorText->hide();
    column->addSpacing(6);
    column->addWidget(_errorText);
    column->addSpacing(12);
    auto *actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch(1);
    // Both buttons are made without handlers; _refresh() at the end of the constructor and after
    // each change of state is the one place that sets them.
    _cancel = new VomoAdminOutlineButton(adminTr("Cancel", "Отмена", "Скасувати"), {});
    _cancel->setObjectName(QStringLiteral("adminDialogCancel"));
    _confirm = new VomoAdminOutlineButton(confirmLabel, {}, danger);
    _confirm->setObjectName(QStringLiteral("adminDialogConfirm"));
    actions->addWidget(_cancel);
    actions->addWidget(_confirm);
    column->addLayout(actions);
    _theme = new VomoThemeLink(this);
    _refresh();
}

VomoDialogRoute *_AdminDialogShell::route() const
{
    return _route;
}

void _AdminDialogShell::setOnConfirm(std::function<void()> onConfirm)
{
    _onConfirm = std::move(onConfirm);
    _refresh();
}

void _AdminDialogShell::setCanConfirm(bool can)
{
    _can = can;
    _refresh();
}

void _AdminDialogShell::setBusy(bool busy)
{
    _busy = busy;
    _refresh();
}

void _AdminDialogShell::setError(const std::optional<QString> &error)
{
    _errorText->setText(error.value_or(QString()));
    _errorText->setVisible(error.has_value());
    // The route sized the panel when it opened; grow it in place and keep it centred.
    adjustSize();
    // Centres the panel again after its height changed. A 404 by 200 panel in an 800 by 600 parent
    // goes to 198, 200.
    if (QWidget *route = parentWidget())
        move((route->width() - width()) / 2, (route->height() - height()) / 2);
}

// Closes the route with true, the value showVomoAdminKickDialog turns into its result.
void _AdminDialogShell::succeed()
{
    if (_route)
        _route->close(true);
}

// Derives both handlers from _busy, _can and _onConfirm. New state that affects the buttons
// belongs here, so that the setters cannot contradict one another.
void _AdminDialogShell::_refresh()
{
    // While a command runs Cancel is blocked as well as Confirm, so these buttons can neither
    // start it twice nor dismiss the dialog under it.
    if (_busy) {
        _cancel->setOnPressed({});
        _confirm->setOnPressed({});
        return;
    }
    _cancel->setOnPressed([this] {
        if (_route)
            _route->dismiss();
    });
    // Confirming needs both permission and a handler, so the setters may be called in either
    // order.
    if (_can && _onConfirm)
        _confirm->setOnPressed([this] { _onConfirm(); });
    else
        _confirm->setOnPressed({});
}

void _AdminDialogShell::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(c.border, 1));
    p.setBrush(c.cardBg);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

// Runs a command for a dialog and shows how it ended. The parameters are taken by value because
// the coroutine goes on after its caller has returned; a copy of the command must stay alive too,
// since a lambda coroutine reads its captures from the lambda object.
QCoro::Task<> runAdminDialogCommand(QPointer<_AdminDialogShell> shell, std::function<QCoro::Task<>()> command)
{
    // A shell that is already busy is left alone, so a second start has no effect.
    if (!shell || shell->busy())
        co_return;
    shell->setError(std::nullopt);
    shell->setBusy(true);
    std::optional<QString> failure;
    try {
        co_await command();
    } catch (const AdminException &e) {
        failure = e.message;
    }
    // The dialog may have been closed or destroyed during the wait, so the shell and its route are
    // tested again before they are touched. In that case the outcome is not shown.
    if (!shell || !shell->route() || shell->route()->isClosed())
        co_return;
    if (failure) {
        // After a failure the dialog stays open with the message, and lifting the busy state gives
        // the buttons their handlers back for another try.
        shell->setError(failure);
        shell->setBusy(false);
        co_return;
    }
    shell->succeed();
}

// Asks before dropping a user's sessions and gives true once the command has succeeded. The
// service pointer is not owned and must last until a started command ends.
QCoro::Task<bool> showVomoAdminKickDialog(QWidget *context, XmppAdminService *service, QString jid)
{
    VomoDialogBuilder builder = [service, jid](VomoDialogRoute &route) -> QWidget * {
        auto *text = new VomoAdminText(adminTr("This drops live sessions for %1. They can sign in again.",
                                               "Живые сессии %1 будут сброшены. Войти снова можно.",
                                               "Живі сесії %1 буде скинуто. Увійти знову можна.")
                                           .arg(jid),
                                       VomoAdminText::Tone::secondary, 13);
        text->setWordWrap(true);
        auto *shell = new _AdminDialogShell(route, adminTr("Kick session", "Кикнуть сессию", "Кікнути сесію"), text,
                                            adminTr("Kick", "Кикнуть", "Кікнути"), true);
        shell->setObjectName(QStringLiteral("adminKickDialog"));
        // The command can outlast the dialog, so it gets a guarded pointer that turns null when
        // the shell is destroyed.
        QPointer<_AdminDialogShell> guard = shell;
        shell->setOnConfirm([guard, service, jid] {
            // spawn starts the work without waiting for it, since a click handler cannot await.
            // The dialog learns the outcome through the guarded shell.
            spawn(runAdminDialogCommand(guard,
                                        [service, jid]() -> QCoro::Task<> {
                                            // The returned value is not used: here an
                                            // AdminException alone counts as failure.
                                            auto task = service->endUserSession(jid);
                                            (void)co_await std::move(task);
                                        }),
                  QStringLiteral("[admin]"));
        });
        return shell;
    };
    const std::optional<QVariant> result = co_await showVomoDialog(context, std::move(builder));
    // A dialog that ended without a value counts as false, the same as one closed with false.
    co_return result && result->toBool();
}

namespace {

class InviteLinkPanel : public QWidget {
public:
    InviteLinkPanel(VomoDialogRoute &route, const QString &link, const QString &forEmail)
        : _theme(new VomoThemeLink(this))
    {
        setObjectName(QStringLiteral("adminInviteLinkDialog"));
        // Guarded, because the OK handler keeps it and the route may be gone before the panel is.
        QPointer<VomoDialogRoute> r = &route;
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(22, 18, 22, 16);
        column->setSpacing(10);
        column->addWidget(new VomoAdminText(adminTr("Invite link", "Ссылка-инвайт", "Посилання-інвайт").toUpper(),
                                            VomoAdminText::Tone::heading, 14, 700));
        // The line about the recipient appears only when an address was given.
        if (!forEmail.isEmpty()) {
            auto *line = new VomoAdminText(adminTr("Create an invite for ", "Создать инвайт для ", "Створити інвайт для ")
                                               + forEmail + QLatin1Char('.'),
                                           VomoAdminText::Tone::secondary, 12);
            line->setFixedWidth(360);
            line->setWordWrap(true);
            column->addWidget(line);
        }
        auto *linkText = new VomoAdminText(link, VomoAdminText::Tone::text, 12, 600);
        linkText->setObjectName(QStringLiteral("adminInviteLink"));
        // Lets the user mark the link by hand as well as use the Copy button.
        linkText->setTextInteractionFlags(Qt::TextSelectableByMouse);
        linkText->setWordWrap(true);
        linkText->setFixedWidth(360);
        column->addWidget(linkText);
        auto *note = new VomoAdminText(
            adminTr("Send this link. They choose a username and password. It works once, for 7 days.",
                    "Отправь ссылку. Человек сам задаст логин и пароль. Ссылка одноразовая, живёт 7 дней.",
                    "Надішли посилання. Людина сама задасть логін і пароль. Посилання одноразове, живе 7 днів."),
            VomoAdminText::Tone::secondary, 12);
        note->setWordWrap(true);
        note->setFixedWidth(360);
        column->addWidget(note);
        auto *actions = new QHBoxLayout;
        actions->setSpacing(8);
        actions->addStretch(1);
        auto *copy = new VomoAdminOutlineButton(adminTr("Copy", "Копировать", "Копіювати"), {});
        copy->setObjectName(QStringLiteral("adminInviteCopy"));
        // Set after construction because the handler needs the pointer to the button it belongs
        // to. The link is copied into it, so it does not depend on the constructor's argument.
        copy->setOnPressed([copy, link] {
            QGuiApplication::clipboard()->setText(link);
            copy->setText(adminTr("Copied", "Скопировано", "Скопійовано"));
            // The new label has another width and the button is fixed to its size hint, so the
            // layout must be told to ask for the hint again.
            copy->updateGeometry();
        });
        auto *ok = new VomoAdminOutlineButton(QStringLiteral("OK"), [r] {
            if (r)
                r->close(true);
        });
        ok->setObjectName(QStringLiteral("adminInviteOk"));
        actions->addWidget(copy);
        actions->addWidget(ok);
        column->addLayout(actions);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(c.border, 1));
        p.setBrush(c.cardBg);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }

private:
    VomoThemeLink *_theme;
};

} // namespace

// Finishes when the dialog is closed, in whatever way; the result is dropped because there is
// nothing to confirm. The strings are taken by value so that they outlast the caller's during the
// wait.
QCoro::Task<> showAdminInviteLinkDialog(QWidget *context, QString link, QString forEmail)
{
    VomoDialogBuilder builder = [link, forEmail](VomoDialogRoute &route) -> QWidget * {
        return new InviteLinkPanel(route, link, forEmail);
    };
    (void)co_await showVomoDialog(context, std::move(builder));
}

} // namespace ostrel
