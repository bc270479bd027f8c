// What one store connection keeps beside its SQLite handle; it lives until the connection closes.
#pragma once

#include "data/local/sqlite_db.h"

#include <QHash>
#include <QString>

#include <unordered_set>

namespace ostrel {

// Keys of rows this connection knows to be in the file, grouped by a text (e.g. a chat), so that a writer
// can skip writing them again. Emptied whenever a transaction of the connection rolls back (what it wrote is
// gone) and on close. Only for the thread that uses the connection.
struct KnownRows {
    QHash<QString, std::unordered_set<quint64>> groups;
    size_t count = 0;
    void clear()
    {
        groups.clear();
        count = 0;
    }
};
[[nodiscard]] KnownRows &knownRows(SqliteDb &db);

// Moves the write-ahead log's checkpoints off the connection's commits: once the log holds `pages` pages, a
// connection of its own copies it back into the file on another thread, without blocking writes.
// A log that grew past `pages` is cut back to that size when it starts over; one that reaches twice `pages`
// (writes without a pause) is copied back by the writing connection itself after its commit.
void checkpointInBackground(SqliteDb &db, int pages);
// Another connection to the same file leaves its log to `owner`'s copier: its commits never copy the log
// back themselves unless it has grown far past the threshold. `owner` must outlive `db`'s open state.
void shareCheckpoints(SqliteDb &db, SqliteDb &owner);
// Whether the log of a connection set up above held at least its threshold at its last commit and has not
// been copied back whole since: work that can wait (the idle indexer) pauses then, so that the copier catches
// up and the log starts over before a user's write has to copy it back itself.
[[nodiscard]] bool logOverThreshold(SqliteDb &db);
[[nodiscard]] qint64 walPageSize(SqliteDb &db);

} // namespace ostrel
