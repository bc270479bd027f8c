/*
 * Draws simple panes from the inputs they are handed and turns clicks back into the callbacks
 * inside those inputs. The conversation list copies its inputs, places its child widgets by hand
 * and paints the header, rows and unread pills itself. Its painting and its click handling both
 * count rows down from _listTop in steps of kRowHeight, so a change to one must be made in the
 * other. The settings pane leaves placement to Qt layouts and gets its texts together with its
 * inputs. The chat and detail panes fill their area with the surface colour, and the detail pane
 * adds a centred title.
 */
#include "presentation/shell/shell_placeholders.h"

#include "data/local/address_functions.h"
#include "presentation/shell/shell_icons.h"
#include "presentation/shell/shell_texts.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_search_field.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// The button carries neither text nor icon: it takes the clicks, while the roster panel paints the
// glyph at the button's geometry.
QPushButton *iconButton(QWidget *parent, const QString &name, const QString &tip)
{
    auto *b = new QPushButton(parent);
    b->setObjectName(name);
    b->setToolTip(tip);
    b->setFixedSize(28, 28);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

} // namespace

PlaceholderRosterPanel::PlaceholderRosterPanel(QWidget *parent)
    : VomoRosterSlot(parent), _search(new VomoSearchField(pickText("Search", "Поиск", "Пошук"), this)),
      _drawer(iconButton(this, QStringLiteral("rosterDrawerButton"), QString())),
      _theme(iconButton(this, QStringLiteral("rosterThemeButton"), QString())), _link(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("PlaceholderRosterPanel"));
    // textEdited fires for typing and not for setText, so setInputs can write the field without
    // echoing the text back through onSearchText. The lambda reads _inputs when it runs, so
    // callbacks from a later setInputs apply without reconnecting. Calling an empty std::function
    // throws, hence the check.
    connect(_search->lineEdit(), &QLineEdit::textEdited, this, [this](const QString &text) {
        if (_inputs.onSearchText)
            _inputs.onSearchText(text);
    });
    connect(_drawer, &QPushButton::clicked, this, [this] {
        if (_inputs.onOpenDrawer)
            _inputs.onOpenDrawer();
    });
    connect(_theme, &QPushButton::clicked, this, [this] {
        if (_inputs.onToggleTheme)
            _inputs.onToggleTheme();
    });
    // A parent paints before its children, so the buttons need a transparent background for the
    // glyphs from paintEvent to show through.
    _drawer->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;}"));
    _theme->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;}"));
    _place();
}

void PlaceholderRosterPanel::setInputs(const RosterPanelInputs &inputs)
{
    _inputs = inputs;
    // Setting the same text again would still move the cursor to the end while the user edits
    // mid-text, so the field is written only when it differs.
    if (_search->lineEdit()->text() != inputs.searchText)
        _search->lineEdit()->setText(inputs.searchText);
    // An absent callback hides its button, so the shell controls both buttons through the inputs
    // alone.
    _drawer->setVisible(bool(inputs.onOpenDrawer));
    _theme->setVisible(bool(inputs.onToggleTheme));
    _search->setVisible(inputs.view != VomoShellView::settings);
    _place();
    update();
}

// The top of the first row. With a search field whose hint is 32 high this gives 52 + 32 + 8 = 92;
// with the field hidden it is 52.
qreal PlaceholderRosterPanel::_listTop() const
{
    return kHeaderHeight + (_search->isVisible() ? _search->sizeHint().height() + 8 : 0);
}

void PlaceholderRosterPanel::_place()
{
    const int x = _drawer->isVisible() ? 44 : 12;
    // The 28 pixel buttons are centred in the header: (52 - 28) / 2 = 12. In a panel 300 wide the
    // theme button starts at 262 and ends 10 short of the right edge.
    _drawer->move(10, (kHeaderHeight - 28) / 2);
    _theme->move(width() - 38, (kHeaderHeight - 28) / 2);
    (void)x;
    _search->setGeometry(8, kHeaderHeight, width() - 16, _search->sizeHint().height());
}

void PlaceholderRosterPanel::resizeEvent(QResizeEvent *event)
{
    VomoRosterSlot::resizeEvent(event);
    _place();
}

