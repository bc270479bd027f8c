/*
 * Lets the user pick a smiley from a scrolling grid and hands its name to a callback. The grid
 * treats two sets as one run of indexes, with a section label between them; cellRect is the single
 * source of geometry, used for painting, hover and clicks alike. The picker wraps the grid in a
 * scroll area and paints the frame, title and hint around it. It works as a popup with a shadow
 * margin or embedded without one, and leaves closing to its owner through the close callback.
 */
#include "presentation/composer/vomo_smiley_picker.h"

#include "l10n/app_localizations.h"
#include "presentation/common/smiley_sets.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/media/pixel_smileys.h"
#include "presentation/message_rows/message_body_tokens.h"
#include "presentation/message_rows/vomo_message_body.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_scrollbar.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>

#include <cmath>

namespace ostrel {

namespace {

constexpr int kPadX = 10;
constexpr int kPadTop = 8;
constexpr int kPadBottom = 6;
constexpr int kHeaderH = 20;
constexpr int kHintH = 18;
constexpr int kSectionGap = 8;
constexpr int kLabelH = 14;
constexpr int kLabelGap = 6;
constexpr int kSmiley = 28;

// Cells below this index belong to the numbered set; from it on, the second set is indexed from 0
// again.
int numberedCount() { return kSmileyEntryCount; }

// The close text of the header.
class PickerClose final : public QWidget {
public:
    PickerClose(std::function<void()> onTap, QWidget *parent)
        : QWidget(parent), _onTap(std::move(onTap)), _theme(new VomoThemeLink(this))
    {
        setFixedSize(20, kHeaderH);
        setCursor(Qt::PointingHandCursor);
        setObjectName(QStringLiteral("smileyPickerClose"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setFont(VomoType::sansStyle(14).font());
        p.setPen(_theme->colors().textSecondary);
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("✕"));
    }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        // Letting go outside the close text cancels the click.
        if (rect().contains(e->position().toPoint()) && _onTap)
            _onTap();
    }

private:
    std::function<void()> _onTap;
    VomoThemeLink *_theme;
};

// The smiley's own art, as the message shows it.
void paintSmiley(QPainter &p, const QString &name, bool numbered, const QRectF &square)
{
    BodySmiley smiley;
    smiley.set = numbered ? BodySmileySet::numbered : BodySmileySet::zol;
    smiley.name = name;
    // The numbered set also needs its id, looked up by name; if the name is not found, the id
    // keeps its default.
    if (numbered)
        if (const auto e = smileyByName(name))
            smiley.id = e->id;
    paintSmileyArt(p, smiley, square);
}

} // namespace

VomoSmileyGrid::VomoSmileyGrid(std::function<void(const QString &)> onPick, QWidget *parent)
    : QWidget(parent), _onPick(std::move(onPick)), _theme(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("smileyGrid"));
    // Without tracking, move events would arrive only while a button is held, and hovering would
    // not highlight a cell.
    setMouseTracking(true);
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

int VomoSmileyGrid::cellCount() const { return numberedCount() + int(zolSmileyNames().size()); }

QString VomoSmileyGrid::cellName(int index) const
{
    // An index outside both sets gives an empty name instead of reaching into the lists.
    if (index < 0 || index >= cellCount())
        return {};
    if (index < numberedCount())
        return smileyEntry(index).name;
    return zolSmileyNames().at(index - numberedCount());
}

// Fractional on purpose: at a width of 520 the 19 gaps take 38 px and a cell is 24.1 px wide.
// cellRect does the rounding.
qreal VomoSmileyGrid::_cellW(int width) const { return (width - (kColumns - 1) * kGap) / qreal(kColumns); }

// Rounds up, so a partly filled last row counts: 49 cells need 3 rows, 200 need 10.
int VomoSmileyGrid::_rows(int count) const { return (count + kColumns - 1) / kColumns; }

QRect VomoSmileyGrid::sectionLabelRect() const
{
    // The last row has no gap below it, hence the - kGap. With 3 numbered rows the label starts at
    // 3 * 34 - 2 + 8 = 108.
    const int top = _rows(numberedCount()) * (kCellH + kGap) - kGap + kSectionGap;
    return {0, top, width(), kLabelH};
}

QRect VomoSmileyGrid::cellRect(int index) const
{
    const qreal w = _cellW(width());
    int local = index;
    int top = 0;
    if (index >= numberedCount()) {
        local = index - numberedCount();
        // bottom() is the last pixel inside, so + 1 gives the edge: a label at 108 ends at 122,
        // and the second set starts at 128.
        top = sectionLabelRect().bottom() + 1 + kLabelGap;
    }
    const int row = local / kColumns;
    const int col = local % kColumns;
    // Both edges are rounded from the exact position, so errors do not add up over the columns: at
    // a width of 520, column 1 spans 26 to 50 and column 19 spans 496 to 520, flush with the right
    // edge.
    const int x = int(std::round(col * (w + kGap)));
    const int x2 = int(std::round(col * (w + kGap) + w));
    return {x, top + row * (kCellH + kGap), x2 - x, kCellH};
}

// Tries the cells one by one; a point in a gap or on the section label gives -1.
int VomoSmileyGrid::cellAt(const QPoint &pos) const
{
    for (int i = 0; i < cellCount(); ++i)
        if (cellRect(i).contains(pos))
            return i;
    return -1;
}

// The width does not matter, as cells have a fixed height and the column count is fixed. With 3
// and 10 rows this is 100 + 8 + 14 + 6 + 338 = 466, the bottom of the last row in cellRect; the
// two must stay in step.
int VomoSmileyGrid::heightForWidth(int) const
{
    const int numbered = _rows(numberedCount()) * (kCellH + kGap) - kGap;
    const int zol = _rows(int(zolSmileyNames().size())) * (kCellH + kGap) - kGap;
    return numbered + kSectionGap + kLabelH + kLabelGap + zol;
}

QSize VomoSmileyGrid::sizeHint() const { return {kColumns * 26, heightForWidth(kColumns * 26)}; }

void VomoSmileyGrid::paintEvent(QPaintEvent *event)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int i = 0; i < cellCount(); ++i) {
        const QRect cell = cellRect(i);
        // Skips cells outside the area to repaint, which spares drawing the art of those scrolled
        // out of view.
        if (!event->rect().intersects(cell))
            continue;
        // Half a pixel inwards, so that the 1 px outline falls on whole pixels.
        const QRectF box = QRectF(cell).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(c.raisedBg, 1));
        p.setBrush(i == _hover ? c.hoverBg : c.surfaceLowest);
        p.drawRoundedRect(box, 4, 4);
        // At most 28 px, less in a tight cell: a cell 24 px wide has a 23 px box and gets 19 px
        // art.
        const qreal side = std::min<qreal>(kSmiley, std::min(box.width(), box.height()) - 4);
        const QRectF square(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
        paintSmiley(p, cellName(i), i < numberedCount(), square);
    }
    const QRect label = sectionLabelRect();
    if (event->rect().intersects(label)) {
        QFont f = VomoType::sansStyle(10, 700).font();
        f.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
        p.setFont(f);
        p.setPen(c.textSecondary);
        p.drawText(label, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("ZOL"));
    }
}

