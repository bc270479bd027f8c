/*
 * Builds the roster column, which is a header with title, buttons and search, a stack of
 * interchangeable bodies, and the footer, and keeps it in step with two sources. setInputs() takes
 * a full snapshot from the shell and re-derives header, tree, footer and body from it, while
 * setChatState() brings in what the chat state knows. Data goes down through these two calls; user
 * actions come back through the callbacks in the stored inputs or as chat events through
 * dispatchEvent(). The row menu is a popup outside the layout, so the panel tracks it and closes
 * it when the open chat changes or the panel goes away.
 */
#include "presentation/roster/vomo_roster_panel.h"

#include "l10n/app_localizations.h"
#include "data/network/call/call_cubit.h"
#include "presentation/calls/vomo_calls_list.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/desktop/version_badge.h"
#include "presentation/roster/vomo_context_menu.h"
#include "presentation/roster/vomo_roster_footer.h"
#include "presentation/roster/vomo_roster_glyphs.h"
#include "presentation/roster/vomo_roster_icon_button.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "presentation/roster/vomo_workspace_list.h"
#include "presentation/shell/vomo_shell_view.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_search_field.h"
#include "presentation/widgets/vomo_texts.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

// The palette's key chip at the right of the search field, in the platform's own key names.
class KeyChip : public QAbstractButton {
public:
    // The label and the width are fixed here, once. The chip takes no focus, so clicking it leaves
    // the caret in the search field.
    explicit KeyChip(QWidget *parent) : QAbstractButton(parent), _theme(new VomoThemeLink(this))
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setText(VomoTexts::keyHint(VomoTexts::paletteKeys()));
        setFixedSize(chipWidth(), 20);
    }

    // Static so that the panel can reserve room in the search field before a chip exists.
    [[nodiscard]] static int chipWidth()
    {
        const QString keys = VomoTexts::keyHint(VomoTexts::paletteKeys());
        const qreal advance = QFontMetricsF(VomoType::sansStyle(11, 600).font()).horizontalAdvance(keys);
        // The measured text is rounded up and given 12 px of padding, with a floor of 34. An
        // advance of 17.3 gives 18 + 12 = 30, raised to 34; one of 40.2 gives 53.
        return std::max(34, int(std::ceil(advance)) + 12);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool hover = underMouse();
        p.setPen(QPen(hover ? c.accent : c.border, 1));
        p.setBrush(c.chipBg);
        // The half-pixel inset puts the 1 px outline on whole pixels, and the bottom stays a pixel
        // shorter. In the 20 px chip the box spans 0.5 to 18.5 and the text area 0 to 19, so both
        // are centred on 9.5.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -1.5), 5, 5);
        p.setFont(VomoType::sansStyle(11, 600).font());
        p.setPen(hover ? c.text : c.textSecondary);
        p.drawText(QRectF(rect()).adjusted(0, 0, 0, -1), Qt::AlignCenter, text());
    }
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    VomoThemeLink *_theme;
};

// "Search — coming soon" under a magnifier.
class PlaceholderBody : public QWidget {
public:
    explicit PlaceholderBody(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this)) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Looked up on each paint rather than stored, so a repaint after a language change shows
        // the new text.
        const QString text = vomoPick(AppLocalizations::of(this), "Search — coming soon", "Поиск — скоро",
                                      "Пошук — незабаром");
        const QFont font = VomoType::sansStyle(13).font();
        const qreal textH = QFontMetricsF(font).height();
        // Centres the icon (32), the gap (8) and the text line as one block. With a height of 400
        // and a 16 px line the icon starts at 172 and the text 40 below it, at 212.
        const qreal top = (height() - 32 - 8 - textH) / 2;
        VomoRosterGlyphs::paint(p, QStringLiteral("search"), QRectF((width() - 32) / 2.0, top, 32, 32), c.textMuted, 1.5);
        p.setFont(font);
        p.setPen(c.textMuted);
        p.drawText(QRectF(0, top + 40, width(), textH), Qt::AlignHCenter | Qt::AlignTop, text);
    }

