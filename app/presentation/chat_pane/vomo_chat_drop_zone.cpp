/*
 * Wraps a content widget in a drop target and fades a hint card in and out over it. Drag events
 * raise or lower a hover count, and the count's steps between zero and above zero start the fade,
 * whose opacity the card reads back when it paints. A drop resets the count, filters the dragged
 * URLs down to local files and passes them to the callback. A process-wide flag, set around drags
 * the program starts itself, makes the enter, move and drop handlers refuse the drag.
 */
#include "presentation/chat_pane/vomo_chat_drop_zone.h"

#include "presentation/chat_pane/chat_pane_texts.h"
#include "presentation/chat_pane/chat_glyphs.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QPainter>
#include <QUrl>
#include <QVariantAnimation>

#include <algorithm>

namespace ostrel {

namespace {

bool g_mediaDragOut = false;

QString dropTitle() { return paneText("Drop to attach", "Отпустите для вложения", "Відпустіть, щоб вкласти"); }
QString dropLine()
{
    return paneText("Add a caption before sending", "Добавьте подпись перед отправкой", "Додайте підпис перед надсиланням");
}

// The hint card over the zone; drawn only while a drag hovers, never takes pointer events.
class DropHint : public QWidget {
public:
    explicit DropHint(const VomoChatDropZone *zone, QWidget *parent)
        : QWidget(parent), _zone(zone), _theme(new VomoThemeLink(this))
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // The card keeps no opacity of its own: the zone stores the value on each animation step
        // and then calls update, which leads here.
        const qreal opacity = _zone->hintOpacity();
        if (opacity <= 0)
            return;
        const auto &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setOpacity(opacity);
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.setPen(QPen(lerpColor(c.accent, QColor(0, 0, 0, 0), 0.45), 2));
        p.setBrush(lerpColor(c.surface, c.accent, 0.18));
        p.drawRoundedRect(box, 6, 6);

        const VomoTextStyle title = VomoType::sansStyle(14, 600);
        const VomoTextStyle line = VomoType::sansStyle(12);
        // Sums the 32 px icon, the 10 px gap, the title, the 4 px gap and the second line; half of
        // the height left over becomes the first y, which centres the block vertically.
        const qreal total = 32 + 10 + title.lineHeightPx() + 4 + line.lineHeightPx();
        qreal y = (height() - total) / 2;
        ChatGlyphs::paint(p, QStringLiteral("paperclip"), QRectF(width() / 2.0 - 16, y, 32, 32), c.accent, 2);
        y += 32 + 10;
        p.setFont(title.font());
        p.setPen(c.text);
        p.drawText(QRectF(0, y, width(), title.lineHeightPx()), Qt::AlignCenter, dropTitle());
        y += title.lineHeightPx() + 4;
        p.setFont(line.font());
        p.setPen(c.textSecondary);
        p.drawText(QRectF(0, y, width(), line.lineHeightPx()), Qt::AlignCenter, dropLine());
    }

private:
    const VomoChatDropZone *_zone;
    VomoThemeLink *_theme;
};

} // namespace

bool mediaDragOutActive() { return g_mediaDragOut; }
void setMediaDragOutActive(bool active) { g_mediaDragOut = active; }

QList<DroppedFile> droppedFilesOf(const QMimeData *mime)
{
    QList<DroppedFile> out;
    if (!mime || !mime->hasUrls())
        return out;
    for (const QUrl &url : mime->urls()) {
        if (!url.isLocalFile())
            continue;
        // isFile() holds for regular files (and links to them) only: no folders, pipes or devices.
        const QFileInfo fi(url.toLocalFile());
        if (fi.isFile())
            out << DroppedFile{fi.absoluteFilePath(), fi.fileName()};
    }
    return out;
}

