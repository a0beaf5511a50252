#pragma once

#include "pelso/account/account.hpp"
#include "pelso/async/mutex.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/uuid.hpp"

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace pelso::mail {

// Serialises the work one process does against one account's server and records: operations on one
// account run one after the other, operations on different accounts in parallel. Another process on the
// same store does not see these locks.
//
// The lock has two halves, taken in this order: the server's and the store's. An operation holds both
// from start to end, except one that only records in the store what the server already did: it may let
// the next operation at the server while it writes (hand_over_server), so that a batch of moves overlaps
// each store write with the next server command. Its writes still come before anything a later
// operation writes or reads under the whole lock, and in the order the operations reached the server.
class AccountOperationLocks {
public:
    struct Halves {
        async::AsyncMutex server;
        async::AsyncMutex store;
    };

    // Owns its share of the account's lock, so it can outlive the table's bookkeeping, cross awaits and
    // move into tasks. Destroying it releases the lock.
    class Guard {
    public:
        Guard(std::shared_ptr<Halves> halves, async::AsyncMutex::Guard server)
            : halves_(std::move(halves)), server_(std::move(server)) {}
        Guard(std::shared_ptr<Halves> halves, async::AsyncMutex::Guard server, async::AsyncMutex::Guard store)
            : halves_(std::move(halves)), server_(std::move(server)), store_(std::move(store)) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                server_ = std::move(other.server_);
                store_ = std::move(other.store_);
                halves_ = std::move(other.halves_);
            }
            return *this;
        }
        bool owns_lock() const noexcept {
            return server_.owns_lock() || store_.owns_lock();
        }
        void unlock() {
            server_.unlock();
            store_.unlock();
        }
        // Takes the store's half, after the store writes of the operations that handed the server over
        // before, then lets the next operation at the server. The holder then only writes the store.
        asio::awaitable<void> hand_over_server();

    private:
        // Declared first so the lock is released before the mutexes it points into can go.
        std::shared_ptr<Halves> halves_;
        // Empty guards for a half not held (not std::optional: g++ 12 warns of an uninitialised read when
        // a disengaged optional guard is moved inside a coroutine).
        async::AsyncMutex::Guard server_;
        async::AsyncMutex::Guard store_;
    };

    // Waits, without a time limit and in arrival order, until the account's lock is free: the server's
    // half, then the store's (so also until the store writes of operations that handed the server over
    // are done). An id never seen before gets its lock on first use; entries are never removed.
    asio::awaitable<Guard> acquire(Uuid account_id);
    // The server's half alone, for an operation that reads the store but writes it only after
    // hand_over_server.
    asio::awaitable<Guard> acquire_server(Uuid account_id);
    // The whole lock when nobody holds or waits for either half.
    std::optional<Guard> try_acquire(const Uuid& account_id);

private:
    std::shared_ptr<Halves> entry(const Uuid& account_id);

    std::mutex table_lock_;
    std::map<Uuid, std::shared_ptr<Halves>> table_;
};

// The stored account a mail action may use, read after its lock is held: "Account not found" when there
// is none (kind not_found), "Account is disabled" when it is switched off (kind refused); a store failure
// passes unchanged.
asio::awaitable<Account> enabled_account_for_operation(Store store, Uuid account_id);
// The same read on the calling thread (a blocking store call).
Account enabled_account(const Store& store, const Uuid& account_id);
// The same check of an account already read.
Account enabled_account(std::optional<Account> account);

}  // namespace pelso::mail
