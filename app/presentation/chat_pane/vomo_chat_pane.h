// The open conversation: the chat header on top and the message viewport below it, with the list, the
// composer strip and the panels that float over the list (search, key-change banner, safety number).
#pragma once

#include "presentation/chat_bloc/chat_state.h"
#include "presentation/chat_pane/vomo_msg_viewport.h"
#include "presentation/message_rows/vomo_hover_actions.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QKeyEvent;

namespace ostrel {

class ChatPaneModel;
class MessageListScrollController;
class SendHandoff;
class VomoAttachController;
class ChatRowBlocks;
struct ChatLightboxRequest;
class VomoChatEnterMotion;
class VomoChatHeader;
class VomoChatSearchPanel;

// An Escape handler on the shell's stack: returns whether it consumed the Escape. Handlers are told apart by
// identity.
using VomoEscHandler = std::shared_ptr<std::function<bool()>>;

// An integer that only counts up; every change is a request (the palette's "find" action).
class VomoCounter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    [[nodiscard]] qint64 value() const { return _value; }
    void increment()
    {
        ++_value;
        Q_EMIT changed(_value);
    }
Q_SIGNALS:
    void changed(qint64 value);

private:
    qint64 _value = 0;
};

// What the composer strip is built from; rebuilt only when one of these changes.
struct ChatComposerInputs {
    QString jid;
    MessageRef replyingTo;
    MessageRef editingMessage;
    QString displayName;
    bool isSelf = false;
    std::optional<QString> typingText;
    bool showDemoChrome = false;
    std::optional<QString> composerSeed;
    std::optional<QString> ownJid;
    friend bool operator==(const ChatComposerInputs &, const ChatComposerInputs &) = default;
};

class VomoChatPane;

struct VomoChatPaneOptions {
    std::function<void()> onClose;
    std::function<void(const VomoEscHandler &)> registerEscOverlay;
    std::function<void(const VomoEscHandler &)> unregisterEscOverlay;
    bool skipEnterAnimation = false;
    bool showDemoChrome = false;
    VomoCounter *findRequests = nullptr;
    // The composer strip; it follows VomoChatPane::composerInputsChanged. Default: a plain text composer.
    std::function<QWidget *(VomoChatPane &)> composerFactory;
    // The message list; default: the painted message list.
    std::function<QWidget *(VomoChatPane &)> listFactory;
    // The safety-number panel for a chat with its close action. Default: VomoSafetyNumberPanel.
    std::function<QWidget *(const QString &jid, std::function<void()> close)> safetyPanelFactory;
    // The key-change banner for a peer title with its verify action. Default: VomoKeyChangeBanner.
    std::function<QWidget *(const QString &title, std::function<void()> verify)> keyChangeBannerFactory;
    // The members sheet of a room. Default: the members sheet over the pane's window.
    std::function<void(const QString &title)> showMembers;
    // Stages dropped files and the feedback log (path, MIME type). Default: the pane's attachment controller.
    std::function<void(const QList<DroppedFile> &)> stageFiles;
    std::function<void(const QString &path, const QString &mime)> replaceNamedAttachment;
    // The actions of a message row (reactions, reply, edit, delete); none: rows show no reactions or hover bar.
    std::function<VomoMessageRowActions::Callbacks(const MessageRef &)> rowCallbacks;
};

class VomoChatPane : public QWidget {
    Q_OBJECT
public:
    // Makes the pane complete.
    VomoChatPane(ChatPaneModel *model, VomoChatPaneOptions options, QWidget *parent = nullptr);
    // Makes an empty pane that buildStep() completes part by part (list, header, composer, the rest; the first
    // pane of a process also sets up fonts and text layout and draws its parts once off screen), so that no
    // single call keeps the UI thread long. It is to be shown only once built.
    struct InSteps {};
    VomoChatPane(ChatPaneModel *model, VomoChatPaneOptions options, QWidget *parent, InSteps);
    ~VomoChatPane() override;

    // Makes the next part; true once the pane is complete.
    bool buildStep();
    // The next part waits on work off the UI thread: calling buildStep() a little later is enough.
    [[nodiscard]] bool buildWaits() const;
    [[nodiscard]] bool built() const { return _complete; }
    // The shell's flags of the first open, for a pane made before it: the enter animation is decided when the
    // pane is first shown, the demo flag goes to the composer.
    void setShellFlags(bool skipEnterAnimation, bool showDemoChrome);

