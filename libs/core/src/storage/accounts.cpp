/*
 * Stores accounts and their mail rebuild jobs in the database. Each public write takes a pooled
 * connection and runs in its own transaction through in_own_transaction. The *_in_transaction
 * members write inside a transaction the caller already holds, which lets
 * save_account_with_reset_mail_rebuild_job save an account and its job atomically. delete_account
 * records a tombstone in the same transaction that removes the account's rows, and
 * save_account_in_transaction refuses any id with a tombstone, so a late save cannot bring a
 * removed account back. Unsigned counters are stored in signed 64-bit columns through to_column
 * and from_column.
 */
#include "pelso/storage/store.hpp"
#include "storage/store_support.hpp"

#include "pelso/support/text.hpp"

#include <limits>

namespace pelso {

namespace {

constexpr std::string_view kIntegerConversionFailed = "out of range integral type conversion attempted";

// Values above INT64_MAX throw instead of wrapping to a negative column. For example, 2^63 throws,
// while 2^63 - 1 is stored unchanged.
std::int64_t to_column(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw Error(std::string(kIntegerConversionFailed));
    return static_cast<std::int64_t>(value);
}

std::uint64_t from_column(std::int64_t value) {
    // A negative column value cannot be a counter, so it throws rather than turning into a huge
    // unsigned number.
    if (value < 0) throw Error(std::string(kIntegerConversionFailed));
    return static_cast<std::uint64_t>(value);
}

// Runs `write` in a transaction of its own; on failure the transaction is rolled back explicitly, and
// an error of the rollback itself takes the write's place.
template <class F>
void in_own_transaction(db::Pool& pool, db::Transaction::Kind kind, F&& write) {
    auto conn = pool.acquire();
    db::Transaction tx(*conn, kind);
    try {
        write(tx);
        tx.commit();
    } catch (...) {
        tx.rollback();
        throw;
    }
}

}  // namespace

// The tombstone is checked first, inside the same transaction as the write. An account deleted
// earlier therefore cannot be written back, and the save throws not_found. check.reset() releases
// the read statement before the insert runs.
void Store::save_account_in_transaction(db::Transaction& tx, const Account& account) {
    const std::string id = account.id.to_string();
    auto check = tx->prepare("SELECT EXISTS(SELECT 1 FROM deleted_account_tombstones WHERE account_id = ?)");
    check.bind_all(id);
    bool removed = check.step() && check.get<bool>(0);
    check.reset();
    if (removed) throw Error("account was removed", ErrorKind::not_found);

    const std::string data = json::dump(json::Json(account));
    // On conflict only email and data are updated, so an existing account keeps the created_at it
    // was first saved with, and accounts() keeps listing it in its original place.
    tx->prepare(
          "INSERT INTO accounts(id, email, data, created_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT(id) DO UPDATE SET email=excluded.email, data=excluded.data")
        .bind_all(id, account.email, data, format_store_time(account.created_at))
        .run();
}

void Store::save_account(const Account& account) const {
    // IMMEDIATE: a deferred transaction that reads the tombstones and then writes fails at once with
    // "database is locked" under WAL when another process commits between the read and the write.
    in_own_transaction(pool(), db::Transaction::Kind::Immediate,
                       [&](db::Transaction& tx) { save_account_in_transaction(tx, account); });
}

// The connection goes back to the pool before deserializing. A missing row gives nullopt, while a
// row that fails to deserialize throws.
std::optional<Account> Store::account(const Uuid& id) const {
    std::optional<std::string> data;
    {
        auto conn = pool().acquire();
        data = storage_detail::stored_account_data(*conn, id.to_string());
    }
    if (!data) return std::nullopt;
    return deserialize_account(*data);
}

// All rows are copied out and the connection is released before any parsing. One corrupt row makes
// the whole call throw instead of being skipped.
std::vector<Account> Store::accounts() const {
    std::vector<std::string> rows;
    {
        auto conn = pool().acquire();
        auto stmt = conn->prepare("SELECT data FROM accounts ORDER BY created_at");
        while (stmt.step()) rows.push_back(stmt.get<std::string>(0));
    }
    std::vector<Account> accounts;
    accounts.reserve(rows.size());
    for (const auto& data : rows) accounts.push_back(deserialize_account(data));
    return accounts;
}

void Store::save_mail_rebuild_job_in_transaction(db::Transaction& tx, const MailRebuildJob& job) {
    // Counters above INT64_MAX throw before any SQL runs. A missing total is bound as NULL.
    const std::int64_t completed = to_column(job.completed);
    std::optional<std::int64_t> total;
    if (job.total) total = to_column(*job.total);
    tx->prepare(
          "INSERT INTO mail_rebuild_jobs(account_id, phase, completed, total, reset_before_sync, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(account_id) DO UPDATE SET phase=excluded.phase, "
          "completed=excluded.completed, total=excluded.total, reset_before_sync=excluded.reset_before_sync, "
          "updated_at=excluded.updated_at")
        .bind_all(job.account_id.to_string(), job.phase, completed, total, job.reset_before_sync,
                  format_store_time(now_utc()))
        .run();
}

void Store::save_mail_rebuild_job(const MailRebuildJob& job) const {
    // Deferred is enough here because the write does not depend on an earlier read in the same
    // transaction.
    in_own_transaction(pool(), db::Transaction::Kind::Deferred,
                       [&](db::Transaction& tx) { save_mail_rebuild_job_in_transaction(tx, job); });
}

// Jobs come back oldest update first. A row with an unparsable account id or a negative counter
// throws for the whole list, and a NULL total leaves job.total empty.
std::vector<MailRebuildJob> Store::mail_rebuild_jobs() const {
    auto conn = pool().acquire();
    auto stmt = conn->prepare(
        "SELECT account_id, phase, completed, total, reset_before_sync FROM mail_rebuild_jobs ORDER BY updated_at");
    std::vector<MailRebuildJob> jobs;
    while (stmt.step()) {
        MailRebuildJob job;
        auto id_text = stmt.get<std::string>(0);
        auto id = Uuid::parse(id_text);
        if (!id) throw Error("invalid account id in mail rebuild job: " + id_text);
        job.account_id = *id;
        job.phase = stmt.get<std::string>(1);
        job.completed = from_column(stmt.get<std::int64_t>(2));
        if (auto total = stmt.get<std::optional<std::int64_t>>(3)) job.total = from_column(*total);
        job.reset_before_sync = stmt.get<bool>(4);
        jobs.push_back(std::move(job));
    }
    return jobs;
}

namespace {

std::string address_key(std::string_view email) { return text::ascii_lowercase(text::trim(email)); }

}  // namespace

void Store::save_account_with_reset_mail_rebuild_job(const Account& account, const MailRebuildJob& job,
                                                     bool refuse_connected_email) const {
    // Both preconditions are checked before any connection is taken.
    if (job.account_id != account.id) throw Error("mail rebuild job belongs to a different account");
    if (!job.reset_before_sync) throw Error("identity replacement requires a reset-before-sync rebuild job");
    in_own_transaction(pool(), db::Transaction::Kind::Immediate, [&](db::Transaction& tx) {
        // Every other account's email is compared by address key inside the write transaction, so
        // no account with the same address can be committed between this check and the save.
        if (refuse_connected_email) {
            const std::string wanted = address_key(account.email);
            auto stmt = tx->prepare("SELECT email FROM accounts WHERE id <> ?");
            stmt.bind_all(account.id.to_string());
            while (stmt.step())
                if (address_key(stmt.get<std::string>(0)) == wanted)
                    throw Error(std::string(kAccountAlreadyConnected), ErrorKind::conflict);
        }
        // The account and its reset job commit together or not at all. The tombstone check in
        // save_account_in_transaction also applies here.
        save_account_in_transaction(tx, account);
        save_mail_rebuild_job_in_transaction(tx, job);
    });
}

// The credential is removed, the tombstone is recorded or has its deleted_at refreshed, and then
// each dependent table is cleared, with the accounts row last. All of it is one Immediate
// transaction, so a failure anywhere leaves everything in place.
void Store::delete_account(const Uuid& account_id, std::string_view credential_name) const {
    const std::string id = account_id.to_string();
    in_own_transaction(pool(), db::Transaction::Kind::Immediate, [&](db::Transaction& tx) {
        tx->prepare("DELETE FROM credentials WHERE name = ?").bind(1, credential_name).run();
        tx->prepare(
              "INSERT INTO deleted_account_tombstones(account_id, deleted_at) VALUES (?, ?) "
              "ON CONFLICT(account_id) DO UPDATE SET deleted_at=excluded.deleted_at")
            .bind_all(id, format_store_time(now_utc()))
            .run();
        for (const char* sql : {"DELETE FROM mail_rebuild_jobs WHERE account_id = ?",
                                "DELETE FROM mailbox_catalog_state WHERE account_id = ?",
                                "DELETE FROM mailbox_snapshot_generations WHERE account_id = ?",
                                "DELETE FROM mailbox_sync_failures WHERE account_id = ?",
                                "DELETE FROM mailbox_sync_state WHERE account_id = ?",
                                "DELETE FROM mailbox_action_tombstones WHERE account_id = ?",
                                "DELETE FROM sent_correspondents WHERE account_id = ?",
                                "DELETE FROM messages WHERE account_id = ?", "DELETE FROM accounts WHERE id = ?"})
            tx->prepare(sql).bind_all(id).run();
    });
}

void Store::delete_mail_rebuild_job(const Uuid& account_id) const {
    auto conn = pool().acquire();
    // This runs without an explicit transaction, and an account with no job is simply a no-op.
    conn->prepare("DELETE FROM mail_rebuild_jobs WHERE account_id = ?").bind_all(account_id.to_string()).run();
}

}  // namespace pelso
