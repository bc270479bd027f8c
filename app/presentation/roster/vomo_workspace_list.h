// The roster panel's list in a demonstration workspace view: the kind's items filtered by the search text,
// contacts in three collapsible groups. One painted view, rows drawn only where they are on screen.
#pragma once

#include "domain/workspace/workspace_items.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QVariantAnimation;

namespace ostrel {

class DemoWorkspaceRepository;
class VomoThemeLink;

struct WorkspaceContactGroup {
    QString key;
    QString title;
    QString group; // the contacts' group value
    bool collapsedByDefault = false;
    QList<std::shared_ptr<const ContactItem>> items;
};

// The three contact groups in their fixed order (empty ones included), each sorted: online first, then by
// name compared by code unit.
[[nodiscard]] QList<WorkspaceContactGroup> workspaceContactGroups(const QList<WorkspaceItemPtr> &items);
[[nodiscard]] bool workspaceGroupCollapsed(const WorkspaceContactGroup &group, const QHash<QString, bool> &collapsed);

struct WorkspaceListInputs {
    WorkspaceKind kind = WorkspaceKind::mail;
    DemoWorkspaceRepository *repository = nullptr;
    QString query;
    std::optional<QString> selectedId;
    std::function<void(const QString &id)> onSelect;
    QHash<QString, bool> collapsedGroups;
    std::function<void(const QString &key)> onToggleGroup;
};

class VomoWorkspaceList : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFadeMs = 220;

    explicit VomoWorkspaceList(QWidget *parent = nullptr);
    ~VomoWorkspaceList() override;

    void setInputs(const WorkspaceListInputs &inputs);
    [[nodiscard]] const WorkspaceListInputs &inputs() const { return _inputs; }

    struct ShownGroup {
        QString key;
        QString title;
        int count = 0;
        bool collapsed = false;
        qreal topGap = 0;
        QRectF section; // in content coordinates
        QRectF head;
    };
    // What the list shows now: the groups (contacts) and the items in their order, empty when nothing matches.
    [[nodiscard]] const QList<ShownGroup> &groups() const { return _groups; }
    [[nodiscard]] QStringList itemIds() const;
    [[nodiscard]] bool showsEmptyText() const { return _rows.isEmpty() && _groups.isEmpty(); }
    // The row's box in this widget, when the row is shown (not in a collapsed group).
    [[nodiscard]] std::optional<QRect> rowRect(const QString &id) const;
    [[nodiscard]] std::optional<QRect> headRect(const QString &key) const;
    [[nodiscard]] qreal scrollOffset() const { return _offset; }
    [[nodiscard]] qreal contentHeight() const { return _contentHeight; }
    void setScrollOffset(qreal offset);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    struct Row {
        WorkspaceItemPtr item;
        QString groupKey; // contacts only
        QRectF box;       // content coordinates
    };
    void reload();
    void relayout();
    [[nodiscard]] qreal expandedFraction(const QString &key, bool collapsed) const;
    [[nodiscard]] QRectF groupBodyClip(const ShownGroup &group) const;
    [[nodiscard]] const Row *rowAt(const QPointF &pos) const;
    [[nodiscard]] const ShownGroup *headAt(const QPointF &pos) const;

    WorkspaceListInputs _inputs;
    QPointer<DemoWorkspaceRepository> _repo;
    QList<WorkspaceItemPtr> _items;
    QList<ShownGroup> _groups;
    QList<Row> _rows;
    QHash<QString, bool> _lastCollapsed;
    QHash<QString, QVariantAnimation *> _fades;
    qreal _offset = 0;
    qreal _contentHeight = 0;
    std::optional<QString> _hoverId;
    std::optional<QString> _hoverHead;
    VomoThemeLink *_theme;
};

} // namespace ostrel
