/*
 * Fetches and stores message bodies in the background for an account's new mail, recent mail and
 * starred mail. Producers push batches of new headers or a warm-up request into HydrationQueues,
 * which bumps a counter on a watch channel; run_hydration_worker pops them and runs
 * hydrate_after_sync for each. That pass builds a deduplicated plan and hands it to
 * fetch_hydration_targets, which splits the targets by mailbox and lets up to `parallelism`
 * runners each take whole mailboxes over one IMAP session, fetching each message under a fetch
 * claim and a semaphore permit. The results then update the worker's retry delays, publish events
 * and call the completion hook.
 */
#include "pelso/mail/realtime/hydration.hpp"

#include "mail/realtime/race.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/async/task.hpp"
#include "pelso/mail/operations/message_content.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>

namespace pelso::mail::realtime {

namespace {

// Waiting for a permit has no deadline of its own: the flag ends it.
constexpr auto kPermitWait = std::chrono::hours(24);
// Bounds the LOGOUT sent at the end of a mailbox group, so a silent server cannot hold the runner.
constexpr auto kLogoutLimit = std::chrono::seconds(10);

// Adds in 64 bits and clamps to the 32-bit maximum instead of wrapping: 4294967000 + 1000 gives
// 4294967295, not 704.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
    const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

std::string failure_text(const Error& e) { return e.full_message(); }

}  // namespace

// Builds the key that makes one message count once across the plan's lists. It takes the first
// non-empty angle-bracketed part of the trimmed Message-ID and lowercases its ASCII letters, so "
// <AbC@x> " becomes "message-id:<abc@x>". A missing, blank or bracketless Message-ID, or an empty
// "<>", falls back to "id:" plus the row id.
std::string hydration_key(const MailSummary& row) {
    if (row.message_id) {
        std::string_view text = *row.message_id;
        const auto begin = text.find_first_not_of(" \t\r\n");
        const auto end = text.find_last_not_of(" \t\r\n");
        if (begin != std::string_view::npos) {
            text = text.substr(begin, end - begin + 1);
            const auto open = text.find('<');
            // With no '<', close stays npos and the check below fails; the search for '>' starts
            // after '<', so a '>' before it is ignored.
            const auto close = open == std::string_view::npos ? open : text.find('>', open + 1);
            // close > open + 1 requires at least one character between the brackets.
            if (close != std::string_view::npos && close > open + 1) {
                std::string key(text.substr(open, close - open + 1));
                for (char& c : key)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                return "message-id:" + key;
            }
        }
    }
    return "id:" + row.id;
}

// Lists are added in priority order, so a message that is both new and starred or recent keeps the
// new_mail kind. Later copies, including duplicates inside one list, are dropped, and the plan
// keeps each list's own order.
std::vector<HydrationTarget> hydration_plan(const std::vector<MailSummary>& new_rows,
                                            const std::vector<MailSummary>& recent,
                                            const std::vector<MailSummary>& starred) {
    std::vector<HydrationTarget> plan;
    std::set<std::string> seen;
    auto add = [&](const std::vector<MailSummary>& rows, HydrationKind kind) {
        for (const auto& row : rows)
            if (seen.insert(hydration_key(row)).second) plan.push_back(HydrationTarget{row, kind});
    };
    add(new_rows, HydrationKind::new_mail);
    add(recent, HydrationKind::recent);
    add(starred, HydrationKind::starred);
    return plan;
}

// Takes rows in page order, skipping any whose id still has a retry delay. It stops as soon as
// candidates holds `limit` rows, even mid-page, and rows already in candidates count toward the
// limit.
void select_recent_candidate_page(const std::vector<MailSummary>& page,
                                  const std::map<std::string, std::chrono::steady_clock::time_point>& held_back,
                                  std::vector<MailSummary>& candidates, std::size_t limit) {
    for (const auto& row : page) {
        if (candidates.size() >= limit) return;
        if (!held_back.count(row.id)) candidates.push_back(row);
    }
}

// --- the fetch of one pass

namespace {

// Holds the state shared by every runner of one pass. results has one slot per target; each target
// index belongs to exactly one group, and each group is claimed by one runner, so no two runners
// write the same slot.
struct PassContext {
    PassContext(Store s, std::shared_ptr<const MailService> svc, Account a, std::shared_ptr<async::Semaphore> l,
                CancelReceiver c, HydrationLimits lim, std::vector<HydrationTarget> t)
        : store(std::move(s)), service(std::move(svc)), account(std::move(a)), limiter(std::move(l)),
          cancel(std::move(c)), limits(lim), targets(std::move(t)), results(targets.size()) {}

