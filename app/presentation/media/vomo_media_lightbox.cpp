/*
 * Shows one picture of a list at a time over the whole parent, with zoom, rotation, paging,
 * download, reply and forward. show() creates the widget and waits until close() emits closed().
 * Input changes _index or _matrix: showImage() makes the picture for _index, and paintEvent()
 * draws it through _matrix. controls() computes the button rects afresh for painting and for hit
 * tests alike, so what is drawn and what can be clicked agree. The shared _alive flag lets a
 * download that outlasts the widget stop before it touches any member.
 */
#include "presentation/media/vomo_media_lightbox.h"

#include "presentation/shell/global_key_router.h"

#include "l10n/app_localizations.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/media/vomo_media_paint.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/widgets/vomo_glyphs.h"

#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>

#include <cmath>

namespace ostrel {

namespace {

// Besides sizing the header, this tells header buttons from the others in paintEvent(), by their
// top edge.
constexpr qreal kHeaderHeight = 64;
constexpr qreal kNavButton = 44;

// Takes the lengths of the matrix rows, so rotation does not disturb the result: scale 2 turned by
// 90 degrees has m11 0 and m12 2, which still gives 2.
double axisScale(const QTransform &m)
{
    return std::max(std::hypot(m.m11(), m.m12()), std::hypot(m.m21(), m.m22()));
}

// The direction of the turned x axis, between -pi and pi; a quarter turn gives pi / 2.
double axisAngle(const QTransform &m)
{
    return std::atan2(m.m12(), m.m11());
}

// `m` then a change about a centre point.
QTransform aboutCentre(const QTransform &m, const QPointF &c, const QTransform &change)
{
    // Qt applies the factors from left to right: the old matrix, the centre moved to the origin,
    // the change, and the move back. The point at the centre therefore stays where it is.
    return m * QTransform::fromTranslate(-c.x(), -c.y()) * change * QTransform::fromTranslate(c.x(), c.y());
}

} // namespace

VomoMediaLightbox::VomoMediaLightbox(QStringList urls, int index, QList<MediaKeyNonce> keys,
                                     QList<std::optional<QString>> names, std::optional<MediaLightboxCaption> caption,
                                     const AppLocalizations &texts, MediaLightboxActions actions, VomoColorsPtr colors,
                                     QWidget *parent)
    : QWidget(parent), _urls(std::move(urls)), _keys(std::move(keys)), _names(std::move(names)),
      _caption(std::move(caption)), _texts(texts), _actions(std::move(actions)), _colors(std::move(colors))
{
    // One empty entry keeps _urls[_index] valid and gives the clamp below a proper range.
    if (_urls.isEmpty())
        _urls << QString();
    // With three URLs, an index of 7 becomes 2 and -1 becomes 0.
    _index = std::clamp(index, 0, int(_urls.size()) - 1);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setAccessibleName(vomoPick(texts, "Close image viewer", "Закрыть просмотр", "Закрити перегляд"));
    _toastTimer.setSingleShot(true);
    connect(&_toastTimer, &QTimer::timeout, this, [this] {
        _toast.reset();
        update();
    });
    if (parent) {
        // The filter lets the viewer follow later size changes of its parent.
        parent->installEventFilter(this);
        setGeometry(parent->rect());
    }
    // The router keeps the handler outside this widget, so it goes through a guarded pointer; the
    // destructor also removes it.
    QPointer<VomoMediaLightbox> self(this);
    _escKey = GlobalKeyRouter::instance().add([self](const ShellKey &key) {
        if (!self || self->_closed || !self->isVisible() || key.key != Qt::Key_Escape)
            return false;
        // A key event that names no window is accepted; one from another window is left alone.
        if (key.window && key.window != self->window())
            return false;
        self->close();
        return true;
    });
    // Comes after setGeometry(), because showImage() derives the decode size from width().
    showImage();
}

VomoMediaLightbox::~VomoMediaLightbox()
{
    GlobalKeyRouter::instance().remove(_escKey);
    *_alive = false;
}

bool VomoMediaLightbox::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    // The event is only observed, so the parent still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

QCoro::Task<> VomoMediaLightbox::show(QWidget *context, QStringList urls, int index, QList<MediaKeyNonce> keys,
                                      QList<std::optional<QString>> names, std::optional<MediaLightboxCaption> caption,
                                      const AppLocalizations &texts, MediaLightboxActions actions)
{
    if (urls.isEmpty() || !context)
        co_return;
    QWidget *window = context->window();
    // The window owns the viewer and may delete it during the wait; the pointer then becomes null
    // and the last step is skipped.
    QPointer<VomoMediaLightbox> box = new VomoMediaLightbox(std::move(urls), index, std::move(keys), std::move(names),
                                                            std::move(caption), texts, std::move(actions),
                                                            VomoColors::dark(), window);
    // Qualified because the static show() of this class hides the inherited one.
    box->QWidget::show();
    box->raise();
    box->setFocus(Qt::OtherFocusReason);
    co_await qCoro(box.data(), &VomoMediaLightbox::closed);
    // Deferred, as close() may still be on the call stack when the wait ends.
    if (box)
        box->deleteLater();
}

void VomoMediaLightbox::showImage()
{
    VomoCachedImageSpec s;
    s.url = _urls[_index];
    s.fit = VomoImageFit::contain;
    s.lazy = false;
    s.background = QColor(Qt::transparent);
    // At least 1, so a widget without width still asks for a usable decode size.
    const qreal w = std::max(1, width());
    s.decodeWidth = 0.82 * w;
    const qreal dpr = devicePixelRatioF() > 0 ? devicePixelRatioF() : 2.0;
    // The same 0.82 share that imageRect() allows, in device pixels: a width of 1000 at a ratio of
    // 2 asks for about 1640.
    s.maxDecodePx = int(std::ceil(dpr * 0.82 * w));
    if (_index < _keys.size()) {
        s.mediaKey = _keys[_index].key;
        s.mediaNonce = _keys[_index].nonce;
    }
    // Replaces the previous picture object, which is destroyed here.
    _image = std::make_unique<VomoCachedImage>(std::move(s), _colors);
    _image->setDevicePixelRatio(dpr);
    _image->onRepaint = [this] { update(); };
    update();
}

bool VomoMediaLightbox::transformed() const
{
    // The small tolerances absorb rounding, for example after four quarter turns. A scale below 1
    // does not count, so it neither stops paging nor brings up the reset button.
    return _lastScale > 1.001 || std::abs(_lastAngle) > 0.001;
}

void VomoMediaLightbox::setMatrix(const QTransform &m)
{
    _matrix = m;
    onTransform();
    update();
}

void VomoMediaLightbox::onTransform()
{
    const double s = axisScale(_matrix);
    const double a = axisAngle(_matrix);
    // Only a noticeable change of scale or angle is recorded. Panning alters neither, so it leaves
    // _redraws as it is.
    if (std::abs(s - _lastScale) > 0.002 || std::abs(a - _lastAngle) > 0.002) {
        _lastScale = s;
        _lastAngle = a;
        ++_redraws;
    }
}

void VomoMediaLightbox::zoomBy(double factor)
{
    const double s = axisScale(_matrix);
    // The limit applies to the resulting scale, not to the factor. If the maximum were 4, doubling
    // from 3 would aim at 6, stop at 4 and apply 4 / 3.
    const double t = std::clamp(factor * s, kMinScale, kMaxScale);
    // Already at the limit, so there is nothing to change or repaint.
    if (std::abs(t - s) < 0.0001)
        return;
    setMatrix(aboutCentre(_matrix, QPointF(width() / 2.0, height() / 2.0), QTransform::fromScale(t / s, t / s)));
}

void VomoMediaLightbox::rotateBy(double radians)
{
    QTransform r;
    // With y pointing down, a positive angle turns the picture clockwise.
    r.rotateRadians(radians);
    setMatrix(aboutCentre(_matrix, QPointF(width() / 2.0, height() / 2.0), r));
}

void VomoMediaLightbox::resetTransform()
{
    if (!_matrix.isIdentity())
        setMatrix(QTransform());
}

void VomoMediaLightbox::next()
{
    // Paging stops at the last image and does not wrap round.
    if (_index >= count() - 1)
        return;
    ++_index;
    showImage();
    // Zoom, rotation and pan belong to one picture and are not carried over to the next.
    resetTransform();
}

void VomoMediaLightbox::prev()
{
    if (_index <= 0)
        return;
    --_index;
    showImage();
    resetTransform();
}

void VomoMediaLightbox::gestureEnded(double velocityX)
{
    // While the picture is zoomed in or turned, a drag never changes the image.
    if (transformed())
        return;
    // Speed is in pixels per second; a fling to the right brings the previous image, one to the
    // left the next.
    if (velocityX > 400)
        prev();
    else if (velocityX < -400)
        next();
}

void VomoMediaLightbox::close()
{
    // Makes closed() go out once even if several inputs ask to close. The flag is set before
    // hide() and the signal, so a nested call returns here.
    if (_closed)
        return;
    _closed = true;
    _toastTimer.stop();
    hide();
    emit closed();
}

void VomoMediaLightbox::showToast(const QString &text)
{
    // Restarting the timer gives a new message its full two seconds, even when it replaces an
    // older one.
    _toastTimer.stop();
    _toast = text;
    _toastTimer.start(2000);
    update();
}

QCoro::Task<> VomoMediaLightbox::download()
{
    // The address, keys and name are gathered before the wait, so paging during the download does
    // not alter what is saved.
    ChatAttachment a;
    a.url = _urls[_index];
    if (_index < _keys.size()) {
        a.key = _keys[_index].key.value_or(QString());
        a.nonce = _keys[_index].nonce.value_or(QString());
    }
    if (_caption && _caption->message) {
        a.mimeType = _caption->message->attachmentMime;
        a.ownMedia = _caption->message->isOutgoing;
    }
    // The image's own name comes first; the name stored with the message is the fallback.
    if (_index < _names.size() && _names[_index])
        a.fileName = _names[_index];
    else if (_caption && _caption->message)
        a.fileName = _caption->message->attachmentName;
    // This copy keeps the flag readable after the widget is gone.
    auto alive = _alive;
    ChatDownloadResult result = ChatDownloadResult::failed;
    if (_actions.download)
        result = co_await _actions.download(a);
    else
        result = co_await downloadChatAttachment(a);
    // The flag has to be tested first, since _closed is a member and may no longer exist.
    if (!*alive || _closed)
        co_return;
    // Any result other than these two ends without a message.
    if (result == ChatDownloadResult::savedFile)
        showToast(vomoPick(_texts, "Image saved.", "Изображение сохранено.", "Зображення збережено."));
    else if (result == ChatDownloadResult::failed)
        showToast(vomoPick(_texts, "Could not save image.", "Не удалось сохранить изображение.",
                           "Не вдалося зберегти зображення."));
}

void VomoMediaLightbox::reply()
{
    if (!_caption || !_caption->message)
        return;
    // Runs before close(), which may lead to the viewer's deletion. The viewer closes even if no
    // reply action is set.
    if (_actions.reply)
        _actions.reply(*_caption->message);
    close();
}

void VomoMediaLightbox::forward()
{
    if (!_caption || !_caption->message)
        return;
    // Unlike reply(), this leaves the viewer open and passes it to the action.
    if (_actions.forward)
        _actions.forward(this, *_caption->message);
}

QString VomoMediaLightbox::counterText() const
{
    // The index counts from 0 and the text from 1: the first of three reads "1 / 3". A lone image
    // gives an empty text, and paintEvent() then draws no counter.
    return count() > 1 ? QString::number(_index + 1) + QStringLiteral(" / ") + QString::number(count()) : QString();
}

QString VomoMediaLightbox::timeText() const
{
    if (!_caption)
        return {};
    const QLocale locale(_texts.localeName());
    // The timestamp is shown in local time, with the month name in the language of the app's
    // texts.
    return locale.toString(QDateTime::fromMSecsSinceEpoch(_caption->timestampMs), QStringLiteral("d MMM yyyy HH:mm"));
}

QString VomoMediaLightbox::avatarLetter() const
{
    if (!_caption)
        return {};
    const QString s = _caption->senderName.trimmed();
    // A blank sender name gives "?" so the circle is not left empty.
    return s.isEmpty() ? QStringLiteral("?") : s.left(1).toUpper();
}

QString VomoMediaLightbox::labelOf(const QString &c) const
{
    const AppLocalizations &t = _texts;
    if (c == QLatin1String("download"))
        return vomoPick(t, "Download", "Скачать", "Завантажити");
    if (c == QLatin1String("forward"))
        return vomoPick(t, "Forward", "Переслать", "Переслати");
    if (c == QLatin1String("reply"))
        return vomoPick(t, "Reply", "Ответить", "Відповісти");
    if (c == QLatin1String("close"))
        return vomoPick(t, "Close", "Закрыть", "Закрити");
    if (c == QLatin1String("zoomOut"))
        return vomoPick(t, "Zoom out", "Уменьшить", "Зменшити");
    if (c == QLatin1String("zoomIn"))
        return vomoPick(t, "Zoom in", "Увеличить", "Збільшити");
    if (c == QLatin1String("rotate"))
        return vomoPick(t, "Rotate", "Повернуть", "Повернути");
    if (c == QLatin1String("reset"))
        return vomoPick(t, "Reset", "Сбросить", "Скинути");
    // The empty name from controlAt() also ends here, and event() then hides the tooltip.
    return {}; // previous and next have no tooltip
}

// Depends on the widget size, the index, the caption's message and the transform, so a kept result
// goes stale when one of them changes. The order matters too: controlAt() returns the first match.
QList<QPair<QString, QRectF>> VomoMediaLightbox::controls() const
{
    QList<QPair<QString, QRectF>> out;
    const qreal w = width(), h = height();
    if (count() > 1) {
        if (_index > 0)
            out.append({QStringLiteral("prev"), QRectF(16, h / 2 - kNavButton / 2, kNavButton, kNavButton)});
        if (_index < count() - 1)
            out.append({QStringLiteral("next"), QRectF(w - 16 - kNavButton, h / 2 - kNavButton / 2, kNavButton, kNavButton)});
    }
    const qreal hb = std::min<qreal>(VomoLayout::touchTapSize(), 40);
    const qreal gap = w < 400 ? 4 : 8;
    QStringList header{QStringLiteral("close")};
    if (_caption && _caption->message)
        header << QStringLiteral("reply") << QStringLiteral("forward");
    header << QStringLiteral("download");
    // The header is filled from the right edge leftwards, so close is outermost. At a width of
    // 1000 with buttons of 40 and gaps of 8, the left edges are 944, 896, 848 and 800.
    qreal x = w - 16;
    for (const QString &name : header) {
        x -= hb;
        out.append({name, QRectF(x, (kHeaderHeight - hb) / 2, hb, hb)});
        x -= gap;
    }
    const qreal bb = VomoLayout::touchTapSize();
    QStringList bottom{QStringLiteral("zoomOut"), QStringLiteral("zoomIn"), QStringLiteral("rotate")};
    if (transformed())
        bottom << QStringLiteral("reset");
    // Three buttons of 44 with two gaps of 12 make 156, so on a width of 1000 the row starts at
    // 422. The reset button widens the row and shifts the others left.
    const qreal rowW = bottom.size() * bb + (bottom.size() - 1) * 12;
    qreal bx = (w - rowW) / 2;
    for (const QString &name : bottom) {
        out.append({name, QRectF(bx, h - 16 - bb, bb, bb)});
        bx += bb + 12;
    }
    return out;
}

QString VomoMediaLightbox::controlAt(const QPointF &pos) const
{
    for (const auto &[name, r] : controls()) {
        // The click area reaches 2 pixels past the drawn button on each side.
        if (QRectF(r).adjusted(-2, -2, 2, 2).contains(pos))
            return name;
    }
    return {};
}

void VomoMediaLightbox::runControl(const QString &name)
{
    // An empty or unknown name matches nothing and has no effect.
    if (name == QLatin1String("prev"))
        prev();
    else if (name == QLatin1String("next"))
        next();
    else if (name == QLatin1String("close"))
        close();
    else if (name == QLatin1String("reply"))
        reply();
    else if (name == QLatin1String("forward"))
        forward();
    else if (name == QLatin1String("download"))
        download();
    else if (name == QLatin1String("zoomIn"))
        zoomBy(kZoomStep);
    else if (name == QLatin1String("zoomOut"))
        zoomBy(1 / kZoomStep);
    else if (name == QLatin1String("rotate"))
        rotateBy(M_PI / 2);
    else if (name == QLatin1String("reset"))
        resetTransform();
}

QRectF VomoMediaLightbox::imageRect() const
{
    const qreal maxW = 0.82 * width(), maxH = 0.72 * height();
    QSizeF s(maxW, maxH);
    // Until a picture is decoded, the whole allowed box is used. In a window of 1000 by 1000 the
    // box is 820 by 720, and an image of 2000 by 1000 becomes 820 by 410. Small images are
    // enlarged to fit as well.
    if (const QImage &img = _image->image(); !img.isNull())
        s = QSizeF(img.size()).scaled(QSizeF(maxW, maxH), Qt::KeepAspectRatio);
    QRectF r(QPointF(0, 0), s);
    r.moveCenter(QPointF(width() / 2.0, height() / 2.0));
    return r;
}

void VomoMediaLightbox::paintButton(QPainter &p, const QRectF &r, const QString &icon, qreal iconSize) const
{
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, int(0.14 * 255)));
    p.drawEllipse(r);
    const QRectF sq(r.center() - QPointF(iconSize / 2, iconSize / 2), QSizeF(iconSize, iconSize));
    // The shared glyph set is asked first; names it lacks are drawn by the media icons.
    if (VomoGlyphs::has(icon))
        VomoGlyphs::paint(p, icon, sq, Qt::white, 2);
    else
        paintMediaIcon(p, icon, sq, Qt::white, 2);
}

