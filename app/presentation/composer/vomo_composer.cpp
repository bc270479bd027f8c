/*
 * Runs the composer strip: the text field with its buttons, the reply or edit bar, staged
 * attachments, popups and voice notes. Enter goes through _submitField(), submit() and
 * _startSend() into the coroutine VomoComposerSend::run(); _sending lets one text send run at a
 * time and _queued keeps the later ones in order. The field may keep showing a sent text for a
 * while, so a SentMark with a serial records which stretch a send may clear. State changes end in
 * _rebuild(), which derives the widgets from _in, the flags and the attach controller, and
 * _recGeneration separates recordings of different chats.
 */
#include "presentation/composer/vomo_composer.h"

#include "presentation/accessibility/painted_accessibility.h"

#include "l10n/app_localizations.h"
#include "presentation/chat_pane/send_handoff.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/composer/paste_image.h"
#include "presentation/composer/voice_recorder.h"
#include "presentation/composer/vomo_attach_bar.h"
#include "presentation/composer/vomo_attach_controller.h"
#include "presentation/composer/vomo_composer_menus.h"
#include "presentation/composer/vomo_paste_overlay.h"
#include "presentation/composer/vomo_recording_bar.h"
#include "presentation/composer/vomo_smiley_picker.h"
#include "presentation/composer/vomo_composer_icon_button.h"
#include "presentation/composer/vomo_reply_bar.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_glyphs.h"
#include "presentation/widgets/vomo_lime_orb.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

constexpr int kPulseMs = 320;
constexpr int kHeightMs = 280;
constexpr int kButton = 32;
constexpr int kGlyph = 18;
constexpr qreal kFieldFontPx = 15;
// Multiplied by the font size in _fieldHeight(): 15 px times 1.466 gives 21.99 px for a line.
constexpr qreal kLineHeight = 1.466;

const AppLocalizations &texts(const QObject *o) { return AppLocalizations::of(o); }

// The glyph inside the send orb: "send", or "check" while editing.
class SendGlyph : public QWidget {
public:
    explicit SendGlyph(QWidget *parent = nullptr) : QWidget(parent), _theme(new VomoThemeLink(this))
    {
        setFixedSize(16, 16);
        // The glyph lies on top of the orb, so presses have to pass through it to reach the orb's
        // tap action.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setEditing(bool editing)
    {
        if (editing != _editing) {
            _editing = editing;
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        VomoGlyphs::paint(p, _editing ? QStringLiteral("check") : QStringLiteral("send"), QRectF(rect()),
                          _theme->colors().onAccent, 2);
    }

private:
    bool _editing = false;
    VomoThemeLink *_theme;
};

// A press in the composer's window outside the "keep-keyboard" group (the composer, its popups, the paste
// sheet and widgets marked with the property vomoTapGroup = "keep-keyboard") takes the focus from its fields,
// unless a popup is open or a voice note records.
class TapOutsideFilter final : public QObject {
public:
    // Being a child of the composer, the filter is destroyed with it, and Qt then takes it off the
    // application by itself.
    explicit TapOutsideFilter(VomoComposer *composer) : QObject(composer), _composer(composer) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Installed on the application, this sees events of every object in the GUI thread, so the
        // cheap test comes first. isWidgetType() is what makes the cast below valid, since window
        // objects receive presses too.
        if (event->type() != QEvent::MouseButtonPress || !watched->isWidgetType())
            return false;
        auto *w = static_cast<QWidget *>(watched);
        VomoComposer *c = _composer;
        if (w->window() != c->window() || c->plusOpen() || c->smileyOpen() || c->recording())
            return false;
        // Judged by the widget under the press: a press is offered again to each parent of its target.
        QWidget *win = c->window();
        QWidget *target =
            win->childAt(win->mapFromGlobal(static_cast<QMouseEvent *>(event)->globalPosition().toPoint()));
        // childAt() returns null for a press on the window's bare background; the walk then starts
        // from the watched widget.
        for (QWidget *p = target ? target : w; p; p = p->parentWidget()) {
            if (p == c || qobject_cast<VomoPopupLayer *>(p) || qobject_cast<VomoPasteOverlay *>(p) ||
                p->property("vomoTapGroup").toString() == QLatin1String("keep-keyboard"))
                return false;
        }
        if (c->field()->hasFocus())
            c->field()->clearFocus();
        if (c->attachBar() && c->attachBar()->captionField()->hasFocus())
            c->attachBar()->captionField()->clearFocus();
        // The press is just observed: returning false lets the widget under it react as usual.
        return false;
    }

private:
    VomoComposer *_composer;
};

} // namespace

// The asynchronous text send; every step after a wait checks that the composer still exists.
struct VomoComposerSend {
    static QCoro::Task<> run(QPointer<VomoComposer> self, QString raw, quint64 serial);
};

// Sends one text. The trimmed form goes out as a new message, while raw, exactly as typed, is what
// an edit carries and what the field is compared with. The serial names the mark made by
// _markSent(), or is 0 when there is none. Up to the first co_await this runs inside _startSend(),
// so self is valid there; after it self may be null.
QCoro::Task<> VomoComposerSend::run(QPointer<VomoComposer> self, QString raw, quint64 serial)
{
    const QString text = raw.trimmed();
    VomoComposerPort &port = self->_port;
    QPointer<SendHandoff> handoff;
    bool failed = false;
    try {
        // A snapshot taken before the wait: the edit or reply that applies is the one open when
        // this send starts, not one opened while it runs.
        const VomoComposerChat chat = port.chat();
        if (chat.activeChatJid)
            port.sendChatState(*chat.activeChatJid, QStringLiteral("active"));
        if (chat.editingMessage) {
            // An edit is dispatched without waiting, so its text leaves the field at once and no
            // hand-off is involved.
            port.dispatch(EditMessage{raw});
            self->_clearMarked(serial, raw);
        } else {
            // The reply names the original by the id both sides of the chat know it by.
            std::optional<QString> replyTo;
            if (chat.replyingTo && !chat.replyingTo->wireTargetId().isEmpty())
                replyTo = chat.replyingTo->wireTargetId();
            handoff = SendHandoffScope::maybeOf(self);
            if (handoff) {
                // Set before the hand-off begins, because submit() compares against it to refuse a
                // repeated send of the text still on display.
                self->_handoffText = raw;
                handoff->begin([self, raw, serial] {
                    if (!self)
                        return;
                    // A newer send may have stored its own text by the time this runs; that one
                    // must stay.
                    if (self->_handoffText == raw)
                        self->_handoffText.reset();
                    self->_clearMarked(serial, raw);
                });
            } else {
                // With no hand-off to time the clearing, the field is emptied before the wait and
                // the user can go on typing.
                self->_clearMarked(serial, raw);
            }
            co_await port.submitMessage(text, replyTo);
        }
    } catch (const std::exception &e) {
        qWarning().noquote() << "[composer] send failed:" << e.what();
        failed = true;
    } catch (...) {
        qWarning().noquote() << "[composer] send failed";
        failed = true;
    }
    if (failed) {
        if (!self)
            co_return;
        if (handoff)
            handoff->end();
        // Without this reset submit() would take a retry of the same text for a repeat and ignore
        // it.
        self->_handoffText.reset();
        // Put the text back only over what this send left: a field emptied by it, or still holding its text.
        const QString now = self->_field->toPlainText();
        if (now.isEmpty() || now.trimmed() == text) {
            self->_setFieldText(raw);
            self->_field->moveCursor(QTextCursor::End);
        }
    }
    if (self) {
        self->_sending = false;
        self->_rebuild();
        // One queued text starts per finished send, oldest first, also after a failure. The queued
        // run takes over from here and empties the rest in the same way.
        if (!self->_queued.isEmpty()) {
            const auto [next, nextSerial] = self->_queued.takeFirst();
            // A new hand-off would drop the clearing still held for this send: it runs first.
            SendHandoff *pending = SendHandoffScope::maybeOf(self);
            if (pending && pending->holding() && self->_handoffText)
                pending->releaseHold();
            // Goes past submit() because this text got its mark and serial when Enter was pressed.
            self->_startSend(next, nextSerial);
        }
    }
}