    Store store;
    std::shared_ptr<const MailService> service;
    Account account;
    std::shared_ptr<async::Semaphore> limiter;
    CancelReceiver cancel;
    HydrationLimits limits;
    std::vector<HydrationTarget> targets;
    // A slot left empty means the target was never started because a stop came first;
    // fetch_hydration_targets leaves such targets out of its output.
    std::vector<std::optional<HydrationResult>> results;
    // The targets' indices, one list per mailbox, in the order the mailboxes first appear.
    std::vector<std::vector<std::size_t>> groups;
    // Runners claim groups with fetch_add, so each group index is handed out once.
    std::atomic<std::size_t> next_group{0};
};

// The id is copied first because release() consumes the claim. A failed release is only logged, so
// the target's result is still recorded.
void release_claim(MessageContentFetchClaim& claim) {
    const std::string message_id = claim.message_id();
    try {
        std::move(claim).release();
    } catch (...) {
        spdlog::warn("could not release background body-cache fetch claim: message_id={} error={}", message_id,
                     current_exception_as_error().full_message());
    }
}

// Stores a fetched body under its claim; the row re-read, or nothing when neither copy kept it.
HydrationOutcome store_fetched(const Store& store, const MessageContentFetchClaim& claim, const MailSummary& fetched) {
    const MessageContent content = fetched_message_content(fetched);
    const auto stored = persist_fetched_message_content(store, claim, fetched, content);
    // Only a body kept as a starred copy or in the cache counts. Any other storage result reports
    // NothingStored, as does a row that is gone when re-read.
    if (stored != FetchedContentStorage::starred && stored != FetchedContentStorage::cache) return NothingStored{};
    if (auto row = store.message(claim.message_id())) return std::move(*row);
    return NothingStored{};
}

// Sends LOGOUT within kLogoutLimit and swallows any failure or timeout.
asio::awaitable<void> logout_quietly(imap::ImapClient& client) {
    try {
        co_await async::with_timeout(logout_ignoring_outcome(client), kLogoutLimit);
    } catch (...) {
        // The session ends either way.
    }
}

// One mailbox's targets over one session. Returns when they are done or the flag stopped them.
asio::awaitable<void> run_mailbox_group(PassContext& ctx, const std::vector<std::size_t>& indices) {
    // The session is opened lazily, for the first target that holds a claim, and reused for the
    // group's later targets. open_failure remembers a failed sign-in for the rest of the group.
    std::optional<imap::ImapClient> client;
    std::optional<Error> open_failure;
    for (std::size_t index : indices) {
        if (detail::stop_requested(ctx.cancel)) break;
        const HydrationTarget& target = ctx.targets[index];
        // A permit is taken per message, not per group, so the shared limiter caps concurrent
        // fetches across runners. The permit is released when `permit` goes out of scope at the
        // end of this iteration. An empty result means the flag stopped the wait, and this target
        // and all later ones keep empty slots.
        auto permit = co_await detail::within_phase<async::Semaphore::OwnedPermit>(
            ctx.limiter->acquire_owned(), ctx.cancel, kPermitWait, "background hydration permit wait overran");
        if (!permit) break;

        HydrationResult result;
        result.target = target;
        result.started_at = std::chrono::steady_clock::now();
        // Checked again because the flag may have been set during the permit wait; this target is
        // recorded as cancelled and the rest stay empty.
        if (detail::stop_requested(ctx.cancel)) {
            result.cancelled = true;
            ctx.results[index] = std::move(result);
            break;
        }

        Store store = ctx.store;
        const std::string message_id = target.row.id;
        std::optional<MessageContentFetchOutcome> claimed;
        try {
            // The lambda captures copies of store and id because it runs through run_blocking.
            auto take = [store, message_id] { return acquire_message_content_fetch_outcome(store, message_id); };
            claimed.emplace(co_await async::run_blocking(std::move(take)));
        } catch (...) {
            // A failed claim attempt records the error for this target only and moves on to the
            // next one.
            result.outcome = current_exception_as_error();
            ctx.results[index] = std::move(result);
            continue;
        }
        auto* claim = std::get_if<MessageContentFetchClaim>(&*claimed);
        if (!claim) {
            // The reader or another job fetches it, or the message is gone: not ours to wait for.
            ctx.results[index] = std::move(result);
            continue;
        }

        bool stop = false;
        try {
            // A session the server ended after the last message (a BYE, a dropped connection) is not
            // used for the next one.
            if (client && !client->quiet()) client.reset();
            if (!client && !open_failure) {
                try {
                    auto opened = co_await detail::within_phase<std::pair<imap::ImapClient, MailboxCatalogState>>(
                        ctx.service->select_catalogued_mailbox(ctx.account, target.row.mailbox, "opening"), ctx.cancel,
                        ctx.limits.open, "IMAP sign-in for background hydration timed out");
                    // An empty result means the flag stopped the sign-in; the claim is still
                    // released below before the loop ends.
                    if (opened) client.emplace(std::move(opened->first));
                    else stop = true;
                } catch (...) {
                    // The mailbox's other targets share this failure rather than sign in once each.
                    open_failure = current_exception_as_error();
                }
            }
            if (stop) {
                result.cancelled = true;
            } else if (open_failure) {
                result.outcome = *open_failure;
            } else {
                // A corrupt row's UID fails here rather than fetch and cache another message's body.
                const std::uint32_t uid = checked_uid(target.row);
                auto fetched = co_await detail::within_phase<MailSummary>(
                    ctx.service->fetch_message_on_selected(*client, ctx.account, target.row.mailbox, uid),
                    ctx.cancel, ctx.limits.fetch, "IMAP body fetch for background hydration timed out");
                if (!fetched) {
                    // Stopped in the middle of a command: the session cannot be used again.
                    client.reset();
                    result.cancelled = true;
                    stop = true;
                } else {
                    MailSummary row = std::move(*fetched);
                    // The store step runs through run_blocking with the claim pointer and a
                    // reference to row, which stay valid because this coroutine waits for it.
                    auto persist = [store, claim, &row] { return store_fetched(store, *claim, row); };
                    result.outcome = co_await async::run_blocking(std::move(persist));
                }
            }
        } catch (...) {
            // Any throw in this block, including from checked_uid or the store step, becomes this
            // target's error.
            result.outcome = current_exception_as_error();
            // A failed command may leave the session anywhere; the next target signs in afresh.
            client.reset();
        }
        // The claim is released on every path that took one, whether cancelled, failed or stored,
        // before the result is recorded.
        auto release = [claim] { release_claim(*claim); };
        co_await async::run_blocking(std::move(release));
        ctx.results[index] = std::move(result);
        // Only a stop during sign-in or fetch ends the group here; errors go on to the next
        // target.
        if (stop) break;
    }
    // On a stop the session is destroyed without LOGOUT, so a stop never waits on the server.
    if (client && !detail::stop_requested(ctx.cancel)) co_await logout_quietly(*client);
}

// Keeps claiming groups until none are left, so a runner whose mailbox finishes early takes the
// next unclaimed one.
asio::awaitable<void> run_groups(PassContext& ctx) {
    for (;;) {
        const std::size_t group = ctx.next_group.fetch_add(1);
        if (group >= ctx.groups.size()) co_return;
        co_await run_mailbox_group(ctx, ctx.groups[group]);
    }
}

}  // namespace

asio::awaitable<std::vector<HydrationResult>> fetch_hydration_targets(
    Store store, std::shared_ptr<const MailService> service, Account account, std::vector<HydrationTarget> targets,
    std::shared_ptr<async::Semaphore> limiter, CancelReceiver cancel, HydrationLimits limits,
    std::size_t parallelism) {
    // With zero parallelism no runner would start and every target would be dropped without a
    // word, so the call is refused instead.
    if (parallelism == 0) throw Error("bounded work requires a non-zero limit", ErrorKind::invalid_input);
    auto ctx = std::make_shared<PassContext>(std::move(store), std::move(service), std::move(account),
                                             std::move(limiter), std::move(cancel), limits, std::move(targets));
    // Groups follow the order in which mailboxes first appear: targets in INBOX, Sent, INBOX give
    // the groups {0, 2} and {1}.
    std::map<std::string, std::size_t> group_of;
    for (std::size_t i = 0; i < ctx->targets.size(); ++i) {
        auto [it, added] = group_of.emplace(ctx->targets[i].row.mailbox, ctx->groups.size());
        if (added) ctx->groups.emplace_back();
        ctx->groups[it->second].push_back(i);
    }

    auto ex = co_await asio::this_coro::executor;
    std::vector<async::Task<void>> runners;
    // No more runners than groups are started; with no targets none start and the result is empty.
    const std::size_t count = std::min(parallelism, ctx->groups.size());
    // Each runner gets a reference to the context, which stays valid because ctx is held here
    // until every runner is joined below.
    for (std::size_t i = 0; i < count; ++i) runners.push_back(async::spawn(ex, run_groups(*ctx)));
    std::exception_ptr failure;
    // Every runner is joined even after one fails, so none outlives the context; only the first
    // failure is rethrown.
    for (auto& runner : runners) {
        try {
            co_await runner.join();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);

    // Results come back in plan order, skipping targets that never started.
    std::vector<HydrationResult> out;
    for (auto& result : ctx->results)
        if (result) out.push_back(std::move(*result));
    co_return out;
}

// --- queues

bool HydrationQueues::push_new_mail(std::vector<MailSummary> rows) {
    // The counter is raised under the lock and sent after it, so every push changes the watched
    // value and wakes a waiting worker.
    std::uint64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        // After close, or once the worker has ended, rows are refused and the caller gets false.
        if (worker_ended_ || closed_) return false;
        new_mail_.push_back(std::move(rows));
        count = ++pushes_;
    }
    wake_.send(count);
    return true;
}

bool HydrationQueues::offer_warm_up() {
    std::uint64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        // At most one warm-up waits at a time; a second offer made before pop() takes the first
        // returns false.
        if (worker_ended_ || closed_ || warm_waiting_) return false;
        warm_waiting_ = true;
        count = ++pushes_;
    }
    wake_.send(count);
    return true;
}

