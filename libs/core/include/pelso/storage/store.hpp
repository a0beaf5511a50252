#pragma once

#include "pelso/storage/db.hpp"
#include "pelso/storage/sqlite_errors.hpp"
#include "pelso/storage/vault_key.hpp"

#include <filesystem>
#include <memory>

namespace pelso {

// The one handle to the database: the pool of one connection and the vault key, both shared, so a
// copy is cheap and reaches the same connection. Every persistent operation is a method of Store and
// blocks its caller; asynchronous code runs them on the blocking pool.
class Store {
public:
    // Creates the data directory, loads or creates vault.key beside the database, connects with the
    // busy retry and brings the schema up to date.
    static Store open(const std::filesystem::path& database_path);

    db::Pool& pool() const { return *pool_; }

    // --- accounts and re-index jobs


    // --- secrets


    // --- messages and persistence


    // --- threads


    // --- catalogue state and INBOX state


    // --- snapshots


    // --- flag deltas and pruning


    // --- sync failures


    // --- conversations


    // --- body cache and starred copies


    // --- body-fetch claims


    // --- search


    // --- legacy profile import


    // --- migration

    // Brings any database to the current layout and repairs what crashed or older processes left:
    // the ordered upgrade steps, each guarded or idempotent, so a rerun only finishes a failed run.
    void migrate() const;

    const VaultKey& vault_key() const { return *vault_key_; }

    Store(std::shared_ptr<db::Pool> pool, std::shared_ptr<const VaultKey> key)
        : pool_(std::move(pool)), vault_key_(std::move(key)) {}

private:
    std::shared_ptr<db::Pool> pool_;
    std::shared_ptr<const VaultKey> vault_key_;
};

}  // namespace pelso
