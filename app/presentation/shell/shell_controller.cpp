/*
 * Keeps the state of the chat shell (view, selections, settings draft, palette, administrator
 * rights) and turns user actions into chat events. Chat states come in through _onChatState(),
 * which sorts and copies the conversations; the other methods change fields and then announce it
 * through _update(). Slow work runs in spawned coroutines, which hold a QPointer and check it
 * together with _shown after a wait before they touch the controller again. start() follows
 * construction and loads the stored preferences; dispose() ends the announcements. Settings are
 * edited in _draft and reach _applied only on saving.
 */
#include "presentation/shell/shell_controller.h"

#include "data/feedback/uncaught_errors.h"
#include "data/local/address_functions.h"
#include "data/local/roster_order.h"
#include "data/network/admin/admin_parsers.h"
#include "data/workspace/demo_workspace_repository.h"
#include "data/network/xmpp_service_hooks.h"
#include "presentation/shell/archive_alert_signal.h"
#include "presentation/shell/invite_requests_signal.h"
#include "presentation/shell/shell_texts.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace ostrel {

namespace {
const QString kTag = QStringLiteral("[shell]");

// "feedback" at the domain of the own address; the service's default domain when it has none.
QString feedbackInboxFor(const QString &ownBare, const QString &defaultDomain)
{
    QString domain = ownBare.section(QLatin1Char('@'), 1);
    if (domain.isEmpty())
        domain = defaultDomain.trimmed();
    return QStringLiteral("feedback@") + domain;
}

// The conversations in roster order (as sortRosterSessions gives it), sorted by pointer.
std::vector<const ChatSession *> inRosterOrder(const QList<SessionRef> &sessions, const std::optional<QString> &firstJid)
{
    // The conversation with firstJid goes to the front whatever its sort rank; a second one with
    // the same address is dropped, and empty references are skipped. The pointers are borrowed
    // from the list, so they hold only as long as it keeps its conversations.
    const ChatSession *first = nullptr;
    std::vector<const ChatSession *> rest;
    rest.reserve(sessions.size());
    for (const SessionRef &s : sessions) {
        if (!s)
            continue;
        if (firstJid && s->remoteJid == *firstJid) {
            if (!first)
                first = s.get();
            continue;
        }
        rest.push_back(s.get());
    }
    // Stable, so conversations that compare equal keep the order they came in.
    std::stable_sort(rest.begin(), rest.end(),
                     [](const ChatSession *a, const ChatSession *b) { return compareRosterSessions(*a, *b) < 0; });
    if (first)
        rest.insert(rest.begin(), first);
    return rest;
}

// Compares the references in order, not the conversations behind them, which makes it a cheap
// first test in _onChatState().
bool sameRefs(const QList<SessionRef> &a, const QList<SessionRef> &b)
{
    return a.size() == b.size() && std::equal(a.cbegin(), a.cend(), b.cbegin());
}

// The order of the map is lost here; _saveTreeCollapse() rebuilds it from the defaults.
QHash<QString, bool> toHash(const TreeCollapseMap &map)
{
    QHash<QString, bool> out;
    for (const auto &[key, value] : map)
        out.insert(key, value);
    return out;
}
} // namespace

// The tree starts with the default collapse state until start() has loaded the stored one. The
// chat source may be null; the shell then works without conversations.
ShellController::ShellController(ShellChatSource *chat, AdaptiveChatShellArgs args, ShellHooks hooks, QObject *parent)
    : QObject(parent), _chat(chat), _args(std::move(args)), _hooks(std::move(hooks)),
      _treeCollapse(toHash(UiPrefsStore::defaultTreeCollapse())),
      _workspace(std::make_unique<DemoWorkspaceRepository>(_hooks.defaultDomain))
{
    _createdAt.start();
    connect(_workspace.get(), &DemoWorkspaceRepository::changed, this, [this] {
        if (_shown)
            Q_EMIT changed();
    });
    if (_chat) {
        // The signal reports later states only, so the current one is applied by hand.
        connect(_chat, &ShellChatSource::stateChanged, this, &ShellController::_onChatState);
        _onChatState(_chat->state());
    }
}

ShellController::~ShellController() { dispose(); }

// Can be called more than once; the destructor calls it again. Clearing _shown silences _update()
// and makes waiting coroutines stop at their next check. The listed connections are cut by hand,
// so the shared counters no longer reach this shell.
void ShellController::dispose()
{
    if (!_shown)
        return;
    _shown = false;
    for (const auto &c : std::as_const(_signalConnections))
        disconnect(c);
    _signalConnections.clear();
}