// Queued work is left in place; the worker drains it and stops once closed_and_empty() holds.
void HydrationQueues::close() {
    std::uint64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        count = ++pushes_;
    }
    wake_.send(count);
}

// Set by the worker on every exit; pushes and offers made after it are refused.
void HydrationQueues::mark_worker_ended() {
    std::lock_guard lock(mutex_);
    worker_ended_ = true;
}

bool HydrationQueues::worker_ended() const {
    std::lock_guard lock(mutex_);
    return worker_ended_;
}

std::optional<HydrationBatch> HydrationQueues::pop() {
    std::lock_guard lock(mutex_);
    // New mail is served first, oldest batch first; a waiting warm-up runs only when no new-mail
    // batch is queued.
    if (!new_mail_.empty()) {
        HydrationBatch batch{std::move(new_mail_.front()), false};
        new_mail_.pop_front();
        return batch;
    }
    if (warm_waiting_) {
        warm_waiting_ = false;
        return HydrationBatch{{}, true};
    }
    return std::nullopt;
}

bool HydrationQueues::closed_and_empty() const {
    std::lock_guard lock(mutex_);
    return closed_ && new_mail_.empty() && !warm_waiting_;
}

// --- passes

std::vector<MailSummary> load_recent_warm_candidates(const Store& store, const Account& account,
                                                     HydrationWorkerState& state, const CancelReceiver& cancel,
                                                     Timestamp cutoff) {
    // The scan resumes from where the last warm-up left off in the candidate list.
    const std::uint32_t base = state.warm_offset;
    const auto now = std::chrono::steady_clock::now();
    // Retry delays that have run out are dropped, so those messages can be chosen again.
    std::erase_if(state.retry_after, [now](const auto& entry) { return entry.second <= now; });

    std::vector<MailSummary> candidates;
    std::uint32_t pages = 0;
    bool failed = false;
    bool exhausted = false;
    while (pages < kRecentCandidatePages && candidates.size() < kRecentCandidateLimit) {
        // A stop returns nothing and leaves warm_offset as it was.
        if (detail::stop_requested(cancel)) return {};
        // Pages are read at base, base + kRecentCandidatePage, base + 2 × kRecentCandidatePage and
        // so on.
        const std::uint32_t offset = saturating_add(base, std::uint64_t{pages} * kRecentCandidatePage);
        std::vector<MailSummary> page;
        try {
            page = store.recent_body_cache_candidates_page(account.id, cutoff, kRecentCandidatePage, offset);
        } catch (...) {
            spdlog::warn("could not load a recent body-cache candidate page: account_id={} offset={} error={}",
                         account.id.to_string(), offset, current_exception_as_error().full_message());
            // A failed read keeps the candidates gathered so far, and warm_offset is left
            // unchanged below, so the next warm-up reads the same window again.
            failed = true;
            break;
        }
        ++pages;
        if (page.empty()) {
            exhausted = true;
            break;
        }
        select_recent_candidate_page(page, state.retry_after, candidates);
    }
    // The next warm-up restarts at offset 0 when the limit was filled or an empty page showed the
    // end. Otherwise it continues just past the pages read: starting from base B, three pages read
    // give B + 3 × kRecentCandidatePage.
    if (!failed) {
        state.warm_offset = candidates.size() >= kRecentCandidateLimit || exhausted
                                ? 0
                                : saturating_add(base, std::uint64_t{pages} * kRecentCandidatePage);
    }
    return candidates;
}

