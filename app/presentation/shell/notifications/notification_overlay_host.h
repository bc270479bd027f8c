// Draws the visible in-app cards in the lower right corner above every screen, newest at the bottom, with a
// "Hide all" button above them when more than one card is visible or more wait; hands a clicked card's chat
// key to the application.
#pragma once

#include "presentation/shell/notifications/in_app_notifications.h"

#include <QHash>
#include <QSet>
#include <QPointer>
#include <QWidget>

#include <functional>

class QVariantAnimation;

namespace ostrel {

class VomoThemeLink;

enum class NotificationCorner { bottomRight };

// The first character of the trimmed text as a whole grapheme, upper-cased; "?" for a blank text.
[[nodiscard]] QString cardInitial(const QString &title);

class NotificationCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 340;
    static constexpr int kAnimationMs = 200;
    static constexpr int kGapInside = 8; // space above and below each card
    static constexpr int kSideRoom = 8;  // room for the shadow at the sides

    NotificationCard(const InAppNotification &card, InAppNotifications *queue, std::function<void(QString)> onTap,
                     bool showBody, QWidget *parent = nullptr);
    void update(const InAppNotification &card, bool showBody);
    [[nodiscard]] const InAppNotification &card() const { return _card; }
    [[nodiscard]] qreal progress() const { return _t; }
    [[nodiscard]] QRect closeButtonRect() const;
    [[nodiscard]] int cardHeight() const;
    [[nodiscard]] bool showsBody() const { return _showBody; }

Q_SIGNALS:
    void moved();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    InAppNotification _card;
    QPointer<InAppNotifications> _queue;
    std::function<void(QString)> _onTap;
    bool _showBody;
    bool _closeHovered = false;
    qreal _t = 0;
    QVariantAnimation *_animation;
    VomoThemeLink *_theme;
};

class NotificationOverlayHost : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMargin = 16;
    static constexpr int kGap = 8;

    NotificationOverlayHost(QWidget *child, std::function<void(QString)> onTap,
                            NotificationCorner corner = NotificationCorner::bottomRight,
                            InAppNotifications *queue = nullptr, QWidget *parent = nullptr);

    // Whether message cards show their text (the notification preview setting); notices always do.
    std::function<bool()> showPreview;

    [[nodiscard]] QWidget *child() const { return _child; }
    [[nodiscard]] QList<NotificationCard *> cards() const;
    [[nodiscard]] QWidget *hideAllButton() const { return _hideAll; }
    void relayout();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _sync();

    QWidget *_child;
    std::function<void(QString)> _onTap;
    QPointer<InAppNotifications> _queue;
    QHash<quint64, NotificationCard *> _cards;
    QWidget *_hideAll;
};

} // namespace ostrel
