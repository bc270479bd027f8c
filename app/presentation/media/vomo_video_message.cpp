/*
 * Shows a video message in a chat row: a still picture first, then the playing video with its
 * control bar, and a plain file chip once playback has failed. layout() sets the rectangles that
 * paint() and the mouse handlers use, so it has to run before them. A click leads to toggle(),
 * which opens the player on first use; the player's signals then update position, duration and
 * playing state and request repaints. Opening and thumbnail loading are coroutines that can
 * outlive the message, so they reach it only through the shared pointer in _self. A new URL in
 * update() drops the player and everything loaded for the old one.
 */
#include "presentation/media/vomo_video_message.h"

#include "data/services/attachment_opener.h"
#include "data/services/encrypted_media_files.h"
#include "data/services/media_address.h"
#include "data/services/remote_media_cache.h"
#include "presentation/media/chat_row_items.h"
#include "presentation/media/video_thumbnail_service.h"
#include "presentation/media/vomo_media_paint.h"
#include "presentation/widgets/vomo_glyphs.h"
#include "presentation/widgets/vomo_orb_glyph.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace ostrel {

namespace {
constexpr qreal kRadius = 12;
constexpr qreal kBarHeight = 64;
constexpr qreal kMini = 28;
} // namespace

// Gives mm:ss, with unpadded hours in front only when there are any: 75.4 becomes 01:15 and 3725
// becomes 1:02:05. Negative, infinite and NaN input count as 0. Rounding to milliseconds comes
// before the cut to whole seconds, so 59.9996 shows as 01:00 and not 00:59.
QString formatVideoTime(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        seconds = 0;
    const qint64 ms = qint64(std::llround(seconds * 1000));
    const qint64 total = ms / 1000;
    const qint64 h = total / 3600, m = (total / 60) % 60, s = total % 60;
    const QString mm = QStringLiteral("%1").arg(m, 2, 10, QLatin1Char('0'));
    const QString ss = QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
    return h > 0 ? QString::number(h) + QLatin1Char(':') + mm + QLatin1Char(':') + ss : mm + QLatin1Char(':') + ss;
}

// The later initialisers read _in and _colors, so both must be declared ahead of those members in
// the class. The callbacks and _self hold this, so the object has to stay at one address for its
// whole life.
VomoVideoMessage::VomoVideoMessage(Input input, VomoColorsPtr colors)
    : _in(std::move(input)), _colors(std::move(colors)), _player(std::make_unique<LazyMediaPlayer>(true, _in.outgoing)),
      _chip(_in.url, _in.mime, _in.fileName, std::nullopt, [this] { openExternal(); }, _in.outgoing, _colors),
      _overlay(_in.uploadId, _in.uploading, [this] { requestRepaint(); }),
      _self(std::make_shared<VomoVideoMessage *>(this))
{
    _chip.onRepaint = [this] { requestRepaint(); };
}

VomoVideoMessage::~VomoVideoMessage()
{
    *_self = nullptr;
    // Listeners go before the player is disposed of, so that a signal sent during its shutdown
    // cannot reach this object.
    detachListeners();
    _player->dispose();
}

void VomoVideoMessage::reset()
{
    detachListeners();
    _player->dispose();
    _player = std::make_unique<LazyMediaPlayer>(true, _in.outgoing);
    _failed = _playing = _opening = false;
    _position = _duration = 0;
    _pendingSeek.reset();
    _clock.reset();
    _thumbFile.reset();
    _thumbImage = QImage();
    // Lets the next paint ask for a thumbnail again.
    _thumbRequested = false;
}

