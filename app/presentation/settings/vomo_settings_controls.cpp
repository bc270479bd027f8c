/*
 * Paints the controls of a settings page and turns mouse, keyboard and accessibility input into
 * callbacks. The tick, radio and drop-down take their value at construction and have no setter:
 * input ends in tap() or choose(), which hands the requested value to the callback and leaves the
 * control's own value as it was, so the owner has to build the control again to show the change.
 * The text field differs, as its inner line edit holds the live text and setValue() can replace
 * it. Colours come from a VomoThemeLink held by the control, and the layout and container classes
 * here place the controls and dim whole groups.
 */
#include "presentation/settings/vomo_settings_controls.h"

#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QAccessibleActionInterface>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// Mixes top into base channel by channel, with weight alpha times top's own alpha, clamped to
// 0..1. An opaque top channel of 0.9 at alpha 0.05 over 0.2 gives 0.045 + 0.19 = 0.235. The result
// keeps base's alpha, so a translucent base stays translucent.
QColor over(const QColor &top, qreal alpha, const QColor &base)
{
    const qreal a = std::clamp(alpha * top.alphaF(), 0.0, 1.0);
    return QColor::fromRgbF(float(top.redF() * a + base.redF() * (1 - a)), float(top.greenF() * a + base.greenF() * (1 - a)),
                            float(top.blueF() * a + base.blueF() * (1 - a)), base.alphaF());
}

// Sets the colour in the palette and in a style sheet, because a style sheet's colour wins over
// the palette when Qt draws the label. HexArgb keeps the alpha of a translucent colour, which the
// plain name() would drop.
void styleLabel(QLabel *label, const QColor &color, qreal size, int weight = 400)
{
    QFont font = VomoType::sansStyle(size, weight).font();
    label->setFont(font);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    label->setPalette(pal);
    label->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(color.name(QColor::HexArgb)));
}

// The input box of the drop-down and the text field.
void paintInputBox(QPainter &p, const QRectF &box, const VomoColors &c, bool enabled, bool focused)
{
    p.setRenderHint(QPainter::Antialiasing);
    // 2 pixels leave room for the focus ring, and the extra 0.5 centres the 1-pixel border on a
    // pixel row so that it stays sharp.
    const QRectF r = box.adjusted(2.5, 2.5, -2.5, -2.5);
    if (enabled && focused) {
        QColor ring = c.focusRing;
        // A theme ring opacity of 0 or less means none is given, and 0.35 is used instead.
        ring.setAlphaF(float(c.focusRingOpacity > 0 ? c.focusRingOpacity : 0.35));
        p.setPen(Qt::NoPen);
        p.setBrush(ring);
        // Filled and painted before the box, so the box covers its middle. It reaches 2 beyond the
        // box on each side, which ends 0.5 inside the widget's edge.
        p.drawRoundedRect(r.adjusted(-2, -2, 2, 2), 8, 8);
    }
    p.setBrush(enabled ? c.inputBg : c.inputDisabledBg);
    p.setPen(QPen(enabled ? (focused ? c.accent : c.inputBorder) : c.inputDisabledBorder, 1));
    p.drawRoundedRect(r, 6, 6);
}

constexpr int kBoxInset = 2; // room for the focus ring around the 28-high box
// paintFocusRing() reaches 3.75 beyond the mark, so 4 is just enough. Raise this if the ring gets
// wider or moves outward, or the widget's edge will cut it off.
constexpr int kTickRingRoom = 4; // around a bare tick box that takes the focus itself

// The keyboard focus around a drawn mark (tick box or radio circle).
void paintFocusRing(QPainter &p, const QRectF &mark, const VomoColors &c, qreal radius)
{
    QColor ring = c.focusRing;
    ring.setAlphaF(float(c.focusRingOpacity > 0 ? c.focusRingOpacity : 0.35));
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(ring, 2.5));
    // The line runs 2.5 outside the mark and is 2.5 thick, so it covers from 1.25 to 3.75 beyond
    // it. The radius grows by the same 2.5 to keep the corners parallel to the mark's.
    p.drawRoundedRect(mark.adjusted(-2.5, -2.5, 2.5, 2.5), radius + 2.5, radius + 2.5);
}

} // namespace

// --- flow layout

VomoFlowLayout::VomoFlowLayout(int hSpacing, int vSpacing, QWidget *parent) : QLayout(parent), _h(hSpacing), _v(vSpacing)
{
    setContentsMargins(0, 0, 0, 0);
}

