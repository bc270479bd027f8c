// The message entry strip at the foot of an open chat: the reply or edit bar, the toolbar with the message
// field and the send button, and the other party's typing line. Enter sends (text, an edit, or the staged
// files), Shift+Enter breaks the line; typing is reported to the peer as chat states.
#pragma once

#include "presentation/chat_bloc/chat_state.h"
#include "presentation/composer/composer_port.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QPlainTextEdit;
class QVariantAnimation;

namespace ostrel {

class VomoAttachController;
class VomoComposerIconButton;
class VomoComposerTyping;
class VomoContextBar;
class VomoLimeOrb;
class VomoThemeLink;

// A handler on the shell's Escape stack: returns whether it consumed the Escape.
using VomoComposerEscHandler = std::shared_ptr<std::function<bool()>>;

// The composer's input record, rebuilt by the chat pane whenever the open chat, the reply or edit target,
// the seed or the typing label changes.
struct VomoComposerInputs {
    VomoAttachController *attachController = nullptr;
    QString chatJid;
    MessageRef replyingTo;
    MessageRef editingMessage;
    QString peerName;
    bool isSelfChat = false;
    std::function<void(const VomoComposerEscHandler &)> registerEscOverlay;
    std::function<void(const VomoComposerEscHandler &)> unregisterEscOverlay;
    std::optional<QString> typingLabel;
    bool showDemoChrome = false;
    std::optional<QString> composerSeed;
    std::function<void()> onSeedConsumed;
};

class VomoComposer : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPausedAfter{3000};
    static constexpr int kFieldMinHeight = 22;
    static constexpr int kFieldMaxHeight = 160;

    VomoComposer(VomoComposerPort &port, VomoComposerInputs inputs, QWidget *parent = nullptr,
                 VomoTimerSource &timers = VomoTimerSource::system());
    ~VomoComposer() override;

    void setInputs(VomoComposerInputs next);
    [[nodiscard]] const VomoComposerInputs &inputs() const { return _in; }

    [[nodiscard]] QPlainTextEdit *field() const { return _field; }
    [[nodiscard]] bool sending() const { return _sending; }
    [[nodiscard]] bool sendEnabled() const;
    [[nodiscard]] QString hintText() const;
    // Title and preview of the reply or edit bar; no title when the bar is hidden.
    [[nodiscard]] std::optional<QString> contextTitle() const;
    [[nodiscard]] QString contextPreview() const;
    [[nodiscard]] bool plusOpen() const { return _plusOpen; }
    [[nodiscard]] bool smileyOpen() const { return _smileyOpen; }
    [[nodiscard]] bool recording() const { return _recording; }
    [[nodiscard]] bool highlighted() const;

    // Enter or the send button: the staged files when there are any, else the text.
    void submit(const QString &text);
    // The Escape stack's handler; false when there was nothing to dismiss.
    bool dismissOverlay();
    void togglePlusMenu();
    void toggleSmileyPicker();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Titles of the bar above the field: the reply rows (own message or another's).
    [[nodiscard]] static QString replyLabel(const QString &name, bool isOutgoing);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    friend struct VomoComposerSend;

    void _sendTyping(const QString &text);
    void _leaveTyping(const QString &jid, bool selfChat);
    void _applyComposerSeed(const std::optional<QString> &previousSeed);
    void _sendPendingAttach();
    void _bindAttach(VomoAttachController *controller);
    void _unbindAttach(VomoAttachController *controller);
    void _setFieldText(const QString &text);
    void _clearFieldIfHolds(const QString &sent);
    void _onFieldChanged();
    void _focusField();
    void _rebuild();
    void _startPulse();
    [[nodiscard]] int _fieldHeight() const;

    VomoComposerPort &_port;
    VomoTimerSource &_timers;
    VomoComposerInputs _in;
    QPlainTextEdit *_field;
    VomoContextBar *_contextBar;
    VomoComposerIconButton *_attachButton;
    VomoComposerIconButton *_smileyButton;
    VomoComposerIconButton *_lockButton;
    VomoComposerIconButton *_mentionButton;
    VomoLimeOrb *_sendButton;
    QWidget *_sendGlyph;
    VomoComposerTyping *_typing;
    QWidget *_stagedNote;
    QWidget *_frame;
    VomoThemeLink *_theme;
    QVariantAnimation *_pulse;

    std::unique_ptr<VomoOneShot> _typingTimer;
    bool _recording = false;
    bool _sending = false;
    bool _seeded = false;
    bool _plusOpen = false;
    bool _smileyOpen = false;
    bool _settingText = false;
    QString _lastText;
    // The text of a send whose field clearing waits on the hand-off.
    std::optional<QString> _handoffText;
    QPointer<VomoAttachController> _boundAttach;
    VomoComposerEscHandler _escOverlay;
    std::function<void(const VomoComposerEscHandler &)> _unregisterEsc;
};

} // namespace ostrel
