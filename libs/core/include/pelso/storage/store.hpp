#pragma once

#include "pelso/account/account.hpp"
#include "pelso/storage/body_cache.hpp"
#include "pelso/storage/catalog_state.hpp"
#include "pelso/storage/classification_lease.hpp"
#include "pelso/storage/conversation.hpp"
#include "pelso/storage/db.hpp"
#include "pelso/storage/fetch_claim.hpp"
#include "pelso/storage/flag_delta.hpp"
#include "pelso/storage/mail_rebuild_job.hpp"
#include "pelso/storage/mail_summary.hpp"
#include "pelso/storage/model_classification_update.hpp"
#include "pelso/storage/outgoing_message.hpp"
#include "pelso/storage/search.hpp"
#include "pelso/storage/snapshot.hpp"
#include "pelso/storage/sqlite_errors.hpp"
#include "pelso/storage/sync_state.hpp"
#include "pelso/secrets/vault_key.hpp"
#include "pelso/support/uuid.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelso {

namespace oauth {
struct OAuthTokens;
}

// The refusal of an address that another stored account already uses.
inline constexpr std::string_view kAccountAlreadyConnected = "This account is already connected. Update it in Settings.";

// The one handle to the database: the pool of one connection and the vault key, both shared, so a
// copy is cheap and reaches the same connection. Every persistent operation is a method of Store and
// blocks its caller; asynchronous code runs them on the blocking pool.
class Store {
public:
    // Creates the data directory, loads or creates vault.key beside the database, connects with the
    // busy retry and brings the schema up to date.
    static Store open(const std::filesystem::path& database_path);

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

    // --- outgoing messages (the durable record of a send; see OutgoingMessage)

    // This process's name as the owner of the messages it sends. The first call takes a lock file beside
    // the database that the process holds until it ends (also by kill -9), so another process can tell a
    // dead sender from a live one.
    std::string outgoing_owner() const;
    // Writes the record, owned by this process and marked as in flight here.
    void record_outgoing_message(const OutgoingMessage& message) const;
    void set_outgoing_message_state(std::string_view id, std::string_view state) const;
    // Removes the record and forgets that it is in flight here; succeeds when there is none.
    void delete_outgoing_message(std::string_view id) const;
    // Forgets that the record is in flight here (its row stays for the next start to act on).
    void release_outgoing_message(std::string_view id) const;
    // Every record, oldest first.
    std::vector<OutgoingMessage> outgoing_messages() const;
    // Takes the record over from an owner that no longer sends it (a process that ended, or this process
    // after the send gave up its claim). False while a live sender holds it or another process took it
    // first. A claimed record is in flight here until deleted or released.
    bool claim_outgoing_message(const OutgoingMessage& message) const;

    // The account written together with a reset-before-sync re-index job, in one transaction begun
    // IMMEDIATE, so the account never exists without the job that fills it. With `refuse_connected_email`
    // a stored account of the same address (ignoring surrounding white space and ASCII case) refuses the
    // save with kAccountAlreadyConnected: checked under the write lock, two overlapping adds of one
    // address cannot both pass. Fails with "account was removed" for a tombstoned id; writes nothing then.
    void save_account_with_reset_mail_rebuild_job(const Account& account, const MailRebuildJob& job,
                                                  bool refuse_connected_email = false) const;
    // The account written together with its secret (sealed under `credential_name`, replacing what is
    // stored there) in one transaction: an OAuth account converted to a password never exists with the
    // one and without the other. "account was removed" for a tombstoned id.
    void save_account_with_secret(const Account& account, std::string_view credential_name,
                                  std::string_view secret) const;
    // Removes the account for good in one transaction: the secret stored under `credential_name`, a
    // tombstone for the id (which refuses any later row of it), its re-index job, mailbox states,
    // snapshots, sync failures, action tombstones, sent correspondents, messages (cached bodies, starred
    // copies, attachments and fetch claims go with them) and the account row. On failure nothing changes.
    void delete_account(const Uuid& account_id, std::string_view credential_name) const;


    // --- secrets

