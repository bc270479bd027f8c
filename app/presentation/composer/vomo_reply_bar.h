// The reply or edit bar above the composer's field: an accent-edged box with the title, a one-line preview
// of the message and a close button.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>

class QVariantAnimation;

namespace ostrel {

class VomoComposerIconButton;
class VomoThemeLink;

class VomoContextBar : public QWidget {
    Q_OBJECT
public:
    explicit VomoContextBar(QWidget *parent = nullptr);

    void setContent(const QString &title, const QString &preview);
    void setOnClose(std::function<void()> onClose) { _onClose = std::move(onClose); }
    [[nodiscard]] const QString &title() const { return _title; }
    [[nodiscard]] const QString &preview() const { return _preview; }
    [[nodiscard]] VomoComposerIconButton *closeButton() const { return _close; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QString _title;
    QString _preview;
    std::function<void()> _onClose;
    VomoComposerIconButton *_close;
    VomoThemeLink *_theme;
};

// The other party's typing line: the label followed by three hopping dots; empty without a label.
class VomoComposerTyping : public QWidget {
    Q_OBJECT
public:
    explicit VomoComposerTyping(QWidget *parent = nullptr);
    void setLabel(const std::optional<QString> &label);
    [[nodiscard]] const std::optional<QString> &label() const { return _label; }
    // Lift of dot i (0..2) at progress t (0..1) of the cycle, from 0 to 1.
    [[nodiscard]] static qreal dotLift(qreal t, int i);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<QString> _label;
    qreal _t = 0;
    qreal _opacity = 0;
    QVariantAnimation *_cycle;
    QVariantAnimation *_fade;
    VomoThemeLink *_theme;
};

} // namespace ostrel
