/*
 * Turns the current tab, the admin flag and the active language into a scrolling list of grouped
 * tab buttons. A change in one of these discards the whole list and builds a new one, so a button
 * gets its label and selection at construction and keeps them. A click runs through the stored
 * onSelect callback to the owner, and the highlight moves only when the owner answers with new
 * inputs through setNavInputs. Pointers from buttons() or button() therefore hold only until the
 * next rebuild.
 */
#include "presentation/settings/vomo_settings_nav.h"

#include "l10n/app_localizations.h"
#include "presentation/settings/settings_glyphs.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_scrollbar.h"
#include "presentation/widgets/vomo_section.h"

#include <QAccessibleActionInterface>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// The group title in capitals, 11-point bold with letter spacing, in the heading colour.
class NavHead : public QLabel {
public:
    NavHead(const QString &text, QWidget *parent) : QLabel(text.toUpper(), parent)
    {
        QFont font = VomoType::sansStyle(11, 700).font();
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0.66);
        setFont(font);
        setContentsMargins(6, 2, 6, 4);
        _theme = new VomoThemeLink(this, [this] { _restyle(); });
        // The first colouring is done by hand and must follow the creation of the link, since
        // _restyle reads _theme.
        _restyle();
    }

private:
    void _restyle()
    {
        setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(_theme->colors().heading.name()));
    }
    VomoThemeLink *_theme;
};

} // namespace

// The label is looked up once, in the language active now, so a language change needs a new
// button, not a repaint.
_SettingsTabBtn::_SettingsTabBtn(VomoSettingsTab tab, bool selected, QWidget *parent)
    : QAbstractButton(parent), _tab(tab), _label(VomoSettingsTabs::label(AppLocalizations::of(this), tab)),
      _selected(selected), _theme(new VomoThemeLink(this))
{
    // An ampersand in a label is text ("Messages & Media"), not a mnemonic.
    setText(QString(_label).replace(QLatin1Char('&'), QStringLiteral("&&")));
    setObjectName(QStringLiteral("settingsTab-") + VomoSettingsTabs::name(tab));
    // Takes the plain label, not the text with doubled ampersands, so assistive tools get
    // "Messages & Media" as it is shown.
    setAccessibleName(_label);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(40);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
}

QSize _SettingsTabBtn::sizeHint() const
{
    return {160, 40};
}

void _SettingsTabBtn::enterEvent(QEnterEvent *)
{
    if (!_hover) {
        _hover = true;
        update();
    }
}

void _SettingsTabBtn::leaveEvent(QEvent *)
{
    if (_hover) {
        _hover = false;
        update();
    }
}

void _SettingsTabBtn::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inward puts the 1-pixel outline on whole pixels: at a width of 160 the box runs
    // from 0.5 to 159.5 and the stroke covers 0 to 160.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor textColor = c.textSecondary;
    // Selection wins over hover, so pointing at the selected tab changes nothing in its look.
    if (_selected) {
        QColor edge = c.accent;
        edge.setAlphaF(0.25f);
        p.setBrush(c.selectedBg);
        p.setPen(QPen(edge, 1));
        p.drawRoundedRect(box, 8, 8);
        textColor = _theme->dark() ? c.accent : c.text;
    } else if (_hover) {
        p.setPen(Qt::NoPen);
        p.setBrush(c.hoverBg);
        p.drawRoundedRect(box, 8, 8);
        textColor = c.text;
    }
    SettingsGlyphs::paint(p, SettingsGlyphs::forTab(_tab), QRectF(12, (height() - 14) / 2.0, 14, 14), c.textSecondary,
                          1.5);
    p.setFont(VomoType::sansStyle(13, _selected ? 600 : 400).font());
    p.setPen(textColor);
    // Text starts 10 pixels after the glyph, which ends at 26, and stops 8 before the right edge:
    // a width of 160 leaves 116 for it. The font must be set before this, because eliding measures
    // with the painter's font.
    const QRectF textBox(36, 0, width() - 44, height());
    p.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(p.font()).elidedText(_label, Qt::ElideRight, textBox.width()));
    if (hasFocus()) {
        QColor ring = c.focusRing;
        // A theme opacity of zero or less falls back to 0.35, so the ring stays visible.
        ring.setAlphaF(float(c.focusRingOpacity > 0 ? c.focusRingOpacity : 0.35));
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(ring, 2));
        p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 7, 7);
    }
}