// QLayout leaves its items to the subclass to delete. takeAt(0) returns null once the list is
// empty, which ends the loop; the item's widget is not deleted with it.
VomoFlowLayout::~VomoFlowLayout()
{
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

// The layout owns the item from here on, until takeAt() hands it back to the caller.
void VomoFlowLayout::addItem(QLayoutItem *item) { _items.append(item); }

QLayoutItem *VomoFlowLayout::takeAt(int index)
{
    // Qt walks a layout by index until it gets null, so an index out of range is a normal call and
    // must not reach the list.
    if (index < 0 || index >= _items.size())
        return nullptr;
    return _items.takeAt(index);
}

void VomoFlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    _arrange(rect.marginsRemoved(contentsMargins()), true);
}

// Runs the same pass as setGeometry() without moving anything, so the measured height and the real
// placement break runs at the same items. The margins come off the width first and are added back
// to the height afterwards.
int VomoFlowLayout::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    return _arrange(QRect(0, 0, width - m.left() - m.right(), 0), false) + m.top() + m.bottom();
}

// The widest and the tallest item hint, taken separately, plus margins: enough for runs of a
// single item. The height for several runs comes from heightForWidth().
QSize VomoFlowLayout::minimumSize() const
{
    QSize size;
    for (QLayoutItem *item : _items)
        size = size.expandedTo(item->sizeHint());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// Walks the items once, keeping the next free x, the top of the current run and its tallest item,
// and returns the height used. The gap below a run is added only when another run starts, so the
// last one has none, and an empty layout gives 0.
int VomoFlowLayout::_arrange(const QRect &rect, bool apply) const
{
    int x = rect.x();
    int y = rect.y();
    int lineHeight = 0;
    for (QLayoutItem *item : _items) {
        // A hidden item takes neither width nor gap, so its neighbours close up.
        if (item->widget() && item->widget()->isHidden())
            continue;
        const QSize hint = item->sizeHint();
        // The first item of a run is placed even if it is too wide, which avoids an empty run
        // above it. QRect::right() is one less than the true edge, hence the + 1. With items 200
        // wide and gaps of 10, a width of 410 holds two (210 + 200 = 410), while 409 wraps the
        // second.
        if (x > rect.x() && x + hint.width() > rect.right() + 1) {
            x = rect.x();
            y += lineHeight + _v;
            lineHeight = 0;
        }
        if (apply) {
            // "Last" means last in the list, so if that item is hidden, no other item moves to the
            // right. Once the item has wrapped, or stands alone in its run, it is placed from the
            // left like the others.
            const bool trailing = _trailingRight && item == _items.last() && y == rect.y() && x > rect.x();
            item->setGeometry(QRect(QPoint(trailing ? rect.right() + 1 - hint.width() : x, y), hint));
        }
        x += hint.width() + _h;
        lineHeight = std::max(lineHeight, hint.height());
    }
    return y + lineHeight - rect.y();
}

// --- field, rows, hint, link

VomoSettingsField::VomoSettingsField(const QString &label, QWidget *child, QWidget *parent)
    : QWidget(parent), _label(new QLabel(label, this)), _child(child)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 10);
    column->setSpacing(4);
    column->addWidget(_label);
    child->setParent(this);
    column->addWidget(child, 0, Qt::AlignLeft);
    // The label names its control for a screen reader (a text field is its inner line edit).
    if (auto *input = qobject_cast<VomoSettingsTextInput *>(child)) {
        input->lineEdit()->setAccessibleName(label);
    } else {
        _label->setBuddy(child);
        // A child that already names itself, as a check or radio does with its own label, keeps
        // that name.
        if (child->accessibleName().isEmpty())
            child->setAccessibleName(label);
    }
    // The callback reads _theme, which is assigned only after the link has been constructed. The
    // first styling is therefore a separate call below the assignment.
    _theme = new VomoThemeLink(this, [this] { styleLabel(_label, _theme->colors().textSecondary, 12); });
    styleLabel(_label, _theme->colors().textSecondary, 12);
}

VomoSettingsRow::VomoSettingsRow(const QList<QWidget *> &children, QWidget *parent) : QWidget(parent)
{
    auto *flow = new VomoFlowLayout(10, 10, this);
    for (QWidget *child : children) {
        child->setParent(this);
        // Fixes both the minimum and the maximum, so it replaces the larger maximum width that a
        // drop-down or text field sets for itself.
        child->setFixedWidth(200);
        flow->addWidget(child);
    }
}

