/*
 * Builds the column of view buttons from one input struct and keeps it in step with later ones.
 * setInputs() is the entry point: it stores the struct, calls _rebuild() only when the set of
 * buttons has to change, then _refresh() to copy selection, badges and labels into the buttons.
 * Object names such as "rail-mail" tie the two steps together, because _refresh() finds a button's
 * view again through shellViewFromName(). Click handlers read the stored inputs at click time, so
 * replaced callbacks take effect without a rebuild. Hover and selection fades run inside each
 * button.
 */
#include "presentation/shell/vomo_rail.h"

#include "presentation/shell/shell_icons.h"
#include "presentation/shell/shell_texts.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace ostrel {

namespace {

constexpr int kDividerWidth = 24;

struct RailItem {
    VomoShellView view;
    const char *divider; // "", "top" or "bottom"
};

// The order here is the order on screen. Contacts and settings are absent because _rebuild()
// places them below the scroll area, where they do not scroll.
constexpr RailItem kRailItems[] = {
    {VomoShellView::messages, ""},  {VomoShellView::calls, ""},        {VomoShellView::rooms, ""},
    {VomoShellView::mail, "top"},   {VomoShellView::notes, ""},        {VomoShellView::calendar, ""},
    {VomoShellView::reminders, "bottom"}, {VomoShellView::agentmail, "bottom"}, {VomoShellView::search, ""},
};

// The switch names each enumerator and has no default, so a compiler that checks enum switches can
// report a new view without an icon. Only a value outside the enum reaches the empty string.
QString iconFor(VomoShellView view)
{
    switch (view) {
    case VomoShellView::messages: return QStringLiteral("messageCircle");
    case VomoShellView::calls: return QStringLiteral("phone");
    case VomoShellView::rooms: return QStringLiteral("hash");
    case VomoShellView::mail: return QStringLiteral("mail");
    case VomoShellView::notes: return QStringLiteral("notebookPen");
    case VomoShellView::calendar: return QStringLiteral("calendar");
    case VomoShellView::reminders: return QStringLiteral("bell");
    case VomoShellView::agentmail: return QStringLiteral("bot");
    case VomoShellView::search: return QStringLiteral("search");
    case VomoShellView::contacts: return QStringLiteral("users");
    case VomoShellView::settings: return QStringLiteral("settings");
    }
    return {};
}

class RailDivider : public QWidget {
public:
    explicit RailDivider(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this))
    {
        setObjectName(QStringLiteral("line"));
        // One pixel narrower than the rail, since the column keeps its last pixel free for the
        // border. Of the 9 px height the line takes one, with 4 above and 4 below.
        setFixedSize(VomoRail::kWidth - 1, 9);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(QRectF((width() - kDividerWidth) / 2.0, 4, kDividerWidth, 1), _theme->colors().railSeparator);
    }

private:
    VomoThemeLink *_theme;
};

// The product mark: a glossy green disc with the first two letters of the product's name.
class WorkspaceMark : public QWidget {
public:
    explicit WorkspaceMark(QWidget *parent) : QWidget(parent)
    {
        // Items that are not buttons appear in order() under their plain object name, so changing
        // "mark" changes that output.
        setObjectName(QStringLiteral("mark"));
        setFixedSize(VomoRail::kWidth - 1, 36);
        setToolTip(QStringLiteral("Ostrel"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF c(width() / 2.0, height() / 2.0);
        // The gradient's centre sits 5 px left of and above the disc's centre, which moves the
        // light spot off the middle. The disc's far edge is about 7 + 13 = 20 px from it, past the
        // 18 px radius, and there the last colour simply continues.
        QRadialGradient g(c - QPointF(5, 5), 18);
        g.setColorAt(0, QColor(0xd9, 0xf7, 0xb0));
        g.setColorAt(0.45, QColor(0x5c, 0xc8, 0x2e));
        g.setColorAt(1, QColor(0x1f, 0x6b, 0x12));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(c, 13, 13);
        QFont f = VomoType::sansStyle(10, 700).font();
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRectF(c.x() - 13, c.y() - 13, 26, 26), Qt::AlignCenter, QStringLiteral("Os"));
    }
};

// A fixed-width row holding one centred widget with 4 px above it.
QWidget *centred(QWidget *parent, QWidget *child, int above = 4)
{
    auto *row = new QWidget(parent);
    auto *l = new QVBoxLayout(row);
    l->setContentsMargins(0, above, 0, 0);
    l->setSpacing(0);
    // Adding the child to the layout also makes the row its parent, which is how buttons created
    // without a parent get an owner.
    l->addWidget(child, 0, Qt::AlignHCenter);
    // The child must have its name by now: "rail-mail" gives "rail-mail-row".
    row->setObjectName(child->objectName() + QStringLiteral("-row"));
    return row;
}

} // namespace