void ShellController::start(int callHistoryLength)
{
    _uiPrefs = std::make_unique<UiPrefsStore>(_args.dataDir);
    // The record starts from defaults plus the language and theme handed in; the endpoint in use
    // then replaces the default one for display.
    _applied = VomoSettingsValues{}.copyWith(_args.languagePref, _args.themePref);
    if (_args.endpoint)
        _applied = _applied.withEndpoint(*_args.endpoint);
    QPointer<ShellController> self(this);
    // The coroutine gets what it needs as parameters, copied into its own frame. Captures would
    // live in the lambda object, which is gone when start() returns while the load may still be
    // waiting.
    auto loadCollapse = [](QPointer<ShellController> self, UiPrefsStore prefs) -> QCoro::Task<> {
        const TreeCollapseMap map = co_await prefs.loadTreeCollapse();
        if (self && self->_shown) {
            self->_treeCollapse = toHash(map);
            self->_update();
        }
    };
    spawn(loadCollapse(self, *_uiPrefs), kTag);
    auto loadDemo = [](QPointer<ShellController> self, UiPrefsStore prefs) -> QCoro::Task<> {
        const bool demo = co_await prefs.loadShowDemoChrome();
        if (!self || !self->_shown)
            co_return;
        self->_showDemoChrome = demo;
        // The stored choice may arrive when a demo view is already open; with the demo parts off
        // that view must be left.
        if (!demo && VomoShellViewWorkspace::isDemoChrome(self->_view))
            self->_view = VomoShellView::messages;
        self->_update();
    };
    spawn(loadDemo(self, *_uiPrefs), kTag);
    _signalConnections.append(
        connect(&openInviteRequestsSignal(), &ObservableCounter::changed, this, [this] { openInviteRequests(); }));
    _signalConnections.append(
        connect(&openArchiveAlertSignal(), &ObservableCounter::changed, this, [this] { openArchiveAlert(); }));
    // Calls already in the history count as seen, so onCallLog() logs only those added later.
    _callLogSeen = callHistoryLength;
}

// The first unprompted check of the administrator rights. It also sets _adminChecked, after which
// _onChatState() asks again on each reconnect.
void ShellController::afterFirstFrame()
{
    if (_shown)
        spawn(ensureAdminChecked(), kTag);
}

void ShellController::setArgs(AdaptiveChatShellArgs args)
{
    // The record follows what changed outside the pane (the rail's theme button, the endpoint in use); a
    // draft keeps what the user picked in it.
    const AdaptiveChatShellArgs before = std::exchange(_args, std::move(args));
    // The draft is compared with _applied before that changes: an equal field was not touched by
    // the user and follows, a different one stays. With "light" in both and "dark" coming in, both
    // turn dark; a draft already on "system" keeps it.
    auto follow = [this](auto field, const QString &was, const QString &now) {
        if (was == now)
            return;
        if (_draft && (*_draft).*field == _applied.*field)
            (*_draft).*field = now;
        _applied.*field = now;
    };
    follow(&VomoSettingsValues::themePref, before.themePref, _args.themePref);
    follow(&VomoSettingsValues::languagePref, before.languagePref, _args.languagePref);
    // A manual connection keeps the host the user entered. Record and draft are tested separately,
    // since the user may have switched the mode in the draft without saving yet.
    if (_args.endpoint && _args.endpoint != before.endpoint && !_applied.manualConnection()) {
        _applied = _applied.withEndpoint(*_args.endpoint);
        if (_draft && !_draft->manualConnection())
            _draft = _draft->withEndpoint(*_args.endpoint);
    }
    _update();
}

void ShellController::setWindowWidth(double width)
{
    if (width == _width)
        return;
    _width = width;
    _update();
}

// Silent after dispose(), so callers need no check of their own before announcing a change.
void ShellController::_update()
{
    if (_shown)
        Q_EMIT changed();
}

void ShellController::_dispatch(const ChatEvent &event)
{
    if (_chat)
        _chat->dispatch(event);
}