VomoComposer::VomoComposer(VomoComposerPort &port, VomoComposerInputs inputs, QWidget *parent,
                           VomoTimerSource &timers)
    : QWidget(parent), _port(port), _timers(timers), _in(std::move(inputs)), _field(new QPlainTextEdit),
      _contextBar(new VomoContextBar), _typing(new VomoComposerTyping), _frame(new QWidget),
      _theme(new VomoThemeLink(this, [this] { _rebuild(); })), _pulse(new QVariantAnimation(this)),
      _heightAnim(new QVariantAnimation(this))
{
    _frame->setObjectName(QStringLiteral("composerFrame"));
    // The frame only lays out its children; its box, border and focus ring are painted by the
    // composer's own paintEvent().
    _frame->setAttribute(Qt::WA_TranslucentBackground);
    _field->setFrameShape(QFrame::NoFrame);
    _field->setFont(VomoType::sansStyle(kFieldFontPx).font());
    _field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _field->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _field->document()->setDocumentMargin(0);
    _field->setTabChangesFocus(true);
    // The filter handles Enter, focus changes and resizes of the field.
    _field->installEventFilter(this);
    _field->setFixedHeight(kFieldMinHeight);
    connect(_field, &QPlainTextEdit::textChanged, this, &VomoComposer::_onFieldChanged);

    _attachButton = new VomoComposerIconButton(QStringLiteral("paperclip"), QString(), [this] { togglePlusMenu(); },
                                               kButton, kGlyph);
    _smileyButton = new VomoComposerIconButton(QStringLiteral("smile"), QString(), [this] { toggleSmileyPicker(); },
                                               kButton, kGlyph);
    _lockButton = new VomoComposerIconButton(QStringLiteral("lock"), QString(), {}, kButton, kGlyph);
    _mentionButton = new VomoComposerIconButton(QStringLiteral("at-sign"), QString(), {}, kButton, kGlyph);
    auto *glyph = new SendGlyph;
    _sendGlyph = glyph;
    _sendButton = new VomoLimeOrb(glyph, kButton);
    _sendButton->setTapAction([this] { _submitField(); });
    _mentionButton->setOnTap([this] { insertMention(); });
    // Takes over the field's stretch while files are staged and the field is hidden, which keeps
    // the send orb at the right edge.
    _stagedSpacer = new QWidget;
    _stagedSpacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _stagedSpacer->setFixedHeight(1);
    _contextBar->setOnClose([this] { _port.dispatch(CancelReply{}); });

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    // Buttons share the row's centre line with the send orb, whose widget is taller than its circle.
    row->addWidget(_attachButton, 0, Qt::AlignVCenter);
    row->addWidget(_field, 1, Qt::AlignVCenter);
    row->addWidget(_smileyButton, 0, Qt::AlignVCenter);
    row->addWidget(_lockButton, 0, Qt::AlignVCenter);
    row->addWidget(_mentionButton, 0, Qt::AlignVCenter);
    row->addWidget(_stagedSpacer, 1, Qt::AlignVCenter);
    row->addSpacing(8);
    row->addWidget(_sendButton, 0, Qt::AlignVCenter);
    auto *frameLayout = new QVBoxLayout(_frame);
    frameLayout->setContentsMargins(8, 6, 8, 6);
    frameLayout->setSpacing(6);
    frameLayout->addWidget(_contextBar);
    // Kept so that _bindAttach() can insert the attachment bar at index 1, between the context bar
    // and the button row.
    _frameLayout = frameLayout;
    frameLayout->addLayout(row);
    auto *strip = new QVBoxLayout(this);
    strip->setContentsMargins(12, 4, 12, 4);
    strip->setSpacing(0);
    strip->addWidget(_frame);
    strip->addWidget(_typing);

    _heightAnim->setDuration(kHeightMs);
    _heightAnim->setEasingCurve(QEasingCurve::OutCubic);
    // The field has a fixed height, so the animation sets it on each tick and tells the outer
    // layout that the size hint moved.
    connect(_heightAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _field->setFixedHeight(v.toInt());
        updateGeometry();
        update();
    });
    _pulse->setStartValue(0.0);
    _pulse->setEndValue(1.0);
    _pulse->setDuration(kPulseMs);
    connect(_pulse, &QVariantAnimation::valueChanged, this, [this] { update(); });
    // highlighted() depends on the animation's state as well as its value, so the end of the pulse
    // needs a repaint of its own.
    connect(_pulse, &QVariantAnimation::finished, this, [this] { update(); });

    // Paste: an image on the clipboard is staged and previewed; text pastes as usual.
    QPointer<VomoComposer> self(this);
    // The controller is looked up at paste time, so a swap through setInputs() needs no new
    // installation.
    const VomoAttachControllerSource source = [self]() -> VomoAttachController * {
        return self ? self->_in.attachController : nullptr;
    };
    const auto present = [self] {
        if (self)
            self->presentPasteOverlay();
    };
    installPasteImageActions(_field, source, present);
    qApp->installEventFilter(new TapOutsideFilter(this));
    listenForPastedImages(this, source, present);
    // A cursor moved by the user marks a place worth inserting at. Moves caused by the composer's
    // own text changes are kept out by _settingText.
    connect(_field, &QPlainTextEdit::cursorPositionChanged, this, [this] {
        if (!_settingText)
            _selectionValid = true;
    });

    // Escape stack, attachment controller, seed.
    _unregisterEsc = _in.unregisterEscOverlay;
    QPointer<VomoComposer> guard(this);
    // The same shared pointer goes to the register and the unregister callback, which identifies
    // the entry. The guard makes a late call return false.
    _escOverlay = std::make_shared<std::function<bool()>>([guard] { return guard && guard->dismissOverlay(); });
    if (_in.registerEscOverlay)
        _in.registerEscOverlay(_escOverlay);
    _bindAttach(_in.attachController);
    // A composer made while an edit is open starts with the edited text.
    if (_in.editingMessage) {
        _setFieldText(_in.editingMessage->body);
        _field->moveCursor(QTextCursor::End);
    }
    // No previous seed is passed, so a non-empty one counts as new. It runs after the edited text
    // is set and therefore does not overwrite it.
    _applyComposerSeed(std::nullopt);
    _typing->setLabel(_in.typingLabel);
    _rebuild();
    // Focus is settled one event loop turn later, when the code that creates the composer has had
    // time to place it in a window. The field stays unfocused when there is no chat, reply, edit
    // or seed.
    QTimer::singleShot(0, this, [this] {
        if (_in.replyingTo || _in.editingMessage || _seeded || !_in.chatJid.isEmpty())
            _focusField();
        else
            _field->clearFocus();
    });
}

