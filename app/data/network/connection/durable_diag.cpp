#include "data/network/connection/durable_diag.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

#include <chrono>

namespace ostrel {

namespace {

constexpr auto kLogFileName = "ostrel-keychain.log";

// Appends are serialised so lines keep their order and a truncation never races an append.
QMutex &appendMutex()
{
    static QMutex mutex;
    return mutex;
}

void appendDiag(const QString &line)
{
    const QString path = durableDiagLogPath();
    if (path.isEmpty())
        return;
    QMutexLocker locker(&appendMutex());
    QFile file(path);
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Append;
    if (file.exists() && file.size() > kDurableDiagMaxBytes)
        mode = QIODevice::WriteOnly | QIODevice::Truncate;
    if (!file.open(mode))
        return;
    file.write((line + QLatin1Char('\n')).toUtf8());
}

} // namespace

QString durableDiagLogPath()
{
    static const QString path = [] {
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        if (dir.isEmpty() || !QDir().mkpath(dir))
            return QString();
        return dir + QLatin1Char('/') + QLatin1String(kLogFileName);
    }();
    return path;
}

QString durableDiagTimestamp()
{
    using namespace std::chrono;
    const qint64 micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(micros / 1000, Qt::LocalTime);
    QString text = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (const qint64 extra = micros % 1000; extra != 0)
        text += QStringLiteral("%1").arg(extra, 3, 10, QLatin1Char('0'));
    return text;
}

void durableDiag(const QString &message)
{
    qDebug().noquote() << message;
    appendDiag(durableDiagTimestamp() + QLatin1Char(' ') + message);
}

} // namespace ostrel
