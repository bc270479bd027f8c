#include "data/services/service_tls.h"

#include <QDebug>
#include <QFuture>
#include <QMutex>
#include <QMutexLocker>
#include <QtConcurrent>

#include <optional>

namespace ostrel {

namespace {

struct Configured {
    QMutex lock;
    QStringList files;
    std::optional<QSslConfiguration> ssl;
    // The configuration being made on a worker, and the configure() call it belongs to.
    QFuture<QSslConfiguration> pending;
    quint64 generation = 0;
};

Configured &configured()
{
    static Configured c;
    return c;
}

} // namespace

QSslConfiguration ServiceTls::configurationWith(const QStringList &caFiles, const QList<QSslCertificate> &extra)
{
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    for (const QString &file : caFiles) {
        if (!ssl.addCaCertificates(file))
            qWarning().noquote() << "[tls] could not read CA file" << file;
    }
    if (!extra.isEmpty())
        ssl.addCaCertificates(extra);
    return ssl;
}

void ServiceTls::configure(QStringList caFiles, QList<QSslCertificate> extra)
{
    Configured &c = configured();
    const QMutexLocker locker(&c.lock);
    // The first configuration loads the TLS backend, which takes a while: it is made on a worker, and the first
    // caller of configuration() waits for it only when it is not done yet.
    c.ssl.reset();
    c.pending = QtConcurrent::run([caFiles, extra] { return configurationWith(caFiles, extra); });
    ++c.generation;
    c.files = std::move(caFiles);
}

QSslConfiguration ServiceTls::configuration()
{
    Configured &c = configured();
    QFuture<QSslConfiguration> pending;
    quint64 generation = 0;
    {
        const QMutexLocker locker(&c.lock);
        if (c.ssl)
            return *c.ssl;
        pending = c.pending;
        generation = c.generation;
    }
    if (pending.isValid()) {
        const QSslConfiguration made = pending.result();
        QMutexLocker locker(&c.lock);
        if (c.generation != generation) {
            // Configured again meanwhile: the newer one holds.
            locker.unlock();
            return configuration();
        }
        if (!c.ssl)
            c.ssl = made;
        return *c.ssl;
    }
    const QMutexLocker locker(&c.lock);
    if (!c.ssl)
        c.ssl = QSslConfiguration::defaultConfiguration();
    return *c.ssl;
}

QStringList ServiceTls::caFiles()
{
    Configured &c = configured();
    const QMutexLocker locker(&c.lock);
    return c.files;
}

} // namespace ostrel
