#include "data/services/service_tls.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>

#include <optional>

namespace ostrel {

namespace {

struct Configured {
    QMutex lock;
    QStringList files;
    std::optional<QSslConfiguration> ssl;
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
    c.ssl = configurationWith(caFiles, extra);
    c.files = std::move(caFiles);
}

QSslConfiguration ServiceTls::configuration()
{
    Configured &c = configured();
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
