// The single-line labelled input of the settings pane: 46 high, full width, login decoration.
#pragma once

#include "presentation/widgets/vomo_input_decorations.h"

namespace ostrel {

class VomoLoginTextInput : public VomoDecoratedLineEdit {
    Q_OBJECT
public:
    static constexpr int kHeight = 46;

    VomoLoginTextInput(const QString &value, const QString &hint, bool obscure = false, bool autofocus = false,
                       QWidget *parent = nullptr);

    [[nodiscard]] QString value() const;
    // A value different from the editor's text replaces it and puts the caret at its end; an equal value
    // changes nothing, so typing is not disturbed.
    void setValue(const QString &value);
    [[nodiscard]] bool obscure() const { return _obscure; }
    void setObscure(bool obscure);
    void setHint(const QString &hint);

    QSize sizeHint() const override;

signals:
    // Every edit, with the new text.
    void changed(const QString &text);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QString _hint;
    bool _obscure;
    bool _autofocus;
    bool _shown = false;
};

} // namespace ostrel