void VomoVideoMessage::update(Input input)
{
    // Both the old address and the comparison must be taken before _in is overwritten. With an
    // unchanged URL the player, position and thumbnail stay as they are.
    const QString oldUrl = _in.url;
    const bool changed = input.url != _in.url;
    _in = std::move(input);
    _overlay.setActive(_in.uploading);
    if (changed) {
        VideoThumbnailService::alias(oldUrl, _in.url);
        _chip = VomoFileAttachmentChip(_in.url, _in.mime, _in.fileName, std::nullopt, [this] { openExternal(); },
                                       _in.outgoing, _colors);
        // The assignment above replaced the whole chip, including its repaint callback, so it is
        // set again.
        _chip.onRepaint = [this] { requestRepaint(); };
        reset();
    }
    requestRepaint();
}

void VomoVideoMessage::openExternal()
{
    if (onOpenExternal) {
        onOpenExternal(_in);
        return;
    }
    // Without a handler the attachment is rebuilt from the input, with a missing key or nonce
    // passed as an empty string.
    ChatAttachment a;
    a.url = _in.url;
    a.key = _in.key.value_or(QString());
    a.mimeType = _in.mime;
    a.fileName = _in.fileName;
    a.nonce = _in.nonce.value_or(QString());
    a.ownMedia = _in.outgoing;
    openChatAttachmentUrl(nullptr, a);
}

void VomoVideoMessage::toggle()
{
    // QCoro starts the task at once and lets it run on after the returned object is dropped, so
    // nothing has to wait for it here.
    runToggle(_self);
}

// Pauses, resumes or opens the video. The message may be destroyed during any co_await, so the
// code asks alive() again after each one and does not rely on an earlier pointer. Both early
// returns come before _opening is set, so they leave nothing to undo.
QCoro::Task<> VomoVideoMessage::runToggle(std::weak_ptr<VomoVideoMessage *> weak)
{
    auto alive = [&weak]() -> VomoVideoMessage * {
        const auto s = weak.lock();
        return s ? *s : nullptr;
    };
    // Locals at function scope, awaits outside blocks that own objects (a g++ 12 coroutine fault).
    VomoVideoMessage *v = alive();
    // A second click while the video is still opening is ignored.
    if (!v || v->_opening)
        co_return;
    if (MpvMediaPlayer *p = v->_player->player(); p && v->_playing) {
        p->pause();
        co_return;
    }
    // A copy, because update() may replace _in while the coroutine waits.
    const Input in = v->_in;
    LazyMediaPlayer *lazy = v->_player.get();
    MpvMediaPlayer *opened = nullptr;
    QString local;
    bool ok = false;
    v->_opening = true;
    v->requestRepaint();
    if (!lazy->player()) {
        try {
            opened = co_await lazy->open(in.url, in.key, in.nonce);
            // Reached only when open() did not throw. C++ forbids co_await inside a catch handler,
            // so the outcome is carried out in this flag and the retry runs further down.
            ok = true;
        } catch (...) {
        }
        // Listeners are attached only if the message still uses the player that was opened.
        if (VomoVideoMessage *now = alive(); ok && now && now->_player.get() == lazy)
            now->attachListeners(opened);
    } else {
        lazy->player()->play();
        ok = true;
    }
    if (!ok && alive()) {
        v = alive();
        // The prefix also matches https. Any other address gets no second attempt and goes
        // straight to the file chip.
        if (!in.url.startsWith(QLatin1String("http"))) {
            v->_failed = true;
        } else {
            // Once more from a local copy.
            v->detachListeners();
            v->_player->dispose();
            v->_player = std::make_unique<LazyMediaPlayer>(true, in.outgoing);
            bool haveLocal = false;
            try {
                // Media with a key takes the path that is given the key and nonce; the rest is
                // fetched as it is. Either way the local file is then opened without a key.
                if (in.key && !in.key->isEmpty())
                    local = co_await encryptedMediaLocalPath(in.url, *in.key, in.nonce, mediaExtensionFromUrl(in.url));
                else
                    local = co_await RemoteMediaCache::ensureLocal(in.url);
                haveLocal = true;
            } catch (...) {
            }
            bool retried = false;
            if (VomoVideoMessage *now = alive(); haveLocal && now) {
                lazy = now->_player.get();
                try {
                    opened = co_await lazy->open(local);
                    retried = true;
                } catch (...) {
                }
                if (VomoVideoMessage *after = alive(); retried && after && after->_player.get() == lazy)
                    after->attachListeners(opened);
            }
            if (VomoVideoMessage *now = alive(); now && !retried)
                now->_failed = true;
        }
    }
    if (VomoVideoMessage *now = alive()) {
        // Success and failure both end here; if the flag stayed set, later clicks would be ignored
        // and the spinner would stay.
        now->_opening = false;
        now->requestRepaint();
    }
}