void ShellController::_onChatState(const ChatStatePtr &state)
{
    if (!state)
        return;
    // The administration rights are asked again whenever the connection comes back: an answer given while
    // the server was away must not hide the administration pages for good.
    const bool connectedNow = state->connectionStatus == ConnectionStatus::connected;
    // Only the step from not connected to connected counts, and only after a first check, so the
    // state applied in the constructor starts no request.
    if (connectedNow && !_wasConnected && _shown && _adminChecked)
        spawn(ensureAdminChecked(), kTag);
    // Must be noted before the early returns below, or an unchanged conversation list would hide a
    // lost connection and the next reconnect would go unnoticed.
    _wasConnected = connectedNow;
    // Most states (a presence, a message in the open chat) keep every conversation object: nothing to sort.
    if (_ownJid == state->ownJid && _activeJid == state->activeChatJid && sameRefs(_seenSessions, state->sessions))
        return;
    // Remembered even if the contents turn out equal, so that the next state with the same objects
    // passes the quick test above.
    _seenSessions = state->sessions;
    const std::vector<const ChatSession *> sorted = inRosterOrder(state->sessions, state->ownJid);
    // New objects may still carry equal contents. The values are compared in sorted order, and
    // listeners are woken only by a real difference.
    const bool same = _ownJid == state->ownJid && _activeJid == state->activeChatJid
                      && qsizetype(sorted.size()) == _sortedSessions.size()
                      && std::equal(sorted.cbegin(), sorted.cend(), _sortedSessions.cbegin(),
                                    [](const ChatSession *a, const ChatSession &b) { return *a == b; });
    if (same)
        return;
    // The conversations are copied, so the sorted list doesn't depend on the state object staying
    // alive.
    _sortedSessions.clear();
    _sortedSessions.reserve(qsizetype(sorted.size()));
    for (const ChatSession *s : sorted)
        _sortedSessions.append(*s);
    _ownJid = state->ownJid;
    _activeJid = state->activeChatJid;
    // Comes after the sorted list is filled, because contacts that already have a conversation are
    // left out of the palette.
    _paletteContacts = _cmdkContacts();
    _update();
}

qint64 ShellController::totalUnread() const
{
    qint64 sum = 0;
    for (const auto &s : _sortedSessions)
        sum += s.unreadCount;
    return sum;
}

// Counts conversations, not messages: unread counts of 3, 0 and 2 give 2 here and 5 in
// totalUnread().
int ShellController::unreadChats() const
{
    int n = 0;
    for (const auto &s : _sortedSessions)
        n += s.unreadCount > 0 ? 1 : 0;
    return n;
}

// A kind without anything to report still gets an entry, with whatever badgeFor() returns for it.
QHash<VomoShellView, int> ShellController::workspaceBadges() const
{
    QHash<VomoShellView, int> out;
    for (WorkspaceKind kind : kWorkspaceKinds)
        out.insert(VomoShellViewWorkspace::viewOf(kind), _workspace->badgeFor(kind));
    return out;
}

// In the messages view the open chat counts, elsewhere the workspace selection. A selected call
// isn't reported here, but phoneStackOpen() does take it into account.
bool ShellController::selectionFlag() const
{
    if (_view == VomoShellView::messages)
        return _activeJid.has_value();
    return _workspaceSelection.has_value();
}

// The view decides first; whether a chat is open matters only once the views with a pane of their
// own are ruled out.
ShellMainPane ShellController::mainPane() const
{
    if (_view == VomoShellView::settings)
        return ShellMainPane::settings;
    if (_view == VomoShellView::search)
        return ShellMainPane::landing;
    if (_view == VomoShellView::calls)
        return ShellMainPane::callDetail;
    if (VomoShellViewWorkspace::isWorkspace(_view))
        return ShellMainPane::workspaceDetail;
    if (!_activeJid)
        return ShellMainPane::emptyHint;
    return ShellMainPane::chat;
}

// False when the user is signed in as the feedback inbox itself, which would otherwise write to
// itself. Until a chat state has brought the own address, the chat source is asked for it.
bool ShellController::feedbackOffered() const
{
    QString own = _ownJid.value_or(QString());
    if (own.isEmpty() && _chat)
        own = _chat->ownBareJid();
    return !isFeedbackInboxJid(bareJid(own));
}

bool ShellController::phoneStackOpen() const
{
    if (_view == VomoShellView::calls)
        return _selectedCallId.has_value();
    // The kind is compared too, so a selection belonging to another workspace doesn't open the
    // stack. Settings and search fall through to false.
    if (const auto kind = VomoShellViewWorkspace::workspaceKind(_view))
        return _workspaceSelection && _workspaceSelection->kind == *kind;
    if (_view == VomoShellView::messages)
        return _activeJid.has_value();
    return false;
}

// Looks the call up by id on each request, so an entry that has left the log gives nothing instead
// of stale data.
std::optional<CallLogEntry> ShellController::selectedCall() const
{
    if (!_selectedCallId)
        return std::nullopt;
    for (const auto &entry : _callLog)
        if (entry.id == *_selectedCallId)
            return entry;
    return std::nullopt;
}

// --- navigation

void ShellController::closeChat() { _dispatch(CloseChat{}); }

// Only sends the event; _activeJid changes when the resulting chat state arrives in
// _onChatState().
void ShellController::selectChat(const QString &jid) { _dispatch(SelectChat{jid}); }

