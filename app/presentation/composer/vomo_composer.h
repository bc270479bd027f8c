// The message entry strip at the foot of an open chat: the reply or edit bar, the toolbar with the message
// field and the send button, and the other party's typing line. Enter sends (text, an edit, or the staged
// files), Shift+Enter breaks the line; typing is reported to the peer as chat states.
#pragma once

#include "presentation/chat_bloc/chat_state.h"
#include "presentation/composer/composer_port.h"
#include "presentation/composer/vomo_attach.h"

#include <QPointer>
#include <QTextCursor>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QPlainTextEdit;
class QVBoxLayout;
class QVariantAnimation;

namespace ostrel {

class VoiceRecorder;
class VomoAttachBar;
class VomoAttachController;
class VomoPasteOverlay;
class VomoPopupLayer;
class VomoComposerIconButton;
class VomoComposerTyping;
class VomoContextBar;
class VomoLimeOrb;
class VomoThemeLink;

// A handler on the shell's Escape stack: returns whether it consumed the Escape.
using VomoComposerEscHandler = std::shared_ptr<std::function<bool()>>;
// Chooses files to attach: "image/*" for several images, empty for one file of any type; empty when cancelled.
using VomoAttachPicker = std::function<QList<AttachFileRef>(const QString &accept)>;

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
    void closePlusMenu();
    void toggleSmileyPicker();
    void closeSmileyPicker();
    // Puts ":" + id + ":" (or "@") over the selection, or at the end without one, and reports the typing.
    void insertSmileyToken(const QString &id);
    void insertMention();
    // The plus menu's image and file items; nothing happens without an open chat.
    void attach(const QString &accept);
    // Voice notes: start asks for the microphone first; stop sends the file to the open chat.
    void startRecording();
    void stopRecording();
    void cancelRecording();
    // The paste preview over the window, while files are staged.
    void presentPasteOverlay();

    // Other file choosers, recorders and notice bars than the platform's.
    void setAttachPicker(VomoAttachPicker picker) { _picker = std::move(picker); }
    void setVoiceRecorder(std::shared_ptr<VoiceRecorder> recorder);
    void setToastHandler(std::function<void(const QString &)> toast) { _toast = std::move(toast); }

    [[nodiscard]] VomoAttachBar *attachBar() const { return _attachBar; }
    [[nodiscard]] VomoPopupLayer *plusLayer() const;
    [[nodiscard]] VomoPopupLayer *smileyLayer() const;
    [[nodiscard]] VomoPopupLayer *recordingLayer() const;
    [[nodiscard]] VomoPasteOverlay *pasteOverlay() const;
    [[nodiscard]] QWidget *frame() const { return _frame; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Titles of the bar above the field: the reply rows (own message or another's).
    [[nodiscard]] static QString replyLabel(const QString &name, bool isOutgoing);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    friend struct VomoComposerSend;
    friend struct VomoComposerRecord;

    void _sendTyping(const QString &text);
    void _leaveTyping(const QString &jid, bool selfChat);
    void _applyComposerSeed(const std::optional<QString> &previousSeed);
    void _sendPendingAttach();
    void _bindAttach(VomoAttachController *controller);
    void _unbindAttach(VomoAttachController *controller);
    void _setFieldText(const QString &text);
    void _clearFieldIfHolds(const QString &sent);
    // Enter and the send button: what the field holds now, less a sent text still waiting to be cleared.
    void _submitField();
    // Marks the whole field as the text being sent; returns the mark's serial.
    quint64 _markSent(const QString &text);
    // Removes the marked sent text, keeping what was typed around it.
    void _clearMarked(quint64 serial, const QString &sent);
    // Runs a clearing still held by the hand-off, and drops any mark left.
    void _releaseHeldClear();
    void _startSend(const QString &text, quint64 serial);
    void _onFieldChanged();
    void _focusField();
    void _rebuild();
    void _startPulse();
    void _insertPlusOverlay();
    void _removePlusOverlay();
    void _insertSmileyOverlay();
    void _removeSmileyOverlay();
    void _insertRecOverlay();
    void _removeRecOverlay();
    void _insertAtSelection(const QString &text);
    void _notify(const QString &text);
    [[nodiscard]] std::shared_ptr<VoiceRecorder> _recorderOr();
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
    QWidget *_stagedSpacer;
    VomoAttachBar *_attachBar = nullptr;
    QVBoxLayout *_frameLayout = nullptr;
    QWidget *_frame;
    VomoThemeLink *_theme;
    QVariantAnimation *_pulse;
    QVariantAnimation *_heightAnim;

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
    // The sent text in the field while its clearing waits; insertions at its end stay outside it.
    struct SentMark {
        QTextCursor range;
        QString text;
        quint64 serial = 0;
    };
    std::optional<SentMark> _sentMark;
    quint64 _markSerial = 0;
    // Texts taken by Enter while an earlier send was still running, sent in order after it.
    QList<std::pair<QString, quint64>> _queued;
    QPointer<VomoAttachController> _boundAttach;
    VomoComposerEscHandler _escOverlay;
    std::shared_ptr<VoiceRecorder> _recorder;
    VomoAttachPicker _picker;
    std::function<void(const QString &)> _toast;
    QPointer<VomoPopupLayer> _plusEntry;
    QPointer<VomoPopupLayer> _smileyEntry;
    QPointer<VomoPopupLayer> _recEntry;
    QPointer<VomoPasteOverlay> _pasteOverlay;
    // A chat switch moves it on: a recording started for the previous chat is never kept.
    int _recGeneration = 0;
    bool _recStarting = false;
    // False until the user has put the caret somewhere (a set text has no selection of its own).
    bool _selectionValid = false;
    std::function<void(const VomoComposerEscHandler &)> _unregisterEsc;
};

} // namespace ostrel