void VomoVideoMessage::detachListeners()
{
    // The handlers are lambdas without a context object, so Qt would not cut them when the message
    // goes; the stored handles are the way to do it.
    for (const auto &c : _subscriptions)
        QObject::disconnect(c);
    _subscriptions.clear();
}

void VomoVideoMessage::attachListeners(MpvMediaPlayer *p)
{
    detachListeners();
    if (!p)
        return;
    // State the player reached before the connections existed sends no further signal, so it is
    // copied here first.
    _playing = p->playing();
    if (p->durationMs() > 0)
        _duration = double(p->durationMs()) / 1000.0;
    _subscriptions.push_back(QObject::connect(p, &MpvMediaPlayer::positionChanged, [this](qint64 ms) {
        // Position reports pass through the clock, and those it turns down are dropped without a
        // repaint.
        if (!_clock.tick())
            return;
        _position = double(ms) / 1000.0;
        requestRepaint();
    }));
    _subscriptions.push_back(QObject::connect(p, &MpvMediaPlayer::durationChanged, [this](qint64 ms) {
        // A duration of zero or less is ignored, so the last known one stays in use.
        if (ms > 0) {
            _duration = double(ms) / 1000.0;
            requestRepaint();
        }
    }));
    _subscriptions.push_back(QObject::connect(p, &MpvMediaPlayer::playingChanged, [this](bool playing) {
        if (playing == _playing)
            return;
        if (!playing)
            _clock.reset();
        _playing = playing;
        requestRepaint();
    }));
    _subscriptions.push_back(QObject::connect(p, &MpvMediaPlayer::errorOccurred, [this](const QString &) {
        // An error during playback switches to the chip at once; the second attempt from a local
        // copy belongs to opening only.
        _failed = true;
        requestRepaint();
    }));
    _subscriptions.push_back(QObject::connect(p, &MpvMediaPlayer::frameReady, [this] { requestRepaint(); }));
    requestRepaint();
}

// Called from paint(), so a message that is not painted loads nothing. The flag is set before the
// coroutine starts, which keeps repaints from sending a second request, and it stays set after a
// failure until reset().
void VomoVideoMessage::loadThumbnail() const
{
    if (_thumbRequested)
        return;
    _thumbRequested = true;
    runThumb(_self, _in);
}

QCoro::Task<> VomoVideoMessage::runThumb(std::weak_ptr<VomoVideoMessage *> weak, Input in)
{
    const std::optional<QString> file = co_await VideoThumbnailService::get(in.url, in.key, in.nonce, in.outgoing);
    const auto s = weak.lock();
    // The result is dropped if the message is gone, no file came back, or the URL has changed
    // since the request.
    if (!s || !*s || !file || (*s)->_in.url != in.url)
        co_return;
    (*s)->_thumbFile = file;
    (*s)->_thumbImage = QImage(*file);
    (*s)->requestRepaint();
}

bool VomoVideoMessage::seekEnabled() const
{
    // Seeking needs a known duration because seekTo() multiplies the fraction by it.
    return _player->player() && _player->player()->isOpen() && _duration > 0;
}

QString VomoVideoMessage::timeText() const
{
    QString t = formatVideoTime(_position);
    if (_duration > 0)
        t += QStringLiteral(" / ") + formatVideoTime(_duration);
    return t;
}

bool VomoVideoMessage::controlsShown() const
{
    const bool output = _player->player() && _player->player()->isOpen();
    // Hovering counts only with an open player; playing or dragging the seek knob keeps the bar up
    // without it.
    return (output && _hovered) || _playing || _pendingSeek.has_value();
}

