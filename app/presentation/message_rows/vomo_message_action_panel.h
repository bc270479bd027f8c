// The message action panel of touch mode: over a dimmed window, a lifted copy of the bubble with a strip of
// quick reactions above it and a menu of actions below it. Items are chosen by a tap or by dragging onto
// them while the long press is still down.
#pragma once

#include "presentation/message_rows/reactions/vomo_tween.h"

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QRectF>
#include <QStringList>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

class VomoThemeLink;

struct VomoMessageAction {
    QString id;
    QString icon; // a row action glyph name
    QString label;
    bool destructive = false;
};

// Where the panel's parts stand in a window of size window.
struct VomoActionPanelGeometry {
    QRectF strip;
    QRectF bubble;
    QRectF menu;    // height: the menu's own height, at most menuLimit
    qreal menuLimit = 0;
    QRectF tailDot;
};
// stripSize: the reaction strip; bubble: the bubble's rectangle when the panel opened; bubbleHeight: the lifted
// bubble's height; menuWidth and menuHeight: the menu's width and full height.
[[nodiscard]] VomoActionPanelGeometry vomoActionPanelGeometry(const QSizeF &window, const QRectF &bubble,
                                                              const QSizeF &stripSize, qreal bubbleHeight,
                                                              qreal menuWidth, qreal menuHeight);
// The menu width from the widest label and the footer line's width.
[[nodiscard]] qreal vomoActionPanelMenuWidth(qreal widestLabel, qreal footerWidth, qreal windowWidth);

class VomoMessageActionPanel;

class VomoMessageActionPanelHandle {
public:
    explicit VomoMessageActionPanelHandle(VomoMessageActionPanel *panel);
    void dragTo(const QPointF &globalPos);
    void release(const QPointF &globalPos, bool commit);
    void cancel();
    void close();
    [[nodiscard]] VomoMessageActionPanel *panel() const;

private:
    QPointer<VomoMessageActionPanel> _panel;
};

class VomoMessageActionPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kEnterMs = 320;
    static constexpr int kExitMaxMs = 150;
    static constexpr qreal kCell = 40;
    static constexpr qreal kRowH = 44;

    struct Options {
        QList<VomoMessageAction> actions;
        QRectF bubbleGlobal;
        QPixmap liftedBubble;
        QStringList emojis; // the reaction set
        QStringList ownReactions;
        QString footerName;
        QString footerTime;
        QString hint;
        std::function<void(const VomoMessageAction &)> onAction;
        std::function<void()> onClosed;
        std::function<void(const QString &emoji, const QPointF &globalPos)> onReaction;
    };

    // Opens the panel over the window of context; null when there is no window.
    static std::shared_ptr<VomoMessageActionPanelHandle> show(QWidget *context, Options options);

    VomoMessageActionPanel(QWidget *window, Options options);
    ~VomoMessageActionPanel() override;

    void dragTo(const QPointF &globalPos);
    void release(const QPointF &globalPos, bool commit);
    void close();

    // State for checks.
    [[nodiscard]] bool dismissing() const { return _dismissing; }
    [[nodiscard]] bool expanded() const { return _expanded; }
    [[nodiscard]] std::optional<QString> hotReaction() const { return _hotReaction; }
    [[nodiscard]] std::optional<QString> hotAction() const { return _hotAction; }
    [[nodiscard]] qreal progress() const { return _t; }
    [[nodiscard]] const VomoActionPanelGeometry &geometryNow() const { return _geo; }
    // Menu rows in menu order (with "select" last) and the rectangles of emoji cells, actions and the more
    // button in this widget's coordinates; empty when not laid out.
    [[nodiscard]] QList<VomoMessageAction> menuActions() const { return _menu; }
    [[nodiscard]] QRectF emojiRect(int index) const;
    [[nodiscard]] QRectF actionRect(const QString &id) const;
    [[nodiscard]] QRectF moreRect() const;
    [[nodiscard]] qreal menuScroll() const { return _menuScroll; }
    [[nodiscard]] qreal gridScroll() const { return _gridScroll; }
    void toggleExpanded();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct MenuItem {
        enum Kind { Action, Separator, Footer } kind;
        int action = -1; // into _menu
        qreal top = 0;   // inside the menu content
        qreal height = 0;
    };
    void _relayout();
    [[nodiscard]] QSizeF _stripSize() const;
    [[nodiscard]] qreal _gridViewportHeight() const;
    [[nodiscard]] qreal _gridContentHeight() const;
    [[nodiscard]] int _gridColumns() const;
    [[nodiscard]] qreal _menuContentHeight() const;
    [[nodiscard]] int _reactionAt(const QPointF &pos) const;
    [[nodiscard]] int _actionAt(const QPointF &pos) const;
    void _autoScroll(const QPointF &pos);
    void _tapReaction(int index);
    void _tapAction(int index);
    void _clearHot();
    void _remove();
    void _paintFrosted(QPainter &p, const QRectF &box) const;

    Options _o;
    QList<VomoMessageAction> _menu;
    std::vector<MenuItem> _items;
    VomoActionPanelGeometry _geo;
    qreal _menuW = 238;
    qreal _menuH = 0;
    QVariantAnimation _ctrl;
    qreal _t = 0;
    VomoTween _chevron{160, 0};
    std::optional<QString> _hotReaction;
    std::optional<QString> _hotAction;
    bool _moreHot = false;
    bool _expanded = false;
    bool _closed = false;
    bool _dismissing = false;
    bool _removed = false;
    qreal _menuScroll = 0;
    qreal _gridScroll = 0;
    int _pressReaction = -1;
    int _pressAction = -1;
    bool _pressMore = false;
    bool _pressScrim = false;
    QImage _backdrop; // the window behind the panel, blurred, for the frosted surfaces
    VomoThemeLink *_theme;
};

} // namespace ostrel