private:
    VomoThemeLink *_theme;
};

} // namespace

// Uses the application-wide localization, since a free function has no widget to look it up from.
// Each listed view returns from its case, and there is no default label, so a compiler can warn
// when a new view is added without a title.
QString rosterViewTitle(VomoShellView view)
{
    const auto &t = AppLocalizations::of();
    switch (view) {
    case VomoShellView::messages: return vomoPick(t, "Messages", "Сообщения", "Повідомлення");
    case VomoShellView::calls: return vomoPick(t, "Calls", "Звонки", "Дзвінки");
    case VomoShellView::rooms: return vomoPick(t, "Rooms", "Комнаты", "Кімнати");
    case VomoShellView::mail: return vomoPick(t, "Mail", "Почта", "Пошта");
    case VomoShellView::notes: return vomoPick(t, "Notes", "Заметки", "Нотатки");
    case VomoShellView::calendar: return vomoPick(t, "Calendar", "Календарь", "Календар");
    case VomoShellView::reminders: return vomoPick(t, "Reminders", "Напоминания", "Нагадування");
    case VomoShellView::agentmail: return vomoPick(t, "Agent's Mail", "Почта агента", "Пошта агента");
    case VomoShellView::search: return vomoPick(t, "Search", "Поиск", "Пошук");
    case VomoShellView::contacts: return vomoPick(t, "Contacts", "Контакты", "Контакти");
    case VomoShellView::settings: return vomoPick(t, "Settings", "Настройки", "Налаштування");
    }
    // Reached only by a value that matches none of the cases.
    return {};
}

QString rosterSearchPlaceholder(VomoShellView view)
{
    const auto &t = AppLocalizations::of();
    switch (view) {
    case VomoShellView::mail: return vomoPick(t, "Search mail…", "Поиск в почте…", "Пошук у пошті…");
    case VomoShellView::agentmail:
        return vomoPick(t, "Search Agent's Mail…", "Поиск в почте агента…", "Пошук у пошті агента…");
    case VomoShellView::notes: return vomoPick(t, "Search notes…", "Поиск в заметках…", "Пошук у нотатках…");
    case VomoShellView::calendar: return vomoPick(t, "Search calendar…", "Поиск в календаре…", "Пошук у календарі…");
    case VomoShellView::reminders:
        return vomoPick(t, "Search reminders…", "Поиск в напоминаниях…", "Пошук у нагадуваннях…");
    case VomoShellView::rooms: return vomoPick(t, "Search rooms…", "Поиск в комнатах…", "Пошук у кімнатах…");
    case VomoShellView::contacts: return vomoPick(t, "Search contacts…", "Поиск в контактах…", "Пошук у контактах…");
    case VomoShellView::search: return vomoPick(t, "Search everything…", "Поиск везде…", "Пошук скрізь…");
    case VomoShellView::calls: return vomoPick(t, "Search calls…", "Поиск звонков…", "Пошук дзвінків…");
    // Of the views titled above, messages and settings land here; in settings the search row is
    // hidden, so the text is not seen.
    default: return vomoPick(t, "Search chats…", "Поиск в чатах…", "Пошук у чатах…");
    }
}

// Gives the glyph name for the header's action button. An empty name means the view has no action,
// and rebuildHeader() then hides both the action and the theme button.
QString rosterViewAction(VomoShellView view)
{
    switch (view) {
    case VomoShellView::messages: return QStringLiteral("pen");
    case VomoShellView::rooms: return QStringLiteral("plus");
    case VomoShellView::mail: return QStringLiteral("envelope");
    case VomoShellView::notes: return QStringLiteral("page");
    case VomoShellView::calendar: return QStringLiteral("calendar");
    case VomoShellView::reminders: return QStringLiteral("bell");
    case VomoShellView::agentmail: return QStringLiteral("robot");
    case VomoShellView::search: return QStringLiteral("search");
    case VomoShellView::contacts: return QStringLiteral("person-plus");
    case VomoShellView::calls:
    case VomoShellView::settings: return {};
    }
    return {};
}