// --- VomoRailIconButton

VomoRailIconButton::VomoRailIconButton(const QString &icon, const QString &label, QWidget *parent)
    : QAbstractButton(parent), _fade(new QVariantAnimation(this)), _theme(new VomoThemeLink(this, [this] {
          // With the stored colour dropped, paintEvent() takes the fill from the theme's current
          // colours instead of showing one from an earlier palette.
          _fill = QColor();
          update();
      }))
{
    setFixedSize(kSize, kSize);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setIcon(icon, label);
    _fade->setDuration(kFadeMs);
    connect(_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        const qreal t = v.toReal();
        // All four channels move together, alpha included. The result is cut to a whole number:
        // from 0 to 255 at t = 0.5 gives 127.
        auto mix = [t](int a, int b) { return int(a + (b - a) * t); };
        _fill = QColor(mix(_fillFrom.red(), _fillTo.red()), mix(_fillFrom.green(), _fillTo.green()),
                       mix(_fillFrom.blue(), _fillTo.blue()), mix(_fillFrom.alpha(), _fillTo.alpha()));
        update();
    });
}

void VomoRailIconButton::setIcon(const QString &icon, const QString &label)
{
    _icon = icon;
    setToolTip(label);
    // The button paints an icon and no caption, so assistive tools depend on this name.
    setAccessibleName(label);
    update();
}

void VomoRailIconButton::setSelected(bool selected)
{
    // _refresh() calls this on each new set of inputs; without the early return an unchanged
    // button would restart its fade every time.
    if (selected == _selected)
        return;
    _selected = selected;
    _animateFill();
}

void VomoRailIconButton::setBadge(qint64 count)
{
    if (count == _badge)
        return;
    _badge = count;
    update();
}

void VomoRailIconButton::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    _setHovered(true);
}

void VomoRailIconButton::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    _setHovered(false);
}

void VomoRailIconButton::_setHovered(bool hovered)
{
    if (hovered == _hovered)
        return;
    _hovered = hovered;
    _animateFill();
}

void VomoRailIconButton::_animateFill()
{
    const VomoColors &c = _theme->colors();
    // Selection wins over hover. The idle state is the hover colour at zero alpha, not
    // Qt::transparent, which is transparent black and would darken the colour on its way out.
    QColor target = _selected ? c.selectedBg : (_hovered ? c.hoverBg : QColor(c.hoverBg.red(), c.hoverBg.green(), c.hoverBg.blue(), 0));
    // A fade cut short continues from the colour it had reached. With no stored colour it starts
    // from the target's own hue at zero alpha, so only the opacity changes.
    _fillFrom = _fill.isValid() ? _fill : QColor(target.red(), target.green(), target.blue(), 0);
    _fillTo = target;
    _fade->stop();
    // A button that is not on screen yet takes its final colour at once, so the first selection
    // after a rebuild does not fade in. The same holds when VomoMotion::reduced() is true.
    if (!isVisible() || VomoMotion::reduced()) {
        _fill = target;
        update();
        return;
    }
    _fade->setStartValue(0.0);
    _fade->setEndValue(1.0);
    _fade->start();
}

void VomoRailIconButton::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    const bool dark = _theme->dark();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, kSize, kSize);
    QColor fill = _fill;
    // The blended colour counts only while the fade runs. At rest the fill is worked out again
    // from the state flags and the theme, so a stale _fill is not painted.
    if (!fill.isValid() || _fade->state() != QAbstractAnimation::Running)
        fill = _selected ? c.selectedBg : (_hovered ? c.hoverBg : QColor(Qt::transparent));
    // Being pressed overrides selection, hover and a running fade.
    if (isDown())
        fill = c.tintBg;
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(box, 8, 8);
    if (_selected && !dark) {
        QColor ring = c.railIconSelected;
        ring.setAlphaF(0.15);
        p.setPen(QPen(ring, 1));
        p.setBrush(Qt::NoBrush);
        // A 1 px pen is centred on its path, so the half-pixel inset keeps the whole ring inside
        // the box.
        p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
    QColor ink = c.textSecondary;
    if (_selected)
        ink = dark ? c.accent : c.railIconSelected;
    else if (_hovered)
        ink = dark ? c.accentLight : c.text;
    ShellIcons::paint(p, _icon, QRectF(9, 9, 18, 18), ink, 1.75);
    if (_badge > 0) {
        QFont f = VomoType::sansStyle(10, 700, std::nullopt, std::nullopt, true).font();
        const QString text = badgeText(_badge);
        // The pill is at least as wide as it is high, so with its radius of 8 a short count sits
        // in a circle. Text 18 px wide gives w = 26 and a left edge at 36 - 26 - 1 = 9: the pill
        // grows leftwards while its right edge stays put.
        const qreal w = std::max<qreal>(16, QFontMetricsF(f).horizontalAdvance(text) + 8);
        const QRectF pill(kSize - w - 1, 1, w, 16);
        // The outline has the rail's background colour, which separates the pill from the icon
        // beneath it.
        p.setPen(QPen(c.chromeBg, 2));
        p.setBrush(c.danger);
        p.drawRoundedRect(pill, 8, 8);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(pill, Qt::AlignCenter, text);
    }
}

