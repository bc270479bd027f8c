// The shell's navigation state and operations, without widgets: which view is shown, the settings records,
// the demo workspace selection, the call selection, the roster search text and group collapse, the rail
// drawer, the palette flag, the Escape stack, the administrator signals and the window keys. Every change is
// one update followed by changed(); the widgets rebuild from the getters.
#pragma once

#include "data/local/chat_session.h"
#include "data/local/ui_prefs_store.h"
#include "data/network/call/call_state.h"
#include "domain/workspace/workspace_items.h"
#include "presentation/chat_bloc/chat_state.h"
#include "presentation/shell/escape_stack.h"
#include "presentation/shell/global_key_router.h"
#include "presentation/shell/observable_counter.h"
#include "presentation/shell/settings_contract.h"
#include "presentation/shell/shell_layout.h"
#include "presentation/shell/shell_ports.h"
#include "presentation/shell/vomo_shell_view.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace ostrel {

class DemoWorkspaceRepository;

// A directory contact offered by the palette (demo content only).
struct CmdkContact {
    QString name;
    QString address;
    QString role;
    QString group;
    friend bool operator==(const CmdkContact &, const CmdkContact &) = default;
};

// What the main pane shows; the first rule that matches decides.
enum class ShellMainPane { settings, landing, callDetail, workspaceDetail, emptyHint, chat };

class ShellController : public QObject {
    Q_OBJECT
public:
    ShellController(ShellChatSource *chat, AdaptiveChatShellArgs args, ShellHooks hooks, QObject *parent = nullptr);
    ~ShellController() override;

    // Start-up steps that read files and listen to process-wide signals; the call history's length now.
    void start(int callHistoryLength = 0);
    // The call log's length when it was attached: entries up to it are not news.
    void setCallLogSeen(int callHistoryLength) { _callLogSeen = callHistoryLength; }
    // After the first frame: the administrator check.
    void afterFirstFrame();
    // Marks the shell as no longer shown: continuations of running work stop.
    void dispose();
    [[nodiscard]] bool shown() const { return _shown; }

    void setArgs(AdaptiveChatShellArgs args);
    [[nodiscard]] const AdaptiveChatShellArgs &args() const { return _args; }
    [[nodiscard]] ShellHooks &hooks() { return _hooks; }
    void setWindowWidth(double width);
    [[nodiscard]] double windowWidth() const { return _width; }
    [[nodiscard]] ShellLayout layout() const { return shellLayoutFor(_width); }
    [[nodiscard]] bool singlePane() const { return isSinglePaneLayout(_width); }

    // --- state
    [[nodiscard]] VomoShellView view() const { return _view; }
    [[nodiscard]] VomoSettingsTab settingsTab() const { return _settingsTab; }
    [[nodiscard]] const VomoSettingsValues &applied() const { return _applied; }
    [[nodiscard]] const std::optional<VomoSettingsValues> &draft() const { return _draft; }
    [[nodiscard]] bool settingsDetailOpen() const { return _settingsDetailOpen; }
    [[nodiscard]] bool isAdmin() const { return _isAdmin; }
    [[nodiscard]] const QString &searchText() const { return _searchText; }
    [[nodiscard]] const QHash<QString, bool> &treeCollapse() const { return _treeCollapse; }
    [[nodiscard]] bool railOpen() const { return _railOpen; }
    [[nodiscard]] bool showDemoChrome() const { return _showDemoChrome; }
    [[nodiscard]] DemoWorkspaceRepository &workspace() const { return *_workspace; }
    [[nodiscard]] const std::optional<WorkspaceSelection> &workspaceSelection() const { return _workspaceSelection; }
    [[nodiscard]] const std::optional<QString> &selectedCallId() const { return _selectedCallId; }
    [[nodiscard]] int callLogSeen() const { return _callLogSeen; }
    [[nodiscard]] EscapeStack &escOverlays() { return _escOverlays; }
    [[nodiscard]] ObservableCounter &findRequests() { return _findRequests; }
    [[nodiscard]] bool paletteOpen() const { return _paletteOpen; }
    [[nodiscard]] int inviteDialogRequests() const { return _inviteDialogRequests; }
    [[nodiscard]] int inviteRequestCount() const { return _inviteRequestCount; }
    [[nodiscard]] qint64 msSinceCreated() const { return _createdAt.elapsed(); }
    [[nodiscard]] ShellChatSource *chat() const { return _chat; }
    [[nodiscard]] ShellAdmin *admin() const { return _admin.get(); }