// Adding the children to the column makes them children of this widget. Radio buttons depend on
// that: their arrow keys find the rest of the group among the children of their common parent.
VomoSettingsRadioRow::VomoSettingsRadioRow(const QList<QWidget *> &children, QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 12);
    column->setSpacing(6);
    for (QWidget *child : children)
        column->addWidget(child);
}

VomoSettingsHint::VomoSettingsHint(const QString &text, QWidget *parent)
    : QWidget(parent), _text(text), _theme(new VomoThemeLink(this))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Measures the wrapped text with the font and the width limit that paintEvent() uses. The two must
// stay the same, or the reserved height no longer fits the drawn lines. The large height leaves
// the line count free, and the lower bound of 1 keeps the width positive for a widget not yet laid
// out.
QRect VomoSettingsHint::_textRect(int width) const
{
    const QFontMetrics fm(VomoType::sansStyle(11, 400, std::nullopt, 1.4).font());
    const int w = std::max(1, std::min(width, kMaxWidth));
    return fm.boundingRect(QRect(0, 0, w, 100000), Qt::TextWordWrap | Qt::AlignLeft, _text);
}

int VomoSettingsHint::heightForWidth(int width) const
{
    // 4 above the text, where paintEvent() starts drawing, and 2 below it: text 30 high gives 36.
    return 4 + _textRect(width).height() + 2;
}

QSize VomoSettingsHint::sizeHint() const
{
    return {kMaxWidth, heightForWidth(kMaxWidth)};
}

void VomoSettingsHint::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setFont(VomoType::sansStyle(11, 400, std::nullopt, 1.4).font());
    p.setPen(_theme->colors().textMuted);
    p.drawText(QRect(0, 4, std::min(width(), kMaxWidth), height() - 4), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
               _text);
}

// The base class supplies the click handling and the clicked signal, so the class itself adds only
// look and size. Tab gives the link the focus but a click does not, and an empty callback makes a
// click do nothing.
VomoSettingsLink::VomoSettingsLink(const QString &label, std::function<void()> onTap, QWidget *parent)
    : QAbstractButton(parent), _theme(new VomoThemeLink(this))
{
    setText(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QAbstractButton::clicked, this, [tap = std::move(onTap)] {
        if (tap)
            tap();
    });
}

QSize VomoSettingsLink::sizeHint() const
{
    QFont font = VomoType::sansStyle(12).font();
    const QFontMetrics fm(font);
    // The height is the 12-point line at a 1.2 line height, rounded up, plus 4: 14.4 becomes 15,
    // then 19.
    return {fm.horizontalAdvance(text()) + 2, int(std::ceil(12 * 1.2)) + 4};
}

void VomoSettingsLink::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QFont font = VomoType::sansStyle(12).font();
    font.setUnderline(true);
    p.setFont(font);
    p.setPen(_theme->colors().link);
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// --- tick, checkbox, radio

VomoSettingsTick::VomoSettingsTick(bool value, std::function<void(bool)> onChanged, bool enabled, QWidget *parent)
    : QWidget(parent), _value(value), _onChanged(std::move(onChanged)), _enabled(enabled), _theme(new VomoThemeLink(this))
{
    // Room around the 14 × 14 box for the focus ring.
    setFixedSize(14 + 2 * kTickRingRoom, 14 + 2 * kTickRingRoom);
    setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
}

// Asks for the opposite value and leaves _value alone. A tick built with true reports false on
// each tap until its owner replaces it. The enabled test sits here, so the mouse, Space, the
// accessible action and the surrounding row share it.
void VomoSettingsTick::tap()
{
    if (_enabled && _onChanged)
        _onChanged(!_value);
}

// Gives up the ring's room, the keyboard stop and the accessible check box in favour of the row.
// Without this a screen reader would meet two check boxes for one setting, and Tab would stop
// twice.
void VomoSettingsTick::setPartOfRow()
{
    _partOfRow = true;
    setFixedSize(14, 14);
    setFocusPolicy(Qt::NoFocus);
}

QAccessible::Role VomoSettingsTick::accessibleRole() const
{
    return _partOfRow ? QAccessible::Client : QAccessible::CheckBox;
}

QAccessible::State VomoSettingsTick::accessibleState() const
{
    QAccessible::State s;
    if (_partOfRow)
        return s;
    s.checkable = true;
    s.checked = _value;
    s.disabled = !_enabled;
    return s;
}