VomoComposer::~VomoComposer()
{
    // The popup layers are built on the window rather than on the composer, so they have to be
    // taken down here.
    _removePlusOverlay();
    _removeSmileyOverlay();
    _removeRecOverlay();
    delete _pasteOverlay.data();
    _unbindAttach(_in.attachController);
    _leaveTyping(_in.chatJid, _in.isSelfChat);
    if (_unregisterEsc)
        _unregisterEsc(_escOverlay);
    _typingTimer.reset();
    if (_recorder)
        _recorder->dispose();
    // The field outlives this destructor body by a little, until the base class deletes the
    // children. Cutting the filter and the signals keeps its last events from reaching members
    // that are already gone.
    _field->removeEventFilter(this);
    disconnect(_field, nullptr, this, nullptr);
}

// Connects a controller to the field and builds its attachment bar. The two callbacks are what
// stage() uses to read the field's text and clear it when it becomes the caption. _unbindAttach()
// undoes each of these steps, so the two have to be changed together.
void VomoComposer::_bindAttach(VomoAttachController *controller)
{
    _boundAttach = controller;
    if (!controller)
        return;
    QPointer<QPlainTextEdit> field = _field;
    controller->bindComposer(
        [this, field] {
            if (field)
                _setFieldText(QString());
        },
        [field] { return field ? field->toPlainText() : QString(); });
    // Staging or dropping files switches the row between field and spacer and changes whether the
    // orb is enabled.
    connect(controller, &VomoAttachController::changed, this, &VomoComposer::_rebuild);
    QPointer<VomoComposer> self(this);
    QPointer<VomoAttachController> c = controller;
    _attachBar = new VomoAttachBar(
        controller,
        [c] {
            if (c)
                c->cancel();
        },
        [self] {
            if (self)
                self->_sendPendingAttach();
        },
        [self] {
            if (self)
                self->presentPasteOverlay();
        });
    // Focus in the caption field lights the composer's ring too, so eventFilter() has to hear
    // about it.
    _attachBar->captionField()->installEventFilter(this);
    _frameLayout->insertWidget(1, _attachBar);
}

void VomoComposer::_unbindAttach(VomoAttachController *controller)
{
    // The controller may already be gone when the pane tears down.
    if (!controller || controller != _boundAttach.data())
        return;
    // The check above compares addresses without touching the controller: _boundAttach turns null
    // when the controller is destroyed, so an outdated pointer in _in fails to match and is not
    // used.
    _boundAttach = nullptr;
    controller->unbindComposer();
    disconnect(controller, nullptr, this, nullptr);
    if (_attachBar) {
        // deleteLater() acts once control is back in the event loop; hiding the bar takes it off
        // the screen now.
        _attachBar->hide();
        _attachBar->deleteLater();
        _attachBar = nullptr;
    }
}

// Applies new inputs by comparing them with the old ones. _in is replaced first, because the
// helpers called below read it, and the steps run in a fixed order: leave the old chat, rebind the
// controller, load or clear the edit text, then offer the seed, which enters just an empty field.
void VomoComposer::setInputs(VomoComposerInputs next)
{
    VomoComposerInputs prev = std::move(_in);
    _in = std::move(next);
    bool focus = false;
    if (_in.chatJid != prev.chatJid) {
        _leaveTyping(prev.chatJid, prev.isSelfChat);
        _handoffText.reset();
        // With the mark gone, a marked send that finishes late finds no matching serial and cannot
        // clear text typed in the new chat.
        _sentMark.reset();
        _queued.clear();
        _setFieldText(QString());
        closePlusMenu();
        // A recording belongs to the chat it was started in: it is dropped, never sent elsewhere.
        ++_recGeneration;
        // A recorder that is still starting has _recording false and is not handled here;
        // VomoComposerRecord::start() sees the raised generation and cancels it.
        if (_recording) {
            _removeRecOverlay();
            _recording = false;
            // The recorder is passed as a parameter, which the coroutine keeps in its frame. A
            // capture would be destroyed with the temporary lambda while the cancel is still
            // waiting.
            if (_recorder)
                [](std::shared_ptr<VoiceRecorder> r) -> QCoro::Task<> { co_await r->cancel(); }(_recorder);
        }
        if (_pasteOverlay)
            _pasteOverlay->dismiss();
        if (_in.attachController)
            _in.attachController->cancel();
        focus = true;
    }
    if (_in.attachController != prev.attachController) {
        _unbindAttach(prev.attachController);
        _bindAttach(_in.attachController);
    }
    // Compared by localId: an update of the message already being edited leaves the user's changes
    // in the field.
    if (_in.editingMessage &&
        (!prev.editingMessage || prev.editingMessage->localId != _in.editingMessage->localId)) {
        _setFieldText(_in.editingMessage->body);
        _field->moveCursor(QTextCursor::End);
        focus = true;
    }
    // The edit has ended, saved or cancelled, so its text must not stay behind as a new message.
    if (prev.editingMessage && !_in.editingMessage)
        _setFieldText(QString());
    // True when a reply or edit target appears or changes, so repeated inputs with the same target
    // are not announced again.
    const bool barShown =
        (_in.replyingTo && (!prev.replyingTo || prev.replyingTo->localId != _in.replyingTo->localId))
        || (_in.editingMessage && (!prev.editingMessage || prev.editingMessage->localId != _in.editingMessage->localId));
    if (_in.replyingTo && (!prev.replyingTo || prev.replyingTo->localId != _in.replyingTo->localId))
        focus = true;
    _applyComposerSeed(prev.composerSeed);
    _typing->setLabel(_in.typingLabel);
    if (focus)
        _focusField();
    _rebuild();
    // The reply or edit bar that appeared is spoken, and the field says what it is for.
    const QString context = contextTitle() ? *contextTitle() + QStringLiteral(": ") + contextPreview() : QString();
    _field->setAccessibleDescription(context);
    if (barShown)
        announceToScreenReader(this, context);
}