    // --- the snapshot of the chat state (refreshed on every state)
    [[nodiscard]] const QList<ChatSession> &sortedSessions() const { return _sortedSessions; }
    [[nodiscard]] const QList<CmdkContact> &paletteContacts() const { return _paletteContacts; }
    [[nodiscard]] const std::optional<QString> &ownJid() const { return _ownJid; }
    [[nodiscard]] const std::optional<QString> &activeJid() const { return _activeJid; }
    [[nodiscard]] qint64 totalUnread() const;
    [[nodiscard]] int unreadChats() const;
    [[nodiscard]] QHash<VomoShellView, int> workspaceBadges() const;
    [[nodiscard]] int settingsBadge() const { return _isAdmin ? _inviteRequestCount : 0; }
    // In the messages view a chat is active; in every other view a workspace item is selected.
    [[nodiscard]] bool selectionFlag() const;
    [[nodiscard]] ShellMainPane mainPane() const;
    // The empty-chat hint offers feedback unless the account is itself the feedback inbox.
    [[nodiscard]] bool feedbackOffered() const;
    // Single pane: whether the chat stack shows its main content.
    [[nodiscard]] bool phoneStackOpen() const;
    [[nodiscard]] std::optional<CallLogEntry> selectedCall() const;
    void setCallLog(const QList<CallLogEntry> &log) { _callLog = log; }

    // --- navigation (Part of the shell's own operations)
    void go(VomoShellView view);
    void newChat();
    void toggleTreeGroup(const QString &key);
    void selectSettingsTab(VomoSettingsTab tab);
    void onSelectWorkspace(const QString &id);
    void onSelectCall(const QString &id);
    void closeActiveDetail();
    void openRailDrawer();
    void closeRailDrawer();
    void openFeedbackChat();
    void saveSettings();
    void cancelSettings();
    void changeDraft(const VomoSettingsValues &values);
    void setShowDemoChrome(bool value);
    void resetWindowGeometry();
    void setSearchText(const QString &text);
    void setSettingsDetailOpen(bool open);
    void openContactChat(const QString &address);
    void messageCall(const CallLogEntry &entry);
    void callBack(const CallLogEntry &entry);
    void closeChat();
    void selectChat(const QString &jid);
    // Opens the conversation `step` places after the open one in the roster's order, wrapping round; false
    // when there is none.
    bool stepChat(int step);
    // The call history changed (newest first).
    void onCallLog(const QList<CallLogEntry> &history);
    // The settings pane reports the invite-request count.
    void reportInviteCount(int count);

    // --- keys, Escape and palette
    EscToken registerEscOverlay(EscHandler handler) { return _escOverlays.registerEscOverlay(std::move(handler)); }
    void unregisterEscOverlay(EscToken token) { _escOverlays.unregisterEscOverlay(token); }
    // A key press seen before the focused control; true when the shell took it.
    bool onHardwareKey(const ShellKey &key);
    void onEsc();
    void toggleCmdk();
    void openCmdk();
    void closeCmdk();
    void onCmdkActivate(const QString &id);
    void openPaletteChat(const QString &address, bool create = false);
    void openInvite();
    // The open palette's own key handler, tried first while it is open.
    std::function<bool(const ShellKey &)> paletteKeyHandler;

    // --- administrator signals
    QCoro::Task<> ensureAdminChecked();
    QCoro::Task<> refreshInviteRequestCount();
    QCoro::Task<> checkArchiveHealth();
    void onInviteRequestEvent(const InviteRequestEvent &event);
    void openArchiveAlert();
    void openInviteRequests();

Q_SIGNALS:
    // One update happened: rebuild.
    void changed();
    void paletteOpenChanged(bool open);

private:
    void _update();
    void _onChatState(const ChatStatePtr &state);
    void _switchToWorkspace(WorkspaceKind kind, bool singlePane);
    void _saveTreeCollapse();
    QCoro::Task<> _openFeedbackChat();
    QCoro::Task<bool> _notify(ShellNotice notice);
    [[nodiscard]] QList<CmdkContact> _cmdkContacts() const;
    void _dispatch(const ChatEvent &event);

    QPointer<ShellChatSource> _chat;
    AdaptiveChatShellArgs _args;
    ShellHooks _hooks;
    double _width = 1280;
    bool _shown = true;

    VomoShellView _view = VomoShellView::messages;
    VomoSettingsTab _settingsTab = VomoSettingsTab::connection;
    VomoSettingsValues _applied;
    std::optional<VomoSettingsValues> _draft;
    bool _settingsDetailOpen = false;
    bool _isAdmin = false;
    bool _adminChecked = false;
    bool _wasConnected = false;
    std::shared_ptr<ShellAdmin> _admin;
    QString _searchText;
    std::unique_ptr<UiPrefsStore> _uiPrefs;
    QHash<QString, bool> _treeCollapse;
    bool _railOpen = false;
    bool _showDemoChrome = false;
    std::unique_ptr<DemoWorkspaceRepository> _workspace;
    std::optional<WorkspaceSelection> _workspaceSelection;
    std::optional<QString> _selectedCallId;
    QList<CallLogEntry> _callLog;
    int _callLogSeen = 0;
    EscapeStack _escOverlays;
    QElapsedTimer _createdAt;
    ObservableCounter _findRequests;
    bool _paletteOpen = false;
    int _inviteDialogRequests = 0;
    int _inviteRequestCount = 0;
    bool _adminEvents = false;
    QList<QMetaObject::Connection> _signalConnections;
    QList<ChatSession> _sortedSessions;
    // The conversations of the state last seen: a state that holds the same ones changes nothing here.
    QList<SessionRef> _seenSessions;
    QList<CmdkContact> _paletteContacts;
    std::optional<QString> _ownJid;
    std::optional<QString> _activeJid;
};

} // namespace ostrel
