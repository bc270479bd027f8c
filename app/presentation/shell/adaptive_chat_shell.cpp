/*
 * Builds the home screen once as a set of long-lived widgets, then keeps fitting them to the shell
 * controller's state. Controller signals, resizes and title bar height changes all lead to
 * _rebuild(), which reads the layout from the controller, moves the roster box and the main stack
 * between the plain row and the wrappers of the narrower layouts, and hands fresh inputs to rail,
 * roster and main pane. User actions go the other way, as callbacks in those inputs that call the
 * controller. _rebuild() does nothing until buildStep() has completed the shell. The command
 * palette follows its own signal and lives in the overlay host, outside these layouts.
 */
#include "presentation/shell/adaptive_chat_shell.h"

#include "data/local/address_functions.h"
#include "data/local/chat_database.h"
#include "data/network/call/call_cubit.h"
#include "data/workspace/demo_workspace_repository.h"
#include "presentation/chat_pane/vomo_chat_motion.h"
#include "presentation/chat_pane/vomo_phone_chat_stack.h"
#include "presentation/settings/vomo_phone_settings_stack.h"
#include "presentation/desktop/mac_native_title_bar_height.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "presentation/shell/modal_stack.h"
#include "presentation/shell/overlay_host.h"
#include "presentation/shell/palette/vomo_command_palette.h"
#include "presentation/shell/shell_placeholders.h"
#include "presentation/shell/vomo_empty_chat_hint.h"
#include "presentation/shell/vomo_rail.h"
#include "presentation/shell/vomo_rail_drawer_overlay.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// Fills the strip above the row with the window chrome colour. The colour is read on each paint,
// so any repaint takes the theme's current one.
class TitleBand : public QWidget {
public:
    explicit TitleBand(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this))
    {
        setObjectName(QStringLiteral("shellTitleBand"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), _theme->colors().macWindowChrome());
    }

private:
    VomoThemeLink *_theme;
};

// A line in the theme's border colour. It has no thickness of its own: the owner gives it one, by
// a fixed width in the roster box and by geometry under the title band.
class HairLine : public QWidget {
public:
    explicit HairLine(QWidget *parent, const char *name) : QWidget(parent), _theme(new VomoThemeLink(this))
    {
        setObjectName(QLatin1String(name));
        // The title line lies over the top pixel of the row, so clicks there must pass through to
        // the widget beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), _theme->colors().border);
    }

private:
    VomoThemeLink *_theme;
};

// Roster panel with its 1 px line on the right.
class RosterBox : public QWidget {
public:
    explicit RosterBox(QWidget *parent) : QWidget(parent), _line(new HairLine(this, "rosterLine"))
    {
        setObjectName(QStringLiteral("shellRosterBox"));
        auto *l = new QHBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(0);
    }
    // To be called once. The line is created in the constructor but joins the layout only here,
    // after the panel, which is what puts it on the right. The cast holds because the constructor
    // installs a QHBoxLayout.
    void setPanel(QWidget *panel)
    {
        auto *l = static_cast<QHBoxLayout *>(layout());
        l->addWidget(panel, 1);
        l->addWidget(_line);
        _line->setFixedWidth(1);
    }
    // A hidden widget takes no room in a layout, so without the line the panel gets the full
    // width.
    void setLineShown(bool shown) { _line->setVisible(shown); }

private:
    HairLine *_line;
};

} // namespace

// Builds the whole shell at once by running the stepwise constructor and then every step. The loop
// calls buildStep() twice: the first call makes the main pane and returns false, the second lays
// out and returns true.
AdaptiveChatShell::AdaptiveChatShell(ShellChatSource *chat, AdaptiveChatShellArgs args, ShellHooks hooks,
                                     ShellSlotFactories factories, QWidget *parent, QSize size)
    : AdaptiveChatShell(chat, std::move(args), std::move(hooks), std::move(factories), parent, size, InSteps{})
{
    while (!buildStep()) {
    }
}