void VomoMediaLightbox::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(0, 0, 0, int(0.92 * 255)));
    const QRectF ir = imageRect();
    // Done on each paint, because a resize changes the width the picture has to fill.
    _image->layout(ir.width());
    p.save();
    // Combined with the painter's existing transform rather than replacing it, and undone by
    // restore() so the header and buttons stay in place.
    p.setTransform(_matrix, true);
    _image->paintIn(p, ir);
    p.restore();

    // Header.
    QLinearGradient top(0, 0, 0, kHeaderHeight + 24);
    top.setColorAt(0, QColor(0, 0, 0, 180));
    top.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(QRectF(0, 0, width(), kHeaderHeight + 24), top);
    if (_caption) {
        const QRectF avatar(16, (kHeaderHeight - 34) / 2, 34, 34);
        p.setPen(Qt::NoPen);
        p.setBrush(_caption->outgoing.value_or(false) ? _colors->accent : _colors->mutedFill);
        p.drawEllipse(avatar);
        p.setPen(Qt::white);
        p.setFont(vomoMediaFont(15, QFont::DemiBold));
        p.drawText(avatar, Qt::AlignCenter, avatarLetter());
        const QFont nameFont = vomoMediaFont(14, QFont::DemiBold);
        const QFontMetricsF nm(nameFont);
        p.setFont(nameFont);
        p.drawText(QRectF(avatar.right() + 10, avatar.top() - 2, 260, nm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   nm.elidedText(_caption->senderName, Qt::ElideRight, 260));
        p.setFont(vomoMediaFont(12));
        p.setPen(QColor(255, 255, 255, 180));
        p.drawText(QRectF(avatar.right() + 10, avatar.top() + nm.height(), 260, 16), Qt::AlignLeft | Qt::AlignVCenter,
                   timeText());
    }
    const auto ctl = controls();
    // Finds the left edge of the header buttons, whose number varies, so the counter can sit 12 to
    // the left of them.
    qreal headerLeft = width();
    for (const auto &[name, r] : ctl) {
        if (r.top() < kHeaderHeight)
            headerLeft = std::min(headerLeft, r.left());
    }
    if (const QString counter = counterText(); !counter.isEmpty()) {
        const QFont f = vomoMediaFont(13, QFont::Normal, true);
        const qreal cw = QFontMetricsF(f).horizontalAdvance(counter) + 20;
        const QRectF pill(headerLeft - 12 - cw, (kHeaderHeight - 26) / 2, cw, 26);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, int(0.14 * 255)));
        p.drawRoundedRect(pill, 13, 13);
        p.setPen(Qt::white);
        p.setFont(f);
        p.drawText(pill, Qt::AlignCenter, counter);
    }

    // Bottom bar.
    const qreal bb = VomoLayout::touchTapSize();
    QString caption = _caption && _caption->text ? _caption->text->trimmed() : QString();
    // A caption reserves 140 more for the shade. At a height of 800 with buttons of 44, the bar
    // starts at 724 without a caption and at 584 with one.
    const qreal barTop = height() - 16 - bb - (caption.isEmpty() ? 16 : 16 + 140);
    QLinearGradient bottom(0, barTop, 0, height());
    bottom.setColorAt(0, QColor(0, 0, 0, 0));
    bottom.setColorAt(1, QColor(0, 0, 0, 180));
    p.fillRect(QRectF(0, barTop, width(), height() - barTop), bottom);
    if (!caption.isEmpty()) {
        p.setPen(Qt::white);
        p.setFont(vomoMediaFont(14));
        // Aligned to the bottom, so a short caption sits just above the buttons instead of at the
        // top of its area.
        p.drawText(QRectF(24, height() - 16 - bb - 8 - 140, width() - 48, 140),
                   Qt::AlignHCenter | Qt::AlignBottom | Qt::TextWordWrap, caption);
    }
    // Maps the names from controls() to icon names; a control added there needs an entry here, or
    // its icon name is empty.
    static const QHash<QString, QString> icons = {
        {QStringLiteral("prev"), QStringLiteral("chevron-left")}, {QStringLiteral("next"), QStringLiteral("chevron-right")},
        {QStringLiteral("close"), QStringLiteral("x")},           {QStringLiteral("download"), QStringLiteral("download")},
        {QStringLiteral("forward"), QStringLiteral("send")},      {QStringLiteral("reply"), QStringLiteral("reply")},
        {QStringLiteral("zoomIn"), QStringLiteral("plus")},       {QStringLiteral("zoomOut"), QStringLiteral("minus")},
        {QStringLiteral("rotate"), QStringLiteral("rotate")},     {QStringLiteral("reset"), QStringLiteral("maximize")},
    };
    for (const auto &[name, r] : ctl) {
        qreal iconSize = r.width() >= 44 ? 20 : 18;
        if (name == QLatin1String("prev") || name == QLatin1String("next"))
            iconSize = 28;
        else if (r.top() < kHeaderHeight)
            iconSize = r.width() >= 40 ? 18 : 16;
        paintButton(p, r, icons.value(name), iconSize);
    }

    if (_toast) {
        const QFont f = vomoMediaFont(13);
        // The text plus 46: 10 of padding, an icon of 18 and a gap of 8 before it, and 10 after
        // it. The text rect below starts at 36 for the same reason.
        const qreal tw = QFontMetricsF(f).horizontalAdvance(*_toast) + 20 + 18 + 8;
        // Its lower edge ends 20 above the bottom buttons.
        const QRectF box(width() / 2.0 - tw / 2, height() - 16 - bb - 16 - 40, tw, 36);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(20, 20, 20, 235));
        p.drawRoundedRect(box, 10, 10);
        paintMediaIcon(p, QStringLiteral("download"), QRectF(box.left() + 10, box.center().y() - 9, 18, 18), Qt::white, 2);
        p.setPen(Qt::white);
        p.setFont(f);
        p.drawText(box.adjusted(36, 0, -10, 0), Qt::AlignLeft | Qt::AlignVCenter, *_toast);
    }
}