bool ShellController::stepChat(int step)
{
    const QStringList order = _hooks.chatOrder ? _hooks.chatOrder() : QStringList();
    if (order.isEmpty() || step == 0)
        return false;
    // Without an active chat in the order, a forward step takes the first and a backward step the
    // last. Otherwise the index wraps both ways: with 5 chats, one step back from 0 gives ((0 - 1)
    // % 5 + 5) % 5 = 4.
    const qsizetype at = _activeJid ? order.indexOf(*_activeJid) : -1;
    const qsizetype n = order.size();
    const qsizetype next = at < 0 ? (step > 0 ? 0 : n - 1) : ((at + step) % n + n) % n;
    // With a single chat the step leads back to itself and nothing is sent, yet true is returned
    // so that the key counts as handled.
    if (next != at)
        selectChat(order[next]);
    return true;
}

void ShellController::go(VomoShellView view)
{
    // Demo views can't be entered while the demo parts are hidden, whichever control asks for
    // them.
    if (!_showDemoChrome && VomoShellViewWorkspace::isDemoChrome(view))
        return;
    closeRailDrawer();
    if (view == VomoShellView::settings)
        spawn(ensureAdminChecked(), kTag);
    const bool single = singlePane();
    if (const auto kind = VomoShellViewWorkspace::workspaceKind(view)) {
        _switchToWorkspace(*kind, single);
        return;
    }
    if (view == VomoShellView::settings) {
        // An existing draft is kept, so going to the settings again doesn't discard edits. On a
        // single pane the tab list comes first and the detail stays closed.
        if (!_draft)
            _draft = _applied;
        _settingsDetailOpen = !single;
    }
    _view = view;
    _workspaceSelection.reset();
    _selectedCallId.reset();
    _searchText.clear();
    _update();
    // Comes after the view change, so a chat state caused by closing meets the new view already in
    // place.
    if (view != VomoShellView::messages)
        closeChat();
}

void ShellController::_switchToWorkspace(WorkspaceKind kind, bool singlePane)
{
    closeChat();
    _searchText.clear();
    std::optional<WorkspaceSelection> selection;
    // With room for two panes the first unread item is opened, or the first item if all are read:
    // for A read, B unread, C unread it is B. The pick is marked read at once. On a single pane
    // nothing is selected, so the list shows first.
    if (!singlePane) {
        const auto items = _workspace->itemsFor(kind);
        if (!items.isEmpty()) {
            WorkspaceItemPtr pick = items.first();
            for (const auto &item : items) {
                if (item->unread()) {
                    pick = item;
                    break;
                }
            }
            selection = WorkspaceSelection{kind, pick->id()};
            _workspace->markRead(kind, pick->id());
        }
    }
    _view = VomoShellViewWorkspace::viewOf(kind);
    _workspaceSelection = selection;
    _update();
}

// Ignored outside a workspace view, since the id means nothing without the kind that view stands
// for.
void ShellController::onSelectWorkspace(const QString &id)
{
    const auto kind = VomoShellViewWorkspace::workspaceKind(_view);
    if (!kind)
        return;
    _workspace->markRead(*kind, id);
    _workspaceSelection = WorkspaceSelection{*kind, id};
    _update();
    closeChat();
}

void ShellController::onSelectCall(const QString &id)
{
    _selectedCallId = id;
    _update();
}

// Closes one thing only, in this order: the phone stack if it can close, then the open chat, then
// a workspace or call selection. Without any of these no change is announced.
void ShellController::closeActiveDetail()
{
    if (_hooks.phoneStackCanClose && _hooks.phoneStackCanClose()) {
        if (_hooks.closePhoneStack)
            _hooks.closePhoneStack();
        return;
    }
    if (_view == VomoShellView::messages) {
        closeChat();
        return;
    }
    if (!_workspaceSelection && !_selectedCallId)
        return;
    _workspaceSelection.reset();
    _selectedCallId.reset();
    _update();
}

void ShellController::openContactChat(const QString &address)
{
    _workspaceSelection.reset();
    _view = VomoShellView::messages;
    _searchText.clear();
    _update();
    _dispatch(CreateChat{address});
}

void ShellController::messageCall(const CallLogEntry &entry)
{
    _dispatch(SelectChat{entry.peer.jid});
    _view = VomoShellView::messages;
    _selectedCallId.reset();
    _update();
}

void ShellController::callBack(const CallLogEntry &entry)
{
    if (_hooks.callBack)
        _hooks.callBack(entry);
}

void ShellController::newChat()
{
    if (!_hooks.newChatDialog)
        return;
    // The dialog function is a parameter, so the coroutine's own copy lives as long as the wait. A
    // cancelled dialog or a blank address ends it without an event.
    auto run = [](QPointer<ShellController> self, std::function<QCoro::Task<std::optional<QString>>()> dialog)
        -> QCoro::Task<> {
        auto task = dialog();
        const std::optional<QString> address = co_await std::move(task);
        if (!self || !self->_shown || !address || address->trimmed().isEmpty())
            co_return;
        self->_dispatch(CreateChat{*address});
    };
    spawn(run(QPointer<ShellController>(this), _hooks.newChatDialog), kTag);
}

