/*
 * Shows the pickers for the standard status and the X-status as overlays inside the application
 * window, and computes their sizes and positions. A show function creates a route that covers the
 * window, lets the caller's builder make the content for it, stores a placement callback and runs
 * that before the first show; each later resize of the route runs it again. The route closes on
 * Escape or on a press outside the content, while the popups report results only through the
 * callbacks they were given. In the X-status popup the selection lives in the popup itself: the
 * icon grid reads it through a callback at every paint and hands picks back, after which the popup
 * refreshes its preview and title field. The free functions for width, columns, cell metrics and
 * anchoring are pure arithmetic and hold the layout rules.
 */
#include "presentation/roster/vomo_status_popups.h"

#include "presentation/widgets/vomo_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/status_labels.h"
#include "presentation/common/vomo_assets.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/common/vomo_status_hint.h"
#include "presentation/roster/vomo_context_menu.h"
#include "presentation/roster/vomo_roster_glyphs.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_glossy_button.h"
#include "presentation/widgets/vomo_input_decorations.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>

namespace ostrel {

namespace {

// The editor's secondary buttons: an outline whose fill shows only under the pointer; the danger variant
// writes its label in the danger colour.
class BorderCancelButton final : public QAbstractButton {
public:
    // The theme link is created as a child of the button, so Qt deletes it together with the
    // button.
    BorderCancelButton(const QString &label, bool danger, QWidget *parent)
        : QAbstractButton(parent), _danger(danger), _theme(new VomoThemeLink(this))
    {
        setText(label);
        setAccessibleName(label);
        setCursor(Qt::PointingHandCursor);
        // Hover matters to the painting: the fill depends on underMouse(), so entering and leaving
        // must each cause a repaint.
        setAttribute(Qt::WA_Hover);
        setFont(VomoType::sansStyle(13, 600).font());
    }
    QSize sizeHint() const override
    {
        // The 32 extra pixels leave 16 on each side of the label; the height is that of
        // VomoGlossyButton, so both kinds line up in one row.
        return {fontMetrics().horizontalAdvance(text()) + 32, VomoGlossyButton::kHeight};
    }
    // Far below the size hint on purpose of the layout: in a narrow popup the buttons may shrink
    // to 48 pixels instead of forcing the popup wider.
    QSize minimumSizeHint() const override { return {48, sizeHint().height()}; }

protected:
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(_danger ? withAlpha(c.danger, 0.55) : c.inputBorder, 1));
        p.setBrush(underMouse() ? QBrush(c.tintBg) : Qt::NoBrush);
        // The half-pixel inset puts the centre of the 1-pixel pen in the middle of the edge
        // pixels, so the outline stays sharp and is not clipped by the widget's border.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        p.setPen(_danger ? c.danger : c.text);
        p.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    bool _danger;
    VomoThemeLink *_theme;
};

// A fixed number, not derived from xStatusAssets(). Cells at or past the end of that list are
// drawn and picked as "No icon", so more icons would not all get a cell and fewer would repeat the
// "No icon" cell; change the two together.
constexpr int kXStatusCellCount = 35; // 34 icons and "No icon"

// Builds the title row with its close button. The returned row belongs to parent, and onClose may
// be empty, in which case the button does nothing.
QWidget *popupHead(const QString &title, std::function<void()> onClose, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *l = new QHBoxLayout(row);
    l->setContentsMargins(6, 2, 2, 6);
    auto *label = new QLabel(title.toUpper(), row);
    label->setFont(VomoType::sansStyle(11, 700).font());
    label->setStyleSheet(QStringLiteral("background:transparent;color:%1;")
                             .arg(VomoContext::vomo(parent)->heading.name()));
    auto *close = new QPushButton(QStringLiteral("✕"), row);
    close->setFlat(true);
    close->setFixedSize(22, 22);
    close->setCursor(Qt::PointingHandCursor);
    close->setObjectName(QStringLiteral("close"));
    // The row is the context object of the connection, so the copied callback is dropped when the
    // row is destroyed.
    QObject::connect(close, &QPushButton::clicked, row, [onClose] {
        if (onClose)
            onClose();
    });
    l->addWidget(label, 1);
    l->addWidget(close);
    return row;
}

// A painted selectable row of the standard list.
class StdStatusRow : public QWidget {
public:
    StdStatusRow(StandardStatus status, QString label, bool selected, std::function<void()> onTap, QWidget *parent)
        : QWidget(parent), _status(std::move(status)), _label(std::move(label)), _selected(selected),
          _onTap(std::move(onTap))
    {
        setFixedHeight(30);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(_label);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = *VomoContext::vomo(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (_selected || underMouse()) {
            p.setPen(Qt::NoPen);
            // Selection wins over hover, so pointing at the current status does not change its
            // background.
            p.setBrush(_selected ? c.selectedBg : c.tintBg);
            p.drawRoundedRect(QRectF(rect()), 8, 8);
        }
        const QRectF icon(8, (height() - 16) / 2.0, 16, 16);
        // A status whose picture cannot be loaded still gets a mark: a circle glyph in the same
        // 16-pixel box, which keeps the labels aligned.
        const QPixmap px = vomoAssetPixmap(_status.assetPath());
        if (!px.isNull())
            p.drawPixmap(icon.toRect(), px);
        else
            VomoRosterGlyphs::paint(p, QStringLiteral("circle"), icon, c.textSecondary, 1.5);
        p.setFont(VomoType::sansStyle(13, _selected ? 600 : 400).font());
        p.setPen(_selected ? c.accent : c.text);
        p.drawText(QRectF(icon.right() + 8, 0, width() - icon.right() - 12, height()), Qt::AlignLeft | Qt::AlignVCenter,
                   _label);
    }
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        // Qt sends the release to the widget that got the press, even when the pointer has left
        // it. The rect test therefore lets the user cancel a tap by dragging off the row before
        // letting go.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap)
            _onTap();
    }

private:
    StandardStatus _status;
    QString _label;
    bool _selected;
    std::function<void()> _onTap;
};

// The icon grid of the editor: 34 icons and the "No icon" cell, painted.
class XStatusGrid : public QWidget {
public:
    XStatusGrid(VomoXStatusGridMetrics m, std::function<void(std::optional<XStatusAsset>)> onPick,
                std::function<std::optional<QString>()> activeId, QWidget *parent)
        : QWidget(parent), _m(m), _onPick(std::move(onPick)), _activeId(std::move(activeId))
    {
        // Without tracking, move events would arrive only while a button is held, and the hover
        // outline would not follow the pointer.
        setMouseTracking(true);
        // The columns and the gaps between them, which is the width the metrics were computed
        // from; rounding up keeps the last column from being cut.
        const qreal w = _m.columns * _m.cell + (_m.columns - 1) * _m.gap;
        setFixedSize(int(std::ceil(w)), int(std::ceil(_m.fullHeight)));
    }