void VomoComposer::_applyComposerSeed(const std::optional<QString> &previousSeed)
{
    // Inputs that repeat the previous seed do not fill the field a second time.
    if (!_in.composerSeed || _in.composerSeed->isEmpty() || _in.composerSeed == previousSeed)
        return;
    if (_field->toPlainText().isEmpty()) {
        _setFieldText(*_in.composerSeed);
        _field->moveCursor(QTextCursor::End);
        _seeded = true;
        _focusField();
    }
    QPointer<VomoComposer> guard(this);
    // The seed is reported as used even when existing text kept it out of the field. The report
    // waits for the next turn so that inputs set in response do not arrive in the middle of
    // setInputs().
    QTimer::singleShot(0, this, [guard] {
        if (guard && guard->_in.onSeedConsumed)
            guard->_in.onSeedConsumed();
    });
}

// Replaces the field's text on the program's behalf. _settingText keeps _onFieldChanged() from
// reporting it as typing and the cursor handler from taking the new cursor for the user's choice.
// With _selectionValid off, the next inserted token goes to the end of the text.
void VomoComposer::_setFieldText(const QString &text)
{
    _settingText = true;
    _field->setPlainText(text);
    _lastText = text;
    _selectionValid = false;
    _settingText = false;
    _rebuild();
}

void VomoComposer::_clearFieldIfHolds(const QString &sent)
{
    // Text typed after the send began is the user's: only the sent text itself is cleared.
    if (_field->toPlainText().trimmed() == sent.trimmed())
        _setFieldText(QString());
}

// Marks the whole current text as sent and returns the serial that names the mark. Serials start
// at 1, which leaves 0 to mean "no mark". If "hi" is marked and the user types " you" behind it,
// the range still covers "hi", and clearing it leaves " you". A new mark replaces the previous
// one.
quint64 VomoComposer::_markSent(const QString &text)
{
    QTextCursor range(_field->document());
    range.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    // Typing at the end of the sent text stays outside it; typing before it moves it along.
    range.setKeepPositionOnInsert(true);
    _sentMark = SentMark{range, text, ++_markSerial};
    return _markSerial;
}

void VomoComposer::_clearMarked(quint64 serial, const QString &sent)
{
    // The text did not come from the field as it stood, so there is no range; it is cleared if the
    // field happens to hold the same text.
    if (serial == 0) {
        _clearFieldIfHolds(sent);
        return;
    }
    // A later send has marked the field since, or the mark was already used: this send has nothing
    // left to clear.
    if (!_sentMark || _sentMark->serial != serial)
        return;
    QTextCursor range = _sentMark->range;
    _sentMark.reset();
    // The selection's plain text has ordinary newlines like the field's own text. selectedText()
    // would return paragraph separators, and a message of several lines would not compare equal.
    if (range.selection().toPlainText() != sent)
        return; // the sent text was edited meanwhile: the field is the user's
    _settingText = true;
    // Removing just the range, instead of setting the whole text, keeps what was typed around it
    // and the user's cursor.
    range.removeSelectedText();
    _lastText = _field->toPlainText();
    _selectionValid = false;
    _settingText = false;
    _rebuild();
}

// Carries out a clearing that is still due, so that the next message does not begin with the last
// one. The hand-off may hold one back; a mark that is left afterwards, such as that of a queued
// text, is cleared directly.
void VomoComposer::_releaseHeldClear()
{
    SendHandoff *handoff = SendHandoffScope::maybeOf(this);
    if (handoff && handoff->holding() && _handoffText)
        handoff->releaseHold();
    if (_sentMark)
        _clearMarked(_sentMark->serial, _sentMark->text);
}

// Handles Enter and the send orb. Staged files come before text, and while a send is running a new
// text is queued instead of submitted. The queued text stays visible until its turn comes or until
// the next Enter, where _releaseHeldClear() removes it; a second Enter with nothing new typed
// therefore ends at the empty check.
void VomoComposer::_submitField()
{
    if (_recording)
        return;
    if (_in.attachController && _in.attachController->hasPending()) {
        // The text is irrelevant here: with files pending, submit() sends them with the
        // controller's caption.
        submit(QString());
        return;
    }
    // A sent text still shown in the field is not part of the next message.
    _releaseHeldClear();
    const QString text = _field->toPlainText();
    if (text.trimmed().isEmpty())
        return;
    if (_sending) {
        // An edit is not queued behind a running send; the key press has no effect and the text
        // stays.
        if (_in.editingMessage)
            return;
        _queued.append({text, _markSent(text)});
        return;
    }
    submit(text);
}

void VomoComposer::_onFieldChanged()
{
    const QString text = _field->toPlainText();
    // textChanged also fires for formatting changes, so the text is compared before it counts as
    // typing.
    if (_settingText || text == _lastText)
        return;
    _lastText = text;
    if (!_in.editingMessage)
        _sendTyping(text);
    _rebuild();
}

// Reports typing in the active chat. Each change of the text restarts the pause timer, so "paused"
// follows once kPausedAfter has passed without input; an emptied field reports it immediately.
// Self chats report nothing.
void VomoComposer::_sendTyping(const QString &text)
{
    const std::optional<QString> jid = _port.chat().activeChatJid;
    if (!jid || jid->isEmpty() || _in.isSelfChat)
        return;
    _typingTimer.reset();
    if (!text.isEmpty()) {
        QPointer<VomoComposer> guard(this);
        // The chat is fixed when the timer starts, so the later notice goes to the chat that was
        // typed in.
        const QString to = *jid;
        _typingTimer = _timers.start(kPausedAfter, [guard, to] {
            if (!guard)
                return;
            guard->_port.sendChatState(to, QStringLiteral("paused"));
        });
        _port.sendChatState(*jid, QStringLiteral("composing"));
    } else {
        _port.sendChatState(*jid, QStringLiteral("paused"));
    }
}

// Takes the chat as arguments because setInputs() has already replaced _in when it reports leaving
// the previous one.
void VomoComposer::_leaveTyping(const QString &jid, bool selfChat)
{
    _typingTimer.reset();
    if (!jid.isEmpty() && !selfChat)
        _port.sendChatState(jid, QStringLiteral("gone"));
}

// Governs the orb's look and state. Enter is not bound by it: during a running send _submitField()
// still queues text.
bool VomoComposer::sendEnabled() const
{
    if (_sending || _recording)
        return false;
    return (_in.attachController && _in.attachController->hasPending()) || !_field->toPlainText().trimmed().isEmpty();
}

