// The short catch-up of a push wake.
#include "data/network/connection/background_sync.h"

#include "data/local/chat_database.h"
#include "data/network/connection/iq_channel.h"
#include "data/network/connection/service_waiter.h"
#include "data/network/connection/spawn_logged.h"

#include <QDateTime>
#include <QPointer>

#include <exception>
#include <memory>

namespace ostrel {

namespace {

struct BackgroundTimeout {};

QCoro::Task<> settle(QCoro::Task<bool> task, std::shared_ptr<ServiceWaiter<std::exception_ptr>> done)
{
    try {
        (void)co_await std::move(task);
        done->complete(nullptr);
    } catch (...) {
        done->complete(std::current_exception());
    }
}

} // namespace

BackgroundSync::BackgroundSync(Link link) : _link(std::move(link))
{
    if (!_link.clock)
        _link.clock = &ServiceClock::system();
}

BackgroundSync::~BackgroundSync() = default;

QCoro::Task<> BackgroundSync::backgroundSync()
{
    if (_link.active && !_link.active())
        co_return;
    QPointer<BackgroundSync> self(this);
    const auto sink = _link.log;
    _running = true;
    try {
        if (!_link.iq->sessionReady()) {
            _link.wake();
            if (!co_await _link.iq->waitUntilSession(kBackgroundSessionWait))
                throw BackgroundTimeout{};
        }
        if (!self)
            co_return;
        co_await _link.syncDeletions();
        if (!self)
            co_return;
        std::optional<QString> since;
        if (_link.database) {
            if (const auto latest = co_await _link.database->globalLatestTimestamp())
                since = QDateTime::fromMSecsSinceEpoch(*latest, Qt::UTC).toString(Qt::ISODateWithMs);
        }
        if (!self)
            co_return;
        auto done = std::make_shared<ServiceWaiter<std::exception_ptr>>();
        spawnLogged(settle(_link.catchUp(since), done), QStringLiteral("[bgSync]"), sink);
        const auto outcome = co_await done->wait(*_link.clock, kBackgroundArchiveWait);
        if (!outcome)
            throw BackgroundTimeout{};
        if (*outcome)
            std::rethrow_exception(*outcome);
    } catch (const BackgroundTimeout &) {
        sink(xmpp::LogLevel::Warning, QStringLiteral("[bgSync] timed out"));
    } catch (const std::exception &e) {
        sink(xmpp::LogLevel::Warning, QStringLiteral("[bgSync] error: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        sink(xmpp::LogLevel::Warning, QStringLiteral("[bgSync] error: unknown error"));
    }
    if (!self)
        co_return;
    _running = false;
    _link.settle();
}

} // namespace ostrel