AdaptiveChatShell::AdaptiveChatShell(ShellChatSource *chat, AdaptiveChatShellArgs args, ShellHooks hooks,
                                     ShellSlotFactories factories, QWidget *parent, QSize size, InSteps)
    : QWidget(parent), _factories(std::move(factories)), _theme(new VomoThemeLink(this))
{
    // The member starts as true, so it must be cleared before anything below can signal a change;
    // _rebuild() would otherwise run on widgets that do not exist yet.
    _complete = false;
    setObjectName(QStringLiteral("AdaptiveChatShell"));
    // A default QSize is invalid and leaves the widget's own starting size alone.
    if (size.isValid())
        resize(size);
    // Hooks the caller left empty get the shell's own versions. They must be filled in before the
    // hooks are moved into the controller below. Those for the phone stack read _phoneStack when
    // called, not now, because the stack comes and goes with the layout.
    if (!hooks.dialogOpen)
        hooks.dialogOpen = [this] { return VomoModalStack::canPop(this); };
    if (!hooks.popDialog)
        hooks.popDialog = [this] { VomoModalStack::popTop(this); };
    if (!hooks.phoneStackCanClose)
        hooks.phoneStackCanClose = [this] { return _phoneStack && _phoneStack->canClose(); };
    if (!hooks.closePhoneStack)
        hooks.closePhoneStack = [this] {
            if (_phoneStack)
                _phoneStack->close();
        };
    if (!hooks.chatOrder)
        hooks.chatOrder = [this] { return _chatOrder(); };
    _controller = new ShellController(chat, std::move(args), std::move(hooks), this);

    _body = new QWidget;
    _body->setObjectName(QStringLiteral("shellBody"));
    auto *column = new QVBoxLayout(_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _titleBand = new TitleBand(_body);
    column->addWidget(_titleBand);
    _row = new QWidget(_body);
    _rowLayout = new QHBoxLayout(_row);
    _rowLayout->setContentsMargins(0, 0, 0, 0);
    _rowLayout->setSpacing(0);
    column->addWidget(_row, 1);
    // Kept out of the column layout on purpose of position: _rebuild() places it by hand at the
    // lower edge of the band, so it covers a pixel of the row and takes no space.
    _titleLine = new HairLine(_body, "shellTitleLine");

    _inlineRail = new VomoRail(_row);
    _inlineRail->setObjectName(QStringLiteral("inlineRail"));
    _rowLayout->addWidget(_inlineRail);
    auto *box = new RosterBox(_row);
    _rosterBox = box;
    // A missing factory and a factory that returns null end the same way, with the placeholder, so
    // _roster is never null afterwards.
    _roster = _factories.roster ? _factories.roster(box) : nullptr;
    if (!_roster)
        _roster = new PlaceholderRosterPanel(box);
    box->setPanel(_roster);
    _rowLayout->addWidget(_rosterBox);
    _mainStack = new QStackedWidget(_row);
    _mainStack->setObjectName(QStringLiteral("shellMainStack"));
    _rowLayout->addWidget(_mainStack, 1);

    _drawerRail = new VomoRail;
    _drawerRail->setObjectName(QStringLiteral("drawerRail"));
    // The drawer overlay is given the whole body and is the only widget in the shell's outer
    // layout, so everything visible in the shell sits inside it.
    _drawer = new VomoRailDrawerOverlay(_body, _drawerRail, this);
    _drawer->onClose = [this] { _controller->closeRailDrawer(); };
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_drawer);

    connect(_controller, &ShellController::changed, this, &AdaptiveChatShell::_rebuild);
    connect(_controller, &ShellController::paletteOpenChanged, this, &AdaptiveChatShell::_syncPalette);
    connect(&macNativeTitleBarHeight(), &ObservableHeight::changed, this, &AdaptiveChatShell::_rebuild);
    QPointer<AdaptiveChatShell> self(this);
    // The router is global and can hold several handlers, so this one answers false for a hidden
    // shell or for a key of another window. A key that names no window is passed on to the
    // controller. The destructor needs the token to take the handler out again.
    _keyToken = GlobalKeyRouter::instance().add([self](const ShellKey &key) {
        if (!self || !self->isVisible())
            return false;
        // Only keys of the shell's own window.
        if (key.window && key.window != self->window())
            return false;
        return self->_controller->onHardwareKey(key);
    });
    // The layout follows once complete.
    _controller->setWindowWidth(width());
    _controller->start(0);
}

// Runs one step per call and is harmless to call again once complete. The order is fixed by two
// flags: _mainMade marks the end of the first step, _complete the second.
bool AdaptiveChatShell::buildStep()
{
    if (_complete)
        return true;
    if (!_mainMade) {
        // The main pane first, in a turn of its own; the layout's rebuild then finds it made.
        _showMain(_controller->mainPane());
        _mainMade = true;
        return false;
    }
    // Has to be set before _rebuild(), which returns at once while it is false.
    _complete = true;
    // A hidden widget is told of a resize only once shown: the layout takes the size it has now.
    _controller->setWindowWidth(width());
    _rebuild();
    return true;
}

VomoCommandPalette *AdaptiveChatShell::palette() const
{
    return _palette;
}

