#include "presentation/composer/vomo_composer.h"

#include "l10n/app_localizations.h"
#include "presentation/chat_pane/send_handoff.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/composer/vomo_attach_controller.h"
#include "presentation/composer/vomo_composer_icon_button.h"
#include "presentation/composer/vomo_reply_bar.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_glyphs.h"
#include "presentation/widgets/vomo_lime_orb.h"

#include <QDebug>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

constexpr int kPulseMs = 320;
constexpr int kButton = 32;
constexpr int kGlyph = 18;
constexpr qreal kFieldFontPx = 15;
constexpr qreal kLineHeight = 1.466;

const AppLocalizations &texts(const QObject *o) { return AppLocalizations::of(o); }

// The glyph inside the send orb: "send", or "check" while editing.
class SendGlyph : public QWidget {
public:
    explicit SendGlyph(QWidget *parent = nullptr) : QWidget(parent), _theme(new VomoThemeLink(this))
    {
        setFixedSize(16, 16);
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

// The line shown in place of the field while files are staged.
class StagedNote : public QWidget {
public:
    StagedNote(VomoAttachController *const &controller, QWidget *parent)
        : QWidget(parent), _controller(controller), _theme(new VomoThemeLink(this))
    {
        setFixedHeight(VomoComposer::kFieldMinHeight);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!_controller)
            return;
        QPainter p(this);
        p.setFont(VomoType::sansStyle(13).font());
        p.setPen(_theme->colors().textSecondary);
        QStringList names;
        for (const auto &f : _controller->files())
            names << f.name();
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                   p.fontMetrics().elidedText(names.join(QStringLiteral(", ")), Qt::ElideRight, width()));
    }

private:
    VomoAttachController *const &_controller;
    VomoThemeLink *_theme;
};

} // namespace

// The asynchronous text send; every step after a wait checks that the composer still exists.
struct VomoComposerSend {
    static QCoro::Task<> run(QPointer<VomoComposer> self, QString raw);
};

