#pragma once

#include "pelso/storage/db.hpp"
#include "pelso/storage/body_cache.hpp"
#include "pelso/storage/conversation.hpp"
#include "pelso/storage/fetch_claim.hpp"
#include "pelso/storage/flag_delta.hpp"
#include "pelso/storage/search.hpp"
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

    // Applies CHANGEDSINCE flag changes and advances the catalogue state, only while the stored
    // catalogue is complete and still names the same remote mailbox and UIDVALIDITY.
    void apply_complete_mailbox_changed_since_flags(const Uuid& account_id, std::string_view mailbox,
                                                    std::string_view remote_name, std::uint32_t uid_validity,
                                                    const std::vector<MailboxFlagChange>& changes,
                                                    std::uint64_t remote_total, std::optional<std::uint32_t> uid_next,
                                                    std::optional<std::uint64_t> highest_modseq) const;
    // Removes every row and all state of a special family's keys outside `keep`, then rebuilds the
    // account's threads.
    void prune_obsolete_mailbox_family_namespaces(const Uuid& account_id, std::string_view family,
                                                  const std::vector<std::string>& keep) const;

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

    // The rows of one thread, without bodies, under the Trash and Spam rule; nullopt when none is left.
    std::optional<MailConversation> complete_conversation(std::string_view account_id, std::string_view thread_id,
                                                          const std::optional<std::string>& mailbox) const;

    // --- body cache and starred copies

    // Caches the body of an unflagged message within the 512 MiB budget.
    void cache_message_content(std::string_view message_id, CachedMessageContent content, bool flagged) const;
    void cache_message_content_with_budget(std::string_view message_id, CachedMessageContent content, bool flagged,
                                           std::int64_t budget) const;
    // A hit makes the entry the most recent; flagged messages always miss.
    std::optional<CachedMessageContent> cached_message_content(std::string_view message_id) const;
    // Keeps the body of a flagged message outside the budget; false when it is not flagged or unknown.
    bool cache_starred_message_content(std::string_view message_id, CachedMessageContent content) const;

    // --- body-fetch claims

    // Takes the claim on fetching a message's body: a claim when this call now holds it, nullopt when a
    // live holder has it or the message does not exist. A claim 90 s without refresh is taken over.
    std::optional<MessageContentFetchClaim> acquire_message_content_fetch(std::string_view message_id) const;

    // --- search

    // One page of matching messages, newest first.
    std::vector<MailSummary> search(const SearchQuery& query) const;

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
