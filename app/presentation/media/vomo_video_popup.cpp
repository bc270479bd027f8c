/*
 * Covers a window with the frames of a player it does not own, and turns clicks and keys into
 * play, pause or close. The player drives the view: its signals refresh the local playing flag and
 * request repaints, while input only calls the player and waits for those signals. The close
 * button, Escape and the player's destruction all end in one guarded close step, which announces
 * the closing and then lets Qt delete the widget.
 */
#include "presentation/media/vomo_video_popup.h"

#include "presentation/shell/global_key_router.h"

#include "presentation/media/mpv_media_player.h"
#include "presentation/media/vomo_media_paint.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace ostrel {

namespace {
constexpr qreal kCloseSize = 36;
constexpr qreal kCloseTop = 52;
constexpr qreal kCloseRight = 16;
constexpr qreal kOrb = 64;
} // namespace

VomoVideoPopup::VomoVideoPopup(MpvMediaPlayer *player, VomoColorsPtr colors, QWidget *window)
    : QWidget(window), _player(player), _colors(std::move(colors))
{
    setObjectName(QStringLiteral("videoPopup"));
    setFocusPolicy(Qt::StrongFocus);
    // Closing also deletes the widget, so it has to live on the heap, as open() creates it.
    setAttribute(Qt::WA_DeleteOnClose);
    if (_player) {
        _playing = _player->playing();
        connect(_player, &MpvMediaPlayer::playingChanged, this, [this](bool playing) {
            _playing = playing;
            update();
        });
        connect(_player, &MpvMediaPlayer::frameReady, this, qOverload<>(&QWidget::update));
        // The QPointer already reads null when destroyed arrives, so a repaint before the deletion
        // draws no frame instead of touching a dead player.
        connect(_player, &QObject::destroyed, this, &VomoVideoPopup::_close);
    }
    if (window) {
        window->installEventFilter(this);
        setGeometry(window->rect());
    }
    QPointer<VomoVideoPopup> self(this);
    // The handler holds a QPointer because it is stored outside the widget. It declines the key
    // once closing has begun, so a second Escape before the deferred deletion is not swallowed
    // here.
    _escKey = GlobalKeyRouter::instance().add([self](const ShellKey &key) {
        if (!self || self->_closing || !self->isVisible() || key.key != Qt::Key_Escape)
            return false;
        // A key that names no window is accepted; one that names a different window is declined.
        if (key.window && key.window != self->window())
            return false;
        self->_close();
        return true;
    });
}

VomoVideoPopup::~VomoVideoPopup() { GlobalKeyRouter::instance().remove(_escKey); }

VomoVideoPopup *VomoVideoPopup::open(QWidget *context, MpvMediaPlayer *player, VomoColorsPtr colors)
{
    if (!context || !player)
        return nullptr;
    auto *popup = new VomoVideoPopup(player, std::move(colors), context->window());
    popup->show();
    popup->raise();
    // Without the focus, Space would not reach keyPressEvent.
    popup->setFocus(Qt::OtherFocusReason);
    return popup;
}

bool VomoVideoPopup::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

QRectF VomoVideoPopup::closeRect() const
{
    // In a window 1000 wide the button spans x 948 to 984 and y 52 to 88.
    return {width() - kCloseRight - kCloseSize, kCloseTop, kCloseSize, kCloseSize};
}

QRectF VomoVideoPopup::videoRect() const
{
    if (!_player || _player->frame().isNull())
        return {};
    const QSizeF frame = _player->frame().size();
    // A 1920x1080 frame in a 1000x800 window becomes 1000x562.5, placed 118.75 from the top.
    const QSizeF fitted = frame.scaled(size(), Qt::KeepAspectRatio);
    return {QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted};
}

void VomoVideoPopup::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    // The barrier (black at 94 %) under a black stage.
    p.fillRect(rect(), QColor(0, 0, 0, int(0.94 * 255)));
    const QRectF video = videoRect();
    if (!video.isEmpty()) {
        p.fillRect(video, Qt::black);
        p.drawImage(video, _player->frame());
    }
    if (!_playing) {
        const QRectF orb(QPointF(width() / 2.0, height() / 2.0) - QPointF(kOrb / 2, kOrb / 2), QSizeF(kOrb, kOrb));
        paintLimeOrb(p, orb, *_colors);
        paintOrbGlyph(p, orb, QStringLiteral("play"), 26, _colors->onAccent);
    }
    const QRectF close = closeRect();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 28));
    p.drawEllipse(close);
    paintMediaIcon(p, QStringLiteral("x"), close.adjusted(9, 9, -9, -9), Qt::white, 2);
}

void VomoVideoPopup::mousePressEvent(QMouseEvent *event)
{
    _pressedClose = event->button() == Qt::LeftButton && closeRect().contains(event->position());
    event->accept();
}

void VomoVideoPopup::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    if (event->button() != Qt::LeftButton)
        return;
    // The press decides what the release means: one that began on the button closes only if it
    // also ends there, and otherwise does nothing rather than toggling playback.
    if (std::exchange(_pressedClose, false)) {
        if (closeRect().contains(event->position()))
            _close();
        return;
    }
    // A click anywhere else toggles the player.
    _toggle();
}

void VomoVideoPopup::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        _close();
        return;
    }
    if (event->key() == Qt::Key_Space) {
        _toggle();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Leaves _playing alone; playingChanged updates it, so the orb follows the player's real state.
void VomoVideoPopup::_toggle()
{
    if (!_player)
        return;
    if (_player->playing())
        _player->pause();
    else
        _player->play();
}

void VomoVideoPopup::_close()
{
    // The flag is set before the signal, so a slot of closed() that leads back here returns at
    // once and the signal goes out a single time.
    if (std::exchange(_closing, true))
        return;
    Q_EMIT closed();
    close();
}

} // namespace ostrel
