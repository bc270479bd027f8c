/*
 * Shows a panel above a dimmed window and reports how it ended. open() parents and centres the
 * panel, then jumps to the final state or runs an animation whose values go through
 * _setProgress(), which swaps a painted snapshot for the live panel. close() and dismiss() both
 * end in _finish(), which acts once: it restores the focus, emits finished and schedules deletion.
 * showVomoDialog() turns that signal, or the destruction of the route, into the result of a
 * coroutine.
 */
#include "presentation/widgets/vomo_dialog.h"

#include "presentation/theme/vomo_theme_link.h"
#include "presentation/widgets/vomo_texts.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QApplication>
#include <QEasingCurve>
#include <QKeyEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>

namespace ostrel {

namespace {

// Easing along a Bézier curve from (0, 0) to (1, 1). A control point with y above 1 can carry the
// value past 1 before it settles.
qreal cubic(QPointF c1, QPointF c2, qreal t)
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(c1, c2, QPointF(1, 1));
    return curve.valueForProgress(t);
}

} // namespace

// The parent is the top-level window, not position itself, so the overlay can cover the whole
// window and is destroyed along with it.
VomoDialogRoute::VomoDialogRoute(QWidget *position)
    : QWidget(position->window()), _animation(new QVariantAnimation(this)), _theme(new VomoThemeLink(this))
{
    setAccessibleName(VomoTexts::dismiss());
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(parentWidget()->rect());
    parentWidget()->installEventFilter(this);
    _animation->setStartValue(0.0);
    _animation->setEndValue(1.0);
    _animation->setDuration(kTransitionMs);
    connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) { _setProgress(v.toReal()); });
    connect(_animation, &QVariantAnimation::finished, this, [this] { _setProgress(1.0); });
}

qreal VomoDialogRoute::fadeAt(qreal v)
{
    v = std::clamp(v, 0.0, 1.0);
    // The fade takes the first 70 % of the entrance: v = 0.35 is halfway through it, and from 0.7
    // on the opacity stays 1 while the scale still settles.
    return cubic({0, 0}, {0.58, 1}, std::min(1.0, v / 0.7));
}

qreal VomoDialogRoute::scaleAt(qreal v)
{
    v = std::clamp(v, 0.0, 1.0);
    return 0.92 + 0.08 * cubic({0.175, 0.885}, {0.32, 1.275}, v);
}

void VomoDialogRoute::open(QWidget *content)
{
    QWidget *focused = QApplication::focusWidget();
    // This must be read before the panel takes the focus. If the focus is not on a child of this
    // window, the window's own last focus widget is remembered instead.
    _previousFocus = focused && parentWidget()->isAncestorOf(focused) ? focused : parentWidget()->focusWidget();
    _content = content;
    if (_content) {
        _content->setParent(this);
        _content->adjustSize();
        _layoutContent();
    }
    raise();
    show();
    if (VomoMotion::reduced()) {
        _setProgress(1.0);
    } else {
        // The panel is grabbed before _setProgress(0.0) hides it; from then on paintEvent() draws
        // this picture.
        if (_content)
            _snapshot = _content->grab();
        _setProgress(0.0);
        _animation->start();
    }
    // Without a panel the overlay takes the focus itself, so that Escape still reaches
    // keyPressEvent().
    if (_content)
        _content->setFocus(Qt::PopupFocusReason);
    else
        setFocus(Qt::PopupFocusReason);
}

void VomoDialogRoute::_setProgress(qreal v)
{
    _progress = v;
    // While the entrance runs the panel is drawn from its snapshot, faded and scaled; then the live panel.
    if (_content)
        _content->setVisible(v >= 1.0);
    if (v >= 1.0)
        _snapshot = QPixmap();
    update();
}

void VomoDialogRoute::_layoutContent()
{
    if (!_content)
        return;
    // The overlay's size limits the panel: in a 400 × 300 window a hint of 500 × 200, with a
    // smaller minimum, gives 400 × 200 placed at (0, 50).
    QSize s = _content->sizeHint().expandedTo(_content->minimumSize()).boundedTo(size());
    s = s.expandedTo(QSize(1, 1));
    _content->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
}