    // The one source of cell geometry: painting, hover, picking and tooltips all go through it, so
    // a change here keeps them in step.
    [[nodiscard]] QRectF cellRect(int i) const
    {
        const int row = i / _m.columns;
        const int col = i % _m.columns;
        const int inRow = qMin(_m.columns, kXStatusCellCount - row * _m.columns);
        // Lines are centred: a short last line starts further in.
        const qreal lineW = inRow * _m.cell + (inRow - 1) * _m.gap;
        const qreal x0 = (width() - lineW) / 2;
        return QRectF(x0 + col * (_m.cell + _m.gap), row * (_m.cell + _m.gap), _m.cell, _m.cell);
    }

protected:
    int cellAt(const QPointF &pos) const
    {
        // Tests each cell in turn instead of dividing the position, because the centred last line
        // has a different start and the gaps must count as no cell (-1).
        for (int i = 0; i < kXStatusCellCount; ++i) {
            if (cellRect(i).contains(pos))
                return i;
        }
        return -1;
    }
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = *VomoContext::vomo(this);
        const auto &assets = xStatusAssets();
        // Asked for on every paint and not stored, so the grid cannot disagree with the popup that
        // owns the selection; the owner only has to call update() after a change.
        const auto active = _activeId();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < kXStatusCellCount; ++i) {
            const QRectF r = cellRect(i);
            // An empty active id compares unequal to every icon's id, so with nothing chosen only
            // the "No icon" cell is marked.
            const bool selected = i < int(assets.size()) ? active == assets[size_t(i)].id : !active;
            if (selected || i == _hover) {
                p.setPen(QPen(c.accent, 1));
                p.setBrush(selected ? QBrush(c.selectedBg) : Qt::NoBrush);
                p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
            }
            const qreal s = _m.iconSize;
            const QRectF icon(r.center().x() - s / 2, r.center().y() - s / 2, s, s);
            if (i < int(assets.size())) {
                const QPixmap px = vomoAssetPixmap(assets[size_t(i)].assetPath());
                if (!px.isNull())
                    p.drawPixmap(icon, px, px.rect());
                else
                    VomoRosterGlyphs::paint(p, QStringLiteral("circle"), icon.adjusted(s * .2, s * .2, -s * .2, -s * .2),
                                            c.textMuted, 1.5);
            } else {
                QFont f = VomoType::emojiStyle(0.62 * s).font();
                p.setFont(f);
                p.setPen(c.text);
                p.drawText(r, Qt::AlignCenter, QStringLiteral("🚫"));
            }
        }
    }
    void mouseMoveEvent(QMouseEvent *e) override
    {
        const int h = cellAt(e->position());
        // Repaints only when the pointer crosses into another cell or a gap, not on every pixel of
        // movement.
        if (h != _hover) {
            _hover = h;
            update();
        }
    }
    void leaveEvent(QEvent *) override
    {
        _hover = -1;
        update();
    }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        const int i = cellAt(e->position());
        if (i < 0 || e->button() != Qt::LeftButton)
            return;
        const auto &assets = xStatusAssets();
        // The "No icon" cell is reported as nullopt, the same value the popup uses for having no
        // icon.
        _onPick(i < int(assets.size()) ? std::optional(assets[size_t(i)]) : std::nullopt);
        update();
    }
    bool event(QEvent *e) override
    {
        // The cells are painted and are not widgets, so the tooltip text has to be looked up from
        // the pointer position here. The event counts as handled in a gap too, where no text is
        // requested.
        if (e->type() == QEvent::ToolTip) {
            auto *help = static_cast<QHelpEvent *>(e);
            const int i = cellAt(help->pos());
            const auto &assets = xStatusAssets();
            const auto &t = AppLocalizations::of(this);
            if (i >= 0)
                QToolTip::showText(help->globalPos(),
                                   i < int(assets.size()) ? xStatusLabel(t, assets[size_t(i)].id)
                                                          : vomoPick(t, "No icon", "Без иконки", "Без іконки"),
                                   this);
            return true;
        }
        return QWidget::event(e);
    }

