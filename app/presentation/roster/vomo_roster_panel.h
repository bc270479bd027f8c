// The column between the rail and the main pane: a header with the view's title and buttons, the search
// field that also opens the command palette, the view's list, and the footer.
#pragma once

#include "presentation/chat_bloc/chat_event.h"
#include "presentation/chat_bloc/chat_state.h"
#include "presentation/roster/vomo_context_menu.h"
#include "presentation/shell/shell_slots.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QStackedLayout;

namespace ostrel {

class CallCubit;
class ChatBloc;
class VomoRosterFooter;
class VomoRosterTree;
class VomoSearchField;
class VomoThemeLink;
class VomoWorkspaceList;
class XmppService;

// The header title and the search placeholder of a view, in the active language.
[[nodiscard]] QString rosterViewTitle(VomoShellView view);
[[nodiscard]] QString rosterSearchPlaceholder(VomoShellView view);
// The icon of the view's header action, empty when the view has none.
[[nodiscard]] QString rosterViewAction(VomoShellView view);

class VomoRosterPanel : public VomoRosterSlot {
    Q_OBJECT
public:
    static constexpr int kWidth = 280;
    static constexpr int kCompactWidth = 260;

    explicit VomoRosterPanel(QWidget *parent = nullptr);
    ~VomoRosterPanel() override;

    void setInputs(const RosterPanelInputs &inputs) override;
    // The chat state the rows and the footer read, and where they dispatch events.
    void setChatState(const ChatStatePtr &state);
    void setDispatch(std::function<void(const ChatEvent &)> dispatch);
    // Follows a chat state manager: its states, and its dispatch for the rows, menus and footer.
    void bindBloc(ChatBloc *bloc);
    // The call history shown in the calls view (a placeholder body without one).
    void setCallCubit(CallCubit *cubit);
    // Makes the navigation the settings view shows (a placeholder body without one).
    void setSettingsNavFactory(std::function<VomoSettingsNavSlot *(QWidget *parent)> factory);
    [[nodiscard]] VomoSettingsNavSlot *settingsNav() const { return _settingsNav; }

    [[nodiscard]] const RosterPanelInputs &inputs() const { return _inputs; }
    [[nodiscard]] VomoRosterTree *tree() const { return _tree; }
    [[nodiscard]] VomoRosterFooter *footer() const { return _footer; }
    [[nodiscard]] VomoSearchField *searchField() const { return _search; }
    [[nodiscard]] QWidget *header() const { return _header; }
    [[nodiscard]] QWidget *actionButton() const { return _action; }
    [[nodiscard]] QWidget *themeButton() const { return _themeButton; }
    [[nodiscard]] QWidget *drawerButton() const { return _drawerButton; }
    [[nodiscard]] QWidget *placeholderBody() const { return _placeholder; }
    // The list of the workspace views; made when a workspace view first shows.
    [[nodiscard]] VomoWorkspaceList *workspaceList() const { return _workspaceList; }
    // The body the current view shows.
    [[nodiscard]] QWidget *currentBody() const;
    [[nodiscard]] QString title() const;
    // The open action menu and the conversation it acts on.
    [[nodiscard]] VomoLinkedPopup *openMenu() const { return _menu; }
    [[nodiscard]] std::optional<QString> menuJid() const { return _menu ? _menuJid : std::nullopt; }
    void openRowMenu(const QString &jid, const QPoint &pos);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuildHeader();
    void _styleTitle();
    void applyBody();
    void closeMenu();
    void dispatchEvent(const ChatEvent &event);

    RosterPanelInputs _inputs;
    bool _first = true;
    ChatStatePtr _state;
    std::function<void(const ChatEvent &)> _dispatch;
    QPointer<ChatBloc> _bloc;
    QPointer<CallCubit> _calls;
    QWidget *_header;
    QWidget *_drawerButton;
    QLabel *_title = nullptr;
    QWidget *_badge;
    QWidget *_themeButton;
    QWidget *_action;
    QWidget *_searchRow;
    VomoSearchField *_search;
    QWidget *_chip;
    QStackedLayout *_stack;
    VomoRosterTree *_tree;
    QWidget *_placeholder;
    QWidget *_callsBody = nullptr;
    std::function<VomoSettingsNavSlot *(QWidget *parent)> _settingsNavFactory;
    VomoSettingsNavSlot *_settingsNav = nullptr;
    VomoWorkspaceList *_workspaceList = nullptr;
    VomoRosterFooter *_footer;
    QPointer<VomoLinkedPopup> _menu;
    std::optional<QString> _menuJid;
    std::optional<QString> _menuOpenChat; // the open chat when the menu opened
    VomoThemeLink *_theme;
};

// The factory the shell's root view hands to ShellSlotFactories::roster: a panel that follows the chat
// state manager and shows the call history (either may be absent).
[[nodiscard]] std::function<VomoRosterSlot *(QWidget *parent)> vomoRosterPanelFactory(ChatBloc *bloc,
                                                                                      CallCubit *calls);

} // namespace ostrel