void VomoComposer::submit(const QString &text)
{
    if (_sending)
        return;
    if (_in.attachController && _in.attachController->hasPending()) {
        _sendPendingAttach();
        return;
    }
    const QString trimmed = text.trimmed();
    // A second Enter while the hand-off still holds the sent text would send it twice.
    if (trimmed.isEmpty() || (_handoffText && _handoffText->trimmed() == trimmed))
        return;
    // A mark makes sense just when the text is the field's exact content. For a text given from
    // elsewhere the serial is 0, and _clearMarked() falls back to comparing trimmed texts.
    _startSend(text, _field->toPlainText() == text ? _markSent(text) : 0);
}

void VomoComposer::_startSend(const QString &text, quint64 serial)
{
    // Set before the coroutine is called, since that begins to run at once; an edit is even
    // finished by the time the call returns, with _sending false again.
    _sending = true;
    _startPulse();
    _rebuild();
    VomoComposerSend::run(QPointer<VomoComposer>(this), text, serial);
}

// Sends the staged files with their caption. It does not use _sending: the controller empties its
// list before its first wait, so a second press finds nothing pending. Errors derived from
// std::exception are caught inside the coroutine, because its task is discarded and nobody would
// see them.
void VomoComposer::_sendPendingAttach()
{
    _startPulse();
    QPointer<VomoAttachController> controller = _in.attachController;
    // Arguments are parameters rather than captures, so they live in the coroutine's frame after
    // this temporary lambda is gone.
    [](QPointer<VomoComposer> self, QPointer<VomoAttachController> c, VomoComposerPort &port) -> QCoro::Task<> {
        try {
            if (c)
                co_await c->send(port);
        } catch (const AttachReadError &e) {
            // The unsent files are staged again; say which one could not be read.
            qWarning().noquote() << "[composer] attachment send failed:" << e.what();
            if (self) {
                // Leaves the file name for the notice: "/a/b/c.png" gives "c.png". Without a slash
                // lastIndexOf() is -1 and the whole string is kept.
                const QString name = e.path().mid(e.path().lastIndexOf(QLatin1Char('/')) + 1);
                self->_notify(vomoPick(texts(self), "Could not read ", "Не удалось прочитать ",
                                       "Не вдалося прочитати ") + name);
            }
        } catch (const std::exception &e) {
            qWarning().noquote() << "[composer] attachment send failed:" << e.what();
        }
    }(QPointer<VomoComposer>(this), controller, _port);
}

void VomoComposer::_startPulse()
{
    // start() does nothing on an animation that is already running, so it is stopped first to make
    // the pulse begin again.
    _pulse->stop();
    _pulse->start();
}

bool VomoComposer::highlighted() const
{
    if (_field->hasFocus() || (_attachBar && _attachBar->captionField()->hasFocus()))
        return true;
    if (_pulse->state() != QAbstractAnimation::Running)
        return false;
    // The strength falls from 1 as the cube of the remaining time. It drops to 0.02 at about 73%
    // of the pulse, so the 320 ms pulse lights the ring for roughly 233 ms.
    const qreal strength = 1.0 - QEasingCurve(QEasingCurve::OutCubic).valueForProgress(_pulse->currentValue().toReal());
    return strength > 0.02;
}

// Answers Escape by closing one thing per call, in the order tested here, and returns whether
// there was one. The order is the priority: with the paste sheet open over staged files, the first
// call closes the sheet and the second drops the files. A false result means that the composer had
// nothing to close.
bool VomoComposer::dismissOverlay()
{
    if (_pasteOverlay && _pasteOverlay->isVisible()) {
        _pasteOverlay->dismiss();
        return true;
    }
    if (_in.attachController && _in.attachController->hasPending()) {
        _in.attachController->cancel();
        return true;
    }
    if (_plusOpen) {
        closePlusMenu();
        return true;
    }
    if (_smileyOpen) {
        closeSmileyPicker();
        return true;
    }
    if (_recording) {
        cancelRecording();
        return true;
    }
    if (_in.editingMessage) {
        _port.dispatch(CancelReply{});
        // Emptied right away rather than when the inputs without the edit arrive.
        _setFieldText(QString());
        return true;
    }
    if (_in.replyingTo) {
        _port.dispatch(CancelReply{});
        return true;
    }
    return false;
}

VomoPopupLayer *VomoComposer::plusLayer() const { return _plusEntry; }
VomoPopupLayer *VomoComposer::smileyLayer() const { return _smileyEntry; }
VomoPopupLayer *VomoComposer::recordingLayer() const { return _recEntry; }
VomoPasteOverlay *VomoComposer::pasteOverlay() const { return _pasteOverlay; }

void VomoComposer::togglePlusMenu()
{
    if (_plusOpen) {
        closePlusMenu();
        return;
    }
    _plusOpen = true;
    // The two popups exclude each other, so the picker's flag and layer go before the menu is
    // shown.
    _smileyOpen = false;
    _removeSmileyOverlay();
    _rebuild();
    QPointer<VomoComposer> self(this);
    // The layer is built on the next turn, after _rebuild() and the current event are done. The
    // flag is tested again because the menu may have been closed in between.
    QTimer::singleShot(0, this, [self] {
        if (self && self->_plusOpen)
            self->_insertPlusOverlay();
    });
}

void VomoComposer::closePlusMenu()
{
    // Between the toggle and the deferred insertion the flag is set without a layer, so both are
    // tested: closing then still resets the flag, and the waiting insertion does nothing.
    if (!_plusOpen && !_plusEntry)
        return;
    _removePlusOverlay();
    if (_plusOpen) {
        _plusOpen = false;
        _rebuild();
    }
}

// Builds the menu layer over the window. Its actions close the menu before they start recording or
// open a file panel, so no menu is left standing over them. Each one checks self, as the menu does
// not belong to the composer.
void VomoComposer::_insertPlusOverlay()
{
    _removePlusOverlay();
    QWidget *window = this->window();
    QPointer<VomoComposer> self(this);
    auto *menu = new VomoPlusMenu(
        [self] {
            if (!self)
                return;
            self->closePlusMenu();
            self->startRecording();
        },
        [self] {
            if (!self)
                return;
            self->closePlusMenu();
            self->attach(QStringLiteral("image/*"));
        },
        [self] {
            if (!self)
                return;
            self->closePlusMenu();
            self->attach(QString());
        });
    QPointer<QWidget> anchor = _attachButton;
    _plusEntry = new VomoPopupLayer(
        window, menu,
        [anchor, window](const QSize &size) -> std::optional<QPoint> {
            if (!anchor || !anchor->isVisible())
                return std::nullopt;
            // The card's bottom-left corner sits 10 px above the attach button's top-left corner.
            const QPoint at = anchor->mapTo(window, QPoint(0, 0));
            const int pad = VomoPlusMenu::kShadowPad;
            // The pad is the shadow margin around the card. With the button at y 700, a height of
            // 200 and a pad of 12, the top is 700 - 10 - 188 = 502, and the card's visible bottom
            // lies at 502 + 188 = 690.
            return QPoint(at.x() - pad, at.y() - 10 - (size.height() - pad));
        },
        [self] {
            if (self)
                self->closePlusMenu();
        });
    _plusEntry->setPassThrough(_attachButton);
}