// Runs one pass over a popped batch. A warm-up first refreshes recent headers and loads recent
// candidates; every batch then adds uncached starred messages and fetches the plan. The results
// are turned into events, retry delays and calls of the completion hook.
asio::awaitable<void> hydrate_after_sync(const HydrationEnvironment& env, const Account& account,
                                         HydrationWorkerState& state, HydrationBatch batch, CancelReceiver cancel) {
    if (detail::stop_requested(cancel)) co_return;
    const std::string account_id = account.id.to_string();
    const Timestamp cutoff = now_utc() - std::chrono::duration_cast<Timestamp::duration>(kWarmLookBack);
    Store store = env.store;

    std::vector<MailSummary> recent;
    // Whether the pass leaves messages to classify that no call of the hook has covered yet: the new headers
    // it was handed (classified from their snippets even when no body of theirs is fetched), and bodies it
    // stored for messages other than new mail. (The warm-up's header refresh rewrites rows already stored;
    // the INBOX mail it leaves out arrives here as new mail.)
    bool new_headers = !batch.messages.empty();
    if (batch.warm) {
        std::optional<std::vector<MailSummary>> refreshed;
        try {
            refreshed = co_await detail::within_phase<std::vector<MailSummary>>(
                env.service->refresh_recent_main_mailboxes(account, cutoff, kWarmRefreshBudget, true), cancel,
                env.limits.refresh, "recent header refresh timed out");
            // An empty result means the flag stopped the refresh, and the whole pass ends without
            // calling the hook.
            if (!refreshed) co_return;
        } catch (...) {
            // A failed refresh is only logged; warming goes on from the rows already stored.
            spdlog::warn(
                "could not refresh recent primary-folder headers before body-cache warming: account_id={} error={}",
                account_id, current_exception_as_error().full_message());
        }
        // Listeners are told only when the refresh returned rows; a publisher that throws does not
        // stop the pass.
        if (refreshed && !refreshed->empty() && env.publish) {
            json::Json payload = json::Json::object();
            payload["accountId"] = account_id;
            try {
                env.publish("mail-changed", payload);
            } catch (...) {
            }
        }
        auto load = [&store, &account, &state, &cancel, cutoff] {
            return load_recent_warm_candidates(store, account, state, cancel, cutoff);
        };
        // The lambda captures by reference; the references stay valid because this coroutine waits
        // for it to finish.
        recent = co_await async::run_blocking(load);
    }

    std::vector<MailSummary> starred;
    try {
        const Uuid id = account.id;
        auto read_starred = [store, id] { return store.uncached_starred_messages(id, kStarredBatch); };
        starred = co_await async::run_blocking(std::move(read_starred));
        // A starred body that failed waits out its delay like a recent one.
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(starred, [&state, now](const MailSummary& row) {
            auto it = state.retry_after.find(row.id);
            return it != state.retry_after.end() && it->second > now;
        });
    } catch (...) {
        // A failed load leaves starred empty, and the pass goes on with the other lists.
        spdlog::warn("could not load starred messages for background hydration: account_id={} error={}", account_id,
                     current_exception_as_error().full_message());
    }

    auto targets = hydration_plan(batch.messages, recent, starred);
    if (targets.empty()) {
        // With nothing to fetch, the hook still runs when the batch brought new headers.
        if (new_headers && env.hydration_complete) env.hydration_complete();
        co_return;
    }
    auto results = co_await fetch_hydration_targets(store, env.service, account, std::move(targets), env.limiter,
                                                    cancel, env.limits);

    for (auto& result : results) {
        // Cancelled results change neither retry delays nor the hook flag.
        if (result.cancelled) continue;
        const std::string& message_id = result.target.row.id;
        if (result.target.kind == HydrationKind::new_mail && std::holds_alternative<MailSummary>(result.outcome)) {
            std::optional<MailSummary> current;
            try {
                auto reread = [store, message_id] { return store.message(message_id); };
                current = co_await async::run_blocking(std::move(reread));
            } catch (...) {
            }
            // The row is re-read and must still belong to this account before the hydrated event
            // goes out; otherwise the result falls through like any other.
            if (current && current->account_id == account_id) {
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - result.started_at);
                spdlog::info("new mail hydration complete: account_id={} message_id={} hydration_ms={}", account_id,
                             message_id, took.count());
                if (env.publish) {
                    try {
                        env.publish(kMailHydratedEvent, to_json(MailHydrated{account_id, message_id}));
                    } catch (...) {
                    }
                }
                if (env.hydration_complete) env.hydration_complete();
                // This call covered everything pending so far; a body stored later sets the flag
                // again.
                new_headers = false;
                state.retry_after.erase(message_id);
                continue;
            }
        }
        if (auto* error = std::get_if<Error>(&result.outcome)) {
            // Only recent and starred targets get a retry delay; new mail that failed is not held
            // back.
            if (result.target.kind != HydrationKind::new_mail)
                state.retry_after[message_id] = std::chrono::steady_clock::now() + kHydrationRetryDelay;
            spdlog::warn("background mail hydration failed: account_id={} message_id={} error={}", account_id,
                         message_id, failure_text(*error));
            continue;
        }
        // A stored body makes a result classified from the snippet pending again.
        new_headers = true;
        // Any other outcome, whether something was stored or not, clears the message's retry
        // delay.
        state.retry_after.erase(message_id);
    }
    if (new_headers && env.hydration_complete) env.hydration_complete();
}

