// The one TLS configuration of every connection to the service (its WebSocket, uploads and downloads of its
// media): the system's certificate authorities plus the ones the program is configured with. Sites that the
// service does not run (link previews) keep the system's authorities only. Verification is never turned off.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>

namespace ostrel {

class ServiceTls {
public:
    // The system's defaults plus the certificates read from `caFiles` (unreadable files add nothing).
    [[nodiscard]] static QSslConfiguration configurationWith(const QStringList &caFiles,
                                                             const QList<QSslCertificate> &extra = {});

    // Sets the process-wide authorities added to the system's; set once at start-up.
    static void configure(QStringList caFiles, QList<QSslCertificate> extra = {});
    // The process-wide configuration for connections to the service.
    [[nodiscard]] static QSslConfiguration configuration();
    [[nodiscard]] static QStringList caFiles();
};

} // namespace ostrel
