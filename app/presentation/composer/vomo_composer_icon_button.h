// The small square icon button of the composer toolbar (also used by the shell, the chat pane and the call
// screens): a centred glyph with tooltip, hover and toggled-on states.
#pragma once

#include "presentation/accessibility/painted_accessibility.h"

#include <QColor>
#include <QWidget>

#include <functional>
#include <optional>

namespace ostrel {

class VomoThemeLink;

class VomoComposerIconButton : public QWidget, public VomoAccessibleControl {
    Q_OBJECT
public:
    VomoComposerIconButton(QString icon, QString tooltip, std::function<void()> onTap, int size = 32,
                           int iconSize = 18, QWidget *parent = nullptr);

    void setActive(bool active);
    [[nodiscard]] bool active() const { return _active; }
    void setColor(std::optional<QColor> color);
    void setTooltipText(const QString &tooltip);
    void setOnTap(std::function<void()> onTap) { _onTap = std::move(onTap); }
    [[nodiscard]] bool hovered() const { return _hovered; }

    QSize sizeHint() const override { return {_size, _size}; }

    // A push button named by its tooltip; the toggled-on state reads as pressed.
    [[nodiscard]] QAccessible::Role accessibleRole() const override { return QAccessible::Button; }
    [[nodiscard]] QAccessible::State accessibleState() const override;
    [[nodiscard]] QStringList accessibleActionNames() const override;
    void doAccessibleAction(const QString &action) override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString _icon;
    std::function<void()> _onTap;
    int _size;
    int _iconSize;
    std::optional<QColor> _color;
    bool _active = false;
    bool _hovered = false;
    VomoThemeLink *_theme;
};

} // namespace ostrel
