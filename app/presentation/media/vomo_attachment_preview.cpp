/*
 * Decides how a message's attachment is shown and implements the audio case. VomoAttachmentPreview
 * sorts the attachment into video, audio or file and owns the one block that draws it. For audio,
 * VomoMediaPreview opens the player on a tap, copies the player's signals into its own fields and
 * hands them to the voice pill through rebuild; after a failure a file chip takes the pill's
 * place. Opening and waveform loading are coroutines that may outlive the preview, so they reach
 * it through a weak pointer and check it after each wait. Repaint requests travel from the inner
 * block outwards.
 */
#include "presentation/media/vomo_attachment_preview.h"

#include "data/services/attachment_opener.h"
#include "data/services/media_address.h"
#include "presentation/media/vomo_media_paint.h"
#include "presentation/media/voice_waveform.h"
#include "presentation/media/vomo_video_message.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QRegularExpression>
#include <QTimer>

#include <chrono>
#include <cmath>

namespace ostrel {

// Accepts a time source from outside; without one it uses the steady clock, which changes of the
// system time do not affect.
ThrottledMediaClock::ThrottledMediaClock(std::function<qint64()> now) : _now(std::move(now))
{
    if (!_now) {
        _now = [] {
            return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
        };
    }
}

// The stored time moves only when a tick is let through, so refused ticks do not delay the next
// one. Calls at 0, half an interval and a full interval give true, false, true.
bool ThrottledMediaClock::tick()
{
    const qint64 t = _now();
    if (_last && t - *_last < kIntervalMs)
        return false;
    _last = t;
    return true;
}

QString formatMediaLength(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        seconds = 0;
    const qint64 m = qint64(std::llround(seconds * 1000)) * 1000; // microseconds
    const qint64 hours = m / 3600000000LL;
    const qint64 minutes = m / 60000000LL - hours * 60;
    const qint64 secs = m / 1000000LL - (m / 60000000LL) * 60;
    const QString mm = QStringLiteral("%1").arg(minutes, 2, 10, QLatin1Char('0'));
    const QString ss = QStringLiteral("%1").arg(secs, 2, 10, QLatin1Char('0'));
    if (hours > 0)
        return QString::number(hours) + QLatin1Char(':') + mm + QLatin1Char(':') + ss;
    return mm + QLatin1Char(':') + ss;
}

std::vector<double> placeholderVoiceBars()
{
    std::vector<double> bars;
    // Multiplying by 7 modulo 18 scatters the heights: the first four are 2/18, 9/18, 16/18 and
    // 5/18. At i = 5 the sum reaches 19/18, which is why the upper clamp is needed.
    for (int i = 0; i < 16; ++i)
        bars.push_back(std::clamp((double((7 * i) % 18) + 2) / 18.0, 0.1, 1.0));
    return bars;
}

// A MIME type of another kind does not rule audio out, as the extension is still tried; the
// extension has to be the last thing in the address.
bool isAudioAttachment(const QString &url, const std::optional<QString> &mime)
{
    if (mime && mime->startsWith(QLatin1String("audio/")))
        return true;
    static const QRegularExpression re(QStringLiteral("\\.(mp3|m4a|aac|ogg|opus|wav|flac)$"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re.match(url).hasMatch();
}

// ---- voice pill

VomoVoicePill::VomoVoicePill(VomoColorsPtr colors) : _colors(std::move(colors)), _bars(placeholderVoiceBars()) {}

VomoVoicePill::~VomoVoicePill() = default;

// Built anew for each paint, so a change of colours needs a repaint but no layout.
VomoVoicePill::Look VomoVoicePill::look() const
{
    const VomoColors &c = *_colors;
    return {c.accent, c.chipBg, c.border, c.mutedFill, c.onAccent, c.textMuted};
}

// The timer is created on the first loading state and then reused. It just asks for repaints,
// about 30 a second; the angle itself is taken from the clock in paint.
void VomoVoicePill::setLoading(bool loading)
{
    _loading = loading;
    if (loading && !_spin) {
        _spin = std::make_unique<QTimer>();
        _spin->setInterval(33);
        QObject::connect(_spin.get(), &QTimer::timeout, [this] { requestRepaint(); });
    }
    if (_spin) {
        if (loading)
            _spin->start();
        else
            _spin->stop();
    }
}

void VomoVoicePill::setProgress(double progress)
{
    // A non-finite progress becomes 0 here, since clamping would let NaN through to the bar count.
    _progress = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
}

// The label's width decides how much room the bars get, so layout has to run again after a change,
// as VomoMediaPreview::rebuild does.
void VomoVoicePill::setTimeLabel(const QString &label)
{
    _time = label;
}

void VomoVoicePill::setBars(std::vector<double> bars)
{
    _bars = std::move(bars);
}

// Places the bars from left to right, each with a margin of 1 on both sides, and marks the leading
// share of them as played. It depends on its arguments alone.
std::vector<VomoVoicePill::Bar> VomoVoicePill::layoutBars(const std::vector<double> &bars, double progress,
                                                          qreal width, qreal height)
{
    const int n = int(bars.size());
    std::vector<Bar> out;
    if (n == 0)
        return out;
    // Rounds to whole bars: progress 0.5 of 32 bars marks 16, and 0.01 marks none.
    const int played = std::clamp(int(std::lround(progress * n)), 0, n);
    const qreal w = width > 0 && std::isfinite(width) ? width : 5.0 * n;
    // A width of 160 for 32 bars leaves (160 - 64) / 32 = 3 each, and 100 leaves 1.125. Without a
    // usable width, 5 per bar is assumed, which gives the full 3.
    const qreal barWidth = std::clamp((w - 2.0 * n) / n, 0.0, 3.0);
    qreal x = 0;
    for (int i = 0; i < n; ++i) {
        double v = bars[size_t(i)];
        if (!std::isfinite(v))
            v = 0.25;
        // Heights run from 4 to 22, so silence still shows a stub; 0.5 gives 13.
        const qreal h = 4 + 18 * std::clamp(v, 0.0, 1.0);
        x += 1;
        out.push_back({QRectF(x, (height - h) / 2, barWidth, h), i < played});
        x += barWidth + 1;
    }
    return out;
}

// Works inwards from both ends: the orb on the left and the time label on the right take their
// room first, and the bars get what is left, less a gap of 10 on either side. paint and the mouse
// handlers use the size stored here, so this must run before them.
QSizeF VomoVoicePill::layout(qreal maxWidth)
{
    const qreal w = std::min(kMaxWidth, std::max<qreal>(0, maxWidth));
    _size = QSizeF(w, kHeight);
    const QFontMetricsF tm(vomoMediaFont(12, QFont::Normal, true));
    const qreal timeW = std::ceil(tm.horizontalAdvance(_time));
    const qreal orbRight = 6 + kOrb;
    _timeRect = QRectF(w - 12 - timeW, 0, timeW, kHeight);
    _barsRect = QRectF(orbRight + 10, 0, std::max<qreal>(0, _timeRect.left() - 10 - (orbRight + 10)), kHeight);
    return _size;
}

void VomoVoicePill::paint(QPainter &painter, const QPointF &origin) const
{
    const Look l = look();
    painter.save();
    painter.translate(origin);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(QPointF(0, 0), _size);
    painter.setPen(QPen(l.border, 1));
    painter.setBrush(_pressed ? alphaBlend(withAlpha(l.border, 0.35), l.background) : l.background);
    // The inset of half a unit keeps the one-unit border inside the box.
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);

    const QRectF orb(6, (kHeight - kOrb) / 2, kOrb, kOrb);
    paintLimeOrb(painter, orb, *_colors);
    if (_loading) {
        paintSpinner(painter, QRectF(orb.center() - QPointF(8, 8), QSizeF(16, 16)), Qt::white, 2, spinnerAngleNow());
    } else {
        paintOrbGlyph(painter, orb, _playing ? QStringLiteral("pause") : QStringLiteral("play"), 18, l.glyph);
    }

    painter.setPen(Qt::NoPen);
    for (const Bar &b : layoutBars(_bars, _progress, _barsRect.width(), kHeight)) {
        painter.setBrush(b.played ? l.played : withAlpha(l.unplayed, l.unplayed.alphaF() * 0.75));
        const QRectF r = b.rect.translated(_barsRect.left(), 0);
        painter.drawRoundedRect(r, r.width() / 2, r.width() / 2);
    }

    painter.setFont(vomoMediaFont(12, QFont::Normal, true));
    painter.setPen(l.time);
    painter.drawText(_timeRect, Qt::AlignRight | Qt::AlignVCenter, _time);
    painter.restore();
}

bool VomoVoicePill::mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers)
{
    if (button != Qt::LeftButton || !QRectF(QPointF(0, 0), _size).contains(pos))
        return false;
    _pressed = true;
    requestRepaint();
    return true;
}

// A press that began here is consumed even when the pointer has left the pill; the tap fires only
// if the release is inside too. The pressed state is cleared before the callback, which may itself
// change the pill.
bool VomoVoicePill::mouseRelease(const QPointF &pos, Qt::MouseButton button)
{
    if (!_pressed || button != Qt::LeftButton)
        return false;
    _pressed = false;
    requestRepaint();
    if (QRectF(QPointF(0, 0), _size).contains(pos) && _onTap)
        _onTap();
    return true;
}

// ---- audio preview

VomoMediaPreview::VomoMediaPreview(Input input, VomoColorsPtr colors, VoiceWaveformLoader waveform)
    : _in(std::move(input)), _colors(std::move(colors)), _waveform(std::move(waveform)),
      _player(false, _in.ownMedia), _bars(placeholderVoiceBars()), _pill(_colors),
      _chip(_in.url, _in.mime, _in.fileName, std::nullopt, [this] {
          if (onOpenExternal)
              onOpenExternal(_in);
      }, false, _colors),
      _self(std::make_shared<VomoMediaPreview *>(this))
{
    if (!_waveform) {
        // The loader takes key, mime, nonce, url, while loadVoiceWaveform takes url, mime, key,
        // nonce. Key, MIME type and nonce share one type, so a mix-up would still compile.
        _waveform = [](std::optional<QString> key, std::optional<QString> mime, std::optional<QString> nonce,
                       QString url) { return loadVoiceWaveform(std::move(url), std::move(mime), std::move(key), std::move(nonce)); };
    }
    // The chip's handler reads this member at the moment of the tap, so an owner can replace it
    // after construction.
    onOpenExternal = [](const Input &in) {
        ChatAttachment a;
        a.url = in.url;
        a.key = in.key.value_or(QString());
        a.mimeType = in.mime;
        a.fileName = in.fileName;
        a.nonce = in.nonce.value_or(QString());
        a.ownMedia = in.ownMedia;
        openChatAttachmentUrl(nullptr, a);
    };
    _pill.setOnTap([this] { toggle(); });
    _pill.onRepaint = [this] { requestRepaint(); };
    _chip.onRepaint = [this] { requestRepaint(); };
    rebuild();
}

// The shared pointer target is cleared first, so a coroutine resumed during the teardown finds no
// preview. The listeners go before the player is disposed of, because they capture this and must
// not run on a dying object.
VomoMediaPreview::~VomoMediaPreview()
{
    *_self = nullptr;
    detachListeners();
    _player.dispose();
}

void VomoMediaPreview::setColors(VomoColorsPtr colors)
{
    _colors = colors;
    _pill.setColors(colors);
    _chip.setColors(std::move(colors));
}

// Both blocks exist all the time and _failed picks the one that is laid out, painted and given the
// mouse.
VomoRowBlock &VomoMediaPreview::current()
{
    return _failed ? static_cast<VomoRowBlock &>(_chip) : _pill;
}

const VomoRowBlock &VomoMediaPreview::current() const
{
    return _failed ? static_cast<const VomoRowBlock &>(_chip) : _pill;
}

// Pushes the whole state into the pill, so call it after changing a field. Position 15 of 60
// seconds gives progress 0.25 and the label "01:00", the full length and not the time played; an
// unknown length gives 0 and dashes, which also avoids a division by zero.
void VomoMediaPreview::rebuild()
{
    _pill.setLoading(_loading);
    _pill.setPlaying(_playing);
    _pill.setProgress(_duration > 0 ? std::clamp(_position / _duration, 0.0, 1.0) : 0.0);
    _pill.setTimeLabel(_duration > 0 ? formatMediaLength(_duration) : QStringLiteral("--:--"));
    _pill.setBars(_bars);
    // The label's width or the choice of block may have changed, so the layout is repeated with
    // the last width the host gave.
    if (_maxWidth > 0)
        current().layout(_maxWidth);
    requestRepaint();
}

void VomoMediaPreview::toggle()
{
    runToggle(_self);
}

// Does not touch this: after an await the preview may be gone, so v must not be used again and
// alive() is asked anew.
QCoro::Task<> VomoMediaPreview::runToggle(std::weak_ptr<VomoMediaPreview *> weak)
{
    auto alive = [&weak]() -> VomoMediaPreview * {
        const auto s = weak.lock();
        return s ? *s : nullptr;
    };
    VomoMediaPreview *v = alive();
    // Taps are ignored while an earlier one is still opening the player.
    if (!v || v->_loading)
        co_return;
    // Only a running player is paused here; a paused one goes through open() again, like the first
    // tap.
    if (MpvMediaPlayer *p = v->_player.player(); p && p->isOpen() && v->_playing) {
        p->pause();
        co_return;
    }
    v->_loading = true;
    v->rebuild();
    // Not awaited, so the bars are prepared while the player opens.
    v->ensureWaveform();
    // A copy in the coroutine frame keeps the arguments valid even if the preview is destroyed
    // during the open.
    const Input in = v->_in;
    try {
        MpvMediaPlayer *player = co_await v->_player.open(in.url, in.key, in.nonce);
        if (VomoMediaPreview *now = alive())
            now->attachListeners(player);
    } catch (...) {
        if (VomoMediaPreview *now = alive())
            now->_failed = true;
    }
    if (VomoMediaPreview *now = alive()) {
        // Reached after success and failure alike, so the spinner stops in both cases and rebuild
        // shows the pill or the chip.
        now->_loading = false;
        now->rebuild();
    }
}

// The flag is set before the load starts and stays set, so a preview asks once; if that fails, the
// placeholder bars remain.
void VomoMediaPreview::ensureWaveform()
{
    if (_waveformRequested || !_waveform)
        return;
    _waveformRequested = true;
    runWaveform(_self, _waveform, _in);
}

// Takes loader and input by value because both are needed across the await, when the preview may
// no longer exist.
QCoro::Task<> VomoMediaPreview::runWaveform(std::weak_ptr<VomoMediaPreview *> weak, VoiceWaveformLoader loader,
                                            Input in)
{
    std::vector<double> bars;
    try {
        bars = co_await loader(in.key, in.mime, in.nonce, in.url);
    } catch (...) {
        co_return;
    }
    const auto s = weak.lock();
    if (!s || !*s || bars.empty())
        co_return;
    (*s)->_bars = std::move(bars);
    (*s)->rebuild();
}

void VomoMediaPreview::detachListeners()
{
    for (const auto &c : _subscriptions)
        QObject::disconnect(c);
    _subscriptions.clear();
}

// Old connections are cut first, so opening again does not make a signal arrive twice. The
// handlers capture this without a context object, which is why each connection is kept for
// detachListeners.
void VomoMediaPreview::attachListeners(MpvMediaPlayer *player)
{
    detachListeners();
    if (!player)
        return;
    // Signals sent before the connections below were made are lost, so the current state is read
    // directly.
    _playing = player->playing();
    if (player->durationMs() > 0)
        _duration = double(player->durationMs()) / 1000.0;
    _subscriptions.push_back(QObject::connect(player, &MpvMediaPlayer::positionChanged, [this](qint64 ms) {
        // Positions that come too soon are dropped rather than postponed, which limits how often
        // the row is rebuilt.
        if (!_clock.tick())
            return;
        _position = double(ms) / 1000.0;
        rebuild();
    }));
    _subscriptions.push_back(QObject::connect(player, &MpvMediaPlayer::durationChanged, [this](qint64 ms) {
        // A length of zero or less is ignored, so a known duration is not wiped out.
        if (ms <= 0)
            return;
        _duration = double(ms) / 1000.0;
        rebuild();
    }));
    _subscriptions.push_back(QObject::connect(player, &MpvMediaPlayer::playingChanged, [this](bool playing) {
        if (playing == _playing)
            return;
        if (!playing)
            _clock.reset();
        _playing = playing;
        rebuild();
    }));
    // Covers errors after a successful open; those during the open arrive as exceptions in
    // runToggle.
    _subscriptions.push_back(QObject::connect(player, &MpvMediaPlayer::errorOccurred, [this](const QString &) {
        _failed = true;
        rebuild();
    }));
    rebuild();
}

QSizeF VomoMediaPreview::layout(qreal maxWidth)
{
    _maxWidth = maxWidth;
    return current().layout(maxWidth);
}

QSizeF VomoMediaPreview::size() const
{
    return current().size();
}

void VomoMediaPreview::paint(QPainter &painter, const QPointF &origin) const
{
    current().paint(painter, origin);
}

Qt::CursorShape VomoMediaPreview::cursorAt(const QPointF &pos) const
{
    return current().cursorAt(pos);
}

bool VomoMediaPreview::mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods)
{
    return current().mousePress(pos, button, mods);
}