// The key handler goes first so that no key reaches a shell being torn down. The palette was
// inserted into the overlay host and not parented to the shell, so it is removed by hand. The
// controller is disposed last because the steps before still use it.
AdaptiveChatShell::~AdaptiveChatShell()
{
    GlobalKeyRouter::instance().remove(_keyToken);
    if (_palette) {
        if (auto *host = VomoOverlayHost::of(_palette))
            host->remove(_palette);
        _controller->paletteKeyHandler = nullptr;
    }
    _controller->dispose();
}

void AdaptiveChatShell::setArgs(AdaptiveChatShellArgs args) { _controller->setArgs(std::move(args)); }

// Starts following a call log. With null it only stores the pointer and connects nothing.
void AdaptiveChatShell::attachCallLog(CallCubit *calls)
{
    _calls = calls;
    if (!calls)
        return;
    const auto history = calls->logValue();
    // The controller started with the shell; only the entries already logged are marked seen.
    _controller->setCallLogSeen(int(history.size()));
    _controller->setCallLog(history);
    connect(calls, &CallCubit::logChanged, _controller, &ShellController::onCallLog);
    // The hook stays with the controller and may be called after the call object is gone, hence
    // the guarded pointer. The rail picks the hook up at the next _rebuild().
    _controller->hooks().simulateIncomingCall = [calls = QPointer<CallCubit>(calls)] {
        if (calls)
            calls->simulateIncoming(CallPeer::of(QStringLiteral("demo"), QStringLiteral("Mira")));
    };
}

// The controller must know the new width before _rebuild() asks it for the layout. The direct call
// also serves resizes that change no layout, since the title line is sized by hand to the shell's
// width.
void AdaptiveChatShell::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _controller->setWindowWidth(width());
    _rebuild();
}

void AdaptiveChatShell::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), _theme->colors().appBg);
}

void AdaptiveChatShell::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (_firstFrameDone)
        return;
    // Later shows, such as after a hide, return above, so afterFirstFrame() is scheduled once per
    // shell. The zero timer runs it from the event loop, after this event has been handled.
    _firstFrameDone = true;
    QPointer<ShellController> controller(_controller);
    QTimer::singleShot(0, this, [controller] {
        if (controller)
            controller->afterFirstFrame();
    });
}

// Null while the stack is still empty, which is the case until the first build step has run.
QWidget *AdaptiveChatShell::mainPane() const { return _mainStack->currentWidget(); }

// Makes a page of the main stack on first use and returns the same one from then on. The slot is a
// reference to the member, so filling it here is what later calls test. The fallback is used both
// without a factory and when the factory returns null.
template<typename T>
T *AdaptiveChatShell::_ensure(T *&slot, const std::function<T *(QWidget *)> &factory,
                              const std::function<T *(QWidget *)> &fallback)
{
    if (!slot) {
        slot = factory ? factory(_mainStack) : nullptr;
        if (!slot)
            slot = fallback(_mainStack);
        _mainStack->addWidget(slot);
    }
    return slot;
}

void AdaptiveChatShell::prepareChatPane()
{
    // The first widget of an empty stack would become the one shown.
    if (_mainStack->count() == 0)
        return;
    // Only makes the pane and lets it build; it gets no inputs and is not made current. When a
    // chat is opened, _showMain() finds the slot filled and goes straight to setInputs().
    _ensure<VomoChatPaneSlot>(_chatPane, _factories.chatPane, [](QWidget *p) { return new PlaceholderChatPane(p); })
        ->buildAhead();
}

// A supplied filter decides alone and receives the search text as typed. Otherwise the text is
// trimmed and lowered, so " Mi " becomes "mi" and finds a session labelled "Mira"; the address is
// searched too. An empty text keeps every session, and the order stays that of sortedSessions().
QList<ChatSession> AdaptiveChatShell::_rosterSessions() const
{
    ShellController *c = _controller;
    if (const auto &filter = _factories.filterSessions)
        return filter(c->sortedSessions(), c->searchText(), c->ownJid());
    QList<ChatSession> out;
    const QString q = c->searchText().trimmed().toLower();
    for (const auto &s : c->sortedSessions())
        if (q.isEmpty() || displayLabel(s.displayName, s.remoteJid).toLower().contains(q)
            || s.remoteJid.toLower().contains(q))
            out.append(s);
    return out;
}

