// The round jump-to-latest button in the list's lower right corner, with the count of new messages below.
#pragma once

#include <QAbstractButton>
#include <QPointer>

#include <functional>

class QVariantAnimation;

namespace ostrel {

class MessageListScrollController;
class VomoThemeLink;

// The badge text of a count: none below 1, "99+" from 100.
[[nodiscard]] QString jumpBadgeText(qint64 count);

class VomoScrollToBottomButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kSize = 40;
    static constexpr int kOverhang = 4;
    static constexpr int kAnimationMs = 160;

    VomoScrollToBottomButton(MessageListScrollController *controller, std::function<void()> onTap,
                             QWidget *parent = nullptr);

    [[nodiscard]] bool shown() const { return _shown; }
    [[nodiscard]] QString badgeText() const;
    [[nodiscard]] qreal visibility() const { return _t; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    void _setShown(bool shown);

    QPointer<MessageListScrollController> _controller;
    VomoThemeLink *_theme;
    QVariantAnimation *_animation;
    bool _shown = false;
    qreal _t = 0;
};

// Runs an action once, the first time its child comes on screen while the list is not scrolling.
class VomoWhenVisible : public QWidget {
    Q_OBJECT
public:
    VomoWhenVisible(std::function<void()> onVisible, QWidget *child, int margin, QWidget *parent = nullptr);
    ~VomoWhenVisible() override;

    // Every waiting instance checks again after the next event-loop turn; many calls in a row check once.
    static void scheduleRecheck();
    // The list's scrolling state, read by the check.
    static void setScrolling(bool scrolling);
    [[nodiscard]] bool fired() const { return _fired; }
    // Whether a box at this global vertical position and height touches a screen of this height.
    [[nodiscard]] static bool intersectsScreen(qreal top, qreal height, qreal screenHeight, int margin);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _check();
    std::function<void()> _onVisible;
    QWidget *_child;
    int _margin;
    bool _fired = false;
};

} // namespace ostrel