// The order of construction matters: the search field and its chip exist before the event filters
// are installed, and each child exists before the closing setInputs() call, which reaches into all
// of them.
VomoRosterPanel::VomoRosterPanel(QWidget *parent)
    : VomoRosterSlot(parent), _theme(new VomoThemeLink(this, [this] { _styleTitle(); }))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _header = new QWidget(this);
    auto *headerColumn = new QVBoxLayout(_header);
    headerColumn->setSpacing(6);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *drawer = new VomoRosterIconButton(QStringLiteral("sidepanel"), _header);
    _drawerButton = drawer;
    // The handlers look the callback up in _inputs when the click happens, so setInputs() can swap
    // callbacks without reconnecting anything. An unset callback makes the click do nothing.
    connect(drawer, &QAbstractButton::clicked, this, [this] {
        if (_inputs.onOpenDrawer)
            _inputs.onOpenDrawer();
    });
    row->addWidget(drawer);
    row->addSpacing(4);
    _title = new QLabel(_header);
    _title->setFont(VomoType::sansStyle(15, 700).font());
    _title->setTextFormat(Qt::PlainText);
    _title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    row->addWidget(_title);
    _badge = new VersionBadge(_header);
    row->addSpacing(6);
    row->addWidget(_badge, 0, Qt::AlignVCenter);
    // Takes up the spare width and so pushes the theme and action buttons to the right edge.
    row->addStretch(1);
    // The icons given here are only starting values; rebuildHeader() sets both buttons' icons from
    // the inputs.
    auto *theme = new VomoRosterIconButton(QStringLiteral("moon"), _header);
    _themeButton = theme;
    connect(theme, &QAbstractButton::clicked, this, [this] {
        if (_inputs.onToggleTheme)
            _inputs.onToggleTheme();
    });
    row->addWidget(theme);
    row->addSpacing(2);
    auto *action = new VomoRosterIconButton(QStringLiteral("pen"), _header);
    _action = action;
    connect(action, &QAbstractButton::clicked, this, [this] {
        // Only the Messages view's action does something; the demo views' buttons are inert.
        if (_inputs.view == VomoShellView::messages && _inputs.onNewChat)
            _inputs.onNewChat();
    });
    row->addWidget(action);
    headerColumn->addLayout(row);

    // A wrapper around the search field, so the whole row can be hidden in the settings view.
    _searchRow = new QWidget(_header);
    auto *sl = new QHBoxLayout(_searchRow);
    sl->setContentsMargins(0, 0, 0, 0);
    VomoSearchField::Options options;
    options.textSize = 13;
    options.boxHeight = 34;
    options.plain = true;
    // The chip's width follows the platform's key names; the text stops short of it.
    options.trailingReserve = std::max(52, KeyChip::chipWidth() + 18);
    _search = new VomoSearchField(rosterSearchPlaceholder(VomoShellView::messages), options, _searchRow);
    sl->addWidget(_search);
    // A child of the search field but in no layout: it floats over the field, and eventFilter()
    // places it.
    auto *chip = new KeyChip(_search);
    auto labelChip = [chip] {
        const QString paletteLabel = vomoPick(AppLocalizations::of(chip), "Command palette", "Командная палитра",
                                              "Палітра команд");
        chip->setToolTip(paletteLabel);
        chip->setAccessibleName(paletteLabel);
    };
    labelChip();
    // The chip is the context object, so the connection ends with the chip and the lambda cannot
    // run on a deleted one.
    connect(&AppLocalizationScope::instance(), &AppLocalizationScope::changed, chip, labelChip);
    chip->setObjectName(QStringLiteral("paletteChip"));
    connect(chip, &QAbstractButton::clicked, this, [this] {
        if (_inputs.onOpenPalette)
            _inputs.onOpenPalette();
    });
    _chip = chip;
    // The field is watched for resizes and shows, to place the chip, and its line edit for the
    // Down key. The filter uses _chip, so it goes in after that is set.
    _search->installEventFilter(this);
    _search->lineEdit()->installEventFilter(this);
    // textEdited reports typing but not setText(), so the text that setInputs() writes into the
    // field is not echoed back through onSearchText.
    connect(_search->lineEdit(), &QLineEdit::textEdited, this, [this](const QString &text) {
        if (_inputs.onSearchText)
            _inputs.onSearchText(text);
        // The workspace list filters by the field's text itself.
        if (VomoShellViewWorkspace::workspaceKind(_inputs.view))
            applyBody();
    });
    headerColumn->addWidget(_searchRow);
    column->addWidget(_header);

    // Only the tree and the placeholder are built up front. The calls, settings and workspace
    // bodies join this stack in applyBody() when their view is first needed.
    auto *body = new QWidget(this);
    _stack = new QStackedLayout(body);
    _tree = new VomoRosterTree(body);
    _placeholder = new PlaceholderBody(body);
    _stack->addWidget(_tree);
    _stack->addWidget(_placeholder);
    column->addWidget(body, 1);
    // The menu goes first, as it may belong to another row. A shell that handles selection itself
    // gets the jid; without such a handler the selection becomes a chat event.
    _tree->onTapRow = [this](const QString &jid) {
        closeMenu();
        if (_inputs.onSelectChat)
            _inputs.onSelectChat(jid);
        else
            dispatchEvent(SelectChat{jid, std::nullopt, std::nullopt});
    };
    _tree->onToggleGroup = [this](const QString &id) {
        if (_inputs.onToggleTreeGroup)
            _inputs.onToggleTreeGroup(id);
    };
    // The row rectangle passed along is ignored, because openRowMenu() asks the tree for it again
    // each time the popup needs it.
    _tree->onRowMenu = [this](const QString &jid, const QPoint &pos, const QRect &) { openRowMenu(jid, pos); };

    // Tab and Down go from the search field to the conversations.
    setTabOrder(_search->lineEdit(), _tree);

    _footer = new VomoRosterFooter(this);
    // Routed through dispatchEvent() rather than to a fixed target, so a dispatcher or bloc set
    // later also receives the footer's events.
    _footer->dispatch = [this](const ChatEvent &e) { dispatchEvent(e); };
    column->addWidget(_footer);

    // Brings the widgets to a consistent state before the first real snapshot. It also uses up
    // _first, so it must stay the last step.
    setInputs(RosterPanelInputs{});
}