QStringList AdaptiveChatShell::_chatOrder() const
{
    // The rows of the open groups, top to bottom, as the roster's tree shows them.
    QStringList out;
    // Built from the same filtered sessions as the roster's inputs, so chats left out by the
    // search or sitting in a collapsed group are skipped here as well.
    for (const RosterTreeGroup &group : rosterTreeGroups(_rosterSessions(), _controller->ownJid())) {
        if (rosterGroupCollapsed(group, _controller->treeCollapse()))
            continue;
        for (const ChatSession &s : group.sessions)
            out << s.remoteJid;
    }
    return out;
}

// Gathers what the roster panel shows and may call. Callbacks left empty tell it that the action
// is not offered in this layout. With singlePaneSettings the view is forced to settings and the
// tree, workspace, call and palette inputs stay at their defaults.
RosterPanelInputs AdaptiveChatShell::_rosterInputs(bool singlePaneSettings) const
{
    ShellController *c = _controller;
    const auto &args = c->args();
    const bool single = c->singlePane();
    const bool narrow = c->windowWidth() < kInlineRailFrom;
    RosterPanelInputs in;
    in.view = singlePaneSettings ? VomoShellView::settings : c->view();
    in.searchText = c->searchText();
    in.onSearchText = [c](const QString &t) { c->setSearchText(t); };
    in.sessions = _rosterSessions();
    in.activeJid = c->activeJid();
    in.ownJid = c->ownJid();
    in.onSelectChat = [c](const QString &jid) { c->selectChat(jid); };
    in.onNewChat = [c] { c->newChat(); };
    in.connecting = args.connecting;
    in.connectionError = args.connectionError;
    in.onRetryConnect = args.onRetryConnect;
    in.storeNotice = args.storeNotice;
    in.embedded = single;
    in.topInset = single;
    in.isDark = args.isDark;
    if (narrow)
        in.onToggleTheme = args.onToggleTheme;
    // The middle layout only. At 900 px the width is below the inline rail's limit but not
    // single-pane, so compact is true; at 500 px the panel is embedded instead and compact is
    // false.
    in.compact = narrow && !single;
    if (narrow)
        in.onOpenDrawer = [c] { c->openRailDrawer(); };
    if (!singlePaneSettings) {
        in.treeCollapse = c->treeCollapse();
        in.onToggleTreeGroup = [c](const QString &key) { c->toggleTreeGroup(key); };
        in.workspace = &c->workspace();
        if (c->workspaceSelection())
            in.selectedWorkspaceId = c->workspaceSelection()->id;
        in.onSelectWorkspace = [c](const QString &id) { c->onSelectWorkspace(id); };
        in.selectedCallId = c->selectedCallId();
        in.onSelectCall = [c](const QString &id) { c->onSelectCall(id); };
        in.showDemoContent = c->showDemoChrome();
        in.onOpenPalette = [c] { c->openCmdk(); };
    }
    const bool settingsView = c->view() == VomoShellView::settings;
    // Settings tabs go to the roster panel beside an open settings pane, or when the panel itself
    // is the single-pane settings list.
    if ((settingsView && !single) || singlePaneSettings) {
        in.settingsTab = c->settingsTab();
        in.onSelectSettingsTab = [c](VomoSettingsTab tab) { c->selectSettingsTab(tab); };
        in.isAdmin = c->isAdmin();
    }
    return in;
}

// Collects the settings pane's values and actions. Edits reach the controller's draft through
// onChanged; the actions copied from args, such as sign-out, bypass the draft.
VomoSettingsPaneInputs AdaptiveChatShell::_settingsInputs(bool compact) const
{
    ShellController *c = _controller;
    const auto &args = c->args();
    VomoSettingsPaneInputs in;
    in.tab = c->settingsTab();
    // An unfinished draft wins over the applied values, so a rebuild during editing does not throw
    // the user's changes away.
    in.values = c->draft().value_or(c->applied());
    in.onChanged = [c](const VomoSettingsValues &v) { c->changeDraft(v); };
    in.onCancel = [c] { c->cancelSettings(); };
    in.onSave = [c] { c->saveSettings(); };
    if (compact)
        in.onBack = [c] { c->setSettingsDetailOpen(false); };
    in.compact = compact;
    if (c->isAdmin() && c->admin())
        in.admin = c->admin()->service();
    const QString own = c->ownJid().value_or(QString());
    // Splits the own address at the first "@": "ann@host" gives the domain "host" and the local
    // part "ann". Without an own address both are empty. The domain must be set before the loop
    // below uses it.
    in.ownDomain = own.section(QLatin1Char('@'), 1);
    in.ownLocal = own.section(QLatin1Char('@'), 0, 0);
    for (const auto &s : c->sortedSessions())
        if (s.isOnline)
            in.onlineContacts.insert(s.remoteJid.contains(QLatin1Char('@')) ? s.remoteJid
                                                                           : s.remoteJid + QLatin1Char('@') + in.ownDomain);
    in.showDemoChrome = c->showDemoChrome();
    in.onShowDemoChrome = [c](bool v) { c->setShowDemoChrome(v); };
    in.notificationStyle = args.notificationStyle;
    in.onNotificationStyle = args.onNotificationStyle;
    in.showInFocus = args.showInFocus;
    in.onShowInFocus = args.onShowInFocus;
    in.showPreview = args.showPreview;
    in.onShowPreview = args.onShowPreview;
    in.onResetWindowGeometry = [c] { c->resetWindowGeometry(); };
    in.onOpenFeedback = [c] { c->openFeedbackChat(); };
    in.inviteDialogRequests = c->inviteDialogRequests();
    in.onInviteCount = [c](int n) { c->reportInviteCount(n); };
    in.onSignOut = args.onSignOut;
    in.onWipeAll = args.onWipeAll;
    in.endpoint = args.endpoint;
    // The order decides when several flags are set: no endpoint gives none whatever the flags say,
    // and connected wins over connecting.
    in.connectionStatus = !args.endpoint  ? VomoConnectionStatus::none
                          : args.connected ? VomoConnectionStatus::connected
                          : args.connecting ? VomoConnectionStatus::connecting
                                            : VomoConnectionStatus::disconnected;
    in.connectionError = args.connectionError;
    return in;
}