    // Stores `secret` encrypted under `name` with a fresh nonce, replacing a row of the same name.
    void set_secret(std::string_view name, std::string_view secret) const;
    // The secret stored under `name`, or nullopt when there is no such row.
    std::optional<std::string> secret(std::string_view name) const;
    // Removes the secret stored under `name`; succeeds when there is none.
    void delete_secret(std::string_view name) const;
    // Several secrets (name, secret) written, or several removed, in one transaction: secrets that only
    // make sense together (a key and the address it may go to) never part.
    void set_secrets(const std::vector<std::pair<std::string, std::string>>& secrets) const;
    void delete_secrets(const std::vector<std::string>& names) const;
    // Stores refreshed OAuth2 tokens under `name` only while the account still signs in with OAuth2:
    // true when stored, false when the account is gone or now uses a password (nothing is written).
    bool set_oauth_secret_if_current(std::string_view name, const Uuid& account_id,
                                     const oauth::OAuthTokens& tokens) const;

    // --- messages and persistence
    // The row, with the bodies of a current starred copy (which also make it "complete").
    std::optional<MailSummary> message(std::string_view id) const;
    // Rows for the ids that exist, oldest first; no starred copy is consulted.
    std::vector<MailSummary> messages_by_ids(const std::vector<std::string>& ids) const;
    // The same rows with the body a hydration stored: the starred copy's, else a complete body-cache
    // entry's (bodies never stay in `messages` itself).
    std::vector<MailSummary> messages_with_stored_bodies(const std::vector<std::string>& ids) const;
    // The row stored for (account, mailbox key, UID) as it stands, without the starred copy.
    std::optional<MailSummary> message_by_uid(const Uuid& account_id, std::string_view mailbox,
                                              std::uint32_t uid) const;
    // Those of `ids` whose sender is a sent correspondent of the message's account.
    std::set<std::string> known_sender_message_ids(const std::vector<std::string>& ids) const;
    // Writes classifier results back, each only while its row, sender standing, lease, model revision and
    // policy are unchanged and no user chose the category; returns how many rows took a result.
    std::size_t write_model_classifications(const std::vector<ModelClassificationUpdate>& updates) const;
    // --- classification lease and model write-back
    // Takes or refreshes the lease for `owner`; a different revision or policy first turns every model
    // result back to pending. Fails (ErrorKind::busy) while another owner claimed less than 90 s ago.
    void claim_classification_revision(std::string_view owner, std::string_view revision) const;
    // The same with the clock given as whole seconds since the epoch.
    void claim_classification_revision_at(std::string_view owner, std::string_view revision,
                                          std::int64_t now_seconds) const;
    // Frees the lease only when `owner` holds it; the revision and policy keys stay.
    void release_classification_revision(std::string_view owner) const;
    // The newest pending messages with parsed bodies; the limit is clamped into 1..1000.
    std::vector<MailSummary> messages_for_model_classification_batch(std::uint32_t limit) const;
    // Every parsed message that is pending or classified by the model, newest first.
    std::vector<MailSummary> messages_for_model_reclassification() const;
    // The ids of those messages whose sender is a sent correspondent of their account.
    std::set<std::string> messages_from_known_correspondents(const std::vector<MailSummary>& messages) const;
    // The write-back under the lease: holds the write lock from its first statement; returns rows changed.
    std::size_t apply_model_classifications(const std::vector<ModelClassificationUpdate>& updates) const;
    // One mailbox's signal texts, by UID.
    std::vector<MailSignalMetadata> mail_signal_metadata(std::string_view account_id, std::string_view mailbox) const;
    // Rewrites signal texts in one transaction; a model result whose signals really change becomes pending.
    void update_classification_signals(const std::vector<std::pair<std::string, std::string>>& changes) const;

    // `state` must be "headers_only", "hydrating", "complete" or "failed".
    void set_message_content_state(std::string_view message_id, std::string_view state) const;
    // True when exactly one row changed.
    bool update_message_attachment_state(std::string_view message_id, bool has_attachments) const;

    // --- flags and categories the user changes, written after the server accepted the change
    // One transaction: the flag, then, when starring, the message leaves the evictable body cache, or,
    // when unstarring, its starred copy and that copy's attachment list go.
    void set_message_flagged(std::string_view message_id, bool flagged) const;
    void set_message_read(std::string_view message_id, bool read) const;
    // The user's own category ("people", "transactions", "notifications", "newsletters" or "other",
    // exactly; else "unknown mail category"), with confidence 1 and source "user", so the classifier
    // leaves it alone. An id without a row changes nothing and is no failure.
    void set_message_category(std::string_view message_id, std::string_view category) const;

