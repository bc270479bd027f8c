// A plain composer strip: the typing line and a text field that grows with its text up to six lines. Return
// sends through the pane's send hand-off; Shift+Return starts a new line.
#pragma once

#include "presentation/chat_pane/vomo_chat_pane.h"

#include <QWidget>

class QPlainTextEdit;

namespace ostrel {

class VomoThemeLink;

class VomoPlainComposer : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 6;

    VomoPlainComposer(VomoChatPane &pane, QWidget *parent = nullptr);

    [[nodiscard]] QPlainTextEdit *field() const { return _field; }
    [[nodiscard]] QString typingText() const { return _inputs.typingText.value_or(QString()); }
    // Sends the field's text; returns whether anything was sent.
    bool submit();
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _apply(const ChatComposerInputs &inputs);
    [[nodiscard]] int _fieldHeight() const;
    [[nodiscard]] int _typingHeight() const;

    VomoChatPane &_pane;
    ChatComposerInputs _inputs;
    QPlainTextEdit *_field;
    VomoThemeLink *_theme;
};

} // namespace ostrel