VomoChatDropZone::VomoChatDropZone(QWidget *content, bool enabled,
                                   std::function<void(const QList<DroppedFile> &)> onDrop, QWidget *parent)
    : QWidget(parent), _content(content), _fade(new QVariantAnimation(this)), _enabled(enabled),
      _onDrop(std::move(onDrop))
{
    // Reparenting gives the zone ownership of the content. The hint is created after it and so
    // starts above it in the stacking order.
    _content->setParent(this);
    _hint = new DropHint(this, this);
    _hint->hide();
    _fade->setDuration(kFadeMs);
    connect(_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _opacity = v.toReal();
        // Ties visibility to opacity, so the card stays up through a fade-out and is hidden once
        // the value reaches 0.
        _hint->setVisible(_opacity > 0);
        _hint->update();
    });
    setAcceptDrops(enabled);
}

void VomoChatDropZone::setEnabledZone(bool enabled)
{
    if (_enabled == enabled)
        return;
    _enabled = enabled;
    // A disabled zone is no drop target at all.
    setAcceptDrops(enabled);
    // Turning the zone off in the middle of a drag must also clear the count, or the card would
    // stay up.
    if (!enabled)
        _setHover(0);
}

void VomoChatDropZone::resizeEvent(QResizeEvent *)
{
    _content->setGeometry(rect());
    _hint->setGeometry(rect());
    _hint->raise();
}

void VomoChatDropZone::_setHover(int value)
{
    value = std::clamp(value, 0, kMaxHover);
    if (value == _hover)
        return;
    const bool was = _hover > 0;
    _hover = value;
    // Starts a fade only when the count crosses between zero and above: 0 to 1 fades in, 1 to 2
    // changes nothing on screen, 1 to 0 fades out.
    if (was != (_hover > 0))
        _fadeTo(_hover > 0 ? 1.0 : 0.0);
}

void VomoChatDropZone::_fadeTo(qreal target)
{
    _fade->stop();
    // qFuzzyCompare compares relative to the size of its arguments and is no use against 0, so
    // both sides are shifted by 1.
    if (qFuzzyCompare(_opacity + 1, target + 1))
        return;
    _hint->raise();
    _fade->setStartValue(_opacity);
    _fade->setEndValue(target);
    // Scales the time to the distance left, so a reversed fade keeps its speed: from 0.25 back to
    // 0 takes 120 * 0.25 = 30 ms.
    _fade->setDuration(int(kFadeMs * std::abs(target - _opacity)));
    // A distance under 1/120 truncates to 0 ms; the end state is then set directly, without
    // running the animation.
    if (_fade->duration() <= 0) {
        _opacity = target;
        _hint->setVisible(target > 0);
        return;
    }
    _fade->start();
}

void VomoChatDropZone::_enter()
{
    if (_enabled && !mediaDragOutActive())
        _setHover(_hover + 1);
}

void VomoChatDropZone::_exit()
{
    if (_hover != 0)
        _setHover(_hover - 1);
}

void VomoChatDropZone::_suppress()
{
    if (_hover != 0)
        _setHover(0);
}

void VomoChatDropZone::dragEnterEvent(QDragEnterEvent *event)
{
    // Only drags that carry addresses can bring files; the rest are not taken at all.
    if (!_enabled || mediaDragOutActive() || !event->mimeData() || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    _enter();
}

void VomoChatDropZone::dragMoveEvent(QDragMoveEvent *event)
{
    if (mediaDragOutActive()) {
        _suppress();
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // If the count went back to 0 while the drag stayed over the zone, the next accepted move
    // brings the hint back.
    if (_hover == 0)
        _enter();
}

void VomoChatDropZone::dragLeaveEvent(QDragLeaveEvent *) { _exit(); }

void VomoChatDropZone::dropEvent(QDropEvent *event)
{
    if (mediaDragOutActive()) {
        _suppress();
        event->ignore();
        return;
    }
    // Qt sends no leave event after a drop, so the count is cleared here, before any of the early
    // returns below.
    _suppress();
    if (!_enabled) {
        event->ignore();
        return;
    }
    const QList<DroppedFile> files = droppedFilesOf(event->mimeData());
    // A drop may carry URLs and still yield no files, for example when it holds just a folder; it
    // is then refused and the callback is not run.
    if (files.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    if (_onDrop)
        _onDrop(files);
}

} // namespace ostrel
