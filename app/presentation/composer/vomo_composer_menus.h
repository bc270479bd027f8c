// The composer's popups: a window-wide popup layer that closes on any press outside its popup (the press
// still reaches what lies below), and the plus menu with its three items.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

namespace ostrel {

class VomoThemeLink;

// One popup in the window's popup layer. `place` gives the popup's top-left in window coordinates for its
// size (none: not shown while the anchor is absent); any press outside the popup runs `onOutsideTap`.
class VomoPopupLayer : public QWidget {
    Q_OBJECT
public:
    using Place = std::function<std::optional<QPoint>(const QSize &size)>;

    VomoPopupLayer(QWidget *window, QWidget *popup, Place place, std::function<void()> onOutsideTap);
    ~VomoPopupLayer() override;

    [[nodiscard]] QWidget *popup() const { return _popup; }
    void reposition();
    // Presses on this widget are not outside taps (the button that toggles the popup itself).
    void setPassThrough(QWidget *widget) { _passThrough = widget; }
    // Stops listening, hides and goes away at the next turn of the event loop.
    void retire();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *_popup;
    Place _place;
    std::function<void()> _onOutsideTap;
    QPointer<QWidget> _window;
    QPointer<QWidget> _passThrough;
    bool _retired = false;
};

// The plus menu: "Voice message", "Image" and "File" rows on a 188 px card.
class VomoPlusMenu : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 188;
    static constexpr int kShadowPad = 18;

    VomoPlusMenu(std::function<void()> onVoice, std::function<void()> onImage, std::function<void()> onFile,
                 QWidget *parent = nullptr);

    // The card inside the room kept for its shadow.
    [[nodiscard]] QRect panelRect() const;
    [[nodiscard]] int rowCount() const { return 3; }
    [[nodiscard]] QRect rowRect(int row) const;
    [[nodiscard]] static QString rowLabel(int row);
    void activate(int row);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    [[nodiscard]] int _rowAt(const QPoint &pos) const;

    std::function<void()> _actions[3];
    int _hover = -1;
    VomoThemeLink *_theme;
};

} // namespace ostrel
