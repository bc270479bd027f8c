// The gradient orb button: a circle filled with the accent gradient and its glow, holding a child
// (usually a VomoOrbGlyph or a spinner) in its centre. Drawn at 35 % when disabled; a disabled orb or an
// orb without a tap action takes no taps.
#pragma once

#include "presentation/accessibility/painted_accessibility.h"

#include <QWidget>

#include <functional>
#include <optional>

namespace ostrel {

class VomoThemeLink;

class VomoLimeOrb : public QWidget, public VomoAccessibleControl {
    Q_OBJECT
public:
    static constexpr qreal kDisabledOpacity = 0.35;

    // hitSize: the side of the square that takes taps (the diameter when absent). The orb takes ownership
    // of the child.
    VomoLimeOrb(QWidget *child, qreal diameter, std::optional<qreal> hitSize = std::nullopt,
                QWidget *parent = nullptr);

    // No action: no tap response at all.
    void setTapAction(std::function<void()> action);
    [[nodiscard]] bool hasTapAction() const { return bool(_action); }
    void setOrbEnabled(bool enabled);
    [[nodiscard]] bool orbEnabled() const { return _enabled; }
    [[nodiscard]] qreal drawOpacity() const { return _enabled ? 1.0 : kDisabledOpacity; }
    [[nodiscard]] QRectF circleRect() const;
    [[nodiscard]] QRectF hitRect() const;
    [[nodiscard]] QWidget *child() const { return _child; }

    QSize sizeHint() const override;

    // A push button (named by its owner), unavailable while it takes no taps.
    [[nodiscard]] QAccessible::Role accessibleRole() const override { return QAccessible::Button; }
    [[nodiscard]] QAccessible::State accessibleState() const override;
    [[nodiscard]] QStringList accessibleActionNames() const override;
    void doAccessibleAction(const QString &action) override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    [[nodiscard]] bool _takesTaps() const { return _enabled && _action; }
    void _syncChild();

    QWidget *_child;
    qreal _diameter;
    qreal _hitSize;
    std::function<void()> _action;
    bool _enabled = true;
    bool _down = false;
    bool _hover = false;
    VomoThemeLink *_theme;
};

} // namespace ostrel
