#pragma once

// Background body hydration: every watched account has one worker that fetches the bodies of its new
// mail, of recent uncached mail of the primary mailboxes and of starred mail into the local copies before
// the user opens them. A pass fetches its targets over one IMAP session per mailbox, at most three
// mailboxes at a time, each body under the store's body-fetch claim (so the reader and the worker never
// fetch one body twice) and under a permit of the limiter shared by every account.

#include "pelso/account/account.hpp"
#include "pelso/async/semaphore.hpp"
#include "pelso/async/watch.hpp"
#include "pelso/mail/realtime/cancellation.hpp"
#include "pelso/mail/service.hpp"
#include "pelso/storage/mail_summary.hpp"
#include "pelso/storage/store.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/json.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pelso::mail::realtime {

// How far back recent mail is warmed.
inline constexpr std::chrono::seconds kWarmLookBack{2'592'000};
// Headers the warm-up refresh may re-read, all primary mailboxes together.
inline constexpr std::uint32_t kWarmRefreshBudget = 300;
inline constexpr std::uint32_t kRecentCandidatePage = 100;
inline constexpr std::uint32_t kRecentCandidatePages = 3;
inline constexpr std::size_t kRecentCandidateLimit = 100;
inline constexpr std::uint32_t kStarredBatch = 25;
// Mailbox sessions of one pass at a time.
inline constexpr std::size_t kPassParallelism = 3;
// A body that failed to come is not tried again before this.
inline constexpr std::chrono::seconds kHydrationRetryDelay{3600};

enum class HydrationKind { new_mail, recent, starred };

struct HydrationTarget {
    MailSummary row;
    HydrationKind kind = HydrationKind::new_mail;
};

// The targets of one pass: new rows, then recent candidates, then starred rows, each message once (by its
// Message-ID between angle brackets, letters lower-cased, else by its local id), the first kept.
std::vector<HydrationTarget> hydration_plan(const std::vector<MailSummary>& new_rows,
                                            const std::vector<MailSummary>& recent,
                                            const std::vector<MailSummary>& starred);
std::string hydration_key(const MailSummary& row);

// Appends to `candidates`, in page order, the rows whose id is not held back, until it holds `limit`.
void select_recent_candidate_page(const std::vector<MailSummary>& page,
                                  const std::map<std::string, std::chrono::steady_clock::time_point>& held_back,
                                  std::vector<MailSummary>& candidates, std::size_t limit = kRecentCandidateLimit);

// What fetching one target came to.
struct NothingStored {};
using HydrationOutcome = std::variant<Error, NothingStored, MailSummary>;

struct HydrationResult {
    HydrationTarget target;
    HydrationOutcome outcome = NothingStored{};
    std::chrono::steady_clock::time_point started_at{};
    bool cancelled = false;
};

// The deadlines of a pass's server work.
struct HydrationLimits {
    HydrationLimits() = default;
    std::chrono::steady_clock::duration open = std::chrono::seconds(90);
    std::chrono::steady_clock::duration fetch = std::chrono::minutes(2);
    std::chrono::steady_clock::duration refresh = std::chrono::minutes(5);
};

// Fetches and stores the targets' bodies: one session per mailbox (opened when its first body is due,
// opened again after a failed fetch), at most `parallelism` mailboxes at once, every body under its
// claim and a permit of `limiter`. Results come back in target order; a target the flag stopped before
// it started gives none, one it stopped while fetching is `cancelled`.
asio::awaitable<std::vector<HydrationResult>> fetch_hydration_targets(
    Store store, std::shared_ptr<const MailService> service, Account account, std::vector<HydrationTarget> targets,
    std::shared_ptr<async::Semaphore> limiter, CancelReceiver cancel, HydrationLimits limits = {},
    std::size_t parallelism = kPassParallelism);

// The two queues between a watcher and its worker: new-mail batches, unbounded and always first, and one
// slot for a warm-up request. Shared by both sides.
class HydrationQueues {
public:
    // False when the worker has ended.
    bool push_new_mail(std::vector<MailSummary> rows);
    // False when a request already waits in the slot, or the worker has ended.
    bool offer_warm_up();
    // The watcher sends nothing more; the worker ends once the queues are empty.
    void close();
    // Set by the worker when it ends, for whatever reason.
    void mark_worker_ended();
    bool worker_ended() const;

    // The next batch, new mail first; nothing when both are empty.
    std::optional<HydrationBatch> pop();
    bool closed_and_empty() const;
    // Changes whenever something is pushed or the queues close.
    async::WatchReceiver<std::uint64_t> wake() const { return wake_.subscribe(); }

private:
    mutable std::mutex mutex_;
    std::deque<std::vector<MailSummary>> new_mail_;
    bool warm_waiting_ = false;
    bool closed_ = false;
    bool worker_ended_ = false;
    std::uint64_t pushes_ = 0;
    async::WatchSender<std::uint64_t> wake_{0};
};

// What a worker needs; copied into its task.
struct HydrationEnvironment {
    explicit HydrationEnvironment(Store s) : store(std::move(s)) {}
    Store store;
    std::shared_ptr<const MailService> service;
    // Sends an event to every window.
    std::function<void(const std::string& event, const json::Json& payload)> publish;
    std::shared_ptr<async::Semaphore> limiter;
    // Called after a new message's body was stored (start-up kicks classification here).
    std::function<void()> hydration_complete;
    HydrationLimits limits;
};

// A worker's memory between passes.
struct HydrationWorkerState {
    // Messages not to offer again before the instant (failed recent or starred fetches).
    std::map<std::string, std::chrono::steady_clock::time_point> retry_after;
    // Where the next scan of recent candidates starts.
    std::uint32_t warm_offset = 0;
};

// One pass: for a warm-up request, re-read the recent headers of the primary mailboxes ("mail-changed"
// when rows were written) and collect recent candidates; always the starred rows; then fetch the plan and
// announce each stored new message with "mail-hydrated". Never fails; failures are logged.
asio::awaitable<void> hydrate_after_sync(const HydrationEnvironment& env, const Account& account,
                                         HydrationWorkerState& state, HydrationBatch batch, CancelReceiver cancel);

// The recent candidates of a warm pass (at most 100), advancing the scan offset.
std::vector<MailSummary> load_recent_warm_candidates(const Store& store, const Account& account,
                                                     HydrationWorkerState& state, const CancelReceiver& cancel,
                                                     Timestamp cutoff);

// The worker's task body: a pass per batch, one at a time, new mail before warm-ups; returns when
// `cancel` turns true or the queues are closed and empty.
asio::awaitable<void> run_hydration_worker(HydrationEnvironment env, Account account,
                                           std::shared_ptr<HydrationQueues> queues, CancelReceiver cancel);

}  // namespace pelso::mail::realtime