// Makes the page for the pane if needed, gives it fresh inputs and brings it to the front. Pages
// stay in the stack when another is shown, so returning to one finds the same widget. Only the
// empty hint is ever replaced.
void AdaptiveChatShell::_showMain(ShellMainPane pane)
{
    ShellController *c = _controller;
    QWidget *target = nullptr;
    switch (pane) {
    case ShellMainPane::settings: {
        auto *settings = _ensure<VomoSettingsPaneSlot>(_settingsPane, _factories.settingsPane, [](QWidget *p) {
            return new PlaceholderSettingsPane(p);
        });
        settings->setInputs(_settingsInputs(c->singlePane()));
        target = settings;
        break;
    }
    case ShellMainPane::landing:
        if (!_landing) {
            _landing = new VomoLandingView(_mainStack);
            _mainStack->addWidget(_landing);
        }
        target = _landing;
        break;
    case ShellMainPane::callDetail: {
        auto *detail = _ensure<VomoDetailSlot>(_callDetail, _factories.callDetail, [](QWidget *p) {
            return new PlaceholderDetail(p);
        });
        CallDetailInputs in;
        in.entry = c->selectedCall();
        in.onClose = [c] { c->closeActiveDetail(); };
        if (in.entry) {
            // Copied so that the handlers keep their own entry after the inputs are gone. Without
            // a selected call both handlers stay empty.
            const CallLogEntry entry = *in.entry;
            in.onCallBack = [c, entry] { c->callBack(entry); };
            in.onMessage = [c, entry] { c->messageCall(entry); };
        }
        detail->setCallInputs(in);
        target = detail;
        break;
    }
    case ShellMainPane::workspaceDetail: {
        auto *detail = _ensure<VomoDetailSlot>(_workspaceDetail, _factories.workspaceDetail, [](QWidget *p) {
            return new PlaceholderDetail(p);
        });
        WorkspaceDetailInputs in;
        // Dereferenced without a test: this case relies on mainPane() choosing it only for views
        // that have a workspace kind.
        in.kind = *VomoShellViewWorkspace::workspaceKind(c->view());
        const auto &sel = c->workspaceSelection();
        // A selection left over from another kind is ignored, and the item then stays empty. The
        // contact cast below yields null for an empty item, so no message action is offered.
        if (sel && sel->kind == in.kind)
            in.item = c->workspace().item(in.kind, sel->id);
        in.onClose = [c] { c->closeActiveDetail(); };
        if (const auto *contact = dynamic_cast<const ContactItem *>(in.item.get())) {
            const QString address = contact->address;
            in.onMessage = [c, address] { c->openContactChat(address); };
        }
        if (c->showDemoChrome() && (in.kind == WorkspaceKind::mail || in.kind == WorkspaceKind::agentmail))
            in.onReply = [] {};
        detail->setWorkspaceInputs(in);
        target = detail;
        break;
    }
    case ShellMainPane::emptyHint: {
        const bool offered = c->feedbackOffered();
        // The hint takes its feedback action only at construction, so a change of the offer needs
        // a new widget. deleteLater() keeps the old one alive until control is back in the event
        // loop, in case one of its own handlers led here.
        if (_emptyHint && _emptyHintFeedback != offered) {
            _mainStack->removeWidget(_emptyHint);
            _emptyHint->deleteLater();
            _emptyHint = nullptr;
        }
        if (!_emptyHint) {
            std::function<void()> feedback;
            if (offered)
                feedback = [c] { c->openFeedbackChat(); };
            _emptyHint = new VomoEmptyChatHint(feedback, _mainStack);
            _emptyHintFeedback = offered;
            _mainStack->addWidget(_emptyHint);
        }
        target = _emptyHint;
        break;
    }
    case ShellMainPane::chat: {
        auto *chat = _ensure<VomoChatPaneSlot>(_chatPane, _factories.chatPane, [](QWidget *p) {
            return new PlaceholderChatPane(p);
        });
        ChatPaneInputs in;
        // In the single-pane layout the chat leaves with the stack's animation first.
        in.onClose = [c, self = QPointer<const AdaptiveChatShell>(this)] {
            if (self && self->_phoneStack && self->_phoneStack->canClose())
                self->_phoneStack->close();
            else
                c->closeChat();
        };
        // The pane may outlive the controller while the shell's children go: its handlers leave through a guard.
        QPointer<ShellController> guard = c;
        in.registerEscOverlay = [guard](EscHandler h) { return guard ? guard->registerEscOverlay(std::move(h)) : 0; };
        in.unregisterEscOverlay = [guard](EscToken t) {
            if (guard)
                guard->unregisterEscOverlay(t);
        };
        // A chat shown within half a second of the controller's creation appears without the entry
        // animation: at 120 ms it is skipped, at 800 ms it plays.
        in.skipEnterAnimation = c->msSinceCreated() < 500;
        in.showDemoChrome = c->showDemoChrome();
        in.findRequests = &c->findRequests();
        chat->setInputs(in);
        target = chat;
        break;
    }
    }
    // Runs after the inputs are set, so a page comes to the front already filled.
    if (target && _mainStack->currentWidget() != target)
        _mainStack->setCurrentWidget(target);
}

