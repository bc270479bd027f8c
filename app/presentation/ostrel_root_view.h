// The library's root view inside the host's main window: the busy page, the login form, the link-device page
// or the signed-in shell, as the application state says; and the theme that every page is drawn with.
#pragma once

#include "presentation/shell/adaptive_chat_shell.h"
#include "presentation/shell/shell_ports.h"
#include "presentation/shell/shell_slots.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace ostrel {

class AdaptiveChatShell;
class ChatBloc;
class LinkDeviceScreen;
class LoginScreen;
class OstrelApp;
class VomoDialogRoute;
class VomoThemeController;
struct VomoEncryptionOps;

// The settings' encryption flows over the signed-in account's service and the application's linking hooks.
[[nodiscard]] VomoEncryptionOps settingsEncryptionOps(OstrelApp *app);

class OstrelRootView : public QWidget {
    Q_OBJECT
public:
    explicit OstrelRootView(OstrelApp *app, QWidget *parent = nullptr,
                            VomoThemeController *theme = nullptr);

    // The page now shown: "busy", "login", "linkDevice" or "shell".
    [[nodiscard]] QString currentPage() const;
    // Address as typed, completed with the default domain when it has no "@"; the host is its domain.
    [[nodiscard]] static QString completeAddress(const QString &typed, const QString &defaultDomain);
    [[nodiscard]] static QString hostOf(const QString &address);

    // The login and link-device pages are made when first shown or asked for.
    [[nodiscard]] LoginScreen *loginScreen() const;
    [[nodiscard]] LinkDeviceScreen *linkDeviceScreen() const;
    // The signed-in shell while it is shown, else none.
    [[nodiscard]] AdaptiveChatShell *shell() const { return _shell; }
    // How the shell makes its roster, chat and settings panes; read when the shell is made.
    ShellSlotFactories shellFactories;
    [[nodiscard]] QLineEdit *addressField() const;
    [[nodiscard]] QLineEdit *passwordField() const;
    [[nodiscard]] QAbstractButton *submitButton() const;
    [[nodiscard]] QLabel *errorLine() const;

Q_SIGNALS:
    // Another page is shown.
    void pageChanged();

private:
    QWidget *_buildBusy();
    QWidget *_buildLogin();
    QWidget *_buildLinkDevice();
    QWidget *_buildShell();
    LoginScreen *_ensureLogin();
    LinkDeviceScreen *_ensureLinkDevice();
    // What the flags say the login and link-device pages show, for those made.
    void _refreshEntryPages();
    // Makes, refreshes or drops the shell as the screen and the account's chat state manager say.
    void _syncShell();
    // The shell is made over a few event-loop turns, one part per turn, while the page before it stays; its page
    // shows once it is complete.
    void _scheduleShellStep(int step);
    void _shellStep(quint64 build, int step);
    void _dropShell();
    // Leaving the shell: the link-device page is made in a turn of its own and shown in the next, and the
    // shell goes shortly after the page that replaces it has been painted.
    void _makeLinkPageSoon();
    void _dropShellSoon();
    [[nodiscard]] AdaptiveChatShellArgs _shellArgs() const;
    void _refresh();
    void _applyTheme();
    // Asks once whether to rebuild a damaged message store from the server.
    void _offerStoreRebuild();

    QPointer<OstrelApp> _app;
    VomoThemeController *_theme;
    QStackedWidget *_stack;
    QWidget *_busyPage = nullptr;
    QWidget *_loginPage = nullptr;
    QWidget *_linkPage = nullptr;
    QWidget *_shellPage = nullptr;
    LoginScreen *_login = nullptr;
    LinkDeviceScreen *_linkScreen = nullptr;
    QPointer<AdaptiveChatShell> _shell;
    // The shell being made: what it is made from, and the parts made so far.
    struct ShellBuild {
        ShellHooks hooks;
        ShellSlotFactories factories;
        QPointer<VomoRosterSlot> roster;
        // Parts of the first shell of the process still to draw off screen, one per turn.
        struct DrawAhead {
            QPointer<QWidget> part;
            QRect area; // empty: the whole part
        };
        QList<DrawAhead> drawAhead;
    };
    std::unique_ptr<ShellBuild> _building;
    quint64 _shellBuild = 0;
    QPointer<QWidget> _overlay;
    QPointer<QObject> _chatPaneModel;
    QPointer<ShellChatSource> _shellSource;
    ChatBloc *_shellBloc = nullptr;
    bool _linkPending = false;
    bool _dropPending = false;
    QPointer<VomoDialogRoute> _rebuildOffer;
};

} // namespace ostrel
