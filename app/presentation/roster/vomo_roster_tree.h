// The Messages view of the roster: the conversations in three collapsible groups (Unread, Friends, Groups),
// each scrolling on its own, all painted by one view that draws only the rows on screen.
#pragma once

#include "data/local/chat_session.h"
#include "presentation/roster/vomo_conv_row.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QPainter;
class QTimer;

namespace ostrel {

class VomoThemeLink;

// Collapse flags by group id; a group without an entry uses its default.
using RosterCollapse = QHash<QString, bool>;

struct RosterTreeGroup {
    QString id;
    QString title;
    bool collapsedByDefault = false;
    QList<ChatSession> sessions;
};

// The non-empty groups, in the order unread, friends, groups.
[[nodiscard]] QList<RosterTreeGroup> rosterTreeGroups(const QList<ChatSession> &sessions,
                                                      const std::optional<QString> &ownJid);
[[nodiscard]] QString rosterGroupTitle(const QString &id);
// An expanded group's share of the panel's height: count + 1 clamped to 2..12.
[[nodiscard]] int rosterPanelFlex(int count);
[[nodiscard]] bool rosterGroupCollapsed(const RosterTreeGroup &group, const RosterCollapse &collapse);
// The collapse map with one group flipped (a missing entry flips its default).
[[nodiscard]] RosterCollapse toggleRosterCollapse(const RosterCollapse &collapse, const QString &id);

struct RosterGroupBox {
    QString id;
    bool collapsed = false;
    int count = 0;
    QRectF section;   // the framed box
    QRectF head;
    QRectF body;      // the visible part of the group's list (empty when collapsed)
    qreal contentHeight = 0;
};

namespace RosterTreeMetrics {
inline constexpr qreal kHeadHeight = 29;
inline constexpr qreal kRowGap = 2;
inline constexpr qreal kListTail = 4;
inline constexpr qreal kFirstGap = 12;
inline constexpr qreal kGap = 4;
inline constexpr qreal kBelow = 8;
} // namespace RosterTreeMetrics

// The height a group's list needs for n rows.
[[nodiscard]] qreal rosterGroupContentHeight(int rows);
// Lays the groups out in a column of the given size: heads and collapsed groups take their own height,
// expanded groups share the rest by their flex factor and take no more than their rows need.
[[nodiscard]] QList<RosterGroupBox> layoutRosterTree(const QList<RosterTreeGroup> &groups,
                                                     const RosterCollapse &collapse, const QSizeF &size,
                                                     qreal insetLeft, qreal insetRight);

// The framed box of a group and its head (chevron, upper-cased title, count pill), shared with the workspace list.
void paintVomoTreeSection(QPainter &p, const QRectF &box, const VomoColors &colors, bool dark);
void paintVomoTreeGroupHead(QPainter &p, const QRectF &section, const QRectF &head, const QString &title, int count,
                            bool collapsed, bool hovered, const VomoColors &colors);

class VomoRosterTree : public QWidget {
    Q_OBJECT
public:
    static constexpr int kShakeMs = 450;

    explicit VomoRosterTree(QWidget *parent = nullptr);

    void setSessions(const QList<ChatSession> &sessions);
    void setCollapse(const RosterCollapse &collapse);
    // The chat state the rows read: own and open conversation, and the nudge counter with its conversation.
    void setChatContext(const std::optional<QString> &ownJid, const std::optional<QString> &activeJid,
                        qint64 nudgeEpoch, const std::optional<QString> &nudgeJid);

    std::function<void(const QString &id)> onToggleGroup;
    std::function<void(const QString &jid)> onTapRow;
    // Right click on a one-to-one row: the row's address, the pointer in this widget and the row's box.
    std::function<void(const QString &jid, const QPoint &pos, const QRect &rowBox)> onRowMenu;
    // Plays the nudge sound; run once for every shake.
    std::function<void()> onNudgeSound;

    [[nodiscard]] const QList<RosterGroupBox> &groupBoxes() const { return _boxes; }
    [[nodiscard]] const QList<RosterTreeGroup> &groups() const { return _groups; }
    [[nodiscard]] qreal groupScroll(const QString &id) const { return _scroll.value(id, 0); }
    void setGroupScroll(const QString &id, qreal offset);
    // The row's box in this widget, when the row is on screen.
    [[nodiscard]] std::optional<QRect> rowRect(const QString &jid) const;
    // Scrolls the row's group so that the whole row is in view; false when no open group holds it.
    bool revealRow(const QString &jid);
    [[nodiscard]] bool isShaking(const QString &jid) const { return _shakes.contains(jid); }
    [[nodiscard]] std::optional<QString> hoveredJid() const { return _hoverJid; }
    [[nodiscard]] std::optional<QString> activeJid() const { return _activeJid; }
    // The row the keyboard is on: Up, Down, Home and End move it, Enter or Space opens its chat, the menu
    // key opens its menu. Set when the list takes the focus (the open chat's row, else the first).
    [[nodiscard]] std::optional<QString> focusedJid() const { return _focusJid; }
    void setFocusedJid(const QString &jid);
    // The addresses of the rows of the open groups, top to bottom.
    [[nodiscard]] QStringList rowJids() const;
    static constexpr int kTitleTweenMs = 180;
    // The painted title style of a row now (lit, bold), or none before the row was painted.
    [[nodiscard]] std::optional<std::pair<qreal, qreal>> titleStyle(const QString &jid) const;
    // Rows painted by the last paint (for tests of the virtualisation).
    [[nodiscard]] int lastPaintedRows() const { return _lastPaintedRows; }
    // The model of one row (cached while its session is unchanged).
    [[nodiscard]] const ConvRowModel &rowModel(const ChatSession &session) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool event(QEvent *event) override;

private:
    struct Hit {
        int group = -1;
        int row = -1; // -1: the head
    };
    [[nodiscard]] Hit hitTest(const QPointF &pos) const;
    [[nodiscard]] QRectF rowBox(int group, int row) const;
    void relayout();
    void clampScroll();
    void startShake(const QString &jid);
    void announceSelectedRow();
    void paintGroup(QPainter &p, int index, const VomoColors &colors, bool dark);

    QList<ChatSession> _sessions;
    QList<RosterTreeGroup> _groups;
    QList<RosterGroupBox> _boxes;
    RosterCollapse _collapse;
    QHash<QString, qreal> _scroll;
    std::optional<QString> _ownJid;
    std::optional<QString> _activeJid;
    std::optional<qint64> _lastNudgeEpoch;
    std::optional<QString> _hoverJid;
    std::optional<QString> _focusJid;
    std::optional<QString> _hoverHead;
    QHash<QString, qint64> _shakes; // jid -> start in ms of _clock
    // The title style of each painted row: lit (selected or hovered) and bold (unread), tweened on change.
    struct TitleTween {
        qreal fromLit = 0, toLit = 0, fromBold = 0, toBold = 0;
        qint64 start = 0;
    };
    [[nodiscard]] std::pair<qreal, qreal> titleAt(const TitleTween &t, qint64 now) const;
    [[nodiscard]] bool titlesTweening(qint64 now) const;
    QHash<QString, TitleTween> _titles;
    QElapsedTimer _clock;
    QTimer *_shakeTimer;
    mutable QHash<QString, std::pair<ChatSession, ConvRowModel>> _models;
    int _lastPaintedRows = 0;
    VomoThemeLink *_theme;
};

} // namespace ostrel