void VomoComposer::_removePlusOverlay()
{
    if (!_plusEntry)
        return;
    _plusEntry->retire();
    _plusEntry = nullptr;
}

void VomoComposer::toggleSmileyPicker()
{
    if (_smileyOpen) {
        closeSmileyPicker();
        return;
    }
    closePlusMenu();
    _smileyOpen = true;
    _rebuild();
    QPointer<VomoComposer> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self && self->_smileyOpen)
            self->_insertSmileyOverlay();
    });
}

void VomoComposer::closeSmileyPicker()
{
    if (!_smileyOpen && !_smileyEntry)
        return;
    _removeSmileyOverlay();
    if (_smileyOpen) {
        _smileyOpen = false;
        _rebuild();
    }
}

// Works like _insertPlusOverlay(), but is placed by the frame, and the picker is made as wide as
// the frame.
void VomoComposer::_insertSmileyOverlay()
{
    _removeSmileyOverlay();
    QWidget *window = this->window();
    QPointer<VomoComposer> self(this);
    auto *picker = new VomoSmileyPicker(
        [self](const QString &id) {
            if (self)
                self->insertSmileyToken(id);
        },
        [self] {
            if (self)
                self->closeSmileyPicker();
        });
    if (_frame->width() > 0)
        picker->setPanelWidth(_frame->width());
    QPointer<QWidget> frame = _frame;
    QPointer<VomoSmileyPicker> guard = picker;
    _smileyEntry = new VomoPopupLayer(
        window, picker,
        [frame, window, guard](const QSize &size) -> std::optional<QPoint> {
            if (!frame || !frame->isVisible())
                return std::nullopt;
            const QPoint at = frame->mapTo(window, QPoint(0, 0));
            const int pad = VomoSmileyPicker::kShadowPad;
            // The frame's width may have changed since the picker was built, so it is matched
            // again whenever the position is computed.
            if (guard && frame->width() > 0 && guard->panelRect().width() != frame->width())
                guard->setPanelWidth(frame->width());
            // The passed size was measured before the width was adjusted; the picker's own hint is
            // read anew because its height may depend on the width.
            const QSize real = guard ? guard->sizeHint() : size;
            return QPoint(at.x() - pad, at.y() - 4 - (real.height() - pad));
        },
        [self] {
            if (self)
                self->closeSmileyPicker();
        });
    _smileyEntry->setPassThrough(_smileyButton);
}

void VomoComposer::_removeSmileyOverlay()
{
    if (!_smileyEntry)
        return;
    _smileyEntry->retire();
    _smileyEntry = nullptr;
}

// Inserts at the user's cursor, replacing a selection, or at the end of the text when the user has
// not placed one since the text was last set. _settingText silences _onFieldChanged(), so the
// callers report typing and rebuild themselves.
void VomoComposer::_insertAtSelection(const QString &text)
{
    QTextCursor cursor = _field->textCursor();
    if (!_selectionValid)
        cursor.movePosition(QTextCursor::End);
    _settingText = true;
    cursor.insertText(text);
    _field->setTextCursor(cursor);
    _settingText = false;
    // The cursor now stands behind the inserted text, so a second token follows the first.
    _selectionValid = true;
    _lastText = _field->toPlainText();
}

void VomoComposer::insertSmileyToken(const QString &id)
{
    // The id is written between colons: "wave" becomes ":wave:".
    _insertAtSelection(QLatin1Char(':') + id + QLatin1Char(':'));
    closeSmileyPicker();
    _focusField();
    _sendTyping(_field->toPlainText());
    _rebuild();
}

void VomoComposer::insertMention()
{
    _insertAtSelection(QStringLiteral("@"));
    _focusField();
    _sendTyping(_field->toPlainText());
    _rebuild();
}

void VomoComposer::attach(const QString &accept)
{
    if (!_port.chat().activeChatJid || !_in.attachController)
        return;
    QPointer<VomoComposer> self(this);
    QList<AttachFileRef> chosen;
    if (_picker)
        chosen = _picker(accept);
    else if (accept == QLatin1String("image/*"))
        chosen = pickAttachImages(window());
    else
        chosen = pickAttachFile(window());
    // The open panel runs its own event loop: the composer may be gone when it returns.
    if (self && !chosen.isEmpty() && _in.attachController)
        _in.attachController->stage(chosen);
}

void VomoComposer::presentPasteOverlay()
{
    // One paste sheet at a time: the pointer stays set until the sheet's closing callback resets
    // it.
    if (!_in.attachController || !_in.attachController->hasPending() || _pasteOverlay)
        return;
    QPointer<VomoComposer> self(this);
    _pasteOverlay = showVomoPasteOverlay(this, _in.attachController, _port, [self] {
        if (self)
            self->_pasteOverlay = nullptr;
    });
}

void VomoComposer::setVoiceRecorder(std::shared_ptr<VoiceRecorder> recorder)
{
    // The replaced recorder is disposed of here, unless the same one is passed in again.
    if (_recorder && _recorder != recorder)
        _recorder->dispose();
    _recorder = std::move(recorder);
}

std::shared_ptr<VoiceRecorder> VomoComposer::_recorderOr()
{
    if (!_recorder)
        _recorder = std::make_shared<VoiceRecorder>();
    return _recorder;
}

void VomoComposer::_notify(const QString &text)
{
    if (_toast)
        _toast(text);
    else
        showComposerToast(this, text);
}

// The recording flow; every step after a wait checks that the composer still exists.
struct VomoComposerRecord {
    static QCoro::Task<> start(QPointer<VomoComposer> self);
    static QCoro::Task<> stop(QPointer<VomoComposer> self, std::shared_ptr<VoiceRecorder> rec, int generation);
    static QCoro::Task<> cancel(QPointer<VomoComposer> self, std::shared_ptr<VoiceRecorder> rec);
};