QStringList VomoSettingsTick::accessibleActionNames() const
{
    return !_partOfRow && _enabled ? QStringList{QAccessibleActionInterface::toggleAction()} : QStringList{};
}

void VomoSettingsTick::doAccessibleAction(const QString &action)
{
    if (action == QAccessibleActionInterface::toggleAction())
        tap();
}

void VomoSettingsTick::keyPressEvent(QKeyEvent *event)
{
    if (!_partOfRow && event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        tap();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The focus ring is painted from hasFocus(), so gaining or losing the focus has to ask for a
// repaint.
void VomoSettingsTick::focusInEvent(QFocusEvent *) { update(); }
void VomoSettingsTick::focusOutEvent(QFocusEvent *) { update(); }

void VomoSettingsTick::mouseReleaseEvent(QMouseEvent *event)
{
    // Releasing outside the box cancels the click. The event stays accepted, so inside a row it
    // does not go on to the row's own handler and toggle twice.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        tap();
}

void VomoSettingsTick::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(_enabled ? c.inputBg : c.inputDisabledBg);
    p.setPen(QPen(_enabled ? c.inputBorder : c.inputDisabledBorder, 1));
    const qreal room = _partOfRow ? 0 : kTickRingRoom;
    // Moves the origin to the box's corner, so the coordinates below are the same for the bare
    // tick and for the one in a row.
    p.translate(room, room);
    p.drawRoundedRect(QRectF(0, 0, 14, 14).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    if (_value) {
        QPainterPath mark;
        mark.moveTo(3.2, 7.3);
        mark.lineTo(5.9, 10);
        mark.lineTo(10.8, 4);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(_enabled ? c.accent : c.inputDisabledText, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(mark);
    }
    if (hasFocus())
        paintFocusRing(p, QRectF(0, 0, 14, 14), c, 4);
}

VomoSettingsCheck::VomoSettingsCheck(const QString &label, bool value, std::function<void(bool)> onChanged,
                                     bool enabled, QWidget *parent)
    : QWidget(parent), _label(new QLabel(label, this))
{
    // The row keeps no copy of the callback or the enabled flag. Its click, Space and accessible
    // action all go through the tick's tap(), and value() reads the tick.
    _tick = new VomoSettingsTick(value, onChanged, enabled, this);
    _tick->setPartOfRow();
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 8, 0, 8);
    row->setSpacing(8);
    row->addWidget(_tick, 0, Qt::AlignVCenter);
    row->addWidget(_label, 1);
    _label->setWordWrap(true);
    // Lets clicks on the text fall through to the row, which makes the whole row one target.
    _label->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (enabled)
        setCursor(Qt::PointingHandCursor);
    setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
    setAccessibleName(label);
    _theme = new VomoThemeLink(this, [this] { styleLabel(_label, _theme->colors().text, 12); });
    styleLabel(_label, _theme->colors().text, 12);
}

void VomoSettingsCheck::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        _tick->tap();
}

void VomoSettingsCheck::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        _tick->tap();
        return;
    }
    QWidget::keyPressEvent(event);
}

void VomoSettingsCheck::paintEvent(QPaintEvent *)
{
    if (!hasFocus())
        return;
    // Around the tick box and its text, inside the row's own margins.
    const int textWidth = std::min(_label->width(), _label->fontMetrics().horizontalAdvance(_label->text()));
    // The rectangle begins 1.5 above the tick and the ring reaches 3.75 beyond that, 5.25 in
    // total, which fits in the row's 8-pixel margin.
    const QRectF around(3, _tick->geometry().top() - 1.5, _label->x() + textWidth + 2, _tick->height() + 3);
    QPainter p(this);
    paintFocusRing(p, around, _theme->colors(), 4);
}

void VomoSettingsCheck::focusInEvent(QFocusEvent *) { update(); }
void VomoSettingsCheck::focusOutEvent(QFocusEvent *) { update(); }

QAccessible::State VomoSettingsCheck::accessibleState() const
{
    QAccessible::State s;
    s.checkable = true;
    s.checked = value();
    return s;
}

QStringList VomoSettingsCheck::accessibleActionNames() const
{
    return _tick->isOn() ? QStringList{QAccessibleActionInterface::toggleAction()} : QStringList{};
}

void VomoSettingsCheck::doAccessibleAction(const QString &action)
{
    if (action == QAccessibleActionInterface::toggleAction())
        _tick->tap();
}

