#pragma once

// A store in a fresh directory with one account, and the two ways tests put rows into it: records
// through the store's own persistence (`record`, `persist`), or rows written straight into its tables
// (`insert`), so each test states exactly the rows it starts from.

#include "pelso/storage/persistence.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/time.hpp"
#include "pelso/support/uuid.hpp"

#include "storage/store_internal.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace pelso::test {

// A message row as `insert` writes it (content state "complete").
struct Msg {
    std::string mailbox = "INBOX";
    std::int64_t uid = 1;
    std::optional<std::string> message_id;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> reference_ids;
    std::string thread_id;  // the row's own id when empty
    std::string subject = "subject";
    std::optional<std::string> from_name;
    std::string from_address = "sender@example.com";
    std::string to_addresses = "me@example.com";
    Timestamp received_at = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
    std::string snippet = "snippet";
    std::string body_text;
    bool is_read = false;
    bool is_flagged = false;
    bool has_attachments = false;
    std::optional<std::string> category;
    std::string classification_signals;
    bool recipient_headers_scanned = true;
};

struct StoreFixture {
    TempDir dir{"pelso-store"};
    Store store;
    Uuid account;
    std::string account_text;

    StoreFixture();
    std::filesystem::path db_path() const { return dir.path() / "pelso.db"; }

    // Inserts an `accounts` row for the id.
    void add_account(const Uuid& id) const;
    // Inserts an `accounts` row for a new id and returns it.
    Uuid add_account() const;
    // Tombstones the account and deletes its row, as account removal does.
    void remove_account(const Uuid& id) const;

    // A header-only record of the fixture's account, its id formed from mailbox and UID.
    MailSummary record(std::string mailbox, std::uint32_t uid) const;
    MailSummary record_for(const Uuid& account_id, std::string mailbox, std::uint32_t uid) const;

    // Runs `persist_message_with_flag_policy` in a transaction of its own.
    bool persist(const MailSummary& m, MessageFlagPolicy policy = MessageFlagPolicy::Overwrite()) const;
    void tombstone(std::string_view mailbox, std::int64_t uid) const;

    // Inserts a message row of `account_id` and returns its local id.
    std::string insert(const Uuid& account_id, const Msg& msg) const;

    // Runs a statement with the arguments on the store's connection.
    template <class... A>
    std::int64_t exec(std::string_view sql, const A&... args) const {
        auto lease = store_pool(store).acquire();
        auto st = lease->prepare_uncached(sql);
        st.bind_all(args...);
        return st.run();
    }
    // The first column of the first row as text (nullopt for NULL or no row).
    template <class... A>
    std::optional<std::string> text(std::string_view sql, const A&... args) const {
        auto lease = store_pool(store).acquire();
        auto st = lease->prepare_uncached(sql);
        st.bind_all(args...);
        if (!st.step() || st.is_null(0)) return std::nullopt;
        return st.get_text(0);
    }
    // The first column of the first row as a number (0 for NULL or no row).
    template <class... A>
    std::int64_t count(std::string_view sql, const A&... args) const {
        auto lease = store_pool(store).acquire();
        auto st = lease->prepare_uncached(sql);
        st.bind_all(args...);
        return st.step() ? st.get_int64(0) : 0;
    }
};

// The same rows on any store (for tests that open their own, such as one per process).
Uuid add_account_to(const Store& store);
std::string insert_message(const Store& store, const Uuid& account, const Msg& msg);

Timestamp days_ago(int days);
Timestamp at(int year, unsigned month, unsigned day, int hour = 0, int minute = 0);

}  // namespace pelso::test
