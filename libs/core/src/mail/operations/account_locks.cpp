#include "pelso/mail/operations/account_locks.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/support/error.hpp"

namespace pelso::mail {

std::shared_ptr<async::AsyncMutex> AccountOperationLocks::entry(const Uuid& account_id) {
    // Held only for the look-up: never across an await, never with another lock.
    std::lock_guard lock(table_lock_);
    auto& slot = table_[account_id];
    if (!slot) slot = std::make_shared<async::AsyncMutex>();
    return slot;
}

asio::awaitable<AccountOperationLocks::Guard> AccountOperationLocks::acquire(Uuid account_id) {
    auto mutex = entry(account_id);
    auto guard = co_await mutex->lock();
    co_return Guard(std::move(mutex), std::move(guard));
}

std::optional<AccountOperationLocks::Guard> AccountOperationLocks::try_acquire(const Uuid& account_id) {
    auto mutex = entry(account_id);
    auto guard = mutex->try_lock();
    if (!guard) return std::nullopt;
    return Guard(std::move(mutex), std::move(*guard));
}

asio::awaitable<Account> enabled_account_for_operation(Store store, Uuid account_id) {
    auto read_account = [&] { return store.account(account_id); };
    auto account = co_await async::run_blocking(read_account);
    if (!account) throw Error("Account not found", ErrorKind::not_found);
    if (!account->enabled) throw Error("Account is disabled", ErrorKind::refused);
    co_return std::move(*account);
}

}  // namespace pelso::mail
