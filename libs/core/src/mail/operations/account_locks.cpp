/*
 * Keeps one pair of async locks per account, a server half and a store half, made on first use in
 * a table under a plain mutex. A full acquisition takes the server half, then the store half. The
 * server-only form lets an operation talk to the server and later call hand_over_server, which
 * takes the store half and gives up the server half, so the next operation reaches the server
 * while this one writes the store. Also checks that an account exists and is enabled.
 */
#include "pelso/mail/operations/account_locks.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/support/error.hpp"

namespace pelso::mail {

std::shared_ptr<AccountOperationLocks::Halves> AccountOperationLocks::entry(const Uuid& account_id) {
    // Held only for the look-up: never across an await, never with another lock.
    std::lock_guard lock(table_lock_);
    // Entries are only ever added here; operator[] inserts a null pointer that is replaced on
    // first use.
    auto& slot = table_[account_id];
    if (!slot) slot = std::make_shared<Halves>();
    // Each Guard holds this shared pointer, so the halves stay alive as long as a guard uses them.
    return slot;
}

asio::awaitable<AccountOperationLocks::Guard> AccountOperationLocks::acquire(Uuid account_id) {
    auto halves = entry(account_id);
    // Every path takes the server half before the store half, hand_over_server included, so no two
    // holders each wait for the other's half.
    auto server = co_await halves->server.lock();
    auto store = co_await halves->store.lock();
    co_return Guard(std::move(halves), std::move(server), std::move(store));
}

asio::awaitable<AccountOperationLocks::Guard> AccountOperationLocks::acquire_server(Uuid account_id) {
    auto halves = entry(account_id);
    auto server = co_await halves->server.lock();
    co_return Guard(std::move(halves), std::move(server));
}

std::optional<AccountOperationLocks::Guard> AccountOperationLocks::try_acquire(const Uuid& account_id) {
    auto halves = entry(account_id);
    auto server = halves->server.try_lock();
    // Returns without waiting when either half is busy.
    if (!server) return std::nullopt;
    auto store = halves->store.try_lock();
    if (!store) return std::nullopt;
    return Guard(std::move(halves), std::move(*server), std::move(*store));
}

asio::awaitable<void> AccountOperationLocks::Guard::hand_over_server() {
    // After a full acquisition the store half is already held, and only the server half is
    // released.
    if (!store_.owns_lock()) {
        // Queued for the store's half while still holding the server's: an operation that takes the whole
        // lock after this one can only queue behind it.
        auto store = co_await halves_->store.lock();
        store_ = std::move(store);
    }
    server_.unlock();
}

Account enabled_account(const Store& store, const Uuid& account_id) { return enabled_account(store.account(account_id)); }

Account enabled_account(std::optional<Account> account) {
    // Distinct kinds tell a missing account (not_found) from a disabled one (refused).
    if (!account) throw Error("Account not found", ErrorKind::not_found);
    if (!account->enabled) throw Error("Account is disabled", ErrorKind::refused);
    return std::move(*account);
}

asio::awaitable<Account> enabled_account_for_operation(Store store, Uuid account_id) {
    auto read_account = [&] { return enabled_account(store, account_id); };
    // The store read runs off the event loop; `store` is a by-value parameter, so the lambda's
    // reference stays valid across the await.
    co_return co_await async::run_blocking(read_account);
}

}  // namespace pelso::mail