// Titles come in the order the rows are painted. Outside settings, title i belongs to sessions[i],
// which paintEvent and mousePressEvent both rely on.
QStringList PlaceholderRosterPanel::_rowTitles() const
{
    QStringList out;
    if (_inputs.view == VomoShellView::settings) {
        for (auto tab : {VomoSettingsTab::connection, VomoSettingsTab::appearance, VomoSettingsTab::notifications,
                         VomoSettingsTab::updates})
            out.append(VomoSettingsTabs::name(tab));
        return out;
    }
    // The account's own address gets a fixed label; without a known own address the comparison is
    // skipped and the row is labelled like the others.
    for (const auto &s : _inputs.sessions)
        out.append(_inputs.ownJid && s.remoteJid == *_inputs.ownJid ? QStringLiteral("Saved messages")
                                                                    : displayLabel(s.displayName, s.remoteJid));
    return out;
}

void PlaceholderRosterPanel::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _link->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient bg(0, 0, 0, height());
    bg.setColorAt(0, c.gradSidebarTop);
    bg.setColorAt(1, c.gradSidebarBottom);
    p.fillRect(rect(), bg);
    // Child geometry is already in panel coordinates. Trimming 5 from each side of the 28 pixel
    // button leaves an 18 pixel glyph.
    if (_drawer->isVisible())
        ShellIcons::paint(p, QStringLiteral("menu"), QRectF(_drawer->geometry()).adjusted(5, 5, -5, -5),
                          c.textSecondary, 1.75);
    if (_theme->isVisible())
        ShellIcons::paint(p, _inputs.isDark ? QStringLiteral("sun") : QStringLiteral("moon"),
                          QRectF(_theme->geometry()).adjusted(5, 5, -5, -5), c.textSecondary, 1.75);
    // The title moves right to clear the drawer button, and 44 is kept free at the right for the
    // theme button. At width 300 with the drawer shown, it spans 46 to 256 and the theme button
    // starts at 262.
    const qreal titleX = _drawer->isVisible() ? 46 : 16;
    p.setFont(VomoType::sansStyle(15, 700).font());
    p.setPen(c.heading);
    p.drawText(QRectF(titleX, 0, width() - titleX - 44, kHeaderHeight), Qt::AlignVCenter | Qt::AlignLeft,
               shellViewLabel(_inputs.view));
    const QStringList titles = _rowTitles();
    qreal y = _listTop();
    const QFont nameFont = VomoType::sansStyle(13, 600).font();
    const QFont subFont = VomoType::sansStyle(12).font();
    // There is no scrolling, so drawing stops at the first row that would start below the panel.
    // With a top of 52 and a height of 300, rows start at 52, 104, 156, 208 and 260, and the last
    // one is clipped.
    for (qsizetype i = 0; i < titles.size() && y < height(); ++i, y += kRowHeight) {
        // The bounds test comes first because it guards the sessions lookup, and activeJid is
        // tested before it is dereferenced.
        const bool active = i < _inputs.sessions.size() && _inputs.activeJid
                            && _inputs.sessions[i].remoteJid == *_inputs.activeJid
                            && _inputs.view == VomoShellView::messages;
        if (active) {
            p.setPen(Qt::NoPen);
            p.setBrush(c.selectedBg);
            p.drawRoundedRect(QRectF(6, y + 2, width() - 12, kRowHeight - 4), 8, 8);
        }
        const QString title = titles[i];
        // The 36 pixel disc sits 8 from the top and bottom of the 52 pixel row; the text column
        // starts at 60, 10 to its right.
        const QRectF disc(14, y + 8, 36, 36);
        QLinearGradient g(disc.topLeft(), disc.bottomLeft());
        g.setColorAt(0, c.gradientTop);
        g.setColorAt(1, c.gradientBottom);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(disc);
        p.setFont(VomoType::sansStyle(15, 600).font());
        p.setPen(Qt::white);
        // left(1) of an empty title is an empty string, so such a row shows a plain disc.
        p.drawText(disc, Qt::AlignCenter, title.left(1).toUpper());
        p.setFont(nameFont);
        p.setPen(c.text);
        const QRectF textBox(60, y + 9, width() - 72, 18);
        p.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(nameFont).elidedText(title, Qt::ElideRight, textBox.width()));
        if (i < _inputs.sessions.size()) {
            const auto &s = _inputs.sessions[i];
            p.setFont(subFont);
            p.setPen(c.textSecondary);
            const QRectF sub(60, y + 27, width() - 100, 16);
            p.drawText(sub, Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(subFont).elidedText(s.lastMessage.value_or(QString()), Qt::ElideRight, sub.width()));
            if (s.unreadCount > 0) {
                const QString n = QString::number(s.unreadCount);
                // The pill grows with the digits but stays at least as wide as it is high. A digit
                // 7 wide gives max(18, 17) = 18, a circle; digits 21 wide give 31. It grows
                // leftwards because its right edge is fixed at 14 from the border.
                const qreal w = std::max<qreal>(18, QFontMetricsF(subFont).horizontalAdvance(n) + 10);
                const QRectF pill(width() - 14 - w, y + 27, w, 18);
                p.setPen(Qt::NoPen);
                p.setBrush(c.accent);
                p.drawRoundedRect(pill, 9, 9);
                p.setPen(c.onAccent);
                p.drawText(pill, Qt::AlignCenter, n);
            }
        }
    }
}