void VomoSmileyGrid::mouseMoveEvent(QMouseEvent *e)
{
    const int at = cellAt(e->position().toPoint());
    // Moves within the same cell change nothing, so the grid repaints only when the hovered cell
    // does.
    if (at != _hover) {
        _hover = at;
        setCursor(at >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
        setToolTip(at >= 0 ? QStringLiteral(":%1:").arg(cellName(at)) : QString());
        update();
    }
}

void VomoSmileyGrid::leaveEvent(QEvent *)
{
    _hover = -1;
    update();
}

// The cell under the release counts, wherever the button went down; a release off the cells picks
// nothing.
void VomoSmileyGrid::mouseReleaseEvent(QMouseEvent *e)
{
    const int at = cellAt(e->position().toPoint());
    if (at >= 0 && _onPick)
        _onPick(cellName(at));
}

VomoSmileyPicker::VomoSmileyPicker(std::function<void(const QString &)> onPick, std::function<void()> onClose,
                                   bool popup, QWidget *parent)
    : QWidget(parent), _onClose(std::move(onClose)), _popup(popup), _grid(new VomoSmileyGrid(std::move(onPick))),
      _scroll(new QScrollArea(this)), _theme(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("smileyPicker"));
    setAttribute(Qt::WA_TranslucentBackground);
    // The button calls back through the picker's own _onClose; the picker does not hide or delete
    // itself.
    _close = new PickerClose([this] {
        if (_onClose)
            _onClose();
    }, this);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Makes the grid take the viewport's width, from which the cell widths follow.
    _scroll->setWidgetResizable(true);
    _scroll->setWidget(_grid);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    _scroll->viewport()->setAutoFillBackground(false);
    // Has to come after setWidget(), which turns the grid's background filling on; left on, it
    // would cover the frosted panel.
    _grid->setAutoFillBackground(false);
    VomoScrollBehavior{}.apply(_scroll);
    // Set after the scroll behaviour is applied, so that this policy is the one that holds.
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _layout();
}