// Dismisses the popup while the panel's members still exist.
VomoRosterPanel::~VomoRosterPanel()
{
    closeMenu();
}

QString VomoRosterPanel::title() const
{
    return _title->text();
}

// The one way out for chat events. An explicit dispatcher wins over the bloc, and with neither set
// the event is dropped.
void VomoRosterPanel::dispatchEvent(const ChatEvent &event)
{
    if (_dispatch)
        _dispatch(event);
    else if (_bloc)
        _bloc->dispatch(event);
}

void VomoRosterPanel::setDispatch(std::function<void(const ChatEvent &)> dispatch)
{
    _dispatch = std::move(dispatch);
}

// The signal reports only later changes, so the current state is pulled once by hand. A null bloc
// just clears the pointer, and events then need a dispatcher.
void VomoRosterPanel::bindBloc(ChatBloc *bloc)
{
    _bloc = bloc;
    if (!bloc)
        return;
    connect(bloc, &ChatBloc::stateChanged, this, &VomoRosterPanel::setChatState);
    setChatState(bloc->state());
}

// A calls list is tied to the cubit it was built with, so a list already made is discarded here
// and applyBody() builds a new one when the calls view is showing. With a null cubit that view
// falls back to the placeholder.
void VomoRosterPanel::setCallCubit(CallCubit *cubit)
{
    _calls = cubit;
    if (_callsBody) {
        _stack->removeWidget(_callsBody);
        // Deletion waits for the event loop, so the list may be destroyed safely even if this call
        // came from one of its own handlers.
        _callsBody->deleteLater();
        _callsBody = nullptr;
    }
    applyBody();
}