private:
    VomoXStatusGridMetrics _m;
    std::function<void(std::optional<XStatusAsset>)> _onPick;
    std::function<std::optional<QString>()> _activeId;
    int _hover = -1;
};

} // namespace

// Width of the X-status popup for a window. First a is the room left after the inset and 24 pixels
// of margin, then the shorter window side selects what share of it to use. A 1280 x 900 window
// without inset gives a = 1256 and min(527.5, 520) = 520; a 700 x 500 one gives a = 676 and 0.64 *
// 676, about 433.
qreal vomoXStatusPopupWidth(const QSizeF &window, qreal horizontalInset)
{
    const qreal a = qMax<qreal>(0, window.width() - horizontalInset - 24);
    // Stops here when there is no room, so callers must accept a width of 0.
    if (a == 0)
        return 0;
    const qreal s = qMin(window.width(), window.height());
    qreal b;
    if (s >= 840)
        b = qMin<qreal>(0.42 * a, 520);
    else if (s >= 600)
        b = qMin<qreal>(0.58 * a, 560);
    else if (window.width() >= 600)
        b = qMin<qreal>(0.64 * a, 560);
    else
        b = a;
    // The lower bound is itself limited to a, which keeps the bounds in order when less than 280
    // is available: with a = 200 the result is 200. The 280 floor takes effect when a large inset
    // shrinks the share, for example a = 400 at 0.42 would give only 168.
    return qBound(qMin<qreal>(a, 280), b, a);
}

