// The signed-in home screen: the title band, the rail (inline from 1024 px, in the drawer below), the roster
// panel and the main pane, laid out by the window width, over the shell controller's state.
//
// Other panes plug in through ShellSlotFactories: the roster panel (a VomoRosterSlot told its
// RosterPanelInputs on every update), the chat pane (a VomoChatPaneSlot told its ChatPaneInputs), the
// settings pane and the call and workspace details. Without a factory the shell shows a placeholder.
#pragma once

#include "presentation/shell/shell_controller.h"
#include "presentation/shell/shell_slots.h"

#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QStackedWidget;

namespace ostrel {

class CallCubit;
class VomoCommandPalette;
struct VomoCommandPaletteProps;
class VomoEmptyChatHint;
class VomoPhoneChatStack;
class VomoPhoneSettingsStack;
class VomoTabletChatElevation;
class VomoTabletRosterDim;
class VomoLandingView;
class VomoRail;
class VomoRailDrawerOverlay;
class VomoThemeLink;

class AdaptiveChatShell : public QWidget {
    Q_OBJECT
public:
    // `size`: the size it is shown at when known, so that it is built for that layout from the start.
    AdaptiveChatShell(ShellChatSource *chat, AdaptiveChatShellArgs args, ShellHooks hooks,
                      ShellSlotFactories factories = {}, QWidget *parent = nullptr, QSize size = {});
    // Made in steps: the constructor makes the frame and each buildStep() one more part (the main pane, then
    // the layout), true once complete. It is not shown before, and the layout follows no change until then.
    struct InSteps {};
    AdaptiveChatShell(ShellChatSource *chat, AdaptiveChatShellArgs args, ShellHooks hooks,
                      ShellSlotFactories factories, QWidget *parent, QSize size, InSteps);
    ~AdaptiveChatShell() override;

    bool buildStep();

    // The root passes fresh arguments on every rebuild of its own.
    void setArgs(AdaptiveChatShellArgs args);
    // Follows the call history: new entries become call-log events; entries present now never do.
    void attachCallLog(CallCubit *calls);
    // Makes the chat pane ahead of the first open, in idle turns, hidden behind the main pane shown.
    void prepareChatPane();

    [[nodiscard]] ShellController *controller() const { return _controller; }
    [[nodiscard]] VomoRail *inlineRail() const { return _inlineRail; }
    [[nodiscard]] VomoRail *drawerRail() const { return _drawerRail; }
    [[nodiscard]] VomoRailDrawerOverlay *drawer() const { return _drawer; }
    [[nodiscard]] QWidget *titleBand() const { return _titleBand; }
    [[nodiscard]] VomoRosterSlot *roster() const { return _roster; }
    [[nodiscard]] QWidget *rosterBox() const { return _rosterBox; }
    [[nodiscard]] QWidget *mainPane() const;
    [[nodiscard]] QStackedWidget *mainStack() const { return _mainStack; }
    // The single-pane chat stack (below 768 px, outside settings and search), or none.
    [[nodiscard]] VomoPhoneChatStack *phoneChatStack() const { return _phoneStack; }
    // The single-pane settings stack (below 768 px, settings view), or none.
    [[nodiscard]] VomoPhoneSettingsStack *phoneSettingsStack() const { return _settingsStack; }
    // The roster dim and main-pane elevation of the 768 to 1023 px layout, or none.
    [[nodiscard]] VomoTabletRosterDim *rosterDim() const { return _rosterDim; }
    [[nodiscard]] VomoTabletChatElevation *chatElevation() const { return _chatElevation; }
    [[nodiscard]] VomoEmptyChatHint *emptyChatHint() const { return _emptyHint; }
    // The open command palette, or none.
    [[nodiscard]] VomoCommandPalette *palette() const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _rebuild();
    void _syncPalette();
    void _releaseWrappers();
    [[nodiscard]] VomoCommandPaletteProps _paletteProps() const;
    [[nodiscard]] RosterPanelInputs _rosterInputs(bool singlePaneSettings) const;
    // The conversations the roster lists (the search text applied), and those of its open groups in order.
    [[nodiscard]] QList<ChatSession> _rosterSessions() const;
    [[nodiscard]] QStringList _chatOrder() const;
    void _showMain(ShellMainPane pane);
    [[nodiscard]] VomoSettingsPaneInputs _settingsInputs(bool compact) const;
    template<typename T>
    T *_ensure(T *&slot, const std::function<T *(QWidget *)> &factory, const std::function<T *(QWidget *)> &fallback);

    ShellController *_controller;
    ShellSlotFactories _factories;
    VomoRailDrawerOverlay *_drawer;
    QWidget *_body;
    QWidget *_titleBand;
    QWidget *_titleLine;
    QWidget *_row;
    QHBoxLayout *_rowLayout;
    VomoRail *_inlineRail;
    VomoRail *_drawerRail;
    QWidget *_rosterBox;
    VomoRosterSlot *_roster = nullptr;
    QStackedWidget *_mainStack;
    VomoPhoneChatStack *_phoneStack = nullptr;
    VomoPhoneSettingsStack *_settingsStack = nullptr;
    VomoTabletRosterDim *_rosterDim = nullptr;
    VomoTabletChatElevation *_chatElevation = nullptr;
    VomoEmptyChatHint *_emptyHint = nullptr;
    bool _emptyHintFeedback = false;
    VomoLandingView *_landing = nullptr;
    VomoChatPaneSlot *_chatPane = nullptr;
    VomoSettingsPaneSlot *_settingsPane = nullptr;
    VomoDetailSlot *_callDetail = nullptr;
    VomoDetailSlot *_workspaceDetail = nullptr;
    QPointer<VomoCommandPalette> _palette;
    QPointer<QWidget> _focusBeforePalette; // gets the keyboard focus back when the palette closes
    int _keyToken = 0;
    bool _firstFrameDone = false;
    bool _rebuilding = false;
    bool _complete = true;
    bool _mainMade = false;
    QPointer<CallCubit> _calls;
    VomoThemeLink *_theme;
};

} // namespace ostrel
