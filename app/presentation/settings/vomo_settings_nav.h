// The settings navigation in the roster column: one section box per group with its capitalised title and a
// button per tab.
#pragma once

#include "presentation/accessibility/painted_accessibility.h"

#include "presentation/shell/settings_contract.h"

#include <QAbstractButton>
#include <QList>

class QScrollArea;
class QVBoxLayout;

namespace ostrel {

class VomoThemeLink;

// A section of the settings: a page tab, selected while its page is shown.
class _SettingsTabBtn : public QAbstractButton, public VomoAccessibleControl {
    Q_OBJECT
public:
    _SettingsTabBtn(VomoSettingsTab tab, bool selected, QWidget *parent = nullptr);
    [[nodiscard]] VomoSettingsTab tab() const { return _tab; }
    [[nodiscard]] bool selected() const { return _selected; }
    [[nodiscard]] bool hovered() const { return _hover; }
    [[nodiscard]] QString label() const { return _label; }
    [[nodiscard]] QSize sizeHint() const override;

    [[nodiscard]] QAccessible::Role accessibleRole() const override { return QAccessible::PageTab; }
    [[nodiscard]] QAccessible::State accessibleState() const override;
    [[nodiscard]] QStringList accessibleActionNames() const override;
    void doAccessibleAction(const QString &action) override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    VomoSettingsTab _tab;
    QString _label;
    bool _selected;
    bool _hover = false;
    VomoThemeLink *_theme;
};

class VomoSettingsNav : public VomoSettingsNavSlot {
    Q_OBJECT
public:
    explicit VomoSettingsNav(QWidget *parent = nullptr);

    void setNavInputs(const VomoSettingsNavInputs &inputs) override;
    [[nodiscard]] const VomoSettingsNavInputs &inputs() const { return _inputs; }
    // The group headers as shown, and the tab buttons in display order.
    [[nodiscard]] QStringList headers() const;
    [[nodiscard]] QList<_SettingsTabBtn *> buttons() const;
    [[nodiscard]] _SettingsTabBtn *button(VomoSettingsTab tab) const;

private:
    void _rebuild();

    VomoSettingsNavInputs _inputs;
    QScrollArea *_scroll;
    QWidget *_list = nullptr;
    QStringList _headers;
};

} // namespace ostrel