QAccessible::State _SettingsTabBtn::accessibleState() const
{
    QAccessible::State s;
    s.selectable = true;
    s.selected = _selected;
    return s;
}

QStringList _SettingsTabBtn::accessibleActionNames() const
{
    return {QAccessibleActionInterface::pressAction()};
}

void _SettingsTabBtn::doAccessibleAction(const QString &action)
{
    // click() emits the same clicked signal as the mouse, so assistive tools reach onSelect by the
    // same path; other action names are ignored.
    if (action == QAccessibleActionInterface::pressAction())
        click();
}

VomoSettingsNav::VomoSettingsNav(QWidget *parent) : VomoSettingsNavSlot(parent), _scroll(new QScrollArea(this))
{
    setObjectName(QStringLiteral("settingsNav"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    _scroll->viewport()->setAutoFillBackground(false);
    VomoScrollBehavior{}.apply(_scroll);
    layout->addWidget(_scroll);
    _rebuild();
    // The tabs and group titles are texts of the active language.
    connect(&AppLocalizationScope::instance(), &AppLocalizationScope::changed, this, &VomoSettingsNav::_rebuild);
}

// The inputs are stored even when no rebuild follows. The click handlers read _inputs.onSelect at
// click time, so a new callback takes effect on the existing buttons.
void VomoSettingsNav::setNavInputs(const VomoSettingsNavInputs &inputs)
{
    const bool same = _list && inputs.current == _inputs.current && inputs.isAdmin == _inputs.isAdmin;
    _inputs = inputs;
    if (!same)
        _rebuild();
}

void VomoSettingsNav::_rebuild()
{
    // Read before the list is swapped, because setWidget puts the scroll bars back to zero.
    const int scrollY = _scroll->verticalScrollBar() ? _scroll->verticalScrollBar()->value() : 0;
    auto *list = new QWidget;
    list->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(list);
    column->setContentsMargins(8, 4, 8, 8);
    column->setSpacing(8);
    _headers.clear();
    const AppLocalizations &t = AppLocalizations::of(this);
    for (const VomoSettingsNavGroup &group : vomoSettingsNavGroupsFor(_inputs.isAdmin)) {
        const QString title = vomoSettingsGroupTitle(t, group);
        _headers.append(title.toUpper());
        auto *head = new NavHead(title, nullptr);
        QList<QWidget *> tabs;
        for (VomoSettingsTab tab : group.tabs) {
            auto *button = new _SettingsTabBtn(tab, tab == _inputs.current);
            connect(button, &QAbstractButton::clicked, this, [this, tab] {
                if (_inputs.onSelect)
                    _inputs.onSelect(tab);
            });
            tabs.append(button);
        }
        auto *section = new VomoSection(head, tabs, QMargins(6, 8, 6, 6), QMargins(), list);
        section->column()->setSpacing(2);
        column->addWidget(section);
    }
    column->addStretch(1);
    QWidget *old = _scroll->takeWidget();
    _scroll->setWidget(list);
    // Needed a second time: QScrollArea::setWidget switches autoFillBackground on.
    list->setAutoFillBackground(false);
    _list = list;
    delete old;
    _scroll->verticalScrollBar()->setValue(scrollY);
}

QStringList VomoSettingsNav::headers() const
{
    return _headers;
}

QList<_SettingsTabBtn *> VomoSettingsNav::buttons() const
{
    return _list ? _list->findChildren<_SettingsTabBtn *>() : QList<_SettingsTabBtn *>{};
}

_SettingsTabBtn *VomoSettingsNav::button(VomoSettingsTab tab) const
{
    // Gives null for a tab that is in none of the groups now shown.
    for (_SettingsTabBtn *b : buttons())
        if (b->tab() == tab)
            return b;
    return nullptr;
}

} // namespace ostrel