    // --- mailbox actions, recorded after the server carried them out
    // In one transaction: a tombstone for (mailbox, uid), so no synchronisation brings the message back
    // there; then the row moves to (destination, destination UID) under the id of that place, dropping its
    // cached body, starred copy and fetch claim and replacing any row stored there, or, without a
    // destination UID (always for the empty destination of a permanent deletion), the row is deleted.
    void move_message(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid,
                      std::string_view destination, std::optional<std::uint32_t> destination_uid) const;
    // The same for one message stored under several (mailbox, uid) places: every place is tombstoned;
    // with a destination UID the first place that has a row is re-keyed and the others are deleted.
    void move_messages_to_destination(const Uuid& account_id,
                                      const std::vector<std::pair<std::string, std::uint32_t>>& places,
                                      std::string_view destination,
                                      std::optional<std::uint32_t> destination_uid) const;

    // --- threads
    // Recomputes every thread key of the account (lower-case hyphenated id) and writes the changed ones.
    void rebuild_threads_for_account(std::string_view account_id) const;
    void finish_threading_backfill(const Uuid& account_id) const;
    // Rebuilds each distinct account of the records; stops at the first failure.
    void rebuild_threads_for_messages(const std::vector<MailSummary>& messages) const;

    // --- catalogue state and INBOX state
    std::optional<MailboxCatalogState> mailbox_catalog_state(const Uuid& account_id, std::string_view mailbox) const;
    // The stored account and the catalogue rows of `mailboxes` (none for a mailbox without one), read on one
    // lease of the connection: an action on a batch's critical path does not queue between its reads
    // behind the previous action's write.
    struct AccountCatalogStates {
        std::optional<Account> account;
        std::vector<std::optional<MailboxCatalogState>> mailboxes;
    };
    AccountCatalogStates account_with_catalog_states(const Uuid& account_id,
                                                     const std::vector<std::string>& mailboxes) const;
    // Catalogued mailboxes whose server name matches without regard to ASCII case: INBOX, Archive, Spam
    // first, then by mailbox key.
    std::vector<MailboxCatalogState> mailbox_catalog_states_for_remote(const Uuid& account_id,
                                                                       std::string_view remote_name) const;
    std::set<std::uint32_t> mailbox_uids(const Uuid& account_id, std::string_view mailbox) const;
    // Whether a rebuild of the mailbox may write its rows as a first sync does: the store holds nothing of
    // it (no message row, no action tombstone), or only the rows of an interrupted such rebuild under the
    // same UIDVALIDITY (its open snapshot has staged no message), which the rebuild then continues.
    bool mailbox_rebuilds_in_place(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid_validity) const;
    // Persists the records in one transaction; the server's flags replace the stored ones.
    void upsert_catalog_messages(const std::vector<MailSummary>& messages) const;
    // Saves one batch of the mailbox's headers and raises its saved-through UID; returns the new
    // arrivals: unread INBOX records stored by this save that were not stored before, once the mailbox
    // had header state.
    std::vector<MailSummary> save_synced_messages_through(const Uuid& account_id, std::string_view mailbox,
                                                          const std::vector<MailSummary>& messages,
                                                          std::optional<std::uint32_t> highest_uid) const;
    std::vector<ExpectedMessageFlags> capture_recent_catalogue_expected_flags(
        const Uuid& account_id, std::string_view mailbox, const std::vector<std::uint32_t>& uids) const;
    // Refreshed records take the server's flags only where the stored flags still equal the captured ones.
    void upsert_recent_catalog_messages(const std::vector<MailSummary>& messages,
                                        const std::vector<ExpectedMessageFlags>& captured) const;
    // Records the mailbox; UIDNEXT and HIGHESTMODSEQ are kept only while UIDVALIDITY stays the same.
    void save_mailbox_catalog_state(const Uuid& account_id, std::string_view mailbox, std::string_view remote_name,
                                    std::uint32_t uid_validity, std::int64_t remote_total,
                                    bool historical_complete) const;