// --- VomoRail

VomoRail::VomoRail(QWidget *parent)
    : QWidget(parent), _column(new QVBoxLayout(this)), _theme(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("VomoRail"));
    setFixedWidth(kWidth);
    // The right margin of 1 matches the border that paintEvent() draws in the last pixel column;
    // without it the children would cover that line.
    _column->setContentsMargins(0, int(VomoLayout::railTopInset()), 1, int(VomoLayout::railBottomInset()));
    _column->setSpacing(0);
}

QList<VomoRailIconButton *> VomoRail::buttons() const { return findChildren<VomoRailIconButton *>(); }

VomoRailIconButton *VomoRail::button(const QString &name) const { return findChild<VomoRailIconButton *>(name); }

QStringList VomoRail::order() const
{
    QStringList out;
    for (QWidget *item : _items) {
        // Buttons are listed without their five-character "rail-" prefix, so "rail-theme" becomes
        // "theme". The sequence is that of _items, which _rebuild() must therefore fill from top
        // to bottom.
        if (auto *b = qobject_cast<VomoRailIconButton *>(item))
            out.append(b->objectName().mid(5));
        else
            out.append(item->objectName());
    }
    return out;
}

void VomoRail::setInputs(const VomoRailInputs &inputs)
{
    _inputs = inputs;
    // Only the first call or a change of demoContent alters which buttons exist. Other changes
    // keep the widgets, and with them hover state and scroll position.
    if (!_built || _builtDemo != inputs.demoContent)
        _rebuild();
    _refresh();
}

