#include "data/network/credentials/memory_secure_store.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

namespace ostrel {

QCoro::Task<std::optional<SecureStoreStatus>> MemorySecureStore::simulate(std::chrono::milliseconds timeout) const
{
    if (_hung) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        timer.start(timeout);
        co_await timer;
        co_return SecureStoreStatus{secureStoreTimeoutText(timeout), true};
    }
    if (_failure)
        co_return SecureStoreStatus{*_failure, false};
    co_return std::nullopt;
}

QCoro::Task<SecureStoreRead> MemorySecureStore::read(QString key, std::chrono::milliseconds timeout)
{
    if (const auto failed = co_await simulate(timeout))
        co_return SecureStoreRead{std::nullopt, failed->error, failed->timedOut};
    const auto it = _items.constFind(key);
    co_return SecureStoreRead{it == _items.cend() ? std::nullopt : std::optional<QString>(*it), std::nullopt, false};
}

QCoro::Task<SecureStoreStatus> MemorySecureStore::write(QString key, QString value, std::chrono::milliseconds timeout)
{
    if (const auto failed = co_await simulate(timeout))
        co_return *failed;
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
