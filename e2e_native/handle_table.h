// Accounts and sessions are named by handles: ids in this table, never pointers, so a stale or
// wrong handle is an error rather than a crash. The lock guards the table only; each object has
// its own lock for the work done on it, and a shared owner keeps it alive while that work runs.
#pragma once

#include "e2e_error.h"
#include "olm_objects.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ostrel::e2e {

class HandleTable {
public:
    [[nodiscard]] static HandleTable &instance()
    {
        static HandleTable table;
        return table;
    }

    [[nodiscard]] std::uint64_t add(std::shared_ptr<Account> account) { return insert(_accounts, std::move(account)); }
    [[nodiscard]] std::uint64_t add(std::shared_ptr<Session> session) { return insert(_sessions, std::move(session)); }

    [[nodiscard]] std::shared_ptr<Account> account(std::uint64_t handle) { return find(_accounts, handle, "account"); }
    [[nodiscard]] std::shared_ptr<Session> session(std::uint64_t handle) { return find(_sessions, handle, "session"); }

    void removeAccount(std::uint64_t handle) { remove(_accounts, handle, "account"); }
    void removeSession(std::uint64_t handle) { remove(_sessions, handle, "session"); }

private:
    template<typename T>
    using Map = std::unordered_map<std::uint64_t, std::shared_ptr<T>>;

    template<typename T>
    std::uint64_t insert(Map<T> &map, std::shared_ptr<T> object)
    {
        std::lock_guard lock(_mutex);
        // One counter for both kinds, never reused: a freed handle cannot come back as another object.
        const std::uint64_t handle = _next++;
        map.emplace(handle, std::move(object));
        return handle;
    }

    template<typename T>
    std::shared_ptr<T> find(Map<T> &map, std::uint64_t handle, const char *kind)
    {
        std::lock_guard lock(_mutex);
        const auto it = map.find(handle);
        if (it == map.end())
            throw E2eError(std::string("E2E: unknown ") + kind + " handle " + std::to_string(handle));
        return it->second;
    }

    template<typename T>
    void remove(Map<T> &map, std::uint64_t handle, const char *kind)
    {
        std::shared_ptr<T> doomed;
        {
            std::lock_guard lock(_mutex);
            const auto it = map.find(handle);
            if (it == map.end())
                throw E2eError(std::string("E2E: unknown ") + kind + " handle " + std::to_string(handle));
            doomed = std::move(it->second);
            map.erase(it);
        }
        // Released outside the table lock; a call still using the object keeps it until it ends.
    }

    std::mutex _mutex;
    std::uint64_t _next = 1;
    Map<Account> _accounts;
    Map<Session> _sessions;
};

} // namespace ostrel::e2e