int vomoXStatusGridColumns(qreal width)
{
    if (width <= 0)
        return 5;
    // A count n fits when 50 * n - 6 is at most the width. A width of 303 gives floor(309 / 50) =
    // 6 columns, and 504 gives 10, which is cut to 9.
    return qBound(5, int(std::floor((width + 6) / 50)), 9);
}

// Turns a content width into the full grid geometry. The column count is settled first, since the
// cell size, the number of lines and both heights follow from it.
VomoXStatusGridMetrics vomoXStatusGridMetrics(qreal width, qreal heightLimit)
{
    VomoXStatusGridMetrics m;
    m.columns = vomoXStatusGridColumns(width);
    // The cells take up all the width that the gaps leave, so the grid fills the line exactly for
    // any column count.
    m.cell = (width - (m.columns - 1) * m.gap) / m.columns;
    // Integer division rounded up: 35 cells in 9 columns give (35 + 8) / 9 = 4 lines, and in 6
    // columns 40 / 6 = 6.
    m.rows = (kXStatusCellCount + m.columns - 1) / m.columns;
    m.fullHeight = m.rows * m.cell + (m.rows - 1) * m.gap;
    // Callers compare height with fullHeight: a smaller height means that the grid has to scroll.
    m.height = qMin(heightLimit, m.fullHeight);
    // The icon follows the cell between 26 and 40 pixels: a cell of 44 would give 25.5 and is
    // raised to 26, a cell of 70 would give 40.6 and is cut to 40.
    m.iconSize = qBound<qreal>(26, 0.58 * m.cell, 40);
    return m;
}

// Places a popup above its anchor, whose top left corner is given in window coordinates. For an
// anchor at y = 560 in a window 600 high, the bottom distance is 48, so the popup ends at y = 552,
// 8 pixels above the anchor; its height limit of 544 then leaves 8 pixels at the top.
AnchoredPopupPlacement anchoredStatusPopupPlacement(QPointF anchor, QSizeF window)
{
    AnchoredPopupPlacement a;
    const qreal maxLeft = window.width() - 220;
    // In a window narrower than 228 the upper limit would fall below the lower one, which qBound
    // does not allow, so that case is pinned to the left margin.
    a.left = maxLeft < 8 ? 8 : qBound<qreal>(8, anchor.x(), maxLeft);
    a.bottomFromWindowBottom = window.height() - anchor.y() + 8;
    a.maxHeight = qMax<qreal>(120, anchor.y() - 16);
    return a;
}

VomoStatusPopupRoute::VomoStatusPopupRoute(QWidget *window, qreal barrierOpacity)
    : QWidget(window), _barrier(barrierOpacity)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setAccessibleName(VomoTexts::dismiss());
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(window->rect());
}

// Deletion is deferred because close() is called from the route's own event handlers and may also
// be reached from a button inside the content; deleting at once would destroy objects whose code
// is still running. Hiding first makes the popup vanish immediately.
void VomoStatusPopupRoute::close()
{
    hide();
    deleteLater();
}

void VomoStatusPopupRoute::paintEvent(QPaintEvent *)
{
    // The anchored popup passes 0 and leaves the window undimmed, yet its route still covers the
    // window and catches presses outside the content.
    if (_barrier <= 0)
        return;
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, int(255 * _barrier)));
}

void VomoStatusPopupRoute::mousePressEvent(QMouseEvent *event)
{
    // The geometry test is needed because a press that the content's widgets leave unhandled
    // travels up to the route as well, and must not close it.
    if (_content && !_content->geometry().contains(event->position().toPoint()))
        close();
}