// The factory is not called here but by applyBody(), when the settings view is first shown. The
// pane it returns is kept, so a factory set after that does not replace it.
void VomoRosterPanel::setSettingsNavFactory(std::function<VomoSettingsNavSlot *(QWidget *parent)> factory)
{
    _settingsNavFactory = std::move(factory);
    applyBody();
}

// The jids from the inputs take precedence over those in the state, which fill in only where the
// shell passed none. A null state is stored, but the tree and the footer keep what they last
// showed.
void VomoRosterPanel::setChatState(const ChatStatePtr &state)
{
    _state = state;
    if (!state)
        return;
    const qint64 epoch = state->nudgeSignalEpoch;
    _tree->setChatContext(_inputs.ownJid ? _inputs.ownJid : state->ownJid,
                          _inputs.activeJid ? _inputs.activeJid : state->activeChatJid, epoch, state->nudgeSignalJid);
    _footer->setChatState(state);
    // The menu belongs to the chat that was open when it opened.
    if (_menu && state->activeChatJid != _menuOpenChat)
        closeMenu();
}

// Replaces the whole snapshot; a field left at its default is applied as that default, not
// skipped. The new inputs are stored before rebuildHeader() and applyBody() run, because both read
// _inputs.
void VomoRosterPanel::setInputs(const RosterPanelInputs &inputs)
{
    // Compared before _inputs is overwritten. The first snapshot has no predecessor, so it does
    // not count as a change of chat.
    const bool activeChanged = !_first && inputs.activeJid != _inputs.activeJid;
    _first = false;
    _inputs = inputs;
    if (activeChanged)
        closeMenu();
    rebuildHeader();
    // Written only when it differs, because setText() moves the cursor to the end and would
    // disturb someone typing in the middle. It has to come before applyBody(), which takes the
    // workspace query from this field.
    if (_search->lineEdit()->text() != inputs.searchText)
        _search->lineEdit()->setText(inputs.searchText);
    // Without a chat state the epoch is 0 and no nudge jid is passed.
    const qint64 epoch = _state ? _state->nudgeSignalEpoch : 0;
    _tree->setChatContext(inputs.ownJid ? inputs.ownJid : (_state ? _state->ownJid : std::nullopt), inputs.activeJid,
                          epoch, _state ? _state->nudgeSignalJid : std::nullopt);
    _tree->setSessions(inputs.sessions);
    RosterCollapse collapse;
    if (inputs.treeCollapse)
        collapse = *inputs.treeCollapse;
    _tree->setCollapse(collapse);
    _footer->setConnection(inputs.connecting, inputs.connectionError, inputs.onRetryConnect);
    _footer->setStoreNotice(inputs.storeNotice);
    // With demo content the footer decides by itself from the window width; otherwise false forces
    // the promotional strip off.
    _footer->setShowPromo(inputs.showDemoContent ? std::nullopt : std::optional<bool>(false));
    // setFixedWidth() sets both the minimum and the maximum, so the embedded layout has to release
    // both to be resizable again. The extra pixel in the other branch is the border column that
    // paintEvent() draws.
    if (inputs.embedded) {
        setMinimumWidth(0);
        setMaximumWidth(QWIDGETSIZE_MAX);
    } else {
        setFixedWidth((inputs.compact ? kCompactWidth : kWidth) + 1);
    }
    applyBody();
    update();
}

void VomoRosterPanel::_styleTitle()
{
    // The title is a label: its colour follows the theme through its style sheet.
    if (_title)
        _title->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(_theme->colors().heading.name()));
}

