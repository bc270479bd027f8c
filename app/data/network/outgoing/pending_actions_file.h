// Retractions, corrections and reactions made while offline, kept in a small owner-only file beside the
// account's store, so that quitting before the next session does not lose them.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace ostrel {

struct PendingActions {
    struct Retract {
        QString localId;
        QString peer;
        QString targetId;
        friend bool operator==(const Retract &, const Retract &) = default;
    };
    struct Reaction {
        QString peer;
        QString targetId;
        QStringList emojis;
        friend bool operator==(const Reaction &, const Reaction &) = default;
    };
    struct Edit {
        QString peer;
        QString targetId;
        QString body;
        friend bool operator==(const Edit &, const Edit &) = default;
    };
    QList<Retract> retracts;
    QList<Reaction> reactions;
    QList<Edit> edits;

    [[nodiscard]] bool empty() const { return retracts.isEmpty() && reactions.isEmpty() && edits.isEmpty(); }
    friend bool operator==(const PendingActions &, const PendingActions &) = default;
};

// What the file holds; nothing for an absent, unreadable or damaged file.
[[nodiscard]] PendingActions readPendingActions(const QString &path);
// Replaces the file atomically; an empty set removes it.
bool writePendingActions(const QString &path, const PendingActions &actions);

} // namespace ostrel
