#pragma once

// The pieces one mailbox synchronisation is built from: the session it runs on, the prepared snapshot of
// each mailbox, the run's counters and progress, the quick flag-delta path and the snapshot path.

#include "pelso/account/account.hpp"
#include "pelso/async/runtime.hpp"
#include "pelso/mail/imap/client.hpp"
#include "pelso/mail/imap/fetch.hpp"
#include "pelso/mail/imap/mailboxes.hpp"
#include "pelso/mail/imap/parsers.hpp"
#include "pelso/mail/sync/progress.hpp"
#include "pelso/storage/store.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <string_view>
#include <utility>
#include <vector>

namespace pelso::mail::sync_detail {

// Every literal of a catalogue metadata download, and of a new-INBOX header fetch.
inline constexpr std::uint64_t kMetadataLiteralBudget = 1024 * 1024;
// The partial body a snippet is read from, and its literal budget.
inline constexpr std::uint64_t kSnippetBytes = 8192;
inline constexpr std::string_view kSnippetItems = "BODY.PEEK[]<0.8192>";
// UIDs in one command that asks for the metadata and the snippet bytes together: two literals above the
// small-literal size each (the header section and the partial body) stay within the 64-literal limit.
inline constexpr std::size_t kCombinedUidsPerCommand = 25;
// Stored rows whose Cc, Bcc and Reply-To were never read, re-fetched per mailbox and run.
inline constexpr std::uint32_t kRecipientHeaderRescanLimit = 50;

inline constexpr std::string_view kStageMetadata = "metadata";
inline constexpr std::string_view kStageSnippet = "snippet";
// A message refused for its size. IMAP messages do not change under their UID, so it is fetched again
// only once the server's copy shows a change (flags, modseq, UIDVALIDITY): retrying it each run would
// cost a new connection and keep the mailbox off the quick path for good.
inline constexpr std::string_view kStageOversized = kSyncFailureStageOversized;

// The session a synchronisation runs on, with what it takes to open it again when a message too large
// for the literal budgets left the connection in the middle of a response.
struct SyncSession {
    imap::ImapClient& client;
    Account account;
    imap::ImapConnectOptions options;
    // The secret to sign in again with; blocking (it may refresh a token).
    std::function<std::string()> secret;
    // Awaited before each downloaded batch, when set.
    SyncBatchGate between_batches;

    // Drops the connection, opens a new one, signs in and sends `select_command` (its answer unread).
    asio::awaitable<void> reopen(std::string select_command);
    // A new connection, signed in, with nothing selected.
    asio::awaitable<void> reconnect();
};

// After an inventory's pages were staged: the store must hold exactly the `exists` UIDs of the SELECT.
// Fewer than the pages gave means another run emptied the shared generation meanwhile, not a fault of
// the server; fewer pages' UIDs than `exists` means the server repeated one.
void check_staged_inventory(std::size_t staged, std::size_t paged_distinct, std::uint32_t exists);

// A response broke one of the framing's budgets (a literal's size, the literal count, a line, the
// response's text or its line count): the message is refused for its size, and the session is left
// inside the response.
bool is_response_budget_error(const Error& error);

// The HIGHESTMODSEQ the mailbox's stored catalogue state holds for `uid_validity`, if any.
std::optional<std::uint64_t> stored_highest_modseq(const Store& store, const Uuid& account_id,
                                                   std::string_view mailbox, std::uint32_t uid_validity);

// Of the UIDs refused earlier for their size (`parked`, in the selected mailbox), those the server may
// have changed since `modseq`: asked with CHANGEDSINCE; every one of them when no modseq is known, the
// server lacks CONDSTORE or refuses the question.
asio::awaitable<std::unordered_set<std::uint32_t>> changed_oversized_uids(imap::ImapClient& client,
                                                                          std::vector<std::uint32_t> parked,
                                                                          std::optional<std::uint64_t> modseq,
                                                                          bool condstore);

// "SELECT " and the quoted server name, with " (CONDSTORE)" when asked.
std::string select_command(std::string_view remote_name, bool condstore);

// Runs one blocking store operation on the blocking pool.
template <class F>
auto on_store(F fn) {
    return async::run_blocking(std::move(fn));
}

// The X-GM-LABELS values of a FETCH response, unquoted, in the server's order.
std::vector<std::string> gmail_labels(const std::vector<std::string>& lines);

// The standard-error line for a message that could not become a catalogue row.
void report_rejected_message(std::string_view mailbox, std::uint32_t uid, std::string_view error);

// A batched fetch in which a message whose response breaks a budget is refused on its own (the
// connection is opened again and the mailbox selected once more) instead of ending the fetch.
struct BudgetCheckedFetch {
    imap::BatchedUidFetch fetch;
    // UIDs refused for their size, with the budget error's text.
    std::vector<std::pair<std::uint32_t, std::string>> oversized;
};
// The same with each batch's answer left whole, for callers that split it on a worker thread.
struct UnsplitBudgetCheckedFetch {
    imap::UnsplitUidFetch fetch;
    std::vector<std::pair<std::uint32_t, std::string>> oversized;
};
asio::awaitable<UnsplitBudgetCheckedFetch> fetch_answers_refusing_oversized(SyncSession& session,
                                                                         std::vector<std::uint32_t> uids,
                                                                         std::string items,
                                                                         std::uint64_t literal_budget,
                                                                         std::string reselect_command,
                                                                         std::size_t max_uids = imap::kMaxUidsPerFetchBatch);
asio::awaitable<BudgetCheckedFetch> fetch_uids_refusing_oversized(SyncSession& session,
                                                                  std::vector<std::uint32_t> uids, std::string items,
                                                                  std::uint64_t literal_budget,
                                                                  std::string reselect_command);

// One mailbox prepared by the snapshot path: its staged inventory and what to download.
struct MailboxSyncWork {
    imap::MailboxIdentity identity;
    imap::MailboxPlan plan;
    std::string generation;
    std::vector<std::uint32_t> staged_uids;  // ascending
    std::vector<std::uint32_t> download_uids;
    std::vector<std::uint32_t> failed_uids;
    std::optional<std::uint32_t> highest_known_uid;
    std::set<std::uint32_t> retry_uids;
    // Refused earlier for their size, unchanged on the server since: not fetched in this run.
    std::set<std::uint32_t> held_uids;
    std::size_t downloaded = 0;
    bool condstore = false;
    bool replace = false;
    bool incremental = false;
};

// The counters, the result under construction and the progress callback of one run.
struct SyncRunState {
    SyncProgressCallback progress;
    std::uint64_t attempted = 0;
    std::uint64_t total = 0;
    SyncResult result;