// Derives the whole header from _inputs: sizes, visibility, texts and insets. It keeps nothing
// from the previous view, so it can run after any change of inputs.
void VomoRosterPanel::rebuildHeader()
{
    const VomoShellView view = _inputs.view;
    const bool settings = view == VomoShellView::settings;
    // Settings takes the smallest buttons, 28 px, even when embedded; other views get 44 px
    // embedded and 32 px otherwise.
    const int side = settings ? 28 : (_inputs.embedded ? 44 : 32);
    const qreal glyph = settings ? 14 : 18;
    // The constructor puts only VomoRosterIconButton objects in these three members, which is what
    // makes the static_cast valid here and below.
    for (auto *b : {_drawerButton, _themeButton, _action})
        static_cast<VomoRosterIconButton *>(b)->setMetrics(side, glyph, 1.75);
    _drawerButton->setVisible(bool(_inputs.onOpenDrawer));
    _title->setText(rosterViewTitle(view));
    _styleTitle();
    _badge->setVisible(!_inputs.compact && !settings);
    const QString actionIcon = rosterViewAction(view);
    // Messages shows its action regardless; other views with an action show it only with demo
    // content. Calls and settings have an empty icon name, so they show neither this button nor
    // the theme button.
    const bool showActions = !actionIcon.isEmpty() && (_inputs.showDemoContent || view == VomoShellView::messages);
    _action->setVisible(showActions);
    static_cast<VomoRosterIconButton *>(_action)->setIcon(actionIcon);
    _themeButton->setVisible(showActions && bool(_inputs.onToggleTheme));
    // The icon, like the tooltip below, stands for the theme a click leads to: a sun while the
    // dark theme is on.
    static_cast<VomoRosterIconButton *>(_themeButton)->setIcon(_inputs.isDark ? QStringLiteral("sun") : QStringLiteral("moon"));
    // The icon buttons are named as their tooltips read.
    const auto &t = AppLocalizations::of(this);
    const auto label = [](QWidget *b, const QString &text) {
        b->setToolTip(text);
        b->setAccessibleName(text);
    };
    label(_drawerButton, vomoPick(t, "Open the sidebar", "Открыть боковую панель", "Відкрити бічну панель"));
    label(_themeButton, _inputs.isDark ? vomoPick(t, "Light theme", "Светлая тема", "Світла тема")
                                       : vomoPick(t, "Dark theme", "Тёмная тема", "Темна тема"));
    label(_action, view == VomoShellView::messages ? vomoPick(t, "New chat", "Новый чат", "Новий чат")
                                                   : vomoPick(t, "New", "Создать", "Створити"));
    _searchRow->setVisible(!settings);
    _search->setHint(rosterSearchPlaceholder(view));
    _search->lineEdit()->setAccessibleName(rosterSearchPlaceholder(view));

    // Section insets: 8 left and right; 4/5 (settings) or 6/8 above and below; 8 px outside on top.
    const QMarginsF side8 = VomoLayout::sidebarHorizontal(VomoViewMetrics::of(this));
    // Without a top inset the margin is 8. With one, the layout's own value is used if it is
    // positive, else the same margin as at the side.
    const int top = _inputs.topInset ? int(VomoLayout::rosterPanelTopInset() > 0 ? VomoLayout::rosterPanelTopInset()
                                                                                  : side8.left())
                                     : 8;
    const int bottomOutside = view == VomoShellView::calls || view == VomoShellView::search ? 8 : 0;
    const int padTop = settings ? 4 : 6;
    const int padBottom = settings ? 5 : 8;
    _header->layout()->setContentsMargins(int(side8.left()) + 8, top + padTop, int(side8.right()) + 8,
                                          padBottom + bottomOutside);
    // The sum must follow the margins and the spacing set above. Messages without a top inset: 8 +
    // 6 + 32 + (6 + 38) + 8 = 98, where 6 is the column spacing and 38 the search row. Calls and
    // search add 8, giving 106; settings has no search row and comes to 8 + 4 + 28 + 5 = 45.
    _header->setFixedHeight(top + padTop + (settings ? 28 : 32) + (settings ? 0 : 6 + 38) + padBottom + bottomOutside);
}

