/*
 * Draws a message box with a text field and an optional typing line, and sends the field's text.
 * The pane's inputs arrive through _apply, which keeps the latest set in _inputs; painting, sizing
 * and submit read them from there. _fieldHeight gives one height to sizeHint, resizeEvent and
 * paintEvent, so the painted box and the field inside it stay aligned. Return reaches submit
 * through an event filter on the field.
 */
#include "presentation/chat_pane/vomo_plain_composer.h"

#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/chat_pane/send_handoff.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBlock>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {
constexpr int kPad = 10;
constexpr int kFieldInset = 8;
} // namespace

VomoPlainComposer::VomoPlainComposer(VomoChatPane &pane, QWidget *parent)
    : QWidget(parent), _pane(pane), _field(new QPlainTextEdit(this)), _theme(new VomoThemeLink(this, [this] {
          _field->setStyleSheet(QStringLiteral("QPlainTextEdit{border:none;background:transparent;color:%1;}")
                                    .arg(_theme->colors().text.name()));
      }))
{
    _field->setFont(VomoType::sansStyle(13).font());
    _field->setFrameShape(QFrame::NoFrame);
    _field->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _field->setStyleSheet(QStringLiteral("QPlainTextEdit{border:none;background:transparent;color:%1;}")
                              .arg(_theme->colors().text.name()));
    _field->document()->setDocumentMargin(2);
    _field->installEventFilter(this);
    // More text can mean more lines: updateGeometry asks the parent layout for the new height, and
    // the direct resizeEvent call places the field at once even if the strip keeps its size. The
    // handler ignores its argument, so null is fine.
    connect(_field->document(), &QTextDocument::contentsChanged, this, [this] {
        updateGeometry();
        resizeEvent(nullptr);
    });
    connect(&pane, &VomoChatPane::composerInputsChanged, this, &VomoPlainComposer::_apply);
    _apply(pane.composerInputs());
}

void VomoPlainComposer::_apply(const ChatComposerInputs &inputs)
{
    // Compared before _inputs is overwritten, so the same seed arriving again does not replace
    // what the user has typed since.
    const bool seedChanged = inputs.composerSeed != _inputs.composerSeed;
    const bool typingChanged = inputs.typingText != _inputs.typingText;
    _inputs = inputs;
    if (seedChanged && inputs.composerSeed) {
        _field->setPlainText(*inputs.composerSeed);
        _field->moveCursor(QTextCursor::End);
        _pane.model()->dispatch(ClearComposerSeed{});
    }
    if (typingChanged)
        updateGeometry();
    update();
}

int VomoPlainComposer::_fieldHeight() const
{
    const QFontMetricsF fm(_field->font());
    int lines = 0;
    const qreal width = std::max(40, _field->viewport()->width());
    // Counts the laid-out lines of each block; a block without any is estimated from its text
    // width. With a 100 px viewport, 250 px of text gives int(2.5) + 1 = 3 lines, and an empty
    // block gives 1.
    for (QTextBlock b = _field->document()->begin(); b.isValid(); b = b.next()) {
        const QTextLayout *layout = b.layout();
        lines += layout && layout->lineCount() > 0 ? layout->lineCount()
                                                   : std::max(1, int(fm.horizontalAdvance(b.text()) / width) + 1);
    }
    // Decided on the unclamped count: seven lines allow the scroll bar while the height stays at
    // six.
    _field->setVerticalScrollBarPolicy(lines > kMaxLines ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    lines = std::clamp(lines, 1, kMaxLines);
    // One line at a spacing of 16 px gives 16 + 4 + 16 = 36 px for the box; resizeEvent takes the
    // insets off again and leaves the field 20.
    return int(std::ceil(lines * fm.lineSpacing() + 2 * _field->document()->documentMargin() + 2 * kFieldInset));
}

int VomoPlainComposer::_typingHeight() const { return _inputs.typingText ? 18 : 0; }

QSize VomoPlainComposer::sizeHint() const { return QSize(400, kPad + _typingHeight() + _fieldHeight() + kPad); }

void VomoPlainComposer::resizeEvent(QResizeEvent *)
{
    const int side = 12;
    _field->setGeometry(side + kFieldInset, kPad + _typingHeight() + kFieldInset, std::max(0, width() - 2 * side - 2 * kFieldInset),
                        std::max(0, _fieldHeight() - 2 * kFieldInset));
}

void VomoPlainComposer::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (_inputs.typingText) {
        p.setFont(VomoType::sansStyle(12, 400, std::nullopt, std::nullopt, false, true).font());
        p.setPen(c.textMuted);
        p.drawText(QRectF(16, kPad, width() - 32, 16), Qt::AlignLeft | Qt::AlignVCenter, *_inputs.typingText);
    }
    const QRectF box(12, kPad + _typingHeight(), width() - 24, _fieldHeight());
    paintVomoBox(p, box, VomoBoxDecoration(c.fieldBg, _field->hasFocus() ? c.accent : c.border, 1,
                                           VomoLayout::composerCornerRadius()));
}

bool VomoPlainComposer::submit()
{
    const QString text = _field->toPlainText().trimmed();
    if (text.isEmpty() || _inputs.jid.isEmpty())
        return false;
    // The closure leaves this method, so it checks a QPointer instead of relying on the field
    // still existing. The text is read before this point because, without a hand-off, clear
    // empties the field ahead of the dispatch.
    QPointer<QPlainTextEdit> field = _field;
    auto clear = [field] {
        if (field)
            field->clear();
    };
    if (SendHandoff *handoff = SendHandoffScope::maybeOf(this))
        handoff->begin(clear);
    else
        clear();
    _pane.model()->dispatch(SendMessage{text, std::nullopt});
    return true;
}

bool VomoPlainComposer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _field) {
        if (event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                !(key->modifiers() & Qt::ShiftModifier)) {
                // The key is swallowed even when submit finds nothing to send, so a blank field
                // gains no line break.
                submit();
                return true;
            }
        } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            update();
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace ostrel