QString VomoSmileyPicker::title() { return vomoPick(AppLocalizations::of(), "SMILEYS", "СМАЙЛЫ", "СМАЙЛИ"); }

QString VomoSmileyPicker::hint()
{
    return vomoPick(AppLocalizations::of(), "Click a smiley to insert it into the message",
                    "Кликните смайл, чтобы вставить в сообщение", "Клацніть смайл, щоб вставити в повідомлення");
}

void VomoSmileyPicker::setPanelWidth(int width)
{
    // Widths below 240 are raised to 240. A popup sizes itself here, while an embedded picker just
    // reports its new hint and leaves the size to its parent.
    _panelWidth = std::max(240, width);
    updateGeometry();
    if (_popup)
        resize(sizeHint());
    // resize() sends no event when the size stays the same, so the children are placed here in any
    // case.
    _layout();
}

// The visible panel; a popup keeps 14 px around it for the shadow, and children and painting are
// placed from this rectangle.
QRect VomoSmileyPicker::panelRect() const
{
    const int pad = _popup ? kShadowPad : 0;
    return rect().adjusted(pad, pad, -pad, -pad);
}

QSize VomoSmileyPicker::sizeHint() const
{
    const int pad = _popup ? kShadowPad : 0;
    // The grid shows at most 200 px and scrolls beyond that. The panel is then 8 + 20 + 4 + 200 +
    // 4 + 18 + 6 = 260 px high, and a popup 288 with its margins.
    const int scrollH = std::min(kMaxScroll, _grid->heightForWidth(_panelWidth - 2 * kPadX - 8));
    return {_panelWidth + 2 * pad, kPadTop + kHeaderH + 4 + scrollH + 4 + kHintH + kPadBottom + 2 * pad};
}

void VomoSmileyPicker::resizeEvent(QResizeEvent *) { _layout(); }

// Mirrors the sum in sizeHint: in a 260 px panel the scroll area runs from 32 to 232, its full 200
// px. A panel too low for the header and hint gives it a height of 0, not a negative one.
void VomoSmileyPicker::_layout()
{
    const QRect panel = panelRect();
    _close->move(panel.right() - kPadX - _close->width() + 1, panel.top() + kPadTop);
    const int top = panel.top() + kPadTop + kHeaderH + 4;
    const int bottom = panel.bottom() + 1 - kPadBottom - kHintH - 4;
    _scroll->setGeometry(panel.left() + kPadX, top, panel.width() - 2 * kPadX, std::max(0, bottom - top));
}

void VomoSmileyPicker::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF panel(panelRect());
    if (_popup)
        paintVomoShadows(p, panel, 8, c.popupShadowList);
    // Lowers the panel colour's own alpha to 82 %. An embedded picker gets no base under it, so
    // what its parent paints shows through.
    QColor fill = c.panelBg;
    fill.setAlphaF(fill.alphaF() * 0.82);
    // The frosted fill sits on an opaque base so that the list behind does not show through as text.
    if (_popup)
        paintVomoBox(p, panel, VomoBoxDecoration(c.fieldBg, QColor(), 0, 8));
    paintVomoBox(p, panel, VomoBoxDecoration(fill, c.panelBorder, 1, 8));
    QFont f = VomoType::sansStyle(10, 700).font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    p.setFont(f);
    p.setPen(c.textSecondary);
    // The 24 px taken off the width keep the title clear of the 20 px close button.
    p.drawText(QRectF(panel.left() + kPadX, panel.top() + kPadTop, panel.width() - 2 * kPadX - 24, kHeaderH),
               Qt::AlignLeft | Qt::AlignVCenter, title());
    QFont h = VomoType::sansStyle(10, 400, std::nullopt, std::nullopt, false, true).font();
    p.setFont(h);
    p.setPen(c.textMuted);
    p.drawText(QRectF(panel.left() + kPadX, panel.bottom() - kPadBottom - kHintH, panel.width() - 2 * kPadX, kHintH),
               Qt::AlignCenter, hint());
}

} // namespace ostrel