    // --- snapshots
    // Resumes the mailbox's generation when remote name, UIDVALIDITY, EXISTS and UIDNEXT are unchanged
    // (emptying its inventory, keeping staged records); otherwise replaces it with a new one.
    std::string begin_mailbox_snapshot(const Uuid& account_id, std::string_view mailbox, std::string_view remote_name,
                                       std::uint32_t uid_validity, std::uint32_t initial_exists,
                                       std::optional<std::uint32_t> uid_next,
                                       std::optional<std::uint64_t> highest_modseq) const;
    void stage_mailbox_snapshot_page(const Uuid& account_id, std::string_view mailbox, std::string_view generation,
                                     const std::vector<StagedSnapshotItem>& items) const;
    // Highest first.
    std::vector<std::uint32_t> staged_mailbox_snapshot_uids(const Uuid& account_id, std::string_view mailbox,
                                                            std::string_view generation) const;
    void stage_mailbox_snapshot_message_page(const Uuid& account_id, std::string_view mailbox,
                                             std::string_view generation,
                                             const std::vector<MailSummary>& messages) const;
    void stage_mailbox_snapshot_excluded_uids(const Uuid& account_id, std::string_view mailbox,
                                              std::string_view generation,
                                              const std::vector<std::uint32_t>& uids) const;
    // Staged UIDs with neither a record nor an exclusion, highest first.
    std::vector<std::uint32_t> staged_mailbox_snapshot_uids_without_replacement_outcome(
        const Uuid& account_id, std::string_view mailbox, std::string_view generation) const;
    // Publishes the generation in one transaction; returns the number of rows deleted because the
    // server no longer has their UID.
    std::uint64_t finalize_mailbox_snapshot(const Uuid& account_id, std::string_view mailbox,
                                            std::string_view generation) const;
    std::uint64_t finalize_mailbox_snapshot_with_staged_replacements(const Uuid& account_id, std::string_view mailbox,
                                                                     std::string_view generation) const;
    void discard_mailbox_snapshot(const Uuid& account_id, std::string_view mailbox,
                                  std::string_view generation) const;

    // --- flag deltas and pruning
    // Applies CHANGEDSINCE flag changes and advances the catalogue state, only while the stored
    // catalogue is complete and still names the same remote mailbox and UIDVALIDITY.
    void apply_complete_mailbox_changed_since_flags(const Uuid& account_id, std::string_view mailbox,
                                                    std::string_view remote_name, std::uint32_t uid_validity,
                                                    const std::vector<MailboxFlagChange>& changes,
                                                    std::uint64_t remote_total, std::optional<std::uint32_t> uid_next,
                                                    std::optional<std::uint64_t> highest_modseq) const;
    // The same for several mailboxes in one transaction, in order: one commit where a repeated sync's
    // mailboxes each wrote their own. When one cannot be applied, those before it are applied each on its
    // own and its error is thrown, as if they had been applied one after another.
    void apply_complete_mailbox_changed_since_flags(const Uuid& account_id,
                                                    const std::vector<CompleteMailboxFlagDelta>& deltas) const;
    // Removes every row and all state of a special family's keys outside `keep`, then rebuilds the
    // account's threads.
    void prune_obsolete_mailbox_family_namespaces(const Uuid& account_id, std::string_view family,
                                                  const std::vector<std::string>& keep) const;

    // --- sync failures
    // Records (or refreshes) a UID whose fetch failed; UID 0 is refused.
    void record_mailbox_sync_failure(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid,
                                     std::string_view stage, std::string_view error) const;
    void clear_mailbox_sync_failure(const Uuid& account_id, std::string_view mailbox, std::uint32_t uid) const;
    // The same for many UIDs, in one transaction.
    void clear_mailbox_sync_failures(const Uuid& account_id, std::string_view mailbox,
                                     const std::vector<std::uint32_t>& uids) const;
    // Failed UIDs, oldest failure first.
    std::vector<std::uint32_t> mailbox_sync_failure_uids(const Uuid& account_id, std::string_view mailbox) const;
    // The failed UIDs recorded under `stage`, ascending.
    std::vector<std::uint32_t> mailbox_sync_failure_uids_in_stage(const Uuid& account_id, std::string_view mailbox,
                                                                  std::string_view stage) const;
    // The account's parked messages (left out by a sync for breaking a budget), by mailbox and UID.
    std::vector<ParkedMessage> parked_messages(const Uuid& account_id) const;
    // Rows whose snippet is still a base64-encoded HTML part, newest first.
    std::vector<std::uint32_t> mime_encoded_snippet_uids(const Uuid& account_id, std::string_view mailbox) const;
    // Rows whose Cc, Bcc and Reply-To were never scanned, newest first; the limit is clamped to 1..100.
    std::vector<std::uint32_t> unscanned_recipient_header_uids(const Uuid& account_id, std::string_view mailbox,
                                                               std::uint32_t limit) const;

