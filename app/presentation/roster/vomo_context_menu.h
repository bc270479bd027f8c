// The menu of actions on a whole conversation (Call, Verify key, Delete chat with a second-click
// confirmation) and the linked popup that pins such a menu to a point of an on-screen control.
#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QTimer;
class QVBoxLayout;

namespace ostrel {

class VomoThemeLink;

// Paints the compact glass frame of the small popups (status lists, action menus).
void paintVomoPopupFrame(QPainter &p, const QRectF &box, const QWidget *widget);

class VomoContextMenuRow : public QWidget {
    Q_OBJECT
public:
    VomoContextMenuRow(QString icon, QString label, std::function<void()> onTap, std::optional<QColor> color,
                       bool emphasized, QWidget *parent = nullptr);
    void setLabel(const QString &label, bool emphasized);
    [[nodiscard]] const QString &label() const { return _label; }
    [[nodiscard]] bool emphasized() const { return _emphasized; }
    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString _icon;
    QString _label;
    std::function<void()> _onTap;
    std::optional<QColor> _color;
    bool _emphasized;
    bool _hovered = false;
    VomoThemeLink *_theme;
};

class VomoChatActionMenu : public QWidget {
    Q_OBJECT
public:
    static constexpr int kArmMs = 3000;

    struct Options {
        bool showVerify = false;
        std::function<void()> onVerify;
        bool showCall = false;
        std::function<void()> onCall;
        std::function<void()> onDelete;
        std::function<void()> onClose;
    };

    explicit VomoChatActionMenu(Options options, QWidget *parent = nullptr);
    ~VomoChatActionMenu() override;

    [[nodiscard]] bool armed() const { return _armed; }
    [[nodiscard]] VomoContextMenuRow *deleteRow() const { return _deleteRow; }
    [[nodiscard]] VomoContextMenuRow *callRow() const { return _callRow; }
    [[nodiscard]] VomoContextMenuRow *verifyRow() const { return _verifyRow; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void onDeleteTap();
    void close();
    void setArmed(bool armed);

    Options _options;
    bool _armed = false;
    QTimer *_armTimer;
    VomoContextMenuRow *_callRow = nullptr;
    VomoContextMenuRow *_verifyRow = nullptr;
    VomoContextMenuRow *_deleteRow = nullptr;
};

// One open linked popup: the builder's content 212 px wide, pinned at an offset from the anchor's top-left
// corner in the anchor's window. A primary press outside it closes it (and still reaches what lies beneath);
// other mouse buttons leave it open.
class VomoLinkedPopup : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 212;
    static constexpr int kTouchGraceMs = 400;

    // Runs onClosed once, unless another linked popup removed this one.
    void close();
    [[nodiscard]] bool isClosed() const { return _closed; }
    [[nodiscard]] QWidget *content() const { return _content; }
    void setOnClosed(std::function<void()> onClosed) { _onClosed = std::move(onClosed); }

    // Removes without running onClosed.
    void remove();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend VomoLinkedPopup *showVomoLinkedPopup(QWidget *, const std::function<QWidget *(std::function<void()>)> &,
                                                QPoint, std::function<void()>, std::function<std::optional<QRect>()>);
    VomoLinkedPopup(QWidget *anchor, QPoint offset);
    void place();
    void _queuePlace();

    QPointer<QWidget> _anchor;
    QPoint _offset;
    // The element inside the anchor the popup is pinned to, in the anchor's coordinates; none while off screen.
    std::function<std::optional<QRect>()> _anchorRect;
    bool _placeQueued = false;
    QWidget *_content = nullptr;
    std::function<void()> _onClosed;
    QElapsedTimer _opened;
    bool _closed = false;
};

// Opens a linked popup (removing the one open before) and returns it.
// With anchorRect, the popup is pinned to that element of the anchor (offset from its top-left corner), follows
// it when it moves and hides while it is off screen.
VomoLinkedPopup *showVomoLinkedPopup(QWidget *anchor, const std::function<QWidget *(std::function<void()> close)> &builder,
                                     QPoint offset, std::function<void()> onClosed,
                                     std::function<std::optional<QRect>()> anchorRect = {});
// Removes the active linked popup, if any, without running its onClosed.
void dismissActiveLinkedPopup();
[[nodiscard]] VomoLinkedPopup *activeLinkedPopup();

} // namespace ostrel