VomoCommandPaletteProps AdaptiveChatShell::_paletteProps() const
{
    ShellController *c = _controller;
    VomoCommandPaletteProps props;
    props.conversations = c->sortedSessions();
    props.contacts = c->paletteContacts();
    props.ownJid = c->ownJid();
    props.activeJid = c->activeJid();
    props.messagesView = c->view() == VomoShellView::messages;
    props.showDemo = c->showDemoChrome();
    props.isAdmin = c->isAdmin();
    QPointer<ShellChatSource> chat = c->chat();
    // The captures belong to the lambda and not to the coroutine, which may outlive it. The chat
    // source is therefore read before the co_await, and after it only locals are used. The text
    // comes by value for the same reason. Without a source or database the result is an empty set.
    props.searchBodies = [chat](QString text, bool complete) -> QCoro::Task<QSet<QString>> {
        ChatDatabase *db = chat ? chat->database() : nullptr;
        if (!db)
            co_return QSet<QString>{};
        auto task = db->chatJidsMatchingQuery(std::move(text), complete ? 0 : ChatDatabase::kChatMatchPage);
        QSet<QString> hits = co_await std::move(task);
        co_return hits;
    };
    props.onActivate = [c](const CmdkItem &item) { c->onCmdkActivate(item.id); };
    props.onClose = [c] { c->closeCmdk(); };
    return props;
}

// Brings the palette widget in line with the controller's open flag. When the two already agree,
// neither branch runs, so repeated signals do no harm.
void AdaptiveChatShell::_syncPalette()
{
    ShellController *c = _controller;
    if (c->paletteOpen() && !_palette) {
        VomoOverlayHost *host = VomoOverlayHost::of(this);
        if (!host)
            return;
        QWidget *focused = QApplication::focusWidget();
        // Focus is remembered only if it lies in this window; otherwise closing the palette would
        // pull it over from another one.
        _focusBeforePalette = focused && focused->window() == window() ? focused : nullptr;
        _palette = new VomoCommandPalette(_paletteProps());
        c->paletteKeyHandler = [p = QPointer<VomoCommandPalette>(_palette)](const ShellKey &key) {
            return p && p->handleKey(key);
        };
        host->insert(_palette);
    } else if (!c->paletteOpen() && _palette) {
        c->paletteKeyHandler = nullptr;
        // The palette goes later; its field must not keep the keys meanwhile.
        const bool hadFocus = _palette->isAncestorOf(QApplication::focusWidget());
        if (hadFocus)
            QApplication::focusWidget()->clearFocus();
        if (auto *host = VomoOverlayHost::of(_palette))
            host->remove(_palette);
        // Cleared at once, even if the widget itself is deleted later, so that opening again makes
        // a new palette.
        _palette = nullptr;
        // Focus goes back only if the palette still had it. If the user has moved on to another
        // field, or the earlier widget is gone or hidden, it is left alone.
        if (hadFocus && _focusBeforePalette && _focusBeforePalette->isVisible())
            _focusBeforePalette->setFocus(Qt::OtherFocusReason);
        _focusBeforePalette = nullptr;
    }
}