VomoSettingsRadio::VomoSettingsRadio(const QString &label, const QString &groupValue, const QString &value,
                                     std::function<void(const QString &)> onChanged, QWidget *parent)
    : QWidget(parent), _groupValue(groupValue), _value(value), _onChanged(std::move(onChanged)),
      _label(new QLabel(label, this))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Keeps the left edge free for the circle that paintEvent() draws: 14 for the circle and 8
    // before the label.
    row->addSpacing(14 + 8);
    row->addWidget(_label, 1);
    _label->setAttribute(Qt::WA_TransparentForMouseEvents);
    setMinimumHeight(18);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the group at its chosen button; a click still focuses any of them.
    setFocusPolicy(selected() ? Qt::StrongFocus : Qt::ClickFocus);
    setAccessibleName(label);
    _theme = new VomoThemeLink(this, [this] { styleLabel(_label, _theme->colors().text, 12); });
    styleLabel(_label, _theme->colors().text, 12);
}

// Reports this button's value even when it is already the chosen one. The group value held here
// does not change.
void VomoSettingsRadio::choose()
{
    if (_onChanged)
        _onChanged(_value);
}

void VomoSettingsRadio::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        choose();
}

// Space chooses this button. An arrow moves to a neighbour and chooses it at once, and keys that
// mean neither go to the base class. The group is found anew on each key press from the visible
// radio buttons under the same parent, so two groups must not share a parent widget.
void VomoSettingsRadio::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (key == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        choose();
        return;
    }
    const int step = (key == Qt::Key_Down || key == Qt::Key_Right) ? 1 : (key == Qt::Key_Up || key == Qt::Key_Left) ? -1 : 0;
    if (step == 0 || !parentWidget()) {
        QWidget::keyPressEvent(event);
        return;
    }
    QList<VomoSettingsRadio *> group;
    for (QObject *o : parentWidget()->children())
        if (auto *r = qobject_cast<VomoSettingsRadio *>(o); r && r->isVisible())
            group << r;
    const qsizetype at = group.indexOf(this);
    // With no other button to go to, the arrow key is used up here and does not travel to the
    // parent.
    if (at < 0 || group.size() < 2)
        return;
    // Adding the size before the remainder keeps the index from going negative. With three
    // buttons, Up on the first gives (0 - 1 + 3) % 3 = 2, the last; Down on the last gives (2 + 1
    // + 3) % 3 = 0.
    VomoSettingsRadio *next = group[(at + step + group.size()) % group.size()];
    // The focus moves first, so that a page rebuilt by the choice puts it on the chosen button.
    next->setFocus(Qt::TabFocusReason);
    next->choose();
}

void VomoSettingsRadio::focusInEvent(QFocusEvent *) { update(); }
void VomoSettingsRadio::focusOutEvent(QFocusEvent *) { update(); }

QAccessible::State VomoSettingsRadio::accessibleState() const
{
    QAccessible::State s;
    s.checkable = true;
    s.checked = selected();
    return s;
}

QStringList VomoSettingsRadio::accessibleActionNames() const
{
    return {QAccessibleActionInterface::pressAction()};
}

void VomoSettingsRadio::doAccessibleAction(const QString &action)
{
    if (action == QAccessibleActionInterface::pressAction())
        choose();
}

void VomoSettingsRadio::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0.5, (height() - 14) / 2.0 + 0.5, 13, 13);
    p.setPen(QPen(selected() ? c.accent : c.inputBorder, 1.4));
    p.setBrush(c.inputBg);
    p.drawEllipse(box);
    if (selected()) {
        p.setPen(Qt::NoPen);
        p.setBrush(c.accent);
        p.drawEllipse(box.center(), 3.6, 3.6);
    }
    if (hasFocus())
        paintFocusRing(p, box, c, 6.5);
}

// --- drop-down

VomoSettingsSelect::VomoSettingsSelect(const QString &value, const QList<Option> &options,
                                       std::function<void(const QString &)> onChanged, bool enabled, QWidget *parent)
    : QWidget(parent), _value(value), _options(options), _onChanged(std::move(onChanged)), _enabled(enabled),
      _theme(new VomoThemeLink(this))
{
    setMaximumWidth(280 + 2 * kBoxInset);
    setFixedHeight(int(VomoInputMetrics::settingsHeightOf()) + 2 * kBoxInset);
    setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
    if (enabled)
        setCursor(Qt::PointingHandCursor);
}