bool VomoMediaPreview::mouseRelease(const QPointF &pos, Qt::MouseButton button)
{
    return current().mouseRelease(pos, button);
}

// ---- choice

VomoAttachmentPreview::Kind VomoAttachmentPreview::kindOf(const QString &url, const std::optional<QString> &mime)
{
    // Video is asked first, so an attachment that passes both tests is shown as video.
    if (isVideoAttachment(url, mime))
        return Kind::video;
    if (isAudioAttachment(url, mime))
        return Kind::audio;
    return Kind::file;
}

VomoAttachmentPreview::VomoAttachmentPreview(Input input, VomoColorsPtr colors, VideoBlockFactory video,
                                             VoiceWaveformLoader waveform)
    : _kind(kindOf(input.url, input.mime))
{
    if (_kind == Kind::video) {
        if (video) {
            _content = video(input, colors);
        } else {
            // Filled by position, so the order must follow the struct's fields.
            VomoVideoMessage::Input in{input.url, input.mime, input.caption, input.outgoing, input.uploading,
                                       input.localId, input.key, input.nonce, input.fileName};
            auto message = std::make_unique<VomoVideoMessage>(std::move(in), colors);
            message->onOpenPopup = input.onOpenPopup;
            if (input.onOpen) {
                // The lambda keeps its own copy, because input ends with this constructor. Without
                // onOpen the message's own handler stays in place.
                auto open = input.onOpen;
                message->onOpenExternal = [open](const VomoVideoMessage::Input &) { open(); };
            }
            _content = std::move(message);
        }
    }
    if (!_content && _kind == Kind::audio) {
        VomoMediaPreview::Input in{input.url, input.mime, input.key, input.nonce, input.fileName, input.outgoing};
        auto preview = std::make_unique<VomoMediaPreview>(std::move(in), colors, std::move(waveform));
        if (input.onOpen) {
            auto open = input.onOpen;
            preview->onOpenExternal = [open](const VomoMediaPreview::Input &) { open(); };
        }
        _content = std::move(preview);
    }
    // Also catches a video factory that returned nothing, so _content is set from here on.
    if (!_content)
        _content = std::make_unique<VomoFileAttachmentChip>(input.url, input.mime, input.fileName, input.fileSize,
                                                            input.onOpen, input.outgoing, colors);
    // The lambda holds this object's address, so the preview must stay where it was built.
    _content->onRepaint = [this] { requestRepaint(); };
}

} // namespace ostrel
