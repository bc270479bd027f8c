// The panes other parts of the program provide to the shell: the roster panel, the chat pane, the settings
// pane and the call and workspace details. Each is made by a factory the shell is given and told its inputs
// on every shell update; placeholders stand in where no factory is given.
#pragma once

#include "data/local/chat_session.h"
#include "data/network/call/call_state.h"
#include "domain/workspace/workspace_items.h"
#include "presentation/shell/escape_stack.h"
#include "presentation/shell/settings_contract.h"
#include "presentation/shell/vomo_shell_view.h"

#include <QHash>
#include <QList>
#include <QWidget>

#include <functional>
#include <optional>

namespace ostrel {

class DemoWorkspaceRepository;
class ObservableCounter;

struct RosterPanelInputs {
    VomoShellView view = VomoShellView::messages;
    QString searchText;
    std::function<void(const QString &)> onSearchText;
    QList<ChatSession> sessions; // filtered, in roster order
    std::optional<QString> activeJid;
    std::optional<QString> ownJid;
    std::function<void(const QString &)> onSelectChat;
    std::function<void()> onNewChat;
    bool connecting = false;
    std::optional<QString> connectionError;
    std::function<void()> onRetryConnect;
    std::optional<QString> storeNotice;
    bool embedded = false;
    bool topInset = false;
    bool isDark = false;
    std::function<void()> onToggleTheme;  // only below 1024 px
    bool compact = false;
    std::function<void()> onOpenDrawer;   // only below 1024 px
    std::optional<QHash<QString, bool>> treeCollapse;
    std::function<void(const QString &)> onToggleTreeGroup;
    std::optional<VomoSettingsTab> settingsTab;
    std::function<void(VomoSettingsTab)> onSelectSettingsTab;
    bool isAdmin = false;
    DemoWorkspaceRepository *workspace = nullptr;
    std::optional<QString> selectedWorkspaceId;
    std::function<void(const QString &)> onSelectWorkspace;
    std::optional<QString> selectedCallId;
    std::function<void(const QString &)> onSelectCall;
    bool showDemoContent = false;
    std::function<void()> onOpenPalette;
};

struct ChatPaneInputs {
    std::function<void()> onClose;
    std::function<EscToken(EscHandler)> registerEscOverlay;
    std::function<void(EscToken)> unregisterEscOverlay;
    bool skipEnterAnimation = false;
    bool showDemoChrome = false;
    ObservableCounter *findRequests = nullptr;
};

struct CallDetailInputs {
    std::optional<CallLogEntry> entry;
    std::function<void()> onClose;
    std::function<void()> onCallBack; // only with an entry
    std::function<void()> onMessage;  // only with an entry
};

struct WorkspaceDetailInputs {
    WorkspaceKind kind = WorkspaceKind::mail;
    WorkspaceItemPtr item;
    std::function<void()> onClose;
    std::function<void()> onMessage; // contacts only
    std::function<void()> onReply;   // demo mail and agent mail only
};

class VomoRosterSlot : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void setInputs(const RosterPanelInputs &inputs) = 0;
};

class VomoChatPaneSlot : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void setInputs(const ChatPaneInputs &inputs) = 0;
    // Prepares the pane in idle turns before the first open; the slot stays hidden meanwhile.
    virtual void buildAhead() {}
};

class VomoDetailSlot : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void setCallInputs(const CallDetailInputs &) {}
    virtual void setWorkspaceInputs(const WorkspaceDetailInputs &) {}
};

// How the shell makes its panes. A missing factory gets the shell's placeholder.
struct ShellSlotFactories {
    std::function<VomoRosterSlot *(QWidget *parent)> roster;
    std::function<VomoChatPaneSlot *(QWidget *parent)> chatPane;
    std::function<VomoSettingsPaneSlot *(QWidget *parent)> settingsPane;
    std::function<VomoDetailSlot *(QWidget *parent)> callDetail;
    std::function<VomoDetailSlot *(QWidget *parent)> workspaceDetail;
    // The roster filter of the search text (the roster panel's own rule when it provides one).
    std::function<QList<ChatSession>(const QList<ChatSession> &, const QString &, const std::optional<QString> &)>
        filterSessions;
};

} // namespace ostrel
