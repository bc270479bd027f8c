// Small helpers of the service tests: whole files, and starting several requests at once.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCoro/QCoroTask>
#include <QList>
#include <QStringList>

#include <vector>

namespace ostrel::test {

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Starts `start(item)` for every item before awaiting any, so that the requests run side by side.
template<typename T, typename F>
QCoro::Task<QList<T>> startAllThenAwait(QStringList items, F start)
{
    std::vector<QCoro::Task<T>> tasks;
    for (const QString &item : items)
        tasks.push_back(start(item));
    QList<T> out;
    for (auto &t : tasks)
        out.append(co_await std::move(t));
    co_return out;
}

} // namespace ostrel::test
