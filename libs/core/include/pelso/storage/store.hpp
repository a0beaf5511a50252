#pragma once

#include "pelso/storage/db.hpp"
#include "pelso/storage/fetch_claim.hpp"
#include "pelso/support/uuid.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace pelso {

using VaultKey = std::array<std::uint8_t, 32>;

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

    // Records (or refreshes) a UID whose fetch failed; UID 0 is refused.
    void record_mailbox_sync_failure(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid,
                                     std::string_view stage, std::string_view error) const;
    void clear_mailbox_sync_failure(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid) const;
    // Failed UIDs, oldest failure first.
    std::vector<std::uint32_t> mailbox_sync_failure_uids(const Uuid& account_id, std::string_view mailbox) const;
    // Rows whose snippet is still a base64-encoded HTML part, newest first.
    std::vector<std::uint32_t> mime_encoded_snippet_uids(const Uuid& account_id, std::string_view mailbox) const;
    // Rows whose Cc, Bcc and Reply-To were never scanned, newest first; the limit is clamped to 1..100.
    std::vector<std::uint32_t> unscanned_recipient_header_uids(const Uuid& account_id, std::string_view mailbox,
                                                               std::uint32_t limit) const;

    // --- conversations


    // --- body cache and starred copies


    // --- body-fetch claims

    // Takes the claim on fetching a message's body: a claim when this call now holds it, nullopt when a
    // live holder has it or the message does not exist. A claim 90 s without refresh is taken over.
    std::optional<MessageContentFetchClaim> acquire_message_content_fetch(std::string_view message_id) const;

    // --- search


    // --- legacy profile import


    // --- migration

    const VaultKey& vault_key() const { return *vault_key_; }

    Store(std::shared_ptr<db::Pool> pool, std::shared_ptr<const VaultKey> key)
        : pool_(std::move(pool)), vault_key_(std::move(key)) {}

private:
    std::shared_ptr<db::Pool> pool_;
    std::shared_ptr<const VaultKey> vault_key_;
};

}  // namespace pelso