void ShellController::openFeedbackChat() { spawn(_openFeedbackChat(), kTag); }

QCoro::Task<> ShellController::_openFeedbackChat()
{
    QPointer<ShellController> self(this);
    QString own = _ownJid.value_or(QString());
    if (own.isEmpty() && _chat)
        own = _chat->ownBareJid();
    // Worked out before the first wait, while the members can still be read without checking that
    // the controller exists.
    const QString target = feedbackInboxFor(bareJid(own.trimmed()), _hooks.defaultDomain);
    FeedbackPreparation prep;
    if (_hooks.prepareFeedback) {
        // Copied out of _hooks, because the controller may be destroyed during the wait and its
        // hooks with it.
        auto prepare = _hooks.prepareFeedback;
        try {
            auto task = prepare();
            prep = co_await std::move(task);
        } catch (...) {
            prep.logPath.reset(); // the chat still opens without a log
        }
    }
    if (!self || !self->_shown)
        co_return;
    // A known conversation is selected; otherwise one is created with a title. Both events carry
    // the prepared draft and log path. The search runs after the wait and so sees the current
    // list.
    bool found = false;
    for (const auto &s : std::as_const(self->_sortedSessions))
        found = found || s.remoteJid == target;
    // Opening the feedback chat leaves the settings like a cancel: unsaved edits are dropped.
    self->_draft.reset();
    self->_settingsTab = VomoSettingsTab::connection;
    self->_settingsDetailOpen = false;
    self->_view = VomoShellView::messages;
    self->_update();
    if (found)
        self->_dispatch(SelectChat{target, prep.draft, prep.logPath});
    else
        self->_dispatch(CreateChat{target, prep.draft, pickText("Feedback", "Отзывы", "Відгуки"), prep.logPath});
}

void ShellController::toggleTreeGroup(const QString &key)
{
    // A key never seen before counts as false, so its first toggle stores true.
    _treeCollapse[key] = !_treeCollapse.value(key, false);
    _update();
    _saveTreeCollapse();
}

void ShellController::_saveTreeCollapse()
{
    if (!_uiPrefs)
        return;
    TreeCollapseMap map;
    // Default groups are written first and in their default order, since the hash has none to
    // offer; other keys follow. A default group missing from the hash is saved with its default
    // value.
    for (const auto &[key, value] : UiPrefsStore::defaultTreeCollapse())
        map.append({key, _treeCollapse.value(key, value)});
    for (auto it = _treeCollapse.cbegin(); it != _treeCollapse.cend(); ++it) {
        bool known = false;
        for (const auto &entry : std::as_const(map))
            known = known || entry.first == it.key();
        if (!known)
            map.append({it.key(), it.value()});
    }
    spawn(_uiPrefs->saveTreeCollapse(map), kTag);
}

void ShellController::setShowDemoChrome(bool value)
{
    _showDemoChrome = value;
    if (!value && VomoShellViewWorkspace::isDemoChrome(_view))
        _view = VomoShellView::messages;
    // The palette offers workspace contacts only with the demo parts on, so the list is rebuilt on
    // each switch.
    _paletteContacts = _cmdkContacts();
    _update();
    if (_uiPrefs)
        spawn(_uiPrefs->saveShowDemoChrome(value), kTag);
}

void ShellController::openRailDrawer()
{
    _railOpen = true;
    _update();
}

// Does nothing when already closed, so go() can call it every time without an extra change signal.
void ShellController::closeRailDrawer()
{
    if (!_railOpen)
        return;
    _railOpen = false;
    _update();
}

void ShellController::setSearchText(const QString &text)
{
    if (text == _searchText)
        return;
    _searchText = text;
    _update();
}

void ShellController::setSettingsDetailOpen(bool open)
{
    _settingsDetailOpen = open;
    _update();
}

void ShellController::onCallLog(const QList<CallLogEntry> &history)
{
    if (!_shown)
        return;
    _callLog = history;
    // New calls are expected at the front. With 5 seen and 7 in the list, entries 0 and 1 are
    // logged; if the list got shorter, nothing is logged and the lower count is taken over.
    const int n = int(history.size());
    for (int i = 0; i < n - _callLogSeen; ++i)
        _dispatch(LogCall{history[i]});
    _callLogSeen = n;
    _update();
}

// --- settings hand-off

