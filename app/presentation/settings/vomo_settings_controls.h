// The compact desktop controls of the settings tabs: labelled fields, rows, hints and links, the tick box and
// checkbox row, radio buttons, the drop-down, the single-line text field and the titled group box.
#pragma once

#include "presentation/accessibility/painted_accessibility.h"

#include <QAbstractButton>
#include <QLayout>
#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QMenu;

namespace ostrel {

class VomoThemeLink;

// Lays its items out left to right and wraps them, with fixed gaps between items and between runs.
class VomoFlowLayout : public QLayout {
public:
    VomoFlowLayout(int hSpacing, int vSpacing, QWidget *parent = nullptr);
    ~VomoFlowLayout() override;

    void addItem(QLayoutItem *item) override;
    [[nodiscard]] int count() const override { return int(_items.size()); }
    [[nodiscard]] QLayoutItem *itemAt(int index) const override { return _items.value(index); }
    QLayoutItem *takeAt(int index) override;
    [[nodiscard]] Qt::Orientations expandingDirections() const override { return {}; }
    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override;
    void setGeometry(const QRect &rect) override;
    [[nodiscard]] QSize sizeHint() const override { return minimumSize(); }
    [[nodiscard]] QSize minimumSize() const override;
    // Puts the last item at the right edge when it shares the first run with the others.
    void setTrailingRight(bool right) { _trailingRight = right; }

private:
    int _arrange(const QRect &rect, bool apply) const;
    QList<QLayoutItem *> _items;
    bool _trailingRight = false;
    int _h;
    int _v;
};

// A label above its control.
class VomoSettingsField : public QWidget {
    Q_OBJECT
public:
    VomoSettingsField(const QString &label, QWidget *child, QWidget *parent = nullptr);
    [[nodiscard]] QLabel *label() const { return _label; }
    [[nodiscard]] QWidget *child() const { return _child; }

private:
    QLabel *_label;
    QWidget *_child;
    VomoThemeLink *_theme;
};

// Children in 200-wide boxes that flow and wrap 10 apart.
class VomoSettingsRow : public QWidget {
    Q_OBJECT
public:
    explicit VomoSettingsRow(const QList<QWidget *> &children, QWidget *parent = nullptr);
};

// Children stacked 6 apart with 12 below.
class VomoSettingsRadioRow : public QWidget {
    Q_OBJECT
public:
    explicit VomoSettingsRadioRow(const QList<QWidget *> &children, QWidget *parent = nullptr);
};

// Muted 11-point text, at most 420 wide, 4 below the control above it; wraps.
class VomoSettingsHint : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 420;
    explicit VomoSettingsHint(const QString &text, QWidget *parent = nullptr);
    [[nodiscard]] QString text() const { return _text; }
    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override;
    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    [[nodiscard]] QRect _textRect(int width) const;
    QString _text;
    VomoThemeLink *_theme;
};

// Underlined text in the link colour; always active.
class VomoSettingsLink : public QAbstractButton {
    Q_OBJECT
public:
    VomoSettingsLink(const QString &label, std::function<void()> onTap, QWidget *parent = nullptr);
    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    VomoThemeLink *_theme;
};

// The bare 14 × 14 tick box. On its own (a list's row, a table's header) it is a check box of its own: a
// keyboard stop that Space toggles; inside a row that owns the label the row is the check box.
class VomoSettingsTick : public QWidget, public VomoAccessibleControl {
    Q_OBJECT
public:
    VomoSettingsTick(bool value, std::function<void(bool)> onChanged, bool enabled = true, QWidget *parent = nullptr);
    [[nodiscard]] bool value() const { return _value; }
    [[nodiscard]] bool isOn() const { return _enabled; }
    void tap();
    // The row around it takes the focus and speaks for it.
    void setPartOfRow();

    [[nodiscard]] QAccessible::Role accessibleRole() const override;
    [[nodiscard]] QAccessible::State accessibleState() const override;
    [[nodiscard]] QStringList accessibleActionNames() const override;
    void doAccessibleAction(const QString &action) override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    bool _value;
    std::function<void(bool)> _onChanged;
    bool _enabled;
    bool _partOfRow = false;
    VomoThemeLink *_theme;
};

// A tick box and its label; the row never changes its own value. Space toggles it.
class VomoSettingsCheck : public QWidget, public VomoAccessibleControl {
    Q_OBJECT
public:
    VomoSettingsCheck(const QString &label, bool value, std::function<void(bool)> onChanged, bool enabled = true,
                      QWidget *parent = nullptr);
    [[nodiscard]] VomoSettingsTick *tick() const { return _tick; }
    [[nodiscard]] QLabel *label() const { return _label; }
    [[nodiscard]] bool value() const { return _tick->value(); }

