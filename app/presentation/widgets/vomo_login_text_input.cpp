/*
 * Specialises the decorated editor as a fixed-height login field with optional hidden text and
 * initial focus. The base class does the painting, and this class supplies the decoration builder
 * and the current hint.
 */
#include "presentation/widgets/vomo_login_text_input.h"

#include <QLineEdit>
#include <QTimer>

namespace ostrel {

VomoLoginTextInput::VomoLoginTextInput(const QString &value, const QString &hint, bool obscure, bool autofocus,
                                       QWidget *parent)
    : VomoDecoratedLineEdit({}, parent), _hint(hint), _obscure(obscure), _autofocus(autofocus)
{
    // Reads _hint at each call, which is why setHint() needs only a repaint.
    setDecoration([this](const VomoColors &c) { return VomoInputDecorations::login(c, _hint); });
    setTextStyle(VomoType::sansStyle(14));
    lineEdit()->setText(value);
    setObscure(obscure);
    setFixedHeight(kHeight);
    // textEdited fires for user edits but not for setText(), so setValue() does not emit changed.
    connect(lineEdit(), &QLineEdit::textEdited, this, &VomoLoginTextInput::changed);
}

QString VomoLoginTextInput::value() const { return lineEdit()->text(); }

void VomoLoginTextInput::setValue(const QString &value)
{
    // Setting equal text again would needlessly move the cursor.
    if (lineEdit()->text() == value)
        return;
    lineEdit()->setText(value);
    lineEdit()->setCursorPosition(int(value.size()));
}

void VomoLoginTextInput::setObscure(bool obscure)
{
    _obscure = obscure;
    lineEdit()->setEchoMode(obscure ? QLineEdit::Password : QLineEdit::Normal);
}

void VomoLoginTextInput::setHint(const QString &hint)
{
    _hint = hint;
    update();
}

QSize VomoLoginTextInput::sizeHint() const { return QSize(VomoDecoratedLineEdit::sizeHint().width(), kHeight); }

void VomoLoginTextInput::showEvent(QShowEvent *event)
{
    VomoDecoratedLineEdit::showEvent(event);
    // Only the first show takes focus. The zero timer waits for the event loop, and is dropped if
    // the editor is destroyed first.
    if (_autofocus && !_shown)
        QTimer::singleShot(0, lineEdit(), [edit = lineEdit()] { edit->setFocus(Qt::OtherFocusReason); });
    _shown = true;
}

} // namespace ostrel