void ShellController::saveSettings()
{
    // A local copy, because the callbacks at the end may change this object again. They run last,
    // when the record is stored and the draft is gone, so a setArgs() they cause finds no draft to
    // merge with.
    const VomoSettingsValues values = _draft.value_or(_applied);
    _applied = values;
    _draft.reset();
    _settingsTab = VomoSettingsTab::connection;
    _settingsDetailOpen = false;
    _view = VomoShellView::messages;
    _update();
    if (_args.onLanguagePref)
        _args.onLanguagePref(values.languagePref);
    if (_args.onThemePref)
        _args.onThemePref(values.themePref);
}

// _applied stays untouched, so the next visit to the settings starts from the last saved values.
void ShellController::cancelSettings()
{
    _draft.reset();
    _settingsTab = VomoSettingsTab::connection;
    _settingsDetailOpen = false;
    _view = VomoShellView::messages;
    _update();
}

// Replaces the whole draft, not single fields; nothing leaves it before saveSettings().
void ShellController::changeDraft(const VomoSettingsValues &values)
{
    _draft = values;
    _update();
}

void ShellController::selectSettingsTab(VomoSettingsTab tab)
{
    // Administrator tabs are refused until checkIsAdmin() has answered yes, so callers that depend
    // on one check _isAdmin first.
    if (VomoSettingsTabs::isAdminTab(tab) && !_isAdmin)
        return;
    _settingsTab = tab;
    if (singlePane())
        _settingsDetailOpen = true;
    _update();
}

void ShellController::resetWindowGeometry()
{
    if (_hooks.resetWindowGeometry)
        _hooks.resetWindowGeometry();
}

void ShellController::reportInviteCount(int count)
{
    if (count == _inviteRequestCount)
        return;
    _inviteRequestCount = count;
    _update();
}

// --- keys, Escape and palette

bool ShellController::onHardwareKey(const ShellKey &key)
{
    // True means the key is used up. Repeats from a held key are passed on, so holding the
    // shortcut doesn't make the palette flicker.
    if (key.autoRepeat)
        return false;
    // Tested before the palette's own handler, so the key that opened the palette also closes it.
    if (isCmdkToggle(key)) {
        toggleCmdk();
        return true;
    }
    if (_paletteOpen && paletteKeyHandler && paletteKeyHandler(key))
        return true;
    // An open palette has had its chance above, so Escape gets here only if the palette didn't
    // take it.
    if (key.key == Qt::Key_Escape && _shown) {
        onEsc();
        return true;
    }
    // A step of 0 means the key is no chat step. Stepping is blocked under a palette or dialog, so
    // the chat doesn't change behind it.
    if (const int step = chatStepKey(key); step && _shown && !_paletteOpen && _view == VomoShellView::messages
                                           && !(_hooks.dialogOpen && _hooks.dialogOpen()))
        return stepChat(step);
    return false;
}

// Each press undoes one layer, from the top down: dialog, settings, rail drawer, registered
// overlays, open detail. On a single pane the first press in an open settings tab returns to the
// tab list, and the second cancels the settings.
void ShellController::onEsc()
{
    if (_hooks.dialogOpen && _hooks.dialogOpen()) {
        if (_hooks.popDialog)
            _hooks.popDialog();
        return;
    }
    if (_view == VomoShellView::settings) {
        if (singlePane() && _settingsDetailOpen)
            setSettingsDetailOpen(false);
        else
            cancelSettings();
        return;
    }
    if (_railOpen) {
        closeRailDrawer();
        return;
    }
    if (_escOverlays.dispatch())
        return;
    if (_activeJid || _workspaceSelection)
        closeActiveDetail();
}

void ShellController::toggleCmdk()
{
    if (_paletteOpen)
        closeCmdk();
    else
        openCmdk();
}

void ShellController::openCmdk()
{
    if (_paletteOpen)
        return;
    _paletteOpen = true;
    // Sent only on a real change of state, and before the general changed() signal.
    Q_EMIT paletteOpenChanged(true);
    _update();
}

void ShellController::closeCmdk()
{
    if (!_paletteOpen)
        return;
    _paletteOpen = false;
    Q_EMIT paletteOpenChanged(false);
    _update();
}

void ShellController::onCmdkActivate(const QString &id)
{
    // The palette closes first, so whatever the action opens doesn't appear beneath it. Ids that
    // match no branch do nothing more.
    closeCmdk();
    if (id == QLatin1String("a:new-chat"))
        newChat();
    else if (id == QLatin1String("a:feedback"))
        openFeedbackChat();
    else if (id == QLatin1String("a:find"))
        _findRequests.raise();
    else if (id == QLatin1String("a:next-chat"))
        stepChat(1);
    else if (id == QLatin1String("a:previous-chat"))
        stepChat(-1);
    else if (id == QLatin1String("a:settings") || id == QLatin1String("v:settings"))
        go(VomoShellView::settings);
    else if (id == QLatin1String("a:invite"))
        openInvite();
    else if (id.startsWith(QLatin1String("v:"))) {
        // Only these names may reach shellViewFromName(), whose result is dereferenced without a
        // check. Settings are handled above.
        static const QStringList kViews{QStringLiteral("messages"), QStringLiteral("rooms"), QStringLiteral("contacts"),
                                        QStringLiteral("mail"),     QStringLiteral("notes"), QStringLiteral("calendar"),
                                        QStringLiteral("reminders"), QStringLiteral("agentmail"), QStringLiteral("search")};
        const QString name = id.mid(2);
        if (kViews.contains(name))
            go(*shellViewFromName(name));
    } else if (id.startsWith(QLatin1String("c:")) || id.startsWith(QLatin1String("r:")))
        openPaletteChat(id.mid(2));
    else if (id.startsWith(QLatin1String("p:")))
        openPaletteChat(id.mid(2), true);
}