QCoro::Task<> VomoComposerSend::run(QPointer<VomoComposer> self, QString raw)
{
    const QString text = raw.trimmed();
    VomoComposerPort &port = self->_port;
    QPointer<SendHandoff> handoff;
    bool failed = false;
    try {
        const VomoComposerChat chat = port.chat();
        if (chat.activeChatJid)
            port.sendChatState(*chat.activeChatJid, QStringLiteral("active"));
        if (chat.editingMessage) {
            port.dispatch(EditMessage{raw});
            self->_clearFieldIfHolds(raw);
        } else {
            std::optional<QString> replyTo;
            if (chat.replyingTo && chat.replyingTo->stanzaId && !chat.replyingTo->stanzaId->isEmpty())
                replyTo = chat.replyingTo->stanzaId;
            handoff = SendHandoffScope::maybeOf(self);
            if (handoff) {
                self->_handoffText = raw;
                handoff->begin([self, raw] {
                    if (!self)
                        return;
                    if (self->_handoffText == raw)
                        self->_handoffText.reset();
                    self->_clearFieldIfHolds(raw);
                });
            } else {
                self->_clearFieldIfHolds(raw);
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
    }
}

VomoComposer::VomoComposer(VomoComposerPort &port, VomoComposerInputs inputs, QWidget *parent,
                           VomoTimerSource &timers)
    : QWidget(parent), _port(port), _timers(timers), _in(std::move(inputs)), _field(new QPlainTextEdit),
      _contextBar(new VomoContextBar), _typing(new VomoComposerTyping), _frame(new QWidget),
      _theme(new VomoThemeLink(this, [this] { _rebuild(); })), _pulse(new QVariantAnimation(this))
{
    _frame->setObjectName(QStringLiteral("composerFrame"));
    _frame->setAttribute(Qt::WA_TranslucentBackground);
    _field->setFrameShape(QFrame::NoFrame);
    _field->setFont(VomoType::sansStyle(kFieldFontPx).font());
    _field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _field->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _field->document()->setDocumentMargin(0);
    _field->setTabChangesFocus(true);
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
    _sendButton->setTapAction([this] { submit(_field->toPlainText()); });
    _stagedNote = new StagedNote(_in.attachController, this);
    _contextBar->setOnClose([this] { _port.dispatch(CancelReply{}); });

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    row->addWidget(_attachButton, 0, Qt::AlignBottom);
    row->addWidget(_field, 1, Qt::AlignVCenter);
    row->addWidget(_stagedNote, 1, Qt::AlignVCenter);
    row->addWidget(_smileyButton, 0, Qt::AlignBottom);
    row->addWidget(_lockButton, 0, Qt::AlignBottom);
    row->addWidget(_mentionButton, 0, Qt::AlignBottom);
    row->addSpacing(8);
    row->addWidget(_sendButton, 0, Qt::AlignBottom);
    auto *frameLayout = new QVBoxLayout(_frame);
    frameLayout->setContentsMargins(8, 6, 8, 6);
    frameLayout->setSpacing(6);
    frameLayout->addWidget(_contextBar);
    frameLayout->addLayout(row);
    auto *strip = new QVBoxLayout(this);
    strip->setContentsMargins(12, 4, 12, 4);
    strip->setSpacing(0);
    strip->addWidget(_frame);
    strip->addWidget(_typing);

    _pulse->setStartValue(0.0);
    _pulse->setEndValue(1.0);
    _pulse->setDuration(kPulseMs);
    connect(_pulse, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(_pulse, &QVariantAnimation::finished, this, [this] { update(); });

    // Escape stack, attachment controller, seed.
    _unregisterEsc = _in.unregisterEscOverlay;
    QPointer<VomoComposer> guard(this);
    _escOverlay = std::make_shared<std::function<bool()>>([guard] { return guard && guard->dismissOverlay(); });
    if (_in.registerEscOverlay)
        _in.registerEscOverlay(_escOverlay);
    _bindAttach(_in.attachController);
    // A composer made while an edit is open starts with the edited text.
    if (_in.editingMessage) {
        _setFieldText(_in.editingMessage->body);
        _field->moveCursor(QTextCursor::End);
    }
    _applyComposerSeed(std::nullopt);
    _typing->setLabel(_in.typingLabel);
    _rebuild();
    QTimer::singleShot(0, this, [this] {
        if (_in.replyingTo || _in.editingMessage || _seeded || !_in.chatJid.isEmpty())
            _focusField();
        else
            _field->clearFocus();
    });
}

VomoComposer::~VomoComposer()
{
    _unbindAttach(_in.attachController);
    _leaveTyping(_in.chatJid, _in.isSelfChat);
    if (_unregisterEsc)
        _unregisterEsc(_escOverlay);
    _typingTimer.reset();
    _field->removeEventFilter(this);
    disconnect(_field, nullptr, this, nullptr);
}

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
    connect(controller, &VomoAttachController::changed, this, &VomoComposer::_rebuild);
}

void VomoComposer::_unbindAttach(VomoAttachController *controller)
{
    // The controller may already be gone when the pane tears down.
    if (!controller || controller != _boundAttach.data())
        return;
    _boundAttach = nullptr;
    controller->unbindComposer();
    disconnect(controller, nullptr, this, nullptr);
}

void VomoComposer::setInputs(VomoComposerInputs next)
{
    VomoComposerInputs prev = std::move(_in);
    _in = std::move(next);
    bool focus = false;
    if (_in.chatJid != prev.chatJid) {
        _leaveTyping(prev.chatJid, prev.isSelfChat);
        _handoffText.reset();
        _setFieldText(QString());
        _plusOpen = false;
        if (_in.attachController)
            _in.attachController->cancel();
        focus = true;
    }
    if (_in.attachController != prev.attachController) {
        _unbindAttach(prev.attachController);
        _bindAttach(_in.attachController);
    }
    if (_in.editingMessage &&
        (!prev.editingMessage || prev.editingMessage->localId != _in.editingMessage->localId)) {
        _setFieldText(_in.editingMessage->body);
        _field->moveCursor(QTextCursor::End);
        focus = true;
    }
    if (prev.editingMessage && !_in.editingMessage)
        _setFieldText(QString());
    if (_in.replyingTo && (!prev.replyingTo || prev.replyingTo->localId != _in.replyingTo->localId))
        focus = true;
    _applyComposerSeed(prev.composerSeed);
    _typing->setLabel(_in.typingLabel);
    if (focus)
        _focusField();
    _rebuild();
}

void VomoComposer::_applyComposerSeed(const std::optional<QString> &previousSeed)
{
    if (!_in.composerSeed || _in.composerSeed->isEmpty() || _in.composerSeed == previousSeed)
        return;
    if (_field->toPlainText().isEmpty()) {
        _setFieldText(*_in.composerSeed);
        _field->moveCursor(QTextCursor::End);
        _seeded = true;
        _focusField();
    }
    QPointer<VomoComposer> guard(this);
    QTimer::singleShot(0, this, [guard] {
        if (guard && guard->_in.onSeedConsumed)
            guard->_in.onSeedConsumed();
    });
}

void VomoComposer::_setFieldText(const QString &text)
{
    _settingText = true;
    _field->setPlainText(text);
    _lastText = text;
    _settingText = false;
    _rebuild();
}

void VomoComposer::_clearFieldIfHolds(const QString &sent)
{
    // Text typed after the send began is the user's: only the sent text itself is cleared.
    if (_field->toPlainText().trimmed() == sent.trimmed())
        _setFieldText(QString());
}

void VomoComposer::_onFieldChanged()
{
    const QString text = _field->toPlainText();
    if (_settingText || text == _lastText)
        return;
    _lastText = text;
    if (!_in.editingMessage)
        _sendTyping(text);
    _rebuild();
}

void VomoComposer::_sendTyping(const QString &text)
{
    const std::optional<QString> jid = _port.chat().activeChatJid;
    if (!jid || jid->isEmpty() || _in.isSelfChat)
        return;
    _typingTimer.reset();
    if (!text.isEmpty()) {
        QPointer<VomoComposer> guard(this);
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

void VomoComposer::_leaveTyping(const QString &jid, bool selfChat)
{
    _typingTimer.reset();
    if (!jid.isEmpty() && !selfChat)
        _port.sendChatState(jid, QStringLiteral("gone"));
}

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
    _sending = true;
    _startPulse();
    _rebuild();
    VomoComposerSend::run(QPointer<VomoComposer>(this), text);
}

void VomoComposer::_sendPendingAttach()
{
    _startPulse();
    QPointer<VomoAttachController> controller = _in.attachController;
    [](QPointer<VomoAttachController> c, VomoComposerPort &port) -> QCoro::Task<> {
        try {
            if (c)
                co_await c->send(port);
        } catch (const std::exception &e) {
            qWarning().noquote() << "[composer] attachment send failed:" << e.what();
        }
    }(controller, _port);
}

void VomoComposer::_startPulse()
{
    _pulse->stop();
    _pulse->start();
}

bool VomoComposer::highlighted() const
{
    if (_field->hasFocus())
        return true;
    if (_pulse->state() != QAbstractAnimation::Running)
        return false;
    const qreal strength = 1.0 - QEasingCurve(QEasingCurve::OutCubic).valueForProgress(_pulse->currentValue().toReal());
    return strength > 0.02;
}

bool VomoComposer::dismissOverlay()
{
    if (_in.attachController && _in.attachController->hasPending()) {
        _in.attachController->cancel();
        return true;
    }
    if (_plusOpen) {
        _plusOpen = false;
        _rebuild();
        return true;
    }
    if (_smileyOpen) {
        _smileyOpen = false;
        _rebuild();
        return true;
    }
    if (_recording) {
        _recording = false;
        _rebuild();
        return true;
    }
    if (_in.editingMessage) {
        _port.dispatch(CancelReply{});
        _setFieldText(QString());
        return true;
    }
    if (_in.replyingTo) {
        _port.dispatch(CancelReply{});
        return true;
    }
    return false;
}

void VomoComposer::togglePlusMenu()
{
    _plusOpen = !_plusOpen;
    if (_plusOpen)
        _smileyOpen = false;
    _rebuild();
}

void VomoComposer::toggleSmileyPicker()
{
    _smileyOpen = !_smileyOpen;
    if (_smileyOpen)
        _plusOpen = false;
    _rebuild();
}

void VomoComposer::_focusField()
{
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
    const qreal width = std::max(40, _field->viewport()->width());
    int lines = 0;
    for (QTextBlock b = _field->document()->begin(); b.isValid(); b = b.next()) {
        const QTextLayout *layout = b.layout();
        lines += layout && layout->lineCount() > 0 ? layout->lineCount()
                                                   : std::max(1, int(fm.horizontalAdvance(b.text()) / width) + 1);
    }
    return std::clamp(int(std::ceil(std::max(1, lines) * lineH)), kFieldMinHeight, kFieldMaxHeight);
}

void VomoComposer::_rebuild()
{
    // The field sits inside the painted frame: no box of its own, whatever the application's style sheet says.
    const QString fieldStyle = QStringLiteral("QPlainTextEdit{border:none;background:transparent;color:%1;}")
                                   .arg(_theme->colors().text.name());
    if (_field->styleSheet() != fieldStyle)
        _field->setStyleSheet(fieldStyle);
    const auto &t = texts(this);
    const bool staged = _in.attachController && _in.attachController->hasPending();
    _field->setPlaceholderText(hintText());
    _field->setEnabled(!_recording);
    _field->setVisible(!staged);
    _stagedNote->setVisible(staged);
    const int h = _fieldHeight();
    if (_field->height() != h) {
        _field->setFixedHeight(h);
        _field->setVerticalScrollBarPolicy(h >= kFieldMaxHeight ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        updateGeometry();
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
    static_cast<SendGlyph *>(_sendGlyph)->setEditing(bool(_in.editingMessage));
    _sendButton->setOrbEnabled(sendEnabled());
    _frame->setProperty("recording", _recording);
    update();
}

QSize VomoComposer::sizeHint() const
{
    const QSize frame = _frame->sizeHint();
    return {std::max(320, frame.width() + 24), frame.height() + 20 + 8};
}

void VomoComposer::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(_frame->geometry()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = VomoLayout::composerCornerRadius();
    const bool hi = highlighted();
    if (hi) {
        QColor ring = c.focusRing;
        ring.setAlphaF(ring.alphaF() * c.focusRingOpacity);
        p.setPen(QPen(ring, 4));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(-1, -1, 1, 1), radius + 1, radius + 1);
    }
    p.setOpacity(_recording ? 0.5 : 1.0);
    p.setPen(QPen(hi ? c.accent : c.inputBorder, 1));
    p.setBrush(c.fieldBg);
    p.drawRoundedRect(box, radius, radius);
}

bool VomoComposer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _field) {
        if (event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            if (key->isAutoRepeat() || _recording || _sending)
                return false;
            if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
                return false;
            if (key->modifiers() & Qt::ShiftModifier)
                return false;
            submit(_field->toPlainText());
            return true;
        }
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
            update();
        if (event->type() == QEvent::Resize)
            QTimer::singleShot(0, this, [this] { _rebuild(); });
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace ostrel