void VomoDialogRoute::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const qreal f = fadeAt(_progress);
    const QColor scrim = _theme->colors().scrim;
    // The scrim keeps its own transparency: an alpha of 0.5 at half fade gives 0.25.
    p.fillRect(rect(), withAlpha(scrim, scrim.alphaF() * f));
    if (_progress < 1.0 && !_snapshot.isNull() && _content) {
        const QRectF target = _content->geometry();
        const qreal s = scaleAt(_progress);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setOpacity(f);
        // Scaling works about the origin, so the panel's centre is moved there and back. At 0.92 a
        // 200 px wide panel is drawn 184 px wide, 8 px in from each side.
        p.translate(target.center());
        p.scale(s, s);
        p.translate(-target.center());
        p.drawPixmap(target.topLeft(), _snapshot);
    }
}

void VomoDialogRoute::mousePressEvent(QMouseEvent *)
{
    // Presses inside the panel reach the panel; any that reach the overlay fell outside it.
    dismiss();
}

void VomoDialogRoute::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

// QWidget passes a child's Tab request up through its parents, so presses inside the panel arrive
// here too.
bool VomoDialogRoute::focusNextPrevChild(bool next)
{
    // Tab and Backtab cycle through the panel only: the window below is out of reach while the dialog is up.
    if (!_content)
        return true;
    QWidget *from = window()->focusWidget();
    // The search has to start inside the panel, so a focus elsewhere is replaced by the panel
    // itself.
    if (!from || !_content->isAncestorOf(from))
        from = _content;
    QWidget *w = from;
    // The focus chain is a ring, so the walk ends when it is back at its start. The start is
    // tested as well, so a sole input keeps the focus.
    do {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        if (w != _content && _content->isAncestorOf(w) && w->isVisibleTo(_content) && w->isEnabled()
            && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy()) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    } while (w != from);
    return true;
}

bool VomoDialogRoute::eventFilter(QObject *watched, QEvent *event)
{
    // No layout manages the overlay; it has to follow the window's size here, and the panel is
    // centred anew.
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        _layoutContent();
    }
    return QWidget::eventFilter(watched, event);
}

void VomoDialogRoute::close(const QVariant &result) { _finish(result); }

void VomoDialogRoute::dismiss() { _finish(std::nullopt); }

void VomoDialogRoute::_finish(std::optional<QVariant> result)
{
    if (_closed)
        return;
    // Set before the signal goes out, so a handler that calls close() or dismiss() again returns
    // at once.
    _closed = true;
    // Stopping early does not emit the animation's own finished signal, so the panel is not made
    // visible again.
    _animation->stop();
    hide();
    // Focus must not stay on a hidden panel: back to where it was, else to the window.
    QWidget *focused = QApplication::focusWidget();
    if (_previousFocus)
        _previousFocus->setFocus(Qt::PopupFocusReason);
    else if (focused && isAncestorOf(focused))
        parentWidget()->setFocus(Qt::PopupFocusReason);
    emit finished(std::move(result));
    // Deletion waits for the event loop because this can run inside an event handler of the route
    // or its panel.
    deleteLater();
}

VomoDialogRoute *openVomoDialog(QWidget *position, const VomoDialogBuilder &builder)
{
    auto *route = new VomoDialogRoute(position);
    route->open(builder ? builder(*route) : nullptr);
    return route;
}

QCoro::Task<std::optional<QVariant>> showVomoDialog(QWidget *position, VomoDialogBuilder builder)
{
    // The result travels through a promise that outlives the route, so the waiter resumes whichever way
    // the dialog ends: closed, dismissed, or taken down with its window.
    using Result = std::optional<QVariant>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    const auto settle = [promise](Result r) {
        // After an ordinary close, finished settles the promise and destroyed calls this again;
        // the first result stands.
        if (promise->future().isFinished())
            return;
        promise->addResult(std::move(r));
        promise->finish();
    };
    auto *route = new VomoDialogRoute(position);
    // Both connections come before the builder runs, so a result given from inside it is not lost.
    QObject::connect(route, &VomoDialogRoute::finished, route, settle);
    QObject::connect(route, &QObject::destroyed, [settle] { settle(std::nullopt); });
    route->open(builder ? builder(*route) : nullptr);
    co_return co_await future;
}

} // namespace ostrel
