/*
 * Gives the operations their answers while no crypto worker is attached: sending throws, the other
 * calls return empty or false.
 */
#include "data/network/e2e/e2e_service_ops.h"

#include "crypto/e2e/e2e_exception.h"

#include <QDebug>

namespace ostrel {

QCoro::Task<bool> E2eServiceOps::peerHasE2eDevice(QString, bool)
{
    co_return false;
}

QCoro::Task<> E2eUnattachedOps::ensureE2eBootstrapped()
{
    qWarning().noquote() << QStringLiteral("[e2e] bootstrap skipped: %1").arg(QLatin1String(kE2eNotAttached));
    co_return;
}

QCoro::Task<QSet<qint64>> E2eUnattachedOps::sendE2eEnvelope(QString, QString, QString, bool)
{
    // The co_return after it makes this a coroutine, so the exception reaches the caller at its
    // co_await.
    throw E2eException(QString::fromLatin1(kE2eNotAttached));
    co_return {};
}

QCoro::Task<QList<PeerDevice>> E2eUnattachedOps::syncPeerDevices(QString)
{
    co_return {};
}

QCoro::Task<> E2eUnattachedOps::ensurePeerE2eDevices(QString, std::optional<qint64>, bool)
{
    co_return;
}

} // namespace ostrel