void PlaceholderRosterPanel::mousePressEvent(QMouseEvent *event)
{
    const qreal y = event->position().y() - _listTop();
    // Clicks above the list must be dropped here: int() truncates toward zero, so a small negative
    // offset would otherwise count as row 0.
    if (y < 0)
        return;
    // With the list top at 52, a click at 170 gives 118 / 52, which truncates to row 2.
    const int row = int(y / kRowHeight);
    if (_inputs.view == VomoShellView::settings) {
        // Must keep the same tabs in the same order as _rowTitles, or a click would open a
        // different tab from the one painted.
        static const VomoSettingsTab tabs[] = {VomoSettingsTab::connection, VomoSettingsTab::appearance,
                                               VomoSettingsTab::notifications, VomoSettingsTab::updates};
        if (row < 4 && _inputs.onSelectSettingsTab)
            _inputs.onSelectSettingsTab(tabs[row]);
        return;
    }
    // A click below the last conversation falls outside the list and is ignored.
    if (row < _inputs.sessions.size() && _inputs.onSelectChat)
        _inputs.onSelectChat(_inputs.sessions[row].remoteJid);
}

PlaceholderChatPane::PlaceholderChatPane(QWidget *parent) : VomoChatPaneSlot(parent), _link(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("PlaceholderChatPane"));
}

void PlaceholderChatPane::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), _link->colors().surface);
}

PlaceholderSettingsPane::PlaceholderSettingsPane(QWidget *parent)
    : VomoSettingsPaneSlot(parent), _title(new QLabel(this)), _save(new QPushButton(this)),
      _cancel(new QPushButton(this)), _link(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("PlaceholderSettingsPane"));
    _save->setObjectName(QStringLiteral("settingsSave"));
    _cancel->setObjectName(QStringLiteral("settingsCancel"));
    // The stretches take up the spare space: the title stays at the top and the buttons are pushed
    // to the bottom right.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->addWidget(_title);
    column->addStretch(1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(_cancel);
    buttons->addWidget(_save);
    column->addLayout(buttons);
    // As in the roster panel, the callback is looked up at click time, so the latest inputs apply.
    connect(_save, &QPushButton::clicked, this, [this] {
        if (_inputs.onSave)
            _inputs.onSave();
    });
    connect(_cancel, &QPushButton::clicked, this, [this] {
        if (_inputs.onCancel)
            _inputs.onCancel();
    });
}

// The labels and buttons have no text until this first runs. Since the language is looked up here,
// a language change shows at the next call.
void PlaceholderSettingsPane::setInputs(const VomoSettingsPaneInputs &inputs)
{
    _inputs = inputs;
    _title->setText(shellViewLabel(VomoShellView::settings) + QStringLiteral(" · ") + VomoSettingsTabs::name(inputs.tab));
    _save->setText(pickText("Save", "Сохранить", "Зберегти"));
    _cancel->setText(pickText("Cancel", "Отмена", "Скасувати"));
}

void PlaceholderSettingsPane::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), _link->colors().surface);
}

PlaceholderDetail::PlaceholderDetail(QWidget *parent) : VomoDetailSlot(parent), _link(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("PlaceholderDetail"));
}

// Shares _title with setWorkspaceInputs, so the later of the two calls decides what is shown.
// Without an entry the title becomes empty and the pane looks blank.
void PlaceholderDetail::setCallInputs(const CallDetailInputs &inputs)
{
    _title = inputs.entry ? inputs.entry->peer.name : QString();
    update();
}

void PlaceholderDetail::setWorkspaceInputs(const WorkspaceDetailInputs &inputs)
{
    _title = inputs.item ? inputs.item->id() : QString();
    update();
}

void PlaceholderDetail::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const VomoColors &c = _link->colors();
    p.fillRect(rect(), c.surface);
    p.setPen(c.textSecondary);
    p.setFont(VomoType::sansStyle(13).font());
    p.drawText(rect(), Qt::AlignCenter, _title);
}

} // namespace ostrel
