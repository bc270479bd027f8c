/*
 * Shows a self-running bar for a voice recording and, apart from it, a short notice at the foot of
 * a window. The bar holds no recorder: its two buttons run the callbacks given at construction, a
 * one-second timer counts the elapsed time and an endless animation drives the dot. Timer and
 * animation just ask for a repaint, and paintEvent then reads the current count and opacity. The
 * notice is a child of the window that deletes itself, and showing another one replaces it.
 */
#include "presentation/composer/vomo_recording_bar.h"

#include "l10n/app_localizations.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/composer/vomo_composer_icon_button.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_glyphs.h"
#include "presentation/widgets/vomo_lime_orb.h"

#include <QEasingCurve>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

namespace ostrel {

namespace {

constexpr int kButton = 32;
constexpr int kDot = 10;
constexpr int kPadX = 8;
constexpr int kPadY = 6;
constexpr int kLabelW = 48;

class SendGlyph final : public QWidget {
public:
    explicit SendGlyph(QWidget *parent = nullptr) : QWidget(parent), _theme(new VomoThemeLink(this))
    {
        setFixedSize(16, 16);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        VomoGlyphs::paint(p, QStringLiteral("send"), QRectF(rect()), _theme->colors().onAccent, 2);
    }

private:
    VomoThemeLink *_theme;
};

class ComposerToast final : public QWidget {
public:
    ComposerToast(QWidget *window, const QString &text) : QWidget(window), _text(text), _theme(new VomoThemeLink(this))
    {
        setObjectName(QStringLiteral("composerToast"));
        setAccessibleName(text);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        const QFontMetrics fm(VomoType::sansStyle(13).font());
        // The text plus 16 px on either side, but at most the window less 32 px: in a 400 px
        // window a 500 px text gets a 368 px bar, and paintEvent elides it to 336 px.
        const int w = std::min(window->width() - 32, fm.horizontalAdvance(_text) + 32);
        setGeometry((window->width() - w) / 2, window->height() - 44 - 16, w, 44);
        // A child added to a window already on screen stays hidden until it is shown; raise() then
        // puts it above its siblings.
        show();
        raise();
        // With the widget as context, the timer call is dropped if the notice is deleted before
        // the 4 seconds are over.
        QTimer::singleShot(4000, this, &QObject::deleteLater);
    }
    [[nodiscard]] QString text() const { return _text; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const auto &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(c.raisedBg);
        p.drawRoundedRect(QRectF(rect()), 8, 8);
        p.setPen(c.text);
        p.setFont(VomoType::sansStyle(13).font());
        p.drawText(rect().adjusted(16, 0, -16, 0), Qt::AlignVCenter | Qt::AlignLeft,
                   p.fontMetrics().elidedText(_text, Qt::ElideRight, width() - 32));
    }

private:
    QString _text;
    VomoThemeLink *_theme;
};

} // namespace

// Negative input counts as 0. Minutes are not split into hours, so 3600 gives "60:00".
QString formatRecordingElapsed(int seconds)
{
    seconds = std::max(0, seconds);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

VomoRecordingBar::VomoRecordingBar(std::function<void()> onStop, std::function<void()> onCancel, QWidget *parent)
    : QWidget(parent), _dot(new QVariantAnimation(this)), _clock(new QTimer(this)), _theme(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("recordingBar"));
    setAttribute(Qt::WA_TranslucentBackground);
    _cancel = new VomoComposerIconButton(QStringLiteral("x"), cancelTooltip(), std::move(onCancel), kButton, 16, this);
    _send = new VomoLimeOrb(new SendGlyph, kButton, std::nullopt, this);
    _send->setObjectName(QStringLiteral("recordingSend"));
    _send->setTapAction(std::move(onStop));
    _dot->setStartValue(0.0);
    _dot->setEndValue(1.0);
    _dot->setDuration(1000);
    _dot->setEasingCurve(QEasingCurve::InOutCubic);
    // Forwards, then backwards, without end.
    connect(_dot, &QVariantAnimation::valueChanged, this, [this] { update(); });
    // Turning the direction round before start() makes the next run begin at the value just
    // reached, so the dot does not jump; a full pulse there and back takes 2 seconds.
    connect(_dot, &QVariantAnimation::finished, this, [this] {
        _dot->setDirection(_dot->direction() == QAbstractAnimation::Forward ? QAbstractAnimation::Backward
                                                                             : QAbstractAnimation::Forward);
        _dot->start();
    });
    _dot->start();
    _clock->setInterval(1000);
    connect(_clock, &QTimer::timeout, this, &VomoRecordingBar::tick);
    _clock->start();
    // Comes after both buttons are made, since resizeEvent moves them without a null check.
    setFixedSize(sizeHint());
}

QString VomoRecordingBar::cancelTooltip() { return vomoPick(AppLocalizations::of(), "Cancel", "Отмена", "Скасувати"); }

// Counts calls rather than reading a clock, so a call from outside moves the label on as well.
void VomoRecordingBar::tick()
{
    ++_elapsed;
    update();
}

// The dot does not fade out fully: 0.35 at value 0, 0.675 at 0.5 and 1 at 1.
qreal VomoRecordingBar::dotOpacity() const
{
    const qreal v = _dot->currentValue().toReal();
    return 0.35 + 0.65 * v;
}

// The row is 8 + 32 + 8 + 10 + 8 + 48 + 8 + 32 + 8 = 162 px wide and 44 px high; the shadow margin
// makes that 266 by 148. paintEvent and resizeEvent lay out by the same constants, so a change to
// the row must be made in all three.
QSize VomoRecordingBar::sizeHint() const
{
    const int w = kPadX + kButton + 8 + kDot + 8 + kLabelW + 8 + kButton + kPadX;
    return {w + 2 * kShadowPad, kButton + 2 * kPadY + 2 * kShadowPad};
}

QRect VomoRecordingBar::panelRect() const { return rect().adjusted(kShadowPad, kShadowPad, -kShadowPad, -kShadowPad); }

void VomoRecordingBar::resizeEvent(QResizeEvent *)
{
    // QRect's right() is the last pixel inside, hence the + 1 below. At the fixed size the panel
    // spans x 52 to 214, which puts the orb's centre at (190, 74), level with the middle of the
    // cancel button.
    const QRect panel = panelRect();
    _cancel->move(panel.left() + kPadX, panel.top() + kPadY);
    // The orb widget keeps room for its glow: place it by the circle's centre.
    const QPoint centre(panel.right() + 1 - kPadX - kButton / 2, panel.center().y() + 1);
    _send->move(centre - QPoint(_send->width() / 2, _send->height() / 2));
}

void VomoRecordingBar::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF panel(panelRect());
    // Painting is clipped to the widget, so the shadow has to fit in the margin: its drop of 12
    // and the 40 add up to kShadowPad.
    paintVomoShadows(p, panel, 12, {VomoShadow{QColor(0, 0, 0, 115), QPointF(0, 12), 40, 0}});
    paintVomoBox(p, panel, VomoBoxDecoration(c.cardBg, c.border, 1, 12));
    // Starts at x 100, after the cancel button; the label then takes 118 to 166, which leaves 8 px
    // before the send circle at 174.
    const qreal dotX = panel.left() + kPadX + kButton + 8;
    p.setPen(Qt::NoPen);
    QColor red(0xE5, 0x48, 0x4D);
    red.setAlphaF(dotOpacity());
    p.setBrush(red);
    p.drawEllipse(QRectF(dotX, panel.center().y() - kDot / 2.0, kDot, kDot));
    p.setPen(c.text);
    p.setFont(VomoType::monoStyle(std::nullopt, 12).font());
    p.drawText(QRectF(dotX + kDot + 8, panel.top(), kLabelW, panel.height()), Qt::AlignVCenter | Qt::AlignLeft,
               elapsedLabel());
}

void showComposerToast(QWidget *anywhereInWindow, const QString &text)
{
    if (!anywhereInWindow)
        return;
    QWidget *window = anywhereInWindow->window();
    // Notices are found by the object name set in their constructor, as ComposerToast has no
    // Q_OBJECT to search by. deleteLater() leaves an old one in place until the event loop runs,
    // with the new one raised over it.
    for (auto *old : window->findChildren<QWidget *>(QStringLiteral("composerToast"), Qt::FindDirectChildrenOnly))
        old->deleteLater();
    new ComposerToast(window, text);
}

} // namespace ostrel