// Picks the body for the current view. A body is created on first use, then kept in the stack and
// given fresh inputs on each call, so switching views back and forth reuses the same widget. A
// view whose data source is not set shows the placeholder.
void VomoRosterPanel::applyBody()
{
    switch (_inputs.view) {
    case VomoShellView::messages:
        _stack->setCurrentWidget(_tree);
        break;
    case VomoShellView::calls:
        if (_calls) {
            if (!_callsBody) {
                auto *list = new VomoCallsList(_calls, this);
                _stack->addWidget(list);
                _callsBody = list;
            }
            auto *list = static_cast<VomoCallsList *>(_callsBody);
            list->setSelectedId(_inputs.selectedCallId);
            // An unset callback is replaced by an empty function, so the list can call its handler
            // without a check.
            list->setOnSelect(_inputs.onSelectCall ? _inputs.onSelectCall : [](const QString &) {});
            _stack->setCurrentWidget(_callsBody);
        } else {
            _stack->setCurrentWidget(_placeholder);
        }
        break;
    case VomoShellView::settings:
        if (_settingsNavFactory) {
            if (!_settingsNav) {
                _settingsNav = _settingsNavFactory(this);
                _stack->addWidget(_settingsNav);
            }
            VomoSettingsNavInputs nav;
            // With no tab chosen, the connection tab is marked as current.
            nav.current = _inputs.settingsTab.value_or(VomoSettingsTab::connection);
            nav.onSelect = _inputs.onSelectSettingsTab;
            nav.isAdmin = _inputs.isAdmin;
            _settingsNav->setNavInputs(nav);
            _stack->setCurrentWidget(_settingsNav);
        } else {
            _stack->setCurrentWidget(_placeholder);
        }
        break;
    default:
        // Needs both a workspace kind for the view and a repository; if either is absent, the
        // placeholder shows.
        if (const auto kind = VomoShellViewWorkspace::workspaceKind(_inputs.view); kind && _inputs.workspace) {
            if (!_workspaceList) {
                _workspaceList = new VomoWorkspaceList(this);
                _stack->addWidget(_workspaceList);
            }
            WorkspaceListInputs in;
            in.kind = *kind;
            in.repository = _inputs.workspace;
            // Read from the field and not from _inputs.searchText: the textEdited handler calls
            // this method straight away, when the stored inputs may still hold the previous text.
            in.query = _search->lineEdit()->text();
            in.selectedId = _inputs.selectedWorkspaceId;
            in.onSelect = _inputs.onSelectWorkspace;
            in.collapsedGroups = _inputs.treeCollapse.value_or(QHash<QString, bool>{});
            in.onToggleGroup = _inputs.onToggleTreeGroup;
            _workspaceList->setInputs(in);
            _stack->setCurrentWidget(_workspaceList);
        } else {
            _stack->setCurrentWidget(_placeholder);
        }
        break;
    }
}

QWidget *VomoRosterPanel::currentBody() const
{
    return _stack->currentWidget();
}

