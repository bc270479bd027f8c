// A small HTTP GET for addresses that come from other people (link previews): every address it connects
// to, the first and each redirect's, is resolved first and checked against an address policy, and the
// connection goes to the checked address itself, so a name cannot resolve differently a second time.
#pragma once

#include "data/services/address_policy.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QUrl>

#include <chrono>
#include <stdexcept>

namespace ostrel {

struct GuardedGetOptions {
    QByteArray userAgent;
    // Body bytes kept; the connection is dropped once they have arrived.
    qint64 maxBodyBytes = 0;
    // For the whole exchange, redirects and body included.
    std::chrono::milliseconds timeout{8000};
    int maxRedirects = 5;
    AddressPolicy allowAddress = isPublicAddress;
    // Trusted besides the system's roots (a test's own CA); certificates are always verified.
    QList<QSslCertificate> extraCaCertificates;
};

struct GuardedGetResult {
    int status = 0;
    QByteArray body;
    // Where the body was read, after redirects.
    QUrl url;
};

class GuardedGetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Fails with GuardedGetError on a refused or unresolvable address, a connection or TLS failure, a
// malformed response or the time-out. Any status is a result; a redirect without a usable Location, or one
// past the redirect limit, is returned as it is.
[[nodiscard]] QCoro::Task<GuardedGetResult> guardedGet(QUrl url, GuardedGetOptions options);

} // namespace ostrel
