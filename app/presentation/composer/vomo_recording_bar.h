// The floating bar of a running voice recording: cancel, a pulsing red dot, the elapsed time and the send
// button; and the short message bar the composer uses for its notices.
#pragma once

#include <QWidget>

#include <functional>

class QTimer;
class QVariantAnimation;

namespace ostrel {

class VomoComposerIconButton;
class VomoLimeOrb;
class VomoThemeLink;

// "m:ss": 0:07, 1:15 at 75 s, 12:00.
[[nodiscard]] QString formatRecordingElapsed(int seconds);

class VomoRecordingBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kShadowPad = 52;

    VomoRecordingBar(std::function<void()> onStop, std::function<void()> onCancel, QWidget *parent = nullptr);

    [[nodiscard]] int elapsedSeconds() const { return _elapsed; }
    [[nodiscard]] QString elapsedLabel() const { return formatRecordingElapsed(_elapsed); }
    // One second more (the bar's own timer calls it every second).
    void tick();
    [[nodiscard]] qreal dotOpacity() const;
    [[nodiscard]] QRect panelRect() const;
    [[nodiscard]] static QString cancelTooltip();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    VomoComposerIconButton *_cancel;
    VomoLimeOrb *_send;
    QVariantAnimation *_dot;
    QTimer *_clock;
    int _elapsed = 0;
    VomoThemeLink *_theme;
};

// A short notice at the foot of the window, gone after a few seconds.
void showComposerToast(QWidget *anywhereInWindow, const QString &text);

} // namespace ostrel