// Leaves the settings without saving and shows the messages before the chat event goes out. With
// create set, as for "p:" ids, a chat is created instead of selected.
void ShellController::openPaletteChat(const QString &address, bool create)
{
    _draft.reset();
    _settingsTab = VomoSettingsTab::connection;
    _settingsDetailOpen = false;
    _view = VomoShellView::messages;
    _workspaceSelection.reset();
    _searchText.clear();
    _update();
    if (create)
        _dispatch(CreateChat{address});
    else
        _dispatch(SelectChat{address});
}

void ShellController::openInvite()
{
    spawn(ensureAdminChecked(), kTag);
    if (!_draft)
        _draft = _applied;
    _settingsTab = VomoSettingsTab::adminUsers;
    _settingsDetailOpen = true;
    _view = VomoShellView::settings;
    _workspaceSelection.reset();
    _searchText.clear();
    // A counter rather than a flag: the pane gets its inputs on every update and can tell a new
    // request from a repeated one by the changed number.
    ++_inviteDialogRequests;
    _update();
    closeChat();
}

QList<CmdkContact> ShellController::_cmdkContacts() const
{
    QList<CmdkContact> out;
    // Contacts whose address already has a conversation are skipped below, so the result depends
    // on _sortedSessions and must be rebuilt when that changes.
    if (!_showDemoChrome)
        return out;
    for (const auto &item : _workspace->itemsFor(WorkspaceKind::contacts)) {
        const auto *contact = dynamic_cast<const ContactItem *>(item.get());
        if (!contact)
            continue;
        bool known = false;
        for (const auto &s : _sortedSessions)
            known = known || s.remoteJid == contact->address;
        if (!known)
            out.append({contact->name, contact->address, contact->role, contact->group});
    }
    return out;
}

// --- administrator signals

QCoro::Task<> ShellController::ensureAdminChecked()
{
    QPointer<ShellController> self(this);
    // Made on first use and kept. Without the hook there is no administration object and the
    // rights stay as they are.
    if (!_admin && _hooks.makeAdmin)
        _admin = _hooks.makeAdmin();
    if (!_admin)
        co_return;
    // Connected once however often the check runs, or each invite event would be handled several
    // times. Being in the list, the connection is cut by dispose().
    if (!_adminEvents && _chat) {
        _adminEvents = true;
        _signalConnections.append(connect(_chat, &ShellChatSource::serviceEvent, this, [this](const XmppEvent &e) {
            if (const auto *invite = std::get_if<InviteRequestEvent>(&e))
                onInviteRequestEvent(*invite);
        }));
    }
    // Set before the wait, so a check that fails still makes the next reconnect ask again.
    _adminChecked = true;
    // The local reference keeps the object alive during the wait, even if the controller is
    // destroyed meanwhile.
    std::shared_ptr<ShellAdmin> admin = _admin;
    bool answer = false;
    try {
        auto task = admin->checkIsAdmin();
        answer = co_await std::move(task);
    } catch (...) {
        co_return; // not an administration error: the rights stay as they were
    }
    if (!self || !self->_shown)
        co_return;
    // The answer works both ways: a later no takes the rights away again.
    self->_isAdmin = answer;
    self->_update();
    if (!answer)
        co_return;
    co_await self->refreshInviteRequestCount();
    // Checked again, since the controller may have gone while the count was being fetched.
    if (self)
        co_await self->checkArchiveHealth();
}

QCoro::Task<> ShellController::refreshInviteRequestCount()
{
    QPointer<ShellController> self(this);
    std::shared_ptr<ShellAdmin> admin = _admin;
    if (!admin)
        co_return;
    int count = 0;
    try {
        auto task = admin->inviteRequestCount();
        count = co_await std::move(task);
    } catch (...) {
        // A failed request keeps the last known count rather than showing zero.
        co_return;
    }
    if (!self || !self->_shown)
        co_return;
    self->_inviteRequestCount = count;
    self->_update();
}