    void report(std::string_view phase, std::uint64_t completed, std::optional<std::uint64_t> of) const;
};

// The quick path's verdict: the mailbox is done, or it goes to the snapshot path under `identity`.
struct QuickPathOutcome {
    bool finished = false;
    imap::MailboxIdentity identity;
    // For a finished mailbox: what the store takes. The caller writes the deltas of consecutive quick
    // mailboxes in one transaction.
    std::optional<CompleteMailboxFlagDelta> delta;
};

// Reads the CHANGEDSINCE delta of a mailbox whose messages only changed flags; a finished outcome carries
// it for the store.
// A delta that touches a UID of `parked` (refused earlier for its size) sends the mailbox to the
// snapshot path, which fetches that message again.
asio::awaitable<QuickPathOutcome> run_quick_path(SyncSession& session, imap::MailboxPlan plan,
                                                 imap::MailboxIdentity first, std::uint64_t modseq,
                                                 std::string select_command,
                                                 std::unordered_set<std::uint32_t> parked);

// Begins the mailbox's generation, stages its inventory and plans its downloads.
asio::awaitable<MailboxSyncWork> prepare_snapshot(SyncSession& session, Store store, imap::MailboxPlan plan,
                                                  imap::MailboxIdentity identity, bool state_exists,
                                                  bool uidvalidity_changed, bool condstore, bool rebuild,
                                                  std::optional<std::uint64_t> stored_modseq);

// Downloads every work's UIDs, one batch per mailbox per pass.
asio::awaitable<void> download_works(SyncSession& session, Store store, std::vector<MailboxSyncWork>& works,
                                     std::uint32_t batch_size, SyncRunState& run);

// Fails the run when a UID failed in it, discarding the ordinary generations first.
asio::awaitable<void> check_incomplete(Store store, const Account& account, const std::vector<MailboxSyncWork>& works);

// Verifies each mailbox is unchanged and applies its generation.
asio::awaitable<void> finalize_works(SyncSession& session, Store store, std::vector<MailboxSyncWork>& works);

// The whole synchronisation of an account's mailboxes on a connected session that is not signed in yet;
// a successful run ends with LOGOUT.
asio::awaitable<SyncResult> sync_mailboxes(SyncSession& session, Store store,
                                           std::vector<imap::MailboxPlan> base_plans, bool rebuild,
                                           std::uint32_t batch_size, SyncProgressCallback progress);

// New INBOX headers on a signed-in session, which is left selected on INBOX.
asio::awaitable<std::vector<MailSummary>> fetch_new_inbox_headers(SyncSession& session, Store store,
                                                                  std::uint32_t limit);

}  // namespace pelso::mail::sync_detail