// Asks for permission, starts the recorder and then shows the recording state. _recording becomes
// true at the very end, so _recStarting blocks a second start during the waits, and each way out
// with the composer still alive resets it. The local shared pointer keeps the recorder alive if
// the composer goes away meanwhile.
QCoro::Task<> VomoComposerRecord::start(QPointer<VomoComposer> self)
{
    if (!self || self->_recording || self->_recStarting)
        co_return;
    self->_recStarting = true;
    // setInputs() raises the counter when the chat changes; comparing it after the waits shows
    // whether this recording still belongs to the open chat.
    const int generation = self->_recGeneration;
    std::shared_ptr<VoiceRecorder> rec = self->_recorderOr();
    const bool allowed = co_await rec->hasPermission();
    if (!self)
        co_return;
    if (!allowed) {
        self->_recStarting = false;
        self->_notify(vomoPick(texts(self), "Microphone permission denied", "Нет доступа к микрофону",
                               "Немає доступу до мікрофона"));
        co_return;
    }
    if (!rec->hasMicrophone()) {
        self->_recStarting = false;
        self->_notify(vomoPick(texts(self), "No microphone found", "Микрофон не найден", "Мікрофон не знайдено"));
        co_return;
    }
    bool started = false;
    try {
        co_await rec->start();
        started = true;
    } catch (const std::exception &e) {
        qWarning().noquote() << "[composer] recording did not start:" << e.what();
    }
    if (!self)
        co_return;
    // Reset before the outcome is judged, so a failed or outdated start does not block the next
    // one.
    self->_recStarting = false;
    if (!started) {
        self->_notify(vomoPick(texts(self), "Could not start recording", "Не удалось начать запись",
                               "Не вдалося почати запис"));
        co_return;
    }
    if (generation != self->_recGeneration || self->_recorder != rec) {
        // The chat changed while the recorder was starting.
        co_await rec->cancel();
        co_return;
    }
    self->closePlusMenu();
    self->_recording = true;
    self->_rebuild();
    QTimer::singleShot(0, self, [self] {
        if (self && self->_recording)
            self->_insertRecOverlay();
    });
}

QCoro::Task<> VomoComposerRecord::stop(QPointer<VomoComposer> self, std::shared_ptr<VoiceRecorder> rec, int generation)
{
    QString path;
    try {
        path = co_await rec->stop();
    } catch (const std::exception &e) {
        qWarning().noquote() << "[composer] recording did not finish:" << e.what();
        // stopRecording() has already put the composer back, so there is nothing to undo and no
        // file to send.
        co_return;
    }
    if (!self || generation != self->_recGeneration) {
        // Nobody to send it for, or another chat is open now: the file is not kept.
        QFile::remove(path);
        co_return;
    }
    self->_port.dispatch(SendVoiceMessage{path});
}

// Waits for the recorder before it takes the bar down, unlike stopRecording(), which does so
// first. The chat may have changed during the wait and ended the recording state itself, which is
// why the flag is tested.
QCoro::Task<> VomoComposerRecord::cancel(QPointer<VomoComposer> self, std::shared_ptr<VoiceRecorder> rec)
{
    co_await rec->cancel();
    if (!self)
        co_return;
    self->_removeRecOverlay();
    if (self->_recording) {
        self->_recording = false;
        self->_rebuild();
    }
}

void VomoComposer::startRecording() { VomoComposerRecord::start(QPointer<VomoComposer>(this)); }

void VomoComposer::stopRecording()
{
    if (!_recording)
        return;
    // The composer returns to normal at once, while the recorder finishes its file in the
    // background.
    _removeRecOverlay();
    _recording = false;
    _rebuild();
    // The generation is passed by value now, so a chat change while the file is being finished
    // makes stop() discard it.
    VomoComposerRecord::stop(QPointer<VomoComposer>(this), _recorderOr(), _recGeneration);
}

void VomoComposer::cancelRecording()
{
    if (!_recording)
        return;
    VomoComposerRecord::cancel(QPointer<VomoComposer>(this), _recorderOr());
}

// Places the recording bar above the frame. The other two layers are given a closing callback as
// last argument; this one gets none, so the recording ends through the bar's buttons, Escape or a
// change of chat.
void VomoComposer::_insertRecOverlay()
{
    _removeRecOverlay();
    QWidget *window = this->window();
    QPointer<VomoComposer> self(this);
    auto *bar = new VomoRecordingBar(
        [self] {
            if (self)
                self->stopRecording();
        },
        [self] {
            if (self)
                self->cancelRecording();
        });
    QPointer<QWidget> frame = _frame;
    _recEntry = new VomoPopupLayer(
        window, bar,
        [frame, window](const QSize &size) -> std::optional<QPoint> {
            if (!frame || !frame->isVisible())
                return std::nullopt;
            // Left edge 16 px right of the frame's corner, bottom edge 4 px above it.
            const QPoint at = frame->mapTo(window, QPoint(0, 0));
            const int pad = VomoRecordingBar::kShadowPad;
            return QPoint(at.x() + 16 - pad, at.y() - 4 - (size.height() - pad));
        },
        {});
}

void VomoComposer::_removeRecOverlay()
{
    if (!_recEntry)
        return;
    _recEntry->retire();
    _recEntry = nullptr;
}

void VomoComposer::_focusField()
{
    // The field is disabled during a recording, when it must not take the focus.
    if (_field->isEnabled())
        _field->setFocus(Qt::OtherFocusReason);
}

QString VomoComposer::replyLabel(const QString &name, bool isOutgoing)
{
    const auto &t = AppLocalizations::of();
    if (isOutgoing)
        return vomoPick(t, "Replying to yourself", "Ответ себе", "Відповідь собі");
    return vomoPick(t, "Replying to ", "Ответ для ", "Відповідь для ") + name;
}

QString VomoComposer::hintText() const
{
    const auto &t = texts(this);
    const QString &name = _in.peerName;
    // The self chat is tested first, so it keeps its hint during an edit or a reply as well.
    if (_in.isSelfChat)
        return vomoPick(t, "Write a note…", "Напишите заметку…", "Напишіть нотатку…");
    if (_in.editingMessage)
        return vomoPick(t, "Edit message…", "Изменить сообщение…", "Редагувати повідомлення…");
    if (!_in.replyingTo)
        return vomoPick(t, "Message ", "Сообщение для ", "Повідомлення для ") + name;
    return vomoPick(t, "Reply to ", "Ответ для ", "Відповідь для ") + name + QStringLiteral("…");
}

std::optional<QString> VomoComposer::contextTitle() const
{
    // An edit takes precedence over a reply, here and in contextPreview(), so that title and
    // preview describe the same message.
    if (_in.editingMessage)
        return vomoPick(texts(this), "Editing message", "Редактирование", "Редагування");
    if (_in.replyingTo)
        return replyLabel(_in.peerName, _in.replyingTo->isOutgoing);
    return std::nullopt;
}

QString VomoComposer::contextPreview() const
{
    if (_in.editingMessage)
        return _in.editingMessage->body;
    if (_in.replyingTo)
        return _in.replyingTo->body;
    return {};
}