void VomoMediaLightbox::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    // Escape may come here or through the router's handler; close() copes with both.
    case Qt::Key_Escape:
        close();
        return;
    case Qt::Key_Left:
        prev();
        return;
    case Qt::Key_Right:
        next();
        return;
    // On many keyboards plus is the shifted equals key, so both zoom in.
    case Qt::Key_Equal:
    case Qt::Key_Plus:
        zoomBy(kZoomStep);
        return;
    case Qt::Key_Minus:
        zoomBy(1 / kZoomStep);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void VomoMediaLightbox::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    _pressed = true;
    _dragged = false;
    // Only remembered here; the control runs on release, if the pointer is still over it.
    _pressedControl = controlAt(event->position());
    _pressPos = _lastPos = event->position();
    _velocityX = 0;
    _moveClock.start();
}

void VomoMediaLightbox::mouseMoveEvent(QMouseEvent *event)
{
    // A press that began on a control never turns into a drag.
    if (!_pressed || !_pressedControl.isEmpty())
        return;
    const QPointF d = event->position() - _lastPos;
    // Below 6 pixels the press still counts as a click. Neither _lastPos nor the clock moves on
    // until then, so the first drag step covers the whole distance and the whole time.
    if (!_dragged && (event->position() - _pressPos).manhattanLength() < 6)
        return;
    _dragged = true;
    // At least 1 ms, so the division below cannot be by zero; 12 pixels in 16 ms give 750 pixels
    // per second.
    const qint64 ms = std::max<qint64>(1, _moveClock.restart());
    _velocityX = d.x() * 1000.0 / double(ms);
    _lastPos = event->position();
    // Panning only while zoomed in; it changes neither scale nor angle, so the controls are not redrawn.
    if (_lastScale > 1.001) {
        // Multiplied on after the old matrix, so the picture follows the pointer in screen pixels
        // whatever its scale or angle.
        _matrix = _matrix * QTransform::fromTranslate(d.x(), d.y());
        onTransform();
        update();
    }
}