void VomoStatusPopupRoute::keyPressEvent(QKeyEvent *event)
{
    // A focused child such as a text field gets the key first; Escape arrives here when that child
    // does not use it.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void VomoStatusPopupRoute::resizeEvent(QResizeEvent *)
{
    place();
}

void VomoStatusPopupRoute::place()
{
    // The callback is empty until a show function has assigned it, so a resize before that has no
    // effect.
    if (_place)
        _place();
}

// Opens a popup above anchor without dimming the window. Returns nullptr when the anchor is null,
// hidden or has no size, so callers must check the result. The route owns the content and deletes
// itself when closed, so a kept pointer should be a guarded one.
VomoStatusPopupRoute *showVomoAnchoredStatusPopup(QWidget *anchor, const StatusPopupBuilder &builder)
{
    if (!anchor || !anchor->isVisible() || anchor->width() <= 0 || anchor->height() <= 0)
        return nullptr;
    QWidget *window = anchor->window();
    auto *route = new VomoStatusPopupRoute(window, 0);
    // The route exists before its content so that the builder can wire the content's callbacks to
    // it, for example to close it.
    route->_content = builder(*route);
    route->_content->setParent(route);
    // The placement runs again on later resizes, when the anchor may be gone; the popup then stays
    // where it was. The plain route pointer is fine in the lambda because the route itself holds
    // the lambda.
    QPointer<QWidget> anchorGuard(anchor);
    route->_place = [route, anchorGuard] {
        if (!anchorGuard)
            return;
        const QPoint at = anchorGuard->mapTo(route->window(), QPoint(0, 0));
        const auto placement = anchoredStatusPopupPlacement(at, route->size());
        QWidget *c = route->_content;
        c->setFixedWidth(int(placement.width));
        // Short content keeps its natural height and tall content is cut to the room above the
        // anchor. The height has to be known before the move, as the popup is positioned by its
        // bottom edge.
        const int h = qMin(c->sizeHint().height(), int(placement.maxHeight));
        c->setFixedHeight(h);
        c->move(int(placement.left), int(route->height() - placement.bottomFromWindowBottom - h));
    };
    // Placed before it is shown, so the popup does not appear at a wrong position first. The focus
    // taken afterwards is what lets Escape reach the route.
    route->place();
    route->show();
    route->raise();
    route->setFocus();
    return route;
}

// Opens a popup in the middle of the window that holds context, over a 28% black layer. Here
// context serves only to find that window and must not be null.
VomoStatusPopupRoute *showVomoCenteredStatusPopup(const StatusPopupBuilder &builder, QWidget *context)
{
    QWidget *window = context->window();
    auto *route = new VomoStatusPopupRoute(window, 0.28);
    route->_content = builder(*route);
    route->_content->setParent(route);
    route->_place = [route] {
        QWidget *c = route->_content;
        const qreal w = vomoXStatusPopupWidth(route->size(), 0);
        // Leaves 12 pixels above and below tall content, though the limit does not drop below 200.
        const int maxH = qMax(200, route->height() - 24);
        c->setFixedWidth(int(w));
        const int h = qMin(c->sizeHint().height(), maxH);
        c->setFixedHeight(h);
        c->move((route->width() - c->width()) / 2, (route->height() - h) / 2);
    };
    route->place();
    route->show();
    route->raise();
    route->setFocus();
    return route;
}

// Builds the scrolling list of standard statuses. An empty current marks no row. A tap only runs
// onSelected, which has to be set; closing the popup afterwards is left to that handler, while
// onClose belongs to the head's close button.
VomoStdStatusPopup::VomoStdStatusPopup(std::optional<StandardStatus> current,
                                       std::function<void(const StandardStatus &)> onSelected,
                                       std::function<void()> onClose, QWidget *parent)
    : QWidget(parent)
{
    const auto &t = AppLocalizations::of(this);
    auto *inner = new QWidget;
    inner->setAttribute(Qt::WA_TranslucentBackground);
    auto *col = new QVBoxLayout(inner);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(popupHead(vomoPick(t, "Status", "Статус", "Статус"), onClose, inner));
    for (const auto &s : standardStatuses()) {
        auto *row = new StdStatusRow(s, stdStatusLabel(t, s.id), current && current->id == s.id,
                                     [onSelected, s] { onSelected(s); }, inner);
        col->addWidget(row);
        _rows << row;
    }
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area takes ownership of inner, which was created without a parent.
    scroll->setWidget(inner);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    outer->addWidget(scroll);
    setMinimumHeight(120);
    // The list's own height plus the 8-pixel margins above and below, published as a property
    // because the scroll area hides how tall its content would like to be.
    const int natural = inner->sizeHint().height() + 16;
    // 104 plus the 16 pixels of margins equals the popup's minimum of 120; a shorter list asks for
    // no more than its own height.
    scroll->setMinimumHeight(qMin(natural - 16, 104));
    setProperty("naturalHeight", natural);
}

void VomoStdStatusPopup::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintVomoPopupFrame(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), this);
}