void VomoRail::_rebuild()
{
    // takeAt() hands over the layout item but not its widget, so both need their own disposal.
    // Spacing items have no widget.
    while (QLayoutItem *item = _column->takeAt(0)) {
        if (QWidget *old = item->widget()) {
            // deleteLater() lets a button survive until control returns to the event loop, which
            // matters if its own click led to this rebuild. Hiding it keeps the old column from
            // showing in the meantime.
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    // The listed widgets are now due for deletion, so their pointers must not stay behind for
    // order().
    _items.clear();
    _built = true;
    _builtDemo = _inputs.demoContent;
    const bool demo = _inputs.demoContent;
    auto makeButton = [this](const QString &name, const QString &icon, const QString &label,
                             std::function<void()> tap) {
        auto *b = new VomoRailIconButton(icon, label);
        b->setObjectName(QStringLiteral("rail-") + name);
        connect(b, &QAbstractButton::clicked, this, [tap = std::move(tap)] {
            if (tap)
                tap();
        });
        // Creating a button also records its place, so makeButton() calls have to follow the order
        // on screen, with dividers appended before or after them to match.
        _items.append(b);
        return b;
    };
    if (demo) {
        auto *mark = new WorkspaceMark(this);
        _items.append(mark);
        _column->addWidget(mark);
        _column->addSpacing(8);
    }
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("railScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(true);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;border:none;}"
                                         "QScrollBar:vertical{width:4px;background:transparent;}"
                                         "QScrollBar::handle:vertical{border-radius:2px;min-height:20px;}"));
    auto *inner = new QWidget;
    inner->setObjectName(QStringLiteral("railScrollContent"));
    inner->setAutoFillBackground(false);
    inner->setAttribute(Qt::WA_TranslucentBackground);
    auto *innerColumn = new QVBoxLayout(inner);
    innerColumn->setContentsMargins(0, 0, 0, 0);
    innerColumn->setSpacing(0);
    for (const RailItem &item : kRailItems) {
        // The skip comes before the divider checks, so a view left out takes its divider with it.
        // Without demo content only messages and calls remain from the table.
        if (!demo && VomoShellViewWorkspace::isDemoChrome(item.view))
            continue;
        const bool top = QLatin1String(item.divider) == QLatin1String("top");
        const bool bottom = QLatin1String(item.divider) == QLatin1String("bottom");
        if (top) {
            auto *line = new RailDivider(inner);
            _items.append(line);
            innerColumn->addWidget(line);
        }
        const VomoShellView view = item.view;
        auto *b = makeButton(shellViewName(view), iconFor(view), shellViewLabel(view), [this, view] {
            if (_inputs.go)
                _inputs.go(view);
        });
        innerColumn->addWidget(centred(inner, b));
        if (bottom) {
            auto *line = new RailDivider(inner);
            _items.append(line);
            innerColumn->addWidget(line);
        }
    }
    // The stretch takes up spare height, keeping the buttons at the top when the area is taller
    // than they are.
    innerColumn->addStretch(1);
    scroll->setWidget(inner);
    // QScrollArea::setWidget() turns on the content's background fill, so it has to be switched
    // off again after that call for the rail's own background to show through.
    scroll->viewport()->setAutoFillBackground(false);
    inner->setAutoFillBackground(false);
    // As the only stretching item, the scroll area absorbs the free height and holds the buttons
    // added after it at the bottom edge.
    _column->addWidget(scroll, 1);
    if (demo) {
        auto *contacts = makeButton(QStringLiteral("contacts"), iconFor(VomoShellView::contacts),
                                    shellViewLabel(VomoShellView::contacts), [this] {
                                        if (_inputs.go)
                                            _inputs.go(VomoShellView::contacts);
                                    });
        _column->addWidget(centred(this, contacts));
        auto *call = makeButton(QStringLiteral("simulate-call"), QStringLiteral("phoneIncoming"),
                                pickText("Simulate incoming call", "Смоделировать входящий звонок",
                                         "Змоделювати вхідний виклик"),
                                [this] {
                                    if (_inputs.simulateIncomingCall)
                                        _inputs.simulateIncomingCall();
                                });
        _column->addWidget(centred(this, call));
    }
    // The moon and the empty label are placeholders: setInputs() runs _refresh() straight after a
    // rebuild, and that sets both from the dark flag.
    auto *theme = makeButton(QStringLiteral("theme"), QStringLiteral("moon"), QString(), [this] {
        if (_inputs.toggleTheme)
            _inputs.toggleTheme();
    });
    _column->addWidget(centred(this, theme));
    auto *settings = makeButton(QStringLiteral("settings"), iconFor(VomoShellView::settings),
                                shellViewLabel(VomoShellView::settings), [this] {
                                    if (_inputs.go)
                                        _inputs.go(VomoShellView::settings);
                                });
    _column->addWidget(centred(this, settings));
}

int VomoRail::_badgeFor(VomoShellView view) const
{
    switch (view) {
    case VomoShellView::messages: return int(_inputs.totalUnread);
    case VomoShellView::contacts: return _inputs.unreadChats;
    case VomoShellView::settings: return _inputs.settingsBadge;
    // A view without an entry counts as 0, and a count of 0 paints no pill.
    default: return _inputs.workspaceBadges.value(view, 0);
    }
}

void VomoRail::_refresh()
{
    for (VomoRailIconButton *b : buttons()) {
        const QString name = b->objectName().mid(5);
        // The theme button is no view, so it is handled before the name lookup. Its icon and label
        // show the mode a click leads to: a sun while dark.
        if (name == QLatin1String("theme")) {
            if (_inputs.dark)
                b->setIcon(QStringLiteral("sun"), pickText("Light mode", "Светлая тема", "Світла тема"));
            else
                b->setIcon(QStringLiteral("moon"), pickText("Dark mode", "Тёмная тема", "Темна тема"));
            continue;
        }
        const auto view = shellViewFromName(name);
        // Buttons that stand for an action, such as "simulate-call", have no matching view and
        // keep what they were built with.
        if (!view)
            continue;
        // The icon is passed back unchanged; the call is there to fetch the label again in case
        // the language has changed.
        b->setIcon(b->iconName(), shellViewLabel(*view));
        b->setSelected(*view == _inputs.current);
        b->setBadge(_badgeFor(*view));
    }
}

void VomoRail::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.fillRect(rect(), c.chromeBg);
    p.fillRect(QRect(width() - 1, 0, 1, height()), c.border);
}

} // namespace ostrel
