// The 52 px column of view buttons at the window's left edge: unread badges, the theme button and settings.
#pragma once

#include "presentation/shell/vomo_shell_view.h"

#include <QAbstractButton>
#include <QHash>
#include <QWidget>

#include <functional>

class QVBoxLayout;
class QVariantAnimation;

namespace ostrel {

class VomoThemeLink;

struct VomoRailInputs {
    VomoShellView current = VomoShellView::messages;
    std::function<void(VomoShellView)> go;
    qint64 totalUnread = 0;
    int unreadChats = 0;
    QHash<VomoShellView, int> workspaceBadges;
    int settingsBadge = 0;
    bool dark = false;
    std::function<void()> toggleTheme;
    bool demoContent = false;
    std::function<void()> simulateIncomingCall;
};

// One icon button of the rail: selected and hover fills, a badge pill and the label as tooltip.
class VomoRailIconButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kSize = 36;
    static constexpr int kFadeMs = 200;

    VomoRailIconButton(const QString &icon, const QString &label, QWidget *parent = nullptr);
    void setIcon(const QString &icon, const QString &label);
    void setSelected(bool selected);
    void setBadge(qint64 count);
    [[nodiscard]] bool selected() const { return _selected; }
    [[nodiscard]] qint64 badge() const { return _badge; }
    [[nodiscard]] bool hovered() const { return _hovered; }
    [[nodiscard]] const QString &iconName() const { return _icon; }
    // The badge text: the full count.
    [[nodiscard]] static QString badgeText(qint64 count) { return QString::number(count); }

    QSize sizeHint() const override { return {kSize, kSize}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void _setHovered(bool hovered);
    void _animateFill();

    QString _icon;
    bool _selected = false;
    bool _hovered = false;
    qint64 _badge = 0;
    QColor _fill;
    QColor _fillFrom;
    QColor _fillTo;
    QVariantAnimation *_fade;
    VomoThemeLink *_theme;
};

class VomoRail : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 52;

    explicit VomoRail(QWidget *parent = nullptr);
    void setInputs(const VomoRailInputs &inputs);
    [[nodiscard]] const VomoRailInputs &inputs() const { return _inputs; }

    // The buttons shown, top to bottom, by object name ("rail-messages", "rail-theme", ...).
    [[nodiscard]] QList<VomoRailIconButton *> buttons() const;
    [[nodiscard]] VomoRailIconButton *button(const QString &name) const;
    // Names of what is shown top to bottom, dividers as "line" and the product mark as "mark".
    [[nodiscard]] QStringList order() const;

    QSize sizeHint() const override { return {kWidth, 400}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _rebuild();
    void _refresh();
    [[nodiscard]] int _badgeFor(VomoShellView view) const;

    VomoRailInputs _inputs;
    bool _builtDemo = false;
    bool _built = false;
    QVBoxLayout *_column;
    QWidget *_scrollContent = nullptr;
    QList<QWidget *> _items;
    VomoThemeLink *_theme;
};

} // namespace ostrel
