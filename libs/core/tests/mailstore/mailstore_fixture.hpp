#pragma once

// A fresh store with one account, and builders for catalogue records.

#include "pelso/storage/persistence.hpp"
#include "pelso/storage/store.hpp"

#include "support/temp_dir.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace pelso::test {

struct MailStoreFixture {
    TempDir dir{"pelso-mailstore"};
    Store store;
    Uuid account;
    std::string account_text;

    MailStoreFixture();
    std::filesystem::path db_path() const { return dir.path() / "pelso.db"; }

    // Inserts an `accounts` row for the id.
    void add_account(const Uuid& id) const;
    // Tombstones the account and deletes its row, as account removal does.
    void remove_account(const Uuid& id) const;

    // A header-only record of the fixture's account, its id formed from mailbox and UID.
    MailSummary record(std::string mailbox, std::uint32_t uid) const;
    MailSummary record_for(const Uuid& account_id, std::string mailbox, std::uint32_t uid) const;

    // Runs `persist_message_with_flag_policy` in a transaction of its own.
    bool persist(const MailSummary& m, MessageFlagPolicy policy = MessageFlagPolicy::Overwrite()) const;
    void tombstone(std::string_view mailbox, std::int64_t uid) const;

    // Runs a statement with the arguments on the store's connection.
    template <class... A>
    std::int64_t exec(std::string_view sql, const A&... args) const {
        auto lease = store.pool().acquire();
        auto st = lease->prepare_uncached(sql);
        st.bind_all(args...);
        return st.run();
    }
    // The first column of the first row as text (nullopt for NULL or no row).
    template <class... A>
    std::optional<std::string> text(std::string_view sql, const A&... args) const {
        auto lease = store.pool().acquire();
        auto st = lease->prepare_uncached(sql);
        st.bind_all(args...);
        if (!st.step() || st.is_null(0)) return std::nullopt;
        return st.get_text(0);
    }
    template <class... A>
    std::int64_t count(std::string_view sql, const A&... args) const {
        auto lease = store.pool().acquire();
        auto st = lease->prepare_uncached(sql);
        st.bind_all(args...);
        return st.step() ? st.get_int64(0) : 0;
    }
};

}  // namespace pelso::test