void ShellController::onInviteRequestEvent(const InviteRequestEvent &event)
{
    if (!_isAdmin || !_shown)
        return;
    // The count is optional in the event; without it the old one stays. The body carries the
    // address for the notice, and an empty body only updates the count.
    if (event.inviteCount) {
        _inviteRequestCount = *event.inviteCount;
        _update();
    }
    const QString email = event.body.trimmed();
    if (email.isEmpty())
        return;
    ShellNotice notice{QString::fromLatin1(kInviteRequestsKey),
                       pickText("New invite request", "Новая заявка на инвайт", "Нова заявка на інвайт"),
                       email + pickText(" wants an invite.", " хочет инвайт.", " хоче інвайт.")};
    // Wraps _notify() to drop its answer, and owns the notice while it waits.
    auto run = [](QPointer<ShellController> self, ShellNotice notice) -> QCoro::Task<> {
        if (self)
            co_await self->_notify(std::move(notice));
    };
    spawn(run(QPointer<ShellController>(this), std::move(notice)), kTag);
}

QCoro::Task<> ShellController::checkArchiveHealth()
{
    QPointer<ShellController> self(this);
    std::shared_ptr<ShellAdmin> admin = _admin;
    if (!admin || !_shown)
        co_return;
    // Copied before the first wait, so the level can still be stored if the controller goes away
    // in between.
    auto loadLevel = _hooks.loadAlertLevel;
    auto storeLevel = _hooks.storeAlertLevel;
    try {
        auto statsTask = admin->archiveTotalBytes();
        const qint64 bytes = co_await std::move(statsTask);
        const QString level = archiveAlertLevel(bytes);
        std::optional<QString> stored;
        if (loadLevel) {
            auto loadTask = loadLevel();
            stored = co_await std::move(loadTask);
        }
        if (level == QLatin1String("ok")) {
            // Going back to "ok" is stored without a notice. Otherwise a stored "critical" would
            // match the next critical level and keep it from being announced.
            if (stored && *stored != QLatin1String("ok") && storeLevel) {
                auto storeTask = storeLevel(QStringLiteral("ok"));
                co_await std::move(storeTask);
            }
            co_return;
        }
        // A level is announced once; only a change to a different one brings the next notice.
        if (stored == level || !self || !self->_shown)
            co_return;
        const bool critical = level == QLatin1String("critical");
        ShellNotice notice{QString::fromLatin1(kArchiveAlertKey),
                           critical ? pickText("Server storage critical", "Критически мало места на сервере",
                                               "Критично мало місця на сервері")
                                    : pickText("Server storage warning", "Мало места на сервере",
                                               "Мало місця на сервері"),
                           pickText("MAM archive is now ", "Архив MAM теперь ", "Архів MAM тепер ")
                               + formatStorageBytes(bytes) + QLatin1Char('.')};
        auto notifyTask = self->_notify(std::move(notice));
        const bool shown = co_await std::move(notifyTask);
        // The level is stored only once its notice was shown, so a shell that went away in between
        // announces it again next time.
        if (shown && storeLevel) {
            auto storeTask = storeLevel(level);
            co_await std::move(storeTask);
        }
    } catch (...) {
        // Command, reply or store failures: nothing shown, the stored level stays.
    }
}

QCoro::Task<bool> ShellController::_notify(ShellNotice notice)
{
    QPointer<ShellController> self(this);
    // In-app needs both the user's wish and a visible window. If visibility is unknown or the
    // query fails, the wish alone decides.
    bool inApp = _hooks.wantsInApp && _hooks.wantsInApp();
    if (inApp && _hooks.isWindowVisible) {
        auto visible = _hooks.isWindowVisible;
        try {
            auto task = visible();
            const std::optional<bool> answer = co_await std::move(task);
            if (answer)
                inApp = *answer;
        } catch (...) {
        }
    }
    if (!self || !self->_shown)
        co_return false;
    const auto &show = inApp ? self->_hooks.showInApp : self->_hooks.showSystem;
    if (show)
        show(notice);
    // True says the shell was still there when the notice was due; checkArchiveHealth() stores the
    // level only then.
    co_return true;
}

void ShellController::openArchiveAlert()
{
    if (!_shown || !_isAdmin)
        return;
    // The order matters on a single pane: go() closes the settings detail, and selecting the tab
    // opens it again.
    go(VomoShellView::settings);
    selectSettingsTab(VomoSettingsTab::adminHost);
}

// Called through the counter signal connected in start(), so it may fire for a user without
// administrator rights and is ignored then.
void ShellController::openInviteRequests()
{
    if (!_shown || !_isAdmin)
        return;
    go(VomoShellView::settings);
    selectSettingsTab(VomoSettingsTab::adminRequests);
}

} // namespace ostrel
