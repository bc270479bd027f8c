#pragma once

#include "data/local/sqlite_db.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel {

// Integer null marker: what a missing required integer reads back as.
constexpr qint64 kIntNull = std::numeric_limits<qint64>::min();

template<typename R>
struct FieldSpec {
    using Member = std::variant<QString R::*, std::optional<QString> R::*, qint64 R::*, std::optional<qint64> R::*,
                                bool R::*, QStringList R::*, QList<qint64> R::*>;
    const char *name;
    Member member;
};

struct IndexSpec {
    const char *property;
    bool unique;
};

// One collection: a table named after it, columns in slot (alphabetical) order after the row id.
template<typename R>
struct CollectionSchema {
    const char *table;
    std::vector<FieldSpec<R>> fields;
    std::vector<IndexSpec> indexes;

    [[nodiscard]] std::string columns() const
    {
        std::string out = "id";
        for (const auto &f : fields)
            out += std::string(", ") + f.name;
        return out;
    }
    // Built once: each record type has the one schema of store_schema.h.
    [[nodiscard]] const std::string &selectAll() const
    {
        static const std::string sql = "SELECT " + columns() + " FROM " + table;
        return sql;
    }
    [[nodiscard]] std::string insertSql() const
    {
        std::string marks = "?";
        for (size_t i = 0; i < fields.size(); ++i)
            marks += ",?";
        // REPLACE also removes a row that holds a value of a unique index.
        return "INSERT OR REPLACE INTO " + std::string(table) + " (" + columns() + ") VALUES (" + marks + ")";
    }
    [[nodiscard]] std::vector<std::string> createSql() const;
    [[nodiscard]] static const char *columnType(const typename FieldSpec<R>::Member &member)
    {
        return std::visit(
            [](auto m) -> const char * {
                using M = decltype(m);
                if constexpr (std::is_same_v<M, qint64 R::*> || std::is_same_v<M, std::optional<qint64> R::*>
                              || std::is_same_v<M, bool R::*>)
                    return "INTEGER";
                else
                    return "TEXT";
            },
            member);
    }
    // The read-back name of a slot; an unknown slot is a database error.
    [[nodiscard]] const char *propertyName(int slot) const
    {
        if (slot < 0 || slot >= int(fields.size()))
            throw StoreError("Unknown property with id " + std::to_string(slot));
        return fields[size_t(slot)].name;
    }
};

// Lists are stored as a JSON array of texts or integers; an empty list as NULL.
QByteArray encodeTextList(const QStringList &list);
QStringList decodeTextList(const QByteArray &json);
QByteArray encodeIntList(const QList<qint64> &list);
QList<qint64> decodeIntList(const QByteArray &json);

template<typename R>
std::vector<std::string> CollectionSchema<R>::createSql() const
{
    std::vector<std::string> out;
    std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + table + " (id INTEGER PRIMARY KEY AUTOINCREMENT";
    for (const auto &f : fields)
        sql += std::string(", ") + f.name + " " + columnType(f.member);
    sql += ")";
    out.push_back(sql);
    for (const auto &ix : indexes) {
        out.push_back(std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + table + "_"
                      + ix.property + " ON " + table + " (" + ix.property + ")");
    }
    return out;
}

// Binds the id (NULL for the auto-increment marker) and every field from parameter 1 on.
template<typename R>
void bindRecord(SqlStatement &st, const CollectionSchema<R> &schema, const R &r)
{
    if (r.id == kIntNull)
        st.bindNull(1);
    else
        st.bind(1, r.id);
    int i = 2;
    for (const auto &f : schema.fields) {
        std::visit(
            [&](auto m) {
                using M = decltype(m);
                if constexpr (std::is_same_v<M, QStringList R::*>) {
                    if ((r.*m).isEmpty())
                        st.bindNull(i);
                    else
                        st.bind(i, encodeTextList(r.*m));
                } else if constexpr (std::is_same_v<M, QList<qint64> R::*>) {
                    if ((r.*m).isEmpty())
                        st.bindNull(i);
                    else
                        st.bind(i, encodeIntList(r.*m));
                } else {
                    st.bind(i, r.*m);
                }
            },
            f.member);
        ++i;
    }
}

// Reads a row selected with schema.columns() starting at column `first`.
template<typename R>
R readRecord(const SqlStatement &st, const CollectionSchema<R> &schema, int first = 0)
{
    R r;
    r.id = st.int64(first);
    int col = first + 1;
    for (const auto &f : schema.fields) {
        std::visit(
            [&](auto m) {
                using M = decltype(m);
                const bool null = st.isNull(col);
                if constexpr (std::is_same_v<M, QString R::*>) {
                    r.*m = null ? QString() : st.text(col);
                } else if constexpr (std::is_same_v<M, std::optional<QString> R::*>) {
                    r.*m = null ? std::nullopt : std::optional<QString>(st.text(col));
                } else if constexpr (std::is_same_v<M, qint64 R::*>) {
                    r.*m = null ? kIntNull : st.int64(col);
                } else if constexpr (std::is_same_v<M, std::optional<qint64> R::*>) {
                    if (null || st.int64(col) == kIntNull)
                        r.*m = std::nullopt;
                    else
                        r.*m = st.int64(col);
                } else if constexpr (std::is_same_v<M, bool R::*>) {
                    r.*m = !null && st.int64(col) != 0;
                } else if constexpr (std::is_same_v<M, QStringList R::*>) {
                    r.*m = null ? QStringList() : decodeTextList(st.textUtf8(col));
                } else {
                    r.*m = null ? QList<qint64>() : decodeIntList(st.textUtf8(col));
                }
            },
            f.member);
        ++col;
    }
    return r;
}

// Inserts or replaces by id; a new row's id is written back into the record.
template<typename R>
void putRecord(SqliteDb &db, const CollectionSchema<R> &schema, R &r)
{
    static const std::string sql = schema.insertSql();
    SqlStatement st = db.prepare(sql);
    bindRecord(st, schema, r);
    st.run();
    r.id = db.lastInsertRowId();
}

// `SELECT <columns> FROM table <tail>`, put together in a buffer of the thread that is reused.
template<typename R>
SqlStatement prepareSelect(SqliteDb &db, const CollectionSchema<R> &schema, std::string_view tail)
{
    thread_local std::string sql;
    sql.assign(schema.selectAll());
    sql += ' ';
    sql.append(tail);
    return db.prepare(sql);
}

// Runs `SELECT <columns> FROM table <tail>`; `bind` binds the tail's parameters.
template<typename R, typename Bind>
std::vector<R> queryRecords(SqliteDb &db, const CollectionSchema<R> &schema, std::string_view tail, Bind &&bind)
{
    SqlStatement st = prepareSelect(db, schema, tail);
    bind(st);
    std::vector<R> out;
    while (st.step())
        out.push_back(readRecord(st, schema));
    return out;
}

template<typename R>
std::vector<R> queryRecords(SqliteDb &db, const CollectionSchema<R> &schema, std::string_view tail)
{
    return queryRecords(db, schema, tail, [](SqlStatement &) {});
}

template<typename R, typename Bind>
std::optional<R> queryFirst(SqliteDb &db, const CollectionSchema<R> &schema, std::string_view tail, Bind &&bind)
{
    SqlStatement st = prepareSelect(db, schema, tail);
    bind(st);
    if (st.step())
        return readRecord(st, schema);
    return std::nullopt;
}

} // namespace ostrel
