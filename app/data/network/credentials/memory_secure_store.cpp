/*
 * Keeps items in a map and can play a store that hangs, fails or is down. Reads, writes and
 * deletes pass through simulate first, so a simulated fault ends the call before the map is
 * touched. A caller waiting for the store to come up sleeps on a timer that setAvailable cuts
 * short.
 */
#include "data/network/credentials/memory_secure_store.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

#include <memory>
#include <utility>

namespace ostrel {

QCoro::Task<std::optional<SecureStoreStatus>> MemorySecureStore::simulate(std::chrono::milliseconds timeout) const
{
    // Hanging takes precedence over being unavailable, and that over the set failure text.
    if (_hung) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        timer.start(timeout);
        co_await timer;
        co_return SecureStoreStatus{secureStoreTimeoutText(timeout), true};
    }
    if (!_available)
        co_return SecureStoreStatus{QStringLiteral("the secure store is not available"), false};
    if (_failure)
        co_return SecureStoreStatus{*_failure, false};
    co_return std::nullopt;
}

void MemorySecureStore::setAvailable(bool available)
{
    _available = available;
    if (!available)
        return;
    // The list is emptied first, and each wake only restarts a timer at 0 ms, so waiting
    // coroutines resume from the event loop and not inside this call.
    const auto waiters = std::exchange(_availableWaiters, {});
    for (const auto &wake : waiters)
        wake();
}

QCoro::Task<bool> MemorySecureStore::waitUntilAvailable(std::chrono::milliseconds timeout)
{
    if (_available)
        co_return true;
    // The deadline is cut short when the store comes up; the waiter only touches the timer while it lives.
    auto deadline = std::make_shared<QTimer>();
    deadline->setSingleShot(true);
    deadline->setTimerType(Qt::PreciseTimer);
    _availableWaiters.push_back([weak = std::weak_ptr<QTimer>(deadline)] {
        if (const auto timer = weak.lock(); timer && timer->isActive())
            timer->start(0);
    });
    deadline->start(timeout);
    co_await *deadline;
    // Read afresh, since the store may have gone down again between the wake and this line.
    co_return _available;
}

QCoro::Task<SecureStoreRead> MemorySecureStore::read(QString key, std::chrono::milliseconds timeout)
{
    // Counted before the simulated faults, so failed and timed-out reads are included.
    ++_reads;
    if (const auto failed = co_await simulate(timeout))
        co_return SecureStoreRead{std::nullopt, failed->error, failed->timedOut};
    const auto it = _items.constFind(key);
    co_return SecureStoreRead{it == _items.cend() ? std::nullopt : std::optional<QString>(*it), std::nullopt, false};
}

QCoro::Task<SecureStoreStatus> MemorySecureStore::write(QString key, QString value, std::chrono::milliseconds timeout)
{
    if (const auto failed = co_await simulate(timeout))
        co_return *failed;
    // Reached only without a fault, so a write that timed out here does not take effect later.
    _items.insert(key, value);
    co_return SecureStoreStatus{};
}

QCoro::Task<SecureStoreStatus> MemorySecureStore::remove(QString key, std::chrono::milliseconds timeout)
{
    if (const auto failed = co_await simulate(timeout))
        co_return *failed;
    _items.remove(key);
    co_return SecureStoreStatus{};
}

QCoro::Task<SecureStoreStatus> MemorySecureStore::removeAll(std::chrono::milliseconds timeout)
{
    if (const auto failed = co_await simulate(timeout))
        co_return *failed;
    _items.clear();
    co_return SecureStoreStatus{};
}

} // namespace ostrel