void VomoMediaLightbox::mouseReleaseEvent(QMouseEvent *event)
{
    if (!_pressed || event->button() != Qt::LeftButton)
        return;
    _pressed = false;
    // Cleared before the control runs, so no stale press is left behind.
    const QString control = std::exchange(_pressedControl, QString());
    if (!control.isEmpty()) {
        if (controlAt(event->position()) == control)
            runControl(control);
        return;
    }
    if (_dragged) {
        // A pause before letting go ends the fling.
        gestureEnded(_moveClock.elapsed() > 100 ? 0 : _velocityX);
        return;
    }
    // A plain click that hits no control closes the viewer, even when it lands on the picture.
    close();
}

void VomoMediaLightbox::wheelEvent(QWheelEvent *event)
{
    const int dy = event->angleDelta().y();
    if (dy == 0)
        return;
    // A usual wheel notch of 120 scales by about 1.2, and one the other way undoes it.
    zoomBy(std::pow(1.0015, dy));
    // A speed of 0 is below both thresholds, so the wheel never changes the image.
    gestureEnded(0);
}

bool VomoMediaLightbox::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString label = labelOf(controlAt(help->pos()));
        if (label.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), label, this);
        // Handled even when there is no label, so the request does not go on to the parent.
        return true;
    }
    return QWidget::event(event);
}

} // namespace ostrel