// Runs one account's queue until it is stopped or closed and drained, keeping HydrationWorkerState
// across passes.
asio::awaitable<void> run_hydration_worker(HydrationEnvironment env, Account account,
                                           std::shared_ptr<HydrationQueues> queues, CancelReceiver cancel) {
    struct EndMark {
        std::shared_ptr<HydrationQueues> queues;
        // Runs on every exit, whether normal, stopped or by exception, so producers stop queueing
        // for a worker that is gone.
        ~EndMark() { queues->mark_worker_ended(); }
    } end_mark{queues};
    HydrationWorkerState state;
    // Taken once before the first pop and kept for every wait below.
    auto wake = queues->wake();
    for (;;) {
        if (detail::stop_requested(cancel)) co_return;
        // Batches are drained one after another before the worker waits again.
        if (auto batch = queues->pop()) {
            co_await hydrate_after_sync(env, account, state, std::move(*batch), cancel);
            continue;
        }
        // Checked only after a pop finds nothing, so work queued before close still runs.
        if (queues->closed_and_empty()) co_return;
        // A push or a close changes `wake`; a stop changes the flag, which the race looks at.
        auto changed = co_await detail::within_phase<bool>(wake.changed(), cancel, kPermitWait,
                                                           "background hydration wait overran");
        // An empty result means the flag asked to stop.
        if (!changed) co_return;
    }
}

}  // namespace pelso::mail::realtime