    // --- mailbox sync state
    // Compares the server's UIDVALIDITY with the stored one: records it when none is stored, and when it
    // changed clears the mailbox's cached bodies and attachment rows, its snapshot generations of other
    // UIDVALIDITYs and its sync failures (the rows stay until a replacement is finalised).
    MailboxSyncPreparation prepare_mailbox_sync(const Uuid& account_id, std::string_view mailbox,
                                                std::optional<std::uint32_t> server_uid_validity) const;
    // The keys of a special family ("Archive", or "Archive::<server name>") that have anything stored:
    // rows, catalogue or sync state, snapshot generations, sync failures or action tombstones.
    std::set<std::string> stored_mailbox_family_keys(const Uuid& account_id, std::string_view family) const;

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
    // The starred copy of the current presentation version, whether or not the message is still flagged:
    // its bodies, the row's unsubscribe kind (none when the row is gone) and the downloadable attachments
    // by file name, then id; nullopt without such a copy.
    std::optional<CachedMessageContent> starred_message_content(std::string_view message_id) const;
    // Stores a body its caller fetched under `claim`, in one transaction and only while the claim row still
    // names the claim's owner (a claim that aged out and was taken over has another writer now). The
    // attachment flag is updated first; a flagged message then gets its starred copy, else (or when that is
    // refused) the body cache, and when the cache keeps no readable entry the starred copy is tried once
    // more; the row becomes "complete" only once one of them holds the body.
    FetchedContentStorage store_fetched_message_content(const MessageContentFetchClaim& claim, bool fetched_flagged,
                                                        bool has_attachments, CachedMessageContent content) const;

    // --- background hydration candidates
    // One page of the account's INBOX, Sent and Archive messages received since `cutoff` whose body is in
    // neither the cache (unflagged) nor a current starred copy (flagged); of uncached copies sharing a
    // Message-ID only the newest counts. Newest first.
    std::vector<MailSummary> recent_body_cache_candidates_page(const Uuid& account_id, Timestamp cutoff,
                                                               std::uint32_t limit, std::uint32_t offset) const;
    // The account's newest flagged messages, in any mailbox, without a starred copy of the current
    // presentation version.
    std::vector<MailSummary> uncached_starred_messages(const Uuid& account_id, std::uint32_t limit) const;

    // --- body-fetch claims
    // Takes the claim on fetching a message's body: a claim when this call now holds it, nullopt when a
    // live holder has it or the message does not exist. A claim 90 s without refresh is taken over.
    std::optional<MessageContentFetchClaim> acquire_message_content_fetch(std::string_view message_id) const;

    // --- search
    // One page of matching messages, newest first.
    std::vector<MailSummary> search(const SearchQuery& query) const;

    // --- conversation lists of the desktop
    // One representative row per matching thread (its newest matching row), newest first; the limit is
    // bounded to 1..501 (100 when absent). Metadata only.
    std::vector<MailSummary> search_conversation_matches(const SearchQuery& query) const;
    // One page of matching conversations with the cursor of the next page (none at the end).
    MailConversationPage search_conversation_page(const SearchQuery& query) const;
    // The conversation of every key that yields one, under the Trash and Spam rule of `target_mailbox`.
    std::map<ThreadKey, MailConversation> hydrate_conversations_by_keys(
        const std::vector<ThreadKey>& keys, const std::optional<std::string>& target_mailbox) const;
    // The seven sections of the smart inbox over the accounts' INBOX, in their fixed order.
    std::vector<SmartInboxSectionPage> search_smart_inbox(const SmartInboxQuery& query) const;
    // The conversation a reader window or notification names: by local id, else RFC Message-ID, else thread.
    std::optional<MailConversation> conversation_for_target(const ConversationTarget& target) const;
    // Threads of the accounts holding a flagged message outside the Spam and Trash families.
    std::uint64_t starred_conversation_count(const std::vector<Uuid>& account_ids) const;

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
    // The pool and the operation behind both finalizes are reached by the core's own modules and white-box
    // tests through storage/store_internal.hpp.
    friend struct StoreInternals;
    db::Pool& pool() const { return *pool_; }
    // With `require_complete_inventory`, a generation holding fewer items than the EXISTS it was begun
    // with is refused ("mailbox snapshot inventory is incomplete"): another process resuming the same
    // generation empties its inventory before staging it again, and applying it then would delete rows.
    std::uint64_t finalize_mailbox_snapshot_inner(const Uuid& account_id, std::string_view mailbox,
                                                  std::string_view generation, SnapshotReplacementMode mode,
                                                  SnapshotHighestUid highest_uid,
                                                  bool require_complete_inventory = false) const;

    std::shared_ptr<db::Pool> pool_;
    std::shared_ptr<const VaultKey> vault_key_;
    // Where the key was read from, to explain a secret it cannot decrypt; empty for a store built
    // around a key in memory.
    std::filesystem::path vault_key_path_;
};

}  // namespace pelso