    [[nodiscard]] QAccessible::Role accessibleRole() const override { return QAccessible::CheckBox; }
    [[nodiscard]] QAccessible::State accessibleState() const override;
    [[nodiscard]] QStringList accessibleActionNames() const override;
    void doAccessibleAction(const QString &action) override;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    VomoSettingsTick *_tick;
    QLabel *_label;
    VomoThemeLink *_theme;
};

// One choice of a group; Tab stops at the group's chosen one, the arrows choose the next or previous.
class VomoSettingsRadio : public QWidget, public VomoAccessibleControl {
    Q_OBJECT
public:
    VomoSettingsRadio(const QString &label, const QString &groupValue, const QString &value,
                      std::function<void(const QString &)> onChanged, QWidget *parent = nullptr);
    [[nodiscard]] bool selected() const { return _groupValue == _value; }
    [[nodiscard]] QLabel *label() const { return _label; }
    // Chooses this one, as a click would.
    void choose();

    [[nodiscard]] QAccessible::Role accessibleRole() const override { return QAccessible::RadioButton; }
    [[nodiscard]] QAccessible::State accessibleState() const override;
    [[nodiscard]] QStringList accessibleActionNames() const override;
    void doAccessibleAction(const QString &action) override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QString _groupValue;
    QString _value;
    std::function<void(const QString &)> _onChanged;
    QLabel *_label;
    VomoThemeLink *_theme;
};

// The drop-down: an input box with the current value's label that opens a menu of the options. As with a
// combo box, Space, Enter and Alt+Down open it and the arrows pick the next or previous option.
class VomoSettingsSelect : public QWidget, public VomoAccessibleControl {
    Q_OBJECT
public:
    using Option = QPair<QString, QString>; // value, label

    VomoSettingsSelect(const QString &value, const QList<Option> &options,
                       std::function<void(const QString &)> onChanged, bool enabled = true,
                       QWidget *parent = nullptr);
    ~VomoSettingsSelect() override;

    // The label of the first option with the value, else the value itself.
    [[nodiscard]] static QString _labelFor(const QString &value, const QList<Option> &options);
    [[nodiscard]] QString shownLabel() const { return _labelFor(_value, _options); }
    [[nodiscard]] bool isOn() const { return _enabled; }
    [[nodiscard]] QMenu *menu() const { return _menu; }
    [[nodiscard]] bool menuOpen() const;
    // A tap on the box: opens the menu, or closes it when open.
    void toggleMenu();
    // Chooses the option at index as a click in the menu would.
    void choose(int index);
    [[nodiscard]] QSize sizeHint() const override;

    [[nodiscard]] QAccessible::Role accessibleRole() const override { return QAccessible::ComboBox; }
    [[nodiscard]] QAccessible::State accessibleState() const override;
    [[nodiscard]] QString accessibleValue() const override { return shownLabel(); }
    [[nodiscard]] QStringList accessibleActionNames() const override;
    void doAccessibleAction(const QString &action) override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QString _value;
    QList<Option> _options;
    std::function<void(const QString &)> _onChanged;
    bool _enabled;
    bool _focused = false;
    QMenu *_menu = nullptr;
    VomoThemeLink *_theme;
};

// The single-line text field in the input-box style. A new value from outside replaces the text and puts
// the caret at the end; the same value leaves text and caret alone.
class VomoSettingsTextInput : public QWidget {
    Q_OBJECT
public:
    VomoSettingsTextInput(const QString &value, std::function<void(const QString &)> onChanged, bool enabled = true,
                          bool obscure = false, int width = 280, QWidget *parent = nullptr);

    void setValue(const QString &value);
    void setEnabledInput(bool enabled);
    [[nodiscard]] QLineEdit *lineEdit() const { return _edit; }
    [[nodiscard]] bool isOn() const { return _enabled; }
    [[nodiscard]] bool obscured() const { return _obscure; }
    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _restyle();

    QLineEdit *_edit;
    std::function<void(const QString &)> _onChanged;
    bool _enabled;
    bool _obscure;
    int _width;
    VomoThemeLink *_theme;
};

// A frame with its title on the top edge; danger tints it; disabled dims it and blocks pointer input.
class VomoSettingsGroupBox : public QWidget {
    Q_OBJECT
public:
    VomoSettingsGroupBox(const QString &title, QWidget *child, bool enabled = true, bool danger = false,
                         QWidget *parent = nullptr);
    [[nodiscard]] QWidget *child() const { return _child; }
    [[nodiscard]] bool isOn() const { return _enabled; }
    [[nodiscard]] QString title() const { return _title; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _title;
    QWidget *_child;
    bool _enabled;
    bool _danger;
    VomoThemeLink *_theme;
};

// Dims a group to the given opacity and lets no pointer input reach it.
void vomoSettingsDim(QWidget *group, qreal opacity);
// True when pointer input cannot reach the widget (it or an ancestor blocks it).
[[nodiscard]] bool vomoSettingsBlocked(const QWidget *widget);

} // namespace ostrel