    [[nodiscard]] ChatPaneModel *model() const { return _model; }
    // The shell's Escape stack, for the composer strip's overlays.
    void registerEscOverlay(const VomoEscHandler &handler);
    void unregisterEscOverlay(const VomoEscHandler &handler);
    [[nodiscard]] SendHandoff *handoff() const { return _handoff; }
    // The staged attachments of the open chat, shared with the composer; drops land here.
    [[nodiscard]] VomoAttachController *attachController() const { return _attach; }
    [[nodiscard]] MessageListScrollController *scroll() const { return _scroll; }
    // The media, reactions and hover-bar blocks of the painted list's rows; null with another list.
    [[nodiscard]] ChatRowBlocks *rowBlocks() const { return _rowBlocks.get(); }
    [[nodiscard]] VomoChatHeader *header() const { return _header; }
    [[nodiscard]] VomoMsgViewport *viewport() const { return _viewport; }
    [[nodiscard]] VomoChatEnterMotion *enterMotion() const { return _motion; }
    [[nodiscard]] VomoChatSearchPanel *searchPanel() const;
    [[nodiscard]] bool searchOpen() const { return _searchOpen; }
    [[nodiscard]] bool verifyOpen() const { return _verifyOpen; }
    [[nodiscard]] const ChatComposerInputs &composerInputs() const { return _composerInputs; }

    void openSearch();
    void closeSearch();
    void toggleSearch();
    void openVerify();
    void closeVerify();
    // The list reports a switch from one chat to another.
    void onActiveChatSwitch();

Q_SIGNALS:
    void composerInputsChanged(const ostrel::ChatComposerInputs &inputs);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    [[nodiscard]] QWidget *_composerField() const;
    void _focusComposer();
    bool _composerKey(QWidget *w, QKeyEvent *key);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    struct HeaderModel {
        QString title;
        bool isSelf = false;
        QString jid;
        friend bool operator==(const HeaderModel &, const HeaderModel &) = default;
    };
    struct ViewportModel {
        qint64 nudgeViewportEpoch = 0;
        QString jid;
        bool isSelf = false;
        QString title;
        bool peerHasNoDevice = false;
        friend bool operator==(const ViewportModel &, const ViewportModel &) = default;
    };
    [[nodiscard]] HeaderModel _headerModel(const ChatState &s) const;
    [[nodiscard]] ViewportModel _viewportModel(const ChatState &s) const;
    [[nodiscard]] ChatComposerInputs _composerModel(const ChatState &s) const;
    void _onState(const ChatStatePtr &state);
    void _applyHeader();
    void _applyViewport();
    void _takeFeedbackLog();
    void _fillDefaults();
    void _buildHeader();
    void _buildList();
    void _buildComposer();
    void _buildViewport();
    void _assembleParts();
    void _finishBuild();
    // The picture viewer over the pane's window, on the pictures of a row.
    void _openMediaLightbox(const ChatLightboxRequest &request);
    [[nodiscard]] bool _findKeyAllowed() const;
    [[nodiscard]] bool _isRoom() const;

    ChatPaneModel *_model;
    VomoChatPaneOptions _options;
    MessageListScrollController *_scroll;
    SendHandoff *_handoff;
    VomoAttachController *_attach;
    std::shared_ptr<ChatRowBlocks> _rowBlocks;
    int _buildStage = 0;
    bool _inSteps = true;
    bool _complete = false;
    VomoChatHeader *_header = nullptr;
    QWidget *_headerWrap = nullptr;
    VomoMsgViewport *_viewport = nullptr;
    VomoChatEnterMotion *_motion = nullptr;
    QWidget *_list = nullptr;
    QWidget *_composer = nullptr;
    bool _depsSeen = false;
    bool _verifyOpen = false;
    bool _searchOpen = false;
    QPointer<VomoChatSearchPanel> _search;
    VomoEscHandler _dismissSearchEsc;
    VomoEscHandler _dismissVerifyEsc;
    HeaderModel _header_;
    ViewportModel _viewport_;
    ChatComposerInputs _composerInputs;
    std::optional<QString> _lastJid;
    std::optional<QString> _lastFeedbackLog;
    qint64 _keyCheckGeneration = 0;
    // The open chat whose peer key was last found verified (empty: none).
    QString _verifiedJid;
};

} // namespace ostrel
