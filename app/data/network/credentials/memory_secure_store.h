#pragma once

#include "data/network/credentials/secure_store.h"

#include <QMap>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace ostrel {

// A secure store held in memory, for tests and for hosts without a keychain service. It can be told to fail
// every call or to never answer, so callers' error and time-out paths can be exercised.
class MemorySecureStore final : public SecureStore {
public:
    [[nodiscard]] QCoro::Task<SecureStoreRead> read(QString key, std::chrono::milliseconds timeout) override;
    [[nodiscard]] QCoro::Task<SecureStoreStatus> write(QString key, QString value,
                                                       std::chrono::milliseconds timeout) override;
    [[nodiscard]] QCoro::Task<SecureStoreStatus> remove(QString key, std::chrono::milliseconds timeout) override;
    [[nodiscard]] QCoro::Task<SecureStoreStatus> removeAll(std::chrono::milliseconds timeout) override;

    // Every later call fails with this text (none: calls succeed again).
    void setFailure(std::optional<QString> error) { _failure = std::move(error); }
    // Every later call waits for its whole time-out and then reports it.
    void setHung(bool hung) { _hung = hung; }
    // While unavailable every call fails as a keychain that is not up yet does, and waitUntilAvailable
    // waits for setAvailable(true).
    void setAvailable(bool available);
    [[nodiscard]] QCoro::Task<bool> waitUntilAvailable(std::chrono::milliseconds timeout) override;
    // Reads asked of the store so far.
    [[nodiscard]] int reads() const { return _reads; }

    [[nodiscard]] const QMap<QString, QString> &items() const { return _items; }

private:
    // Shared prologue: the simulated failure or time-out, or none to go on.
    [[nodiscard]] QCoro::Task<std::optional<SecureStoreStatus>> simulate(std::chrono::milliseconds timeout) const;

    QMap<QString, QString> _items;
    std::optional<QString> _failure;
    bool _hung = false;
    bool _available = true;
    int _reads = 0;
    // Wakes the callers waiting for the store to come up.
    std::vector<std::function<void()>> _availableWaiters;
};

} // namespace ostrel