// Builds the X-status editor from the initial values. The width must be the one the popup will be
// given, since the grid's columns and cell sizes are computed from it once, here, and do not
// follow later resizes.
VomoXStatusPopup::VomoXStatusPopup(std::optional<XStatusAsset> initialIcon, bool initialBirthday, QString initialTitle,
                                   QString initialDescription, CommitFn onCommit, std::function<void()> onReset,
                                   std::function<void()> onClose, qreal width, QWidget *parent)
    : QWidget(parent), _active(std::move(initialIcon)), _birthday(initialBirthday), _onCommit(std::move(onCommit)),
      _onReset(std::move(onReset)), _onClose(std::move(onClose))
{
    const auto &t = AppLocalizations::of(this);
    const VomoColors &c = *VomoContext::vomo(parent ? parent : this);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(8, 8, 8, 8);
    col->setSpacing(8);
    // Uses the member _onClose, because the parameter was moved from in the initialiser list and
    // may be empty by now.
    col->addWidget(popupHead(vomoPick(t, "X-status", "X-статус", "X-статус"), _onClose, this));

    auto *top = new QHBoxLayout;
    _preview = new QLabel(this);
    _preview->setFixedSize(44, 44);
    _preview->setAlignment(Qt::AlignCenter);
    const QString titleHint = vomoPick(t, "Enter your text…", "Введите свой текст…", "Введіть свій текст…");
    auto *titleBox = new VomoDecoratedLineEdit(
        [titleHint](const VomoColors &colors) { return VomoInputDecorations::statusDescription(colors, titleHint); },
        this);
    _titleBox = titleBox;
    _title = titleBox->lineEdit();
    _title->setText(initialTitle);
    top->addWidget(_preview);
    top->addWidget(titleBox, 1);
    col->addLayout(top);

    auto *descCaption = new QLabel(vomoPick(t, "Description", "Описание", "Опис").toUpper(), this);
    descCaption->setFont(VomoType::sansStyle(11, 700).font());
    descCaption->setStyleSheet(QStringLiteral("background:transparent;color:%1;").arg(c.textSecondary.name()));
    col->addWidget(descCaption);
    const QString descHint = vomoPick(t, "Add description…", "Добавить описание…", "Додати опис…");
    auto *descBox = new VomoDecoratedLineEdit(
        [descHint](const VomoColors &colors) { return VomoInputDecorations::statusDescription(colors, descHint); },
        this);
    _desc = descBox->lineEdit();
    _desc->setText(initialDescription);
    col->addWidget(descBox);

    // Takes off the layout's left and right margins of 8 each, so a popup 520 wide leaves 504 for
    // the grid.
    const qreal contentW = qMax<qreal>(0, width - 16);
    const auto metrics = vomoXStatusGridMetrics(contentW, 303.6);
    _grid = new XStatusGrid(
        metrics, [this](std::optional<XStatusAsset> a) { choose(a); },
        [this] { return _active ? std::optional(_active->id) : std::nullopt; }, this);
    // The grid always has its full height; when that exceeds the limit, it moves into a scroll
    // area of the limited height.
    if (metrics.height < metrics.fullHeight) {
        auto *scroll = new QScrollArea(this);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(_grid);
        scroll->setFixedHeight(int(metrics.height));
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        scroll->viewport()->setAutoFillBackground(false);
        col->addWidget(scroll);
    } else {
        col->addWidget(_grid, 0, Qt::AlignHCenter);
    }

    _birthdayBox = new QCheckBox(
        vomoPick(t, "Show Birthday Balloon", "Показать шарик «С днём рождения»", "Показати кульку «З днем народження»"),
        this);
    _birthdayBox->setChecked(_birthday);
    QPalette birthdayText = _birthdayBox->palette();
    birthdayText.setColor(QPalette::WindowText, c.text);
    _birthdayBox->setPalette(birthdayText);
    // Connected after the initial setChecked(), so restoring the stored value does not call
    // refresh() while the popup is still being built.
    connect(_birthdayBox, &QCheckBox::toggled, this, [this](bool on) { _birthday = on; refresh(); });
    col->addWidget(_birthdayBox);

    auto *buttons = new QHBoxLayout;
    auto *cancel = new BorderCancelButton(vomoPick(t, "Cancel", "Отмена", "Скасувати"), false, this);
    cancel->setObjectName(QStringLiteral("cancel"));
    auto *ok = new VomoGlossyButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    buttons->addWidget(cancel, 1);
    buttons->addWidget(ok, 1);
    col->addLayout(buttons);
    auto *resetButton =
        new BorderCancelButton(vomoPick(t, "Reset X-status", "Сбросить X-статус", "Скинути X-статус"), true, this);
    resetButton->setObjectName(QStringLiteral("reset"));
    col->addWidget(resetButton);
    connect(cancel, &QAbstractButton::clicked, this, [this] {
        if (_onClose)
            _onClose();
    });
    connect(ok, &QAbstractButton::clicked, this, [this] { commit(); });
    connect(resetButton, &QAbstractButton::clicked, this, [this] { reset(); });
    // Needs the preview, the title box and the grid to exist, so it comes last; it brings all
    // three in line with the initial icon.
    refresh();
}

