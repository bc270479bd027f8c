// Square icon button of the chat header and panels: a line glyph with a hover label; filled with the hover
// colour while hovered and with the accent tint while active.
#pragma once

#include <QAbstractButton>

#include <optional>

namespace ostrel {

class VomoThemeLink;

class ChatIconButton : public QAbstractButton {
    Q_OBJECT
public:
    ChatIconButton(const QString &glyph, const QString &tooltip, qreal target, qreal iconSize,
                   std::optional<QColor> color = std::nullopt, QWidget *parent = nullptr);

    void setGlyphColor(std::optional<QColor> color);
    // A colour picked from the tokens at paint time (for theme-following colours such as the accent).
    void setColorRole(std::function<QColor()> role);
    void setActive(bool active);
    [[nodiscard]] bool active() const { return _active; }
    [[nodiscard]] QString glyph() const { return _glyph; }
    [[nodiscard]] QColor currentGlyphColor() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    QString _glyph;
    qreal _target;
    qreal _iconSize;
    std::optional<QColor> _color;
    std::function<QColor()> _role;
    bool _active = false;
    bool _hovered = false;
    bool _keyboardFocus = false;
    VomoThemeLink *_theme;
};

} // namespace ostrel