// Opens the action menu for one row. The popup gets a builder for its content, a position, a
// callback that clears the panel's record of it, and a function that finds the row again.
void VomoRosterPanel::openRowMenu(const QString &jid, const QPoint &pos)
{
    // Must come before the new target is stored, since closeMenu() also resets _menuJid.
    closeMenu();
    // The menu acts on the conversation it was opened for, whatever is open or selected later.
    const QString target = jid;
    // The popup's callbacks may run after the panel is gone, so they hold a guarded pointer and
    // check it.
    QPointer<VomoRosterPanel> self(this);
    _menuJid = target;
    // Remembered so that setChatState() can tell when another chat has been opened and close the
    // menu.
    _menuOpenChat = _state ? _state->activeChatJid : _inputs.activeJid;
    // Pinned to the row, so it follows the row when the list scrolls or the window is resized.
    const std::optional<QRect> row = _tree->rowRect(target);
    std::function<std::optional<QRect>()> rowRect;
    if (row) {
        // Returns no rectangle once the tree is destroyed; otherwise the tree is asked for the
        // row's present place.
        rowRect = [tree = QPointer<VomoRosterTree>(_tree), target] {
            return tree ? tree->rowRect(target) : std::nullopt;
        };
    }
    // When the row is found, the click position is passed relative to its top left corner: a click
    // at (40, 130) on a row starting at (0, 120) becomes (40, 10). Without a row the position
    // stays in the tree's coordinates.
    _menu = showVomoLinkedPopup(
        _tree,
        [self, target](std::function<void()> close) -> QWidget * {
            VomoChatActionMenu::Options options;
            options.onDelete = [self, target] {
                if (self)
                    self->dispatchEvent(DeleteConversation{target});
            };
            options.onClose = close;
            return new VomoChatActionMenu(options);
        },
        row ? pos - row->topLeft() : pos,
        [self] {
            // Clears the record of the menu, so that a later closeMenu() does not dismiss a popup
            // that is not the panel's own.
            if (self) {
                self->_menu = nullptr;
                self->_menuJid.reset();
            }
        },
        std::move(rowRect));
}

// Can be called when nothing is open. The dismiss call takes no argument and acts on the active
// popup, so the check on _menu keeps it from being made when this panel has none.
void VomoRosterPanel::closeMenu()
{
    if (_menu) {
        dismissActiveLinkedPopup();
        _menu = nullptr;
    }
    _menuJid.reset();
}

bool VomoRosterPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _search->lineEdit() && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Down moves the focus only if the tree is the visible body and has rows; in other cases
        // the line edit keeps the key. Returning true stops the line edit from handling it as
        // well.
        if (key->key() == Qt::Key_Down && key->modifiers() == Qt::NoModifier && _stack->currentWidget() == _tree
            && !_tree->rowJids().isEmpty()) {
            _tree->setFocus(Qt::TabFocusReason);
            return true;
        }
    }
    // The key chip sits 6 px from the search box's right edge, centred on it.
    if (watched == _search && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        const QRectF box = _search->boxRect();
        // For a box ending at x = 280 and centred on y = 17, a 34 by 20 chip goes to (240, 7).
        // raise() keeps it above the line edit, and the event itself passes on to the field.
        _chip->move(int(box.right() - 6 - _chip->width()), int(box.center().y() - _chip->height() / 2.0));
        _chip->raise();
    }
    return VomoRosterSlot::eventFilter(watched, event);
}

void VomoRosterPanel::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    // Unless embedded, the last pixel column is left out of the gradient and painted as the
    // border.
    const int w = _inputs.embedded ? width() : width() - 1;
    p.fillRect(QRect(0, 0, w, height()), QBrush(c.gradSidebar()));
    if (!_inputs.embedded)
        p.fillRect(QRect(w, 0, 1, height()), c.border);
}

// The returned function may be called long after this one, and more than once, so it holds guarded
// pointers. If the bloc or the cubit is gone by then, the panel is still built, just without it.
// The parent passed in owns the panel.
std::function<VomoRosterSlot *(QWidget *parent)> vomoRosterPanelFactory(ChatBloc *bloc, CallCubit *calls)
{
    QPointer<ChatBloc> b(bloc);
    QPointer<CallCubit> c(calls);
    return [b, c](QWidget *parent) -> VomoRosterSlot * {
        auto *panel = new VomoRosterPanel(parent);
        if (b)
            panel->bindBloc(b);
        if (c)
            panel->setCallCubit(c);
        return panel;
    };
}

} // namespace ostrel