void VomoXStatusPopup::choose(const std::optional<XStatusAsset> &icon)
{
    _active = icon;
    refresh();
}

// Goes through the check box, whose toggled signal updates _birthday and refreshes. Setting the
// value it already has emits nothing.
void VomoXStatusPopup::setBirthday(bool on)
{
    _birthdayBox->setChecked(on);
}

// Brings the widgets in line with _active and must follow every change to it. A title can be typed
// only while an icon is chosen; without one the preview shows the balloon picture, and a picture
// that fails to load is replaced by a text symbol.
void VomoXStatusPopup::refresh()
{
    _titleBox->setEnabled(_active.has_value());
    const QPixmap px = vomoAssetPixmap(_active ? _active->assetPath() : kBirthdayBalloonAsset);
    if (px.isNull())
        _preview->setText(_active ? QStringLiteral("◻") : QStringLiteral("🎈"));
    else
        _preview->setPixmap(px.scaled(44, 44, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    _grid->update();
}

void VomoXStatusPopup::commit()
{
    // Without an icon the title is sent as empty, even if the disabled field still holds text. The
    // text stays in the field, so choosing an icon again brings it back. The description is sent
    // in both cases.
    const QString title = _active ? _title->text().trimmed() : QString();
    const QString description = _desc->text().trimmed();
    // Everything needed is copied to locals first: onCommit may lead to this popup being
    // destroyed, and after it no member may be read. The same holds for reset().
    auto onCommit = _onCommit;
    auto onClose = _onClose;
    const auto active = _active;
    const bool birthday = _birthday;
    if (onCommit)
        onCommit(active, title, birthday, description);
    if (onClose)
        onClose();
}

// Does not clear the fields; it reports the reset and then asks to be closed, in that order.
void VomoXStatusPopup::reset()
{
    auto onReset = _onReset;
    auto onClose = _onClose;
    if (onReset)
        onReset();
    if (onClose)
        onClose();
}

void VomoXStatusPopup::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintVomoPopupFrame(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), this);
}

} // namespace ostrel