void VomoVideoMessage::seekTo(double fraction)
{
    _pendingSeek.reset();
    // The fraction is limited to 0..1 and turned into milliseconds: 0.25 of an 80 s video seeks to
    // 20000. Without a player only the pending drag is cleared.
    if (MpvMediaPlayer *p = _player->player())
        p->seek(qint64(std::llround(std::clamp(fraction, 0.0, 1.0) * _duration * 1000)));
    requestRepaint();
}

// Computes the geometry in coordinates relative to the message's own corner. In a frame 200 high
// the control bar starts at 136, the seek area covers 144 to 158 and the buttons 164 to 192. A
// caption adds its text height, 8 above it and 10 below.
QSizeF VomoVideoMessage::layout(qreal maxWidth)
{
    if (_failed)
        return _chip.layout(maxWidth);
    const qreal w = std::max<qreal>(0, std::min(chatMediaMaxWidth(), maxWidth));
    const qreal h = chatVideoFrameHeight();
    _video = QRectF(0, 0, w, h);
    _seek = QRectF(12, h - kBarHeight + 8, w - 24, 14);
    qreal total = h;
    _captionRect = {};
    const QString caption = _in.caption ? _in.caption->trimmed() : QString();
    if (!caption.isEmpty()) {
        const QFontMetricsF fm(vomoMediaFont(13));
        // Measured with the same font, width and wrapping that paint() uses, or the text would not
        // fit its rectangle. The height of 10000 only leaves room for wrapping.
        const QRectF text = fm.boundingRect(QRectF(0, 0, w - 24, 10000), Qt::TextWordWrap, caption);
        _captionRect = QRectF(12, h + 8, w - 24, std::ceil(text.height()));
        total = _captionRect.bottom() + 10;
    }
    _size = QSizeF(w, total);
    return _size;
}

QSizeF VomoVideoMessage::size() const
{
    return _failed ? _chip.size() : _size;
}

// 0 is play or pause at the left, 1 the popup and 2 the external opener at the right. In a frame
// 300 wide they start at 12, 228 and 260. paint() and mousePress() share these numbers, so the
// order must match the glyph list.
QRectF VomoVideoMessage::controlRect(int which) const
{
    const qreal y = _video.bottom() - 8 - kMini;
    switch (which) {
    case 0:
        return QRectF(12, y, kMini, kMini);
    case 1:
        return QRectF(_video.right() - 12 - 2 * kMini - 4, y, kMini, kMini);
    default:
        return QRectF(_video.right() - 12 - kMini, y, kMini, kMini);
    }
}