// Puts the roster and the main stack back into the row and drops the stack or wrappers of the narrower layouts.
void AdaptiveChatShell::_releaseWrappers()
{
    // Nothing to undo in the plain row. _chatElevation needs no test because it is made and
    // dropped together with _rosterDim.
    if (!_phoneStack && !_settingsStack && !_rosterDim)
        return;
    // Both must leave the wrappers before the deletes below, since a deleted widget takes its
    // children with it. setParent() also hides them, so callers in need of them shown must do so
    // afterwards.
    _rosterBox->setParent(_row);
    _mainStack->setParent(_row);
    for (QWidget *wrapper : {static_cast<QWidget *>(_phoneStack), static_cast<QWidget *>(_settingsStack),
                             static_cast<QWidget *>(_rosterDim), static_cast<QWidget *>(_chatElevation)}) {
        if (wrapper) {
            _rowLayout->removeWidget(wrapper);
            delete wrapper;
        }
    }
    _phoneStack = nullptr;
    _settingsStack = nullptr;
    _rosterDim = nullptr;
    _chatElevation = nullptr;
    // Restores the order rail, roster, main stack: with the rail at index 0 the roster goes to 1
    // and the stack to 2. The stretch of 1 gives the spare width to the main stack.
    _rowLayout->insertWidget(_rowLayout->indexOf(_inlineRail) + 1, _rosterBox);
    _rowLayout->insertWidget(_rowLayout->indexOf(_rosterBox) + 1, _mainStack, 1);
}

