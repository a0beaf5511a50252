#pragma once

#include "pelso/storage/db.hpp"
#include "pelso/storage/sqlite_errors.hpp"
#include "pelso/storage/vault_key.hpp"
#include "pelso/support/uuid.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelso {

namespace oauth {
struct OAuthTokens;
}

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

    // Stores `secret` encrypted under `name` with a fresh nonce, replacing a row of the same name.
    void set_secret(std::string_view name, std::string_view secret) const;
    // The secret stored under `name`, or nullopt when there is no such row.
    std::optional<std::string> secret(std::string_view name) const;
    // Stores refreshed OAuth2 tokens under `name` only while the account still signs in with OAuth2:
    // true when stored, false when the account is gone or now uses a password (nothing is written).
    bool set_oauth_secret_if_current(std::string_view name, const Uuid& account_id,
                                     const oauth::OAuthTokens& tokens) const;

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