void VomoVideoMessage::paint(QPainter &painter, const QPointF &origin) const
{
    if (_failed) {
        _chip.paint(painter, origin);
        return;
    }
    loadThumbnail();
    const VomoColors &c = *_colors;
    const QColor border = vomoFrameBorder(c, _in.outgoing);
    painter.save();
    painter.translate(origin);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(QPointF(0, 0), _size);
    QPainterPath clip;
    clip.addRoundedRect(box, kRadius, kRadius);
    // Intersecting keeps whatever clip the caller has already set.
    painter.setClipPath(clip, Qt::IntersectClip);
    painter.fillRect(box, Qt::black);

    const MpvMediaPlayer *p = _player->player();
    // An open player without a frame yet does not count, so the thumbnail stays until there is a
    // picture to show.
    const bool output = p && p->isOpen() && !p->frame().isNull();
    auto cover = [&](const QImage &img) {
        // Fills the frame and crops the overflow evenly: a 1920 by 1080 picture in a 300 by 200
        // frame is drawn about 356 wide and loses about 28 on each side.
        QSizeF s = QSizeF(img.size()).scaled(_video.size(), Qt::KeepAspectRatioByExpanding);
        QRectF r(QPointF(0, 0), s);
        r.moveCenter(_video.center());
        painter.save();
        painter.setClipRect(_video, Qt::IntersectClip);
        painter.drawImage(r, img);
        painter.restore();
    };
    // Stays at 1, full black, when there is neither a frame nor a thumbnail. A paused frame and a
    // thumbnail are dimmed to set off the play orb.
    qreal scrim = 1;
    if (output) {
        cover(p->frame());
        scrim = _playing ? 0 : 0.28;
    } else if (!_thumbImage.isNull()) {
        cover(_thumbImage);
        scrim = 0.22;
    }
    if (scrim > 0)
        painter.fillRect(_video, QColor(0, 0, 0, int(scrim * 255)));
    if (!_playing && !_opening) {
        const QRectF orb(_video.center() - QPointF(26, 26), QSizeF(52, 52));
        paintLimeOrb(painter, orb, c);
        paintOrbGlyph(painter, orb, QStringLiteral("play"), 22, c.onAccent);
    }
    if (_opening)
        paintSpinner(painter, QRectF(_video.center() - QPointF(11, 11), QSizeF(22, 22)), Qt::white, 2, spinnerAngleNow());
    _overlay.paint(painter, _video);

    if (controlsShown()) {
        QLinearGradient g(0, _video.bottom() - kBarHeight, 0, _video.bottom());
        g.setColorAt(0, QColor(0, 0, 0, 0));
        g.setColorAt(1, QColor(0, 0, 0, int(0.72 * 255)));
        painter.fillRect(QRectF(0, _video.bottom() - kBarHeight, _video.width(), kBarHeight), g);
        // Seek bar.
        const bool enabled = seekEnabled();
        // A drag in progress wins over the playback position, so the knob follows the pointer and
        // not the video.
        const double fraction = _pendingSeek ? *_pendingSeek : (_duration > 0 ? std::clamp(_position / _duration, 0.0, 1.0) : 0.0);
        const QRectF track(_seek.left(), _seek.center().y() - 2, _seek.width(), 4);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(c.mutedFill, enabled ? 0.85 : 0.35));
        painter.drawRoundedRect(track, 2, 2);
        painter.setBrush(withAlpha(c.accent, enabled ? 1.0 : 0.4));
        painter.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * fraction, 4), 2, 2);
        if (enabled) {
            painter.setPen(QPen(QColor(255, 255, 255, int(0.9 * 255)), 1.5));
            painter.setBrush(c.accent);
            painter.drawEllipse(QPointF(track.left() + track.width() * fraction, track.center().y()), 5, 5);
        }
        const char *glyphs[] = {_playing ? "pause" : "play", "maximize", "external"};
        for (int i = 0; i < 3; ++i) {
            const QRectF r = controlRect(i);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(255, 255, 255, int(0.14 * 255)));
            painter.drawRoundedRect(r, 8, 8);
            const QRectF sq(r.center() - QPointF(7, 7), QSizeF(14, 14));
            const QString name = QString::fromLatin1(glyphs[i]);
            const QColor col = i == 0 ? c.accent : QColor(255, 255, 255, int(0.9 * 255));
            // Names missing from the common glyph set are drawn from the media icons instead.
            if (VomoGlyphs::has(name))
                VomoGlyphs::paint(painter, name, sq.translated(VomoOrbGlyph::opticalOffset(name, 14)), col, 2);
            else
                paintMediaIcon(painter, name, sq, col, 2);
        }
        painter.setPen(QColor(255, 255, 255, int(0.92 * 255)));
        painter.setFont(vomoMediaFont(11, QFont::Normal, true));
        const QRectF play = controlRect(0);
        // The text starts 8 after the play button and ends 4 before the popup button, hence the 12
        // taken from the width.
        painter.drawText(QRectF(play.right() + 8, play.top(), controlRect(1).left() - play.right() - 12, kMini),
                         Qt::AlignLeft | Qt::AlignVCenter, timeText());
    }
    if (!_captionRect.isEmpty()) {
        painter.fillRect(QRectF(0, _video.bottom(), box.width(), box.height() - _video.bottom()), c.cardBg);
        painter.setPen(QPen(border, 1));
        painter.drawLine(QPointF(0, _video.bottom() + 0.5), QPointF(box.width(), _video.bottom() + 0.5));
        painter.setPen(c.text);
        painter.setFont(vomoMediaFont(13));
        painter.drawText(_captionRect, Qt::TextWordWrap, _in.caption->trimmed());
    }
    painter.setClipping(false);
    painter.setPen(QPen(border, 1));
    painter.setBrush(Qt::NoBrush);
    // Drawn last so that it lies over picture and caption. The half-pixel inset keeps the 1 px
    // line inside the box.
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
    painter.restore();
}