// Brings every part of the shell in line with the controller. Each layout branch first gets rid of
// the wrappers of the others through _releaseWrappers(), and keeps its own across calls so that
// they can follow changes of state.
void AdaptiveChatShell::_rebuild()
{
    // Passing inputs to the panes may make the controller signal again; such a nested call is
    // dropped, not queued.
    if (_rebuilding || !_complete)
        return;
    _rebuilding = true;
    if (_palette)
        _palette->setProps(_paletteProps());
    ShellController *c = _controller;
    const auto &args = c->args();
    const ShellLayout layout = c->layout();
    const bool single = layout == ShellLayout::singlePane;

    // Room only for a title bar drawn over the content; where the window manager draws it (height 0) none.
    const int band = macNativeTitleBarHeight().value() > 0 ? int(macTitleBarInset()) : 0;
    _titleBand->setFixedHeight(band);
    _titleBand->setVisible(band > 0);
    // Starts right below the band, at y = band, and spans the full width. It is raised so that the
    // row does not cover it.
    _titleLine->setGeometry(0, band, width(), 1);
    _titleLine->setVisible(band > 0);
    _titleLine->raise();

    VomoRailInputs rail;
    rail.current = c->view();
    rail.go = [c](VomoShellView v) { c->go(v); };
    rail.totalUnread = c->totalUnread();
    rail.unreadChats = c->unreadChats();
    rail.workspaceBadges = c->workspaceBadges();
    rail.settingsBadge = c->settingsBadge();
    rail.dark = args.isDark;
    rail.toggleTheme = args.onToggleTheme;
    rail.demoContent = c->showDemoChrome();
    rail.simulateIncomingCall = c->hooks().simulateIncomingCall;
    _inlineRail->setVisible(layout == ShellLayout::wide);
    if (layout == ShellLayout::wide)
        _inlineRail->setInputs(rail);
    _drawer->setEnabledDrawer(layout != ShellLayout::wide);
    if (layout != ShellLayout::wide)
        _drawerRail->setInputs(rail);
    // Both conditions are needed: a drawer still marked open when the window grows to the wide
    // layout must not stay over the inline rail.
    _drawer->setOpen(c->railOpen() && layout != ShellLayout::wide);

    // The member is a plain QWidget because RosterBox is local to this source; the constructor
    // puts nothing else in it.
    auto *box = static_cast<RosterBox *>(_rosterBox);
    const ShellMainPane pane = c->mainPane();
    if (!single) {
        const int w = layout == ShellLayout::wide ? kRosterWidthWide : kRosterWidthCompact;
        if (layout == ShellLayout::compact) {
            // The open chat or item lifts the main pane over a dimmed roster.
            const bool active = c->phoneStackOpen();
            if (!_rosterDim) {
                // Coming from a single-pane layout, the roster and main stack still sit in a phone
                // stack and must be freed before they can be wrapped anew.
                _releaseWrappers();
                _rowLayout->removeWidget(_rosterBox);
                _rowLayout->removeWidget(_mainStack);
                _rosterDim = new VomoTabletRosterDim(active, _rosterBox, _row);
                _chatElevation = new VomoTabletChatElevation(active, _mainStack, _row);
                _rowLayout->insertWidget(_rowLayout->indexOf(_inlineRail) + 1, _rosterDim);
                _rowLayout->insertWidget(_rowLayout->indexOf(_rosterDim) + 1, _chatElevation, 1);
                _rosterDim->show();
                _chatElevation->show();
            } else {
                _rosterDim->setActive(active);
                _chatElevation->setActive(active);
            }
            // One pixel more than the panel's width, for the line on its right. The box inside
            // gets the same width below.
            _rosterDim->setFixedWidth(w + 1);
        } else {
            _releaseWrappers();
        }
        _rosterBox->setMinimumWidth(0);
        _rosterBox->setMaximumWidth(QWIDGETSIZE_MAX);
        _rosterBox->setFixedWidth(w + 1);
        box->setLineShown(true);
        _rosterBox->show();
        _mainStack->show();
        _roster->setInputs(_rosterInputs(false));
        _showMain(pane);
    } else {
        // Lifts the fixed width set by the wider layouts, so the roster can fill the single pane.
        _rosterBox->setMinimumWidth(0);
        _rosterBox->setMaximumWidth(QWIDGETSIZE_MAX);
        box->setLineShown(false);
        // Every view but settings and search uses this stack, so call and workspace details open
        // over the roster in the same way as chats.
        const bool chatStack = c->view() != VomoShellView::settings && c->view() != VomoShellView::search;
        if (chatStack) {
            const bool open = c->phoneStackOpen();
            _roster->setInputs(_rosterInputs(false));
            // The page is switched before the stack hears of the new open state, so it has its
            // content by then.
            _showMain(pane);
            _rosterBox->show();
            _mainStack->show();
            if (!_phoneStack) {
                _releaseWrappers();
                _rowLayout->removeWidget(_rosterBox);
                _rowLayout->removeWidget(_mainStack);
                QPointer<ShellController> guard(c);
                // Built directly in the current state; later changes arrive through setOpen(). The
                // callback tells the controller to close the detail, guarded because the stack may
                // outlive the controller.
                _phoneStack = new VomoPhoneChatStack(
                    open, _mainStack, _rosterBox,
                    [guard] {
                        if (guard)
                            guard->closeActiveDetail();
                    },
                    _row);
                _phoneStack->setObjectName(QStringLiteral("phoneChatStack"));
                _rowLayout->addWidget(_phoneStack, 1);
                _phoneStack->show();
            } else {
                _phoneStack->setOpen(open);
            }
        } else if (c->view() == VomoShellView::settings) {
            const bool open = c->settingsDetailOpen();
            _roster->setInputs(_rosterInputs(true));
            _showMain(pane);
            _rosterBox->show();
            _mainStack->show();
            if (!_settingsStack) {
                _releaseWrappers();
                _rowLayout->removeWidget(_rosterBox);
                _rowLayout->removeWidget(_mainStack);
                QPointer<ShellController> guard(c);
                // The widgets go in the opposite order to the chat stack: here the roster, serving
                // as the list of tabs, comes first and the main stack second.
                _settingsStack = new VomoPhoneSettingsStack(
                    open, _rosterBox, _mainStack,
                    [guard] {
                        if (guard)
                            guard->setSettingsDetailOpen(false);
                    },
                    _row);
                _settingsStack->setObjectName(QStringLiteral("phoneSettingsStack"));
                _rowLayout->addWidget(_settingsStack, 1);
                _settingsStack->show();
            } else {
                _settingsStack->setDetailOpen(open);
            }
        } else {
            // Search has no list beside it: the main stack goes back into the plain row and fills
            // it. Visibility is set last because releasing the wrappers hides both widgets.
            _releaseWrappers();
            _roster->setInputs(_rosterInputs(false));
            _showMain(pane);
            _rosterBox->setVisible(false);
            _mainStack->setVisible(true);
        }
    }
    _rebuilding = false;
}

} // namespace ostrel