VomoSettingsSelect::~VomoSettingsSelect()
{
    // The menu is created without a parent, so Qt's parent ownership does not delete it. It is
    // still null if the drop-down was never opened.
    delete _menu;
}

QString VomoSettingsSelect::_labelFor(const QString &value, const QList<Option> &options)
{
    for (const Option &o : options)
        if (o.first == value)
            return o.second;
    return value;
}

QSize VomoSettingsSelect::sizeHint() const
{
    return {280 + 2 * kBoxInset, int(VomoInputMetrics::settingsHeightOf()) + 2 * kBoxInset};
}

bool VomoSettingsSelect::menuOpen() const
{
    return _menu && _menu->isVisible();
}

// Builds the menu on first use and keeps it. Font, colours, width and the active entry are set
// again at each opening, so they follow the current theme and box size. popup() returns at once,
// and the pick arrives later through the action's triggered signal, which calls choose().
void VomoSettingsSelect::toggleMenu()
{
    if (!_enabled)
        return;
    if (menuOpen()) {
        _menu->close();
        return;
    }
    if (!_menu) {
        _menu = new QMenu();
        _menu->setObjectName(QStringLiteral("settingsSelectMenu"));
        for (int i = 0; i < _options.size(); ++i) {
            QAction *action = _menu->addAction(_options[i].second);
            // The index is captured by value and stays right because the options do not change
            // after construction.
            connect(action, &QAction::triggered, this, [this, i] { choose(i); });
        }
    }
    const VomoColors &c = _theme->colors();
    QFont font = VomoType::sansStyle(12, 400, std::nullopt, 1.333).font();
    _menu->setFont(font);
    _menu->setStyleSheet(QStringLiteral("QMenu{background:%1;border:1px solid %2;border-radius:6px;padding:4px 0;}"
                                        "QMenu::item{color:%3;padding:5px 14px;background:transparent;}"
                                        "QMenu::item:selected{background:%4;}")
                             .arg(c.cardBg.name(), c.inputBorder.name(), c.text.name(), c.hoverBg.name(QColor::HexArgb)));
    _menu->setMinimumWidth(width() - 2 * kBoxInset);
    // The keyboard starts on the current option.
    const QList<QAction *> actions = _menu->actions();
    for (qsizetype i = 0; i < _options.size() && i < actions.size(); ++i)
        if (_options[i].first == _value)
            _menu->setActiveAction(actions[i]);
    // The menu opens 2 below the drawn box and level with its left side, in global coordinates
    // because it is a window of its own.
    _menu->popup(mapToGlobal(QPoint(kBoxInset, height() - kBoxInset + 2)));
}

// The common end for menu clicks and arrow keys. An index out of range is ignored, which also
// covers an empty option list. The menu is closed before the callback runs, and _value keeps its
// old content.
void VomoSettingsSelect::choose(int index)
{
    if (index < 0 || index >= _options.size())
        return;
    if (_menu)
        _menu->close();
    if (_onChanged)
        _onChanged(_options[index].first);
}

void VomoSettingsSelect::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        toggleMenu();
}

void VomoSettingsSelect::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    const bool alt = event->modifiers() & Qt::AltModifier;
    if (!_enabled) {
        QWidget::keyPressEvent(event);
        return;
    }
    // This has to come before the plain arrows below, or Alt+Down would step to the next option
    // and not open the menu.
    if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_F4
        || (alt && key == Qt::Key_Down)) {
        toggleMenu();
        return;
    }
    // -1 stands for a value that is not among the options. Down then gives min(0, last) and Up
    // gives max(-2, 0), so both pick the first option.
    qsizetype at = -1;
    for (qsizetype i = 0; i < _options.size(); ++i)
        if (_options[i].first == _value) {
            at = i;
            break;
        }
    qsizetype to = at;
    if (key == Qt::Key_Down)
        to = std::min<qsizetype>(at + 1, _options.size() - 1);
    else if (key == Qt::Key_Up)
        to = std::max<qsizetype>(at - 1, 0);
    else if (key == Qt::Key_Home)
        to = 0;
    else if (key == Qt::Key_End)
        to = _options.size() - 1;
    else {
        QWidget::keyPressEvent(event);
        return;
    }
    // Down on the last option and Up on the first leave the index as it was, so no callback is
    // sent. With no options, Down and End give -1 and stop here, while Up and Home give 0, which
    // choose() rejects.
    if (to != at && to >= 0)
        choose(int(to));
}

