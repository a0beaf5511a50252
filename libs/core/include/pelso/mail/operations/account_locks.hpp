#pragma once

#include "pelso/account/account.hpp"
#include "pelso/async/mutex.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/uuid.hpp"

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>

namespace pelso::mail {

// Serialises the work one process does against one account's server and records: operations on one
// account run one after the other, operations on different accounts in parallel. Another process on the
// same store does not see these locks.
class AccountOperationLocks {
public:
    // Owns its share of the account's lock, so it can outlive the table's bookkeeping, cross awaits and
    // move into tasks. Destroying it releases the lock.
    class Guard {
    public:
        Guard(std::shared_ptr<async::AsyncMutex> mutex, async::AsyncMutex::Guard guard)
            : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                guard_ = std::move(other.guard_);
                mutex_ = std::move(other.mutex_);
            }
            return *this;
        }
        bool owns_lock() const noexcept { return guard_.owns_lock(); }
        void unlock() { guard_.unlock(); }

    private:
        // Declared first so the lock is released before the mutex it points into can go.
        std::shared_ptr<async::AsyncMutex> mutex_;
        async::AsyncMutex::Guard guard_;
    };

    // Waits, without a time limit and in arrival order, until the account's lock is free. An id never
    // seen before gets its lock on first use; entries are never removed.
    asio::awaitable<Guard> acquire(Uuid account_id);
    // The lock when nobody holds or waits for it.
    std::optional<Guard> try_acquire(const Uuid& account_id);

private:
    std::shared_ptr<async::AsyncMutex> entry(const Uuid& account_id);

    std::mutex table_lock_;
    std::map<Uuid, std::shared_ptr<async::AsyncMutex>> table_;
};

// The stored account a mail action may use, read after its lock is held: "Account not found" when there
// is none (kind not_found), "Account is disabled" when it is switched off (kind refused); a store failure
// passes unchanged.
asio::awaitable<Account> enabled_account_for_operation(Store store, Uuid account_id);

}  // namespace pelso::mail
