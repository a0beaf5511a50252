#pragma once

#include "pelso/account/account.hpp"
#include "pelso/storage/db.hpp"
#include "pelso/storage/mail_rebuild_job.hpp"
#include "pelso/storage/sqlite_errors.hpp"
#include "pelso/storage/vault_key.hpp"
#include "pelso/support/uuid.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

    // Inserts the account or replaces its email and JSON (the created_at column keeps its first
    // value); fails with "account was removed" for a tombstoned id, writing nothing.
    static void save_account_in_transaction(db::Transaction& tx, const Account& account);
    // The same in a transaction of its own, begun IMMEDIATE: it reads the tombstones and then writes.
    void save_account(const Account& account) const;
    // The stored account with this id, or none; "invalid stored account" when its JSON is bad.
    std::optional<Account> account(const Uuid& id) const;
    // Every account, oldest created_at column first; one unreadable row fails the whole call.
    std::vector<Account> accounts() const;

    // Replaces the account's job and stamps it now; the schema refuses a removed account's id.
    static void save_mail_rebuild_job_in_transaction(db::Transaction& tx, const MailRebuildJob& job);
    void save_mail_rebuild_job(const MailRebuildJob& job) const;
    // Every job, least recently saved first; one unreadable row fails the whole call.
    std::vector<MailRebuildJob> mail_rebuild_jobs() const;
    // Succeeds also when the account has no job.
    void delete_mail_rebuild_job(const Uuid& account_id) const;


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

    // Carries an older desktop profile's accounts (password login, no secret), mailbox states and
    // message headers into the current tables, drops its old tables and writes the completion marker,
    // all in one transaction.
    void restore_legacy_desktop_profile() const;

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