QAccessible::State VomoSettingsSelect::accessibleState() const
{
    QAccessible::State s;
    s.hasPopup = true;
    s.expandable = true;
    s.expanded = menuOpen();
    return s;
}

QStringList VomoSettingsSelect::accessibleActionNames() const
{
    return _enabled ? QStringList{QAccessibleActionInterface::showMenuAction(), QAccessibleActionInterface::pressAction()}
                    : QStringList{};
}

void VomoSettingsSelect::doAccessibleAction(const QString &action)
{
    if (action == QAccessibleActionInterface::showMenuAction() || action == QAccessibleActionInterface::pressAction())
        toggleMenu();
}

void VomoSettingsSelect::focusInEvent(QFocusEvent *)
{
    if (!_focused) {
        _focused = true;
        update();
    }
}

void VomoSettingsSelect::focusOutEvent(QFocusEvent *)
{
    if (_focused) {
        _focused = false;
        update();
    }
}

void VomoSettingsSelect::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    paintInputBox(p, rect(), c, _enabled, _focused);
    // The same 10-pixel inset as the text field's layout margins, so text starts at the same x in
    // both controls.
    const QRectF inner = QRectF(rect()).adjusted(kBoxInset + 8, kBoxInset, -(kBoxInset + 8), -kBoxInset);
    // Drop-down arrow, 18 px, secondary colour.
    const QRectF arrow(inner.right() - 14, inner.center().y() - 9, 18, 18);
    QPainterPath chevron;
    chevron.moveTo(arrow.left() + 5, arrow.top() + 7.5);
    chevron.lineTo(arrow.center().x(), arrow.top() + 11.5);
    chevron.lineTo(arrow.right() - 5, arrow.top() + 7.5);
    p.setPen(QPen(c.textSecondary, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(chevron);
    QFont font = VomoType::sansStyle(12).font();
    p.setFont(font);
    p.setPen(_enabled ? c.text : c.inputDisabledText);
    // Ends the text 8 before the arrow's box. In a widget 284 wide, inner ends at 274, the text at
    // 252, and the arrow's box starts at 260. Longer labels are cut with an ellipsis.
    const QRectF textBox = inner.adjusted(0, 0, -22, 0);
    p.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(font).elidedText(shownLabel(), Qt::ElideRight, textBox.width()));
}

// --- text field

VomoSettingsTextInput::VomoSettingsTextInput(const QString &value, std::function<void(const QString &)> onChanged,
                                             bool enabled, bool obscure, int width, QWidget *parent)
    : QWidget(parent), _edit(new QLineEdit(this)), _onChanged(std::move(onChanged)), _enabled(enabled),
      _obscure(obscure), _width(width)
{
    setMaximumWidth(width + 2 * kBoxInset);
    setFixedHeight(int(VomoInputMetrics::settingsHeightOf()) + 2 * kBoxInset);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(kBoxInset + 8, kBoxInset, kBoxInset + 8, kBoxInset);
    row->addWidget(_edit);
    _edit->setFrame(false);
    _edit->setText(value);
    _edit->setFont(VomoType::sansStyle(12, 400, std::nullopt, 1.0).font());
    if (obscure)
        _edit->setEchoMode(QLineEdit::Password);
    // The inner edit takes the focus, but this widget paints the frame and its ring, so it watches
    // the edit's focus events to know when to repaint.
    _edit->installEventFilter(this);
    // textEdited is sent for the user's typing and not for setText(), so setValue() does not call
    // back to the owner that set the value.
    connect(_edit, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (_enabled && _onChanged)
            _onChanged(text);
    });
    _theme = new VomoThemeLink(this, [this] { _restyle(); });
    // Must come after _theme is assigned, because it ends in _restyle(), which reads the theme's
    // colours.
    setEnabledInput(enabled);
}

QSize VomoSettingsTextInput::sizeHint() const
{
    return {_width + 2 * kBoxInset, int(VomoInputMetrics::settingsHeightOf()) + 2 * kBoxInset};
}

// The early return lets an owner hand back what was just typed. Typing x after the a in "ab"
// reports "axb"; when that value comes back, the caret stays after the x and does not jump to the
// end.
void VomoSettingsTextInput::setValue(const QString &value)
{
    if (_edit->text() == value)
        return;
    _edit->setText(value);
    _edit->setCursorPosition(int(value.size()));
}

