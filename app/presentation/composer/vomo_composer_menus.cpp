/*
 * Keeps a popup floating above a window's content and draws the plus menu that can sit in it. The
 * layer is a child of the window, only as large as its popup; it watches the window for size
 * changes and the whole application for presses. Either event leads to work put off to a later
 * event loop turn: a new position from _place, or the outside-tap callback. The menu turns a
 * pointer position into a row index, which picks the highlight and the action to run.
 */
#include "presentation/composer/vomo_composer_menus.h"

#include "presentation/composer/composer_glyphs.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

namespace ostrel {

namespace {
constexpr int kInner = 6;
// A 16 px glyph with 9 px above and below it gives rows of 34 px.
constexpr int kRowH = 16 + 9 * 2;
// The index order is shared with kLabels and VomoPlusMenu::_actions: entry 1 is the image glyph,
// the Image label and onImage.
const char *const kGlyphs[3] = {"mic", "image", "paperclip"};
const char *const kLabels[3] = {"Voice message", "Image", "File"};
} // namespace

VomoPopupLayer::VomoPopupLayer(QWidget *window, QWidget *popup, Place place, std::function<void()> onOutsideTap)
    : QWidget(window), _popup(popup), _place(std::move(place)), _onOutsideTap(std::move(onOutsideTap)), _window(window)
{
    setObjectName(QStringLiteral("popupLayer"));
    setAttribute(Qt::WA_TranslucentBackground);
    popup->setParent(this);
    popup->move(0, 0);
    window->installEventFilter(this);
    qApp->installEventFilter(this);
    reposition();
    show();
    raise();
}

VomoPopupLayer::~VomoPopupLayer()
{
    qApp->removeEventFilter(this);
}

void VomoPopupLayer::retire()
{
    if (_retired)
        return;
    _retired = true;
    qApp->removeEventFilter(this);
    if (_window)
        _window->removeEventFilter(this);
    hide();
    // Deletion is put off, so retire can be called from a handler of the popup itself, such as a
    // menu row's action.
    deleteLater();
}

void VomoPopupLayer::reposition()
{
    const QSize size = _popup->sizeHint().expandedTo(_popup->minimumSize());
    const std::optional<QPoint> at = _place ? _place(size) : std::nullopt;
    if (!at) {
        setVisible(false);
        return;
    }
    setGeometry(QRect(*at, size));
    _popup->setGeometry(QRect(QPoint(0, 0), size));
    setVisible(true);
    raise();
}

bool VomoPopupLayer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _window && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
        // The filter sees the event before the window has handled it, so the anchor may not have
        // moved yet; the position is worked out a turn later.
        QPointer<VomoPopupLayer> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self)
                self->reposition();
        });
    }
    // The application filter also sees presses sent to window objects that are not widgets, which
    // the cast below could not take.
    if (!_retired && event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        auto *w = static_cast<QWidget *>(watched);
        const QPoint global = static_cast<QMouseEvent *>(event)->globalPosition().toPoint();
        // Only presses in this window count, judged by where they land (a press is offered again to each
        // parent); the press itself goes on to its target.
        const bool inside = isVisible() && QRect(mapToGlobal(QPoint(0, 0)), size()).contains(global);
        const bool passThrough =
            _passThrough && _passThrough->isVisible() &&
            QRect(_passThrough->mapToGlobal(QPoint(0, 0)), _passThrough->size()).contains(global);
        if (_window && w->window() == _window->window() && !inside && !passThrough && _onOutsideTap) {
            // Runs from a copy once the press is delivered, since the callback may destroy this
            // layer. One press can queue several calls, one per parent it is offered to, so the
            // callback must bear repeats.
            auto close = _onOutsideTap;
            QTimer::singleShot(0, this, [close] { close(); });
        }
    }
    return false;
}

VomoPlusMenu::VomoPlusMenu(std::function<void()> onVoice, std::function<void()> onImage, std::function<void()> onFile,
                           QWidget *parent)
    : QWidget(parent), _actions{std::move(onVoice), std::move(onImage), std::move(onFile)},
      _theme(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("plusMenu"));
    // Without tracking, moves arrive only while a button is held and no row would light up on
    // hover.
    setMouseTracking(true);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(sizeHint());
}

QSize VomoPlusMenu::sizeHint() const
{
    // Shadow room counts on both sides: 188 + 36 = 224 wide, 12 + 102 + 36 = 150 high.
    return {kWidth + 2 * kShadowPad, kInner * 2 + 3 * kRowH + 2 * kShadowPad};
}

QRect VomoPlusMenu::panelRect() const { return {kShadowPad, kShadowPad, kWidth, kInner * 2 + 3 * kRowH}; }

QRect VomoPlusMenu::rowRect(int row) const
{
    const QRect panel = panelRect();
    return {panel.left() + kInner, panel.top() + kInner + row * kRowH, kWidth - 2 * kInner, kRowH};
}

// Out-of-range rows are clamped: -1 gives the first label and 7 the last.
QString VomoPlusMenu::rowLabel(int row) { return QString::fromLatin1(kLabels[std::clamp(row, 0, 2)]); }

void VomoPlusMenu::activate(int row)
{
    // The range check lets mouseReleaseEvent hand over the -1 that _rowAt returns outside the
    // rows.
    if (row >= 0 && row < 3 && _actions[row])
        _actions[row]();
}

int VomoPlusMenu::_rowAt(const QPoint &pos) const
{
    for (int i = 0; i < 3; ++i)
        if (rowRect(i).contains(pos))
            return i;
    return -1;
}

void VomoPlusMenu::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF panel(panelRect());
    paintVomoShadows(p, panel, 12, {VomoShadow{QColor(0, 0, 0, 115), QPointF(0, 4), 16, 0}});
    paintVomoBox(p, panel, VomoBoxDecoration(c.cardBg, c.border, 1, 12));
    const QFont font = VomoType::sansStyle(13).font();
    p.setFont(font);
    for (int i = 0; i < 3; ++i) {
        const QRectF row(rowRect(i));
        if (i == _hover) {
            p.setPen(Qt::NoPen);
            p.setBrush(c.tintBg);
            p.drawRoundedRect(row, 8, 8);
        }
        const QRectF glyph(row.left() + 10, row.center().y() - 8, 16, 16);
        ComposerGlyphs::paint(p, QString::fromLatin1(kGlyphs[i]), glyph, i == _hover ? c.accent : c.textSecondary);
        p.setPen(c.text);
        p.drawText(QRectF(glyph.right() + 10, row.top(), row.width() - 46, row.height()), Qt::AlignVCenter | Qt::AlignLeft,
                   rowLabel(i));
    }
}

void VomoPlusMenu::mouseMoveEvent(QMouseEvent *e)
{
    const int row = _rowAt(e->position().toPoint());
    if (row != _hover) {
        _hover = row;
        setCursor(row >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }
}

void VomoPlusMenu::leaveEvent(QEvent *)
{
    _hover = -1;
    update();
}

void VomoPlusMenu::mouseReleaseEvent(QMouseEvent *e)
{
    activate(_rowAt(e->position().toPoint()));
}

} // namespace ostrel
