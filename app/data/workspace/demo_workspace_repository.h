// The fixed sample items of the demonstration workspaces, held in memory for the shell's lifetime.
#pragma once

#include "domain/workspace/workspace_items.h"

#include <QHash>
#include <QList>
#include <QObject>

namespace ostrel {

class DemoWorkspaceRepository : public QObject {
    Q_OBJECT
public:
    // `domain` is the service's default domain: the sample contacts' addresses live there.
    explicit DemoWorkspaceRepository(const QString &domain, QObject *parent = nullptr);

    // A copy of the kind's items in their stored order; later marks do not change it.
    [[nodiscard]] QList<WorkspaceItemPtr> itemsFor(WorkspaceKind kind) const;
    [[nodiscard]] WorkspaceItemPtr item(WorkspaceKind kind, const QString &id) const;
    // Clears the unread mark of an unread item and notifies; anything else changes nothing.
    void markRead(WorkspaceKind kind, const QString &id);
    [[nodiscard]] int badgeFor(WorkspaceKind kind) const;

signals:
    void changed();

private:
    void _seed(const QString &domain);

    QHash<WorkspaceKind, QList<WorkspaceItemPtr>> _items;
};

} // namespace ostrel