double VomoVideoMessage::fractionAt(const QPointF &pos) const
{
    // Limited to 0..1, so a drag past either end of the bar stays at that end.
    return _seek.width() > 0 ? std::clamp((pos.x() - _seek.left()) / _seek.width(), 0.0, 1.0) : 0.0;
}

Qt::CursorShape VomoVideoMessage::cursorAt(const QPointF &pos) const
{
    if (_failed)
        return _chip.cursorAt(pos);
    return _video.contains(pos) ? Qt::PointingHandCursor : Qt::ArrowCursor;
}

bool VomoVideoMessage::mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods)
{
    if (_failed)
        return _chip.mousePress(pos, button, mods);
    if (button != Qt::LeftButton || !_video.contains(pos))
        return false;
    // _pressed records what was hit: 0 to 2 are the buttons, 3 the seek bar, 4 the rest of the
    // video, and -1 means no press. The action itself waits for the release.
    _pressed = 4;
    if (controlsShown()) {
        for (int i = 0; i < 3; ++i)
            if (controlRect(i).contains(pos))
                _pressed = i;
        // The hit area reaches 4 px above and below the seek area, making it 22 high. It still
        // ends 2 px above the buttons, so the two do not overlap.
        if (_pressed == 4 && seekEnabled() && _seek.adjusted(0, -4, 0, 4).contains(pos)) {
            _pressed = 3;
            _pendingSeek = fractionAt(pos);
            requestRepaint();
        }
    }
    return true;
}

bool VomoVideoMessage::mouseMove(const QPointF &pos, Qt::MouseButtons buttons)
{
    if (_failed)
        return _chip.mouseMove(pos, buttons);
    const bool hovered = _video.contains(pos);
    if (hovered != _hovered) {
        _hovered = hovered;
        requestRepaint();
    }
    // Only a drag on the seek bar claims the move; a change of hover repaints but returns false.
    if (_pressed == 3 && (buttons & Qt::LeftButton) && _seek.width() > 0) {
        _pendingSeek = fractionAt(pos);
        requestRepaint();
        return true;
    }
    return false;
}

bool VomoVideoMessage::mouseRelease(const QPointF &pos, Qt::MouseButton button)
{
    if (_failed)
        return _chip.mouseRelease(pos, button);
    if (button != Qt::LeftButton || _pressed < 0)
        return false;
    // Cleared before the action runs, so a callback that comes back into this object finds no
    // press pending.
    const int pressed = std::exchange(_pressed, -1);
    switch (pressed) {
    case 0:
        toggle();
        break;
    case 1:
        // The popup needs a player to hand over. Without one, or without a handler, the button
        // works like a click on the video, and while opening it does nothing.
        if (!_opening) {
            if (MpvMediaPlayer *p = _player->player(); p && onOpenPopup)
                onOpenPopup(p);
            else
                toggle();
        }
        break;
    case 2:
        openExternal();
        break;
    case 3:
        // reset() may have cleared the pending position between press and release.
        if (_pendingSeek)
            seekTo(*_pendingSeek);
        break;
    default:
        // Moving off the video before letting go cancels the click.
        if (_video.contains(pos))
            toggle();
        break;
    }
    return true;
}

} // namespace ostrel