int VomoComposer::_fieldHeight() const
{
    const QFontMetricsF fm(_field->font());
    const qreal lineH = std::max<qreal>(kFieldMinHeight, kFieldFontPx * kLineHeight);
    // The floor of 40 keeps the division below meaningful while the viewport has no real width
    // yet.
    const qreal width = std::max(40, _field->viewport()->width());
    int lines = 0;
    for (QTextBlock b = _field->document()->begin(); b.isValid(); b = b.next()) {
        const QTextLayout *layout = b.layout();
        // A laid-out block knows its wrapped lines. For others they are estimated from the width:
        // 450 px of text in a 200 px field gives int(2.25) + 1 = 3, and an empty block gives 1.
        lines += layout && layout->lineCount() > 0 ? layout->lineCount()
                                                   : std::max(1, int(fm.horizontalAdvance(b.text()) / width) + 1);
    }
    // Rounded up so that the last line is not cut, then held within the limits. At 21.99 px a
    // line, three lines need 65.97 and get 66.
    return std::clamp(int(std::ceil(std::max(1, lines) * lineH)), kFieldMinHeight, kFieldMaxHeight);
}

// Brings the widgets in line with the current state. It can be called at any moment after
// construction and repeatedly, since it derives everything from _in, the flags, the field and the
// controller. Code that changes one of these has to call it, or the buttons, hint and height stay
// as they were.
void VomoComposer::_rebuild()
{
    // The field sits inside the painted frame: no box of its own, whatever the application's style sheet says.
    const QString fieldStyle = QStringLiteral("QPlainTextEdit{border:none;background:transparent;color:%1;}")
                                   .arg(_theme->colors().text.name());
    // Setting a style sheet makes Qt style the widget afresh, so it is done just when the colour
    // has changed.
    if (_field->styleSheet() != fieldStyle)
        _field->setStyleSheet(fieldStyle);
    const auto &t = texts(this);
    const bool staged = _in.attachController && _in.attachController->hasPending();
    _field->setPlaceholderText(hintText());
    _field->setEnabled(!_recording);
    // With files staged the attachment bar's caption field takes the place of this one.
    _field->setVisible(!staged);
    _stagedSpacer->setVisible(staged);
    const int h = _fieldHeight();
    // During an animation the height it is heading for counts, not the current one. Typing on the
    // same line therefore does not restart it.
    const int target = _heightAnim->state() == QAbstractAnimation::Running ? _heightAnim->endValue().toInt()
                                                                             : _field->height();
    if (target != h) {
        // Below the maximum height the field grows instead of scrolling, so the scroll bar is
        // allowed just at the limit.
        _field->setVerticalScrollBarPolicy(h >= kFieldMaxHeight ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        _heightAnim->stop();
        if (isVisible()) {
            // The frame follows the field's height over 280 ms.
            _heightAnim->setStartValue(_field->height());
            _heightAnim->setEndValue(h);
            _heightAnim->start();
        } else {
            _field->setFixedHeight(h);
            updateGeometry();
        }
    }
    const auto &c = _theme->colors();
    QPalette pal = _field->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, c.text);
    pal.setColor(QPalette::PlaceholderText, c.textMuted);
    _field->setPalette(pal);
    _field->viewport()->setAutoFillBackground(false);

    _attachButton->setTooltipText(vomoPick(t, "Attach", "Вложение", "Вкладення"));
    _attachButton->setActive(_plusOpen);
    _smileyButton->setTooltipText(vomoPick(t, "Emoji", "Смайлы", "Смайли"));
    _smileyButton->setActive(_smileyOpen);
    _lockButton->setTooltipText(vomoPick(t, "Encrypted", "Шифрование", "Шифрування"));
    _lockButton->setVisible(_in.showDemoChrome && !_in.isSelfChat);
    _mentionButton->setTooltipText(vomoPick(t, "Mention", "Упоминание", "Згадка"));
    _mentionButton->setVisible(_in.showDemoChrome);

    const auto title = contextTitle();
    _contextBar->setVisible(title.has_value());
    if (title)
        _contextBar->setContent(*title, contextPreview());
    // The cast relies on the constructor, which stores a SendGlyph in _sendGlyph.
    static_cast<SendGlyph *>(_sendGlyph)->setEditing(bool(_in.editingMessage));
    _sendButton->setOrbEnabled(sendEnabled());
    _sendButton->setAccessibleName(_in.editingMessage ? vomoPick(t, "Save", "Сохранить", "Зберегти")
                                                      : vomoPick(t, "Send", "Отправить", "Надіслати"));
    _frame->setProperty("recording", _recording);
    update();
}

QSize VomoComposer::sizeHint() const
{
    const QSize frame = _frame->sizeHint();
    // The 24 and the 8 match the strip's margins of 12 at each side and 4 above and below. A frame
    // 400 px wide gives 424; one of 250 gives 274 and is raised to 320.
    return {std::max(320, frame.width() + 24), frame.height() + 20 + 8};
}

void VomoComposer::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Moving in by half a pixel centres the 1 px border on whole pixels and keeps it crisp.
    const QRectF box = QRectF(_frame->geometry()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = VomoLayout::composerCornerRadius();
    const bool hi = highlighted();
    if (hi) {
        QColor ring = c.focusRing;
        ring.setAlphaF(ring.alphaF() * c.focusRingOpacity);
        p.setPen(QPen(ring, 4));
        p.setBrush(Qt::NoBrush);
        // The 4 px pen runs 1 px outside the box, so it reaches from 1 px inside to 3 px outside.
        // The box is painted afterwards and covers the inner part.
        p.drawRoundedRect(box.adjusted(-1, -1, 1, 1), radius + 1, radius + 1);
    }
    // Set after the ring is drawn, so a recording dims the box and its border but not the ring.
    p.setOpacity(_recording ? 0.5 : 1.0);
    p.setPen(QPen(hi ? c.accent : c.inputBorder, 1));
    p.setBrush(c.fieldBg);
    p.drawRoundedRect(box, radius, radius);
}

bool VomoComposer::eventFilter(QObject *watched, QEvent *event)
{
    // highlighted() looks at the caption's focus too, so the ring is repainted. The event itself
    // goes on unchanged.
    if (_attachBar && watched == _attachBar->captionField() &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    if (watched == _field) {
        if (event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            // A held Enter repeats the key press; letting repeats pass here keeps one long press
            // from submitting several times.
            if (key->isAutoRepeat() || _recording)
                return false;
            if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
                return false;
            if (key->modifiers() & Qt::ShiftModifier)
                return false;
            // During a running send the text is queued, never turned into a line break of the next one.
            _submitField();
            // Reporting the key as handled keeps the field from adding a line break.
            return true;
        }
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            // A click chooses an insertion point even where the cursor already stood, in which
            // case cursorPositionChanged does not fire.
            if (event->type() == QEvent::FocusIn && static_cast<QFocusEvent *>(event)->reason() == Qt::MouseFocusReason)
                _selectionValid = true;
            update();
        }
        // A new width wraps the text differently and may change the height. The rebuild waits
        // until the resize is over; its own height changes come back through here, and end once
        // the height matches the text.
        if (event->type() == QEvent::Resize)
            QTimer::singleShot(0, this, [this] { _rebuild(); });
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace ostrel