void VomoSettingsTextInput::setEnabledInput(bool enabled)
{
    _enabled = enabled;
    _edit->setReadOnly(!enabled);
    _edit->setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
    // A read-only password field allows no selection (and so no copying).
    _edit->setAttribute(Qt::WA_TransparentForMouseEvents, !enabled && _obscure);
    _edit->setContextMenuPolicy(!enabled && _obscure ? Qt::NoContextMenu : Qt::DefaultContextMenu);
    // A new focus policy does not take away a focus already held, so it is dropped here. Otherwise
    // the caret would stay in a field that can no longer be edited.
    if (!enabled && _edit->hasFocus())
        _edit->clearFocus();
    _restyle();
}

// Reads _enabled, so that flag must be set first. The style sheet covers the inner edit, and
// update() repaints the box that this widget draws around it.
void VomoSettingsTextInput::_restyle()
{
    const VomoColors &c = _theme->colors();
    _edit->setStyleSheet(QStringLiteral("QLineEdit{background:transparent;border:none;padding:0;color:%1;"
                                        "selection-background-color:%2;lineedit-password-character:8226;}")
                             .arg((_enabled ? c.text : c.inputDisabledText).name(), c.accent.name()));
    update();
}

bool VomoSettingsTextInput::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

void VomoSettingsTextInput::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintInputBox(p, rect(), _theme->colors(), _enabled, _edit->hasFocus());
}

// --- group box

VomoSettingsGroupBox::VomoSettingsGroupBox(const QString &title, QWidget *child, bool enabled, bool danger,
                                           QWidget *parent)
    : QWidget(parent), _title(title), _child(child), _enabled(enabled), _danger(danger), _theme(new VomoThemeLink(this))
{
    auto *column = new QVBoxLayout(this);
    // Frame 8 below the top; 12 by 10 inside; 12 below the whole.
    column->setContentsMargins(13, 8 + 1 + 10, 13, 12 + 1 + 10);
    child->setParent(this);
    column->addWidget(child);
    if (!enabled)
        vomoSettingsDim(child, 0.65);
}

void VomoSettingsGroupBox::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!_enabled)
        p.setOpacity(0.65);
    // Both mixes are computed as one flat colour, because the same fill is painted again behind
    // the title.
    const QColor fill = _danger ? over(c.danger, 0.05, c.cardBg) : over(c.cardBg, 0.7, c.panelBgTop);
    const QColor border = _danger ? over(c.danger, 0.28, c.border) : c.border;
    const QRectF frame = QRectF(rect()).adjusted(0.5, 8.5, -0.5, -12.5);
    p.setBrush(fill);
    p.setPen(QPen(border, 1));
    p.drawRoundedRect(frame, 8, 8);
    QFont font = VomoType::sansStyle(11, 700, std::nullopt, 1.0).font();
    // Set before the text is measured. Otherwise the width would be too small by 0.66 for each
    // letter, about 6.6 for a title of ten.
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.66);
    p.setFont(font);
    const QFontMetricsF fm(font);
    const qreal w = fm.horizontalAdvance(_title);
    const QRectF titleBox(18, 8 - 5.5, w, 11);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // Breaks the frame's top line behind the title. The patch runs from 2.5 to 13.5 and so covers
    // the line at 8.5, with 6 to spare at either end of the text.
    p.drawRect(titleBox.adjusted(-6, 0, 6, 0));
    p.setPen(_danger ? c.danger : c.heading);
    p.drawText(QRectF(18, 0, w + 2, 16), Qt::AlignLeft | Qt::AlignVCenter, _title);
}

void vomoSettingsDim(QWidget *group, qreal opacity)
{
    auto *effect = new QGraphicsOpacityEffect(group);
    effect->setOpacity(opacity);
    // The widget takes ownership of the effect and deletes one set earlier, so a repeated call
    // replaces the dimming and does not add to it.
    group->setGraphicsEffect(effect);
    group->setAttribute(Qt::WA_TransparentForMouseEvents);
    group->setProperty("vomoPointerBlocked", true);
    // The keyboard cannot reach what the pointer cannot.
    for (QWidget *w : group->findChildren<QWidget *>())
        w->setFocusPolicy(Qt::NoFocus);
}

// The attribute is set on the group alone, so the search climbs through the parents. It is also
// true for labels that let clicks through to their row and for the inner edit of a disabled
// password field, which carry the same attribute. Null gives false.
bool vomoSettingsBlocked(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget())
        if (w->testAttribute(Qt::WA_TransparentForMouseEvents))
            return true;
    return false;
}

} // namespace ostrel
