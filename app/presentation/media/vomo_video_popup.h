// The full-window view of a video message that plays: the same player's frames, contain-fitted and centred
// over black; a click toggles play and pause, the play orb shows while paused, and × or Escape closes it.
// Closing neither pauses nor stops the player; the row goes on showing it.
#pragma once

#include "presentation/theme/vomo_colors.h"

#include <QPointer>
#include <QWidget>

namespace ostrel {

class MpvMediaPlayer;

class VomoVideoPopup : public QWidget {
    Q_OBJECT
public:
    VomoVideoPopup(MpvMediaPlayer *player, VomoColorsPtr colors, QWidget *window);
    ~VomoVideoPopup() override;

    // Covers the window of `context` until closed; none without a player or a context.
    static VomoVideoPopup *open(QWidget *context, MpvMediaPlayer *player, VomoColorsPtr colors);

    [[nodiscard]] bool playing() const { return _playing; }
    [[nodiscard]] QRectF closeRect() const;
    // Where the current frame is drawn; empty before the first frame.
    [[nodiscard]] QRectF videoRect() const;

Q_SIGNALS:
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void _toggle();
    void _close();

    QPointer<MpvMediaPlayer> _player;
    VomoColorsPtr _colors;
    bool _playing = false;
    bool _pressedClose = false;
    bool _closing = false;
    // Its Escape handler, asked before the shell's while the popup is shown.
    int _escKey = 0;
};

} // namespace ostrel
