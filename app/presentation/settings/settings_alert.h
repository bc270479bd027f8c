// The alert panel of the settings' dialogs: a title, a body and a right-aligned row of actions on a card.
#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace ostrel {

class VomoGlossyButton;
class VomoThemeLink;

class VomoSettingsAlert : public QWidget {
    Q_OBJECT
public:
    VomoSettingsAlert(const QString &title, QWidget *body, int width = 420, QWidget *parent = nullptr);

    // A plain text button, then the filled (accent) button; both go to the right, in call order.
    QPushButton *addTextAction(const QString &label, const QString &name);
    VomoGlossyButton *addFilledAction(const QString &label, const QString &name);
    [[nodiscard]] QLabel *titleLabel() const { return _title; }
    [[nodiscard]] QWidget *body() const { return _body; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _restyle();

    QLabel *_title;
    QWidget *_body;
    QHBoxLayout *_actions;
    QList<QPushButton *> _textButtons;
    VomoThemeLink *_theme;
};

// The text field of an alert, in the theme's input colours.
class VomoSettingsAlertField : public QLineEdit {
    Q_OBJECT
public:
    explicit VomoSettingsAlertField(QWidget *parent = nullptr);

private:
    void _restyle();
    VomoThemeLink *_theme;
};

// Body text of an alert: wrapped, 13 points, secondary colour; selectable when asked.
QLabel *vomoSettingsAlertText(const QString &text, QWidget *parent = nullptr);

} // namespace ostrel
