/*
 * Runs per-account mail re-index jobs and keeps AppState's rebuild bookkeeping consistent around
 * them. A job is first reserved, at most once per account. run_mail_rebuild then takes the
 * account's operation lock, stops the real-time watcher, saves a job checkpoint and runs the mail
 * service's rebuild while a monitor task cancels it on request; progress is kept in
 * mail_rebuild_progress and published as events. At the end the job is deleted, kept with its last
 * progress, or dropped according to should_retain_mail_rebuild_job. The watcher is then restarted,
 * and a kept reset job is either retried on a back-off or resumed at once when superseded.
 */
#include "state/mail_rebuild.hpp"

#include "state/classification_scheduler.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/async/task.hpp"
#include "pelso/mail/realtime/status.hpp"
#include "pelso/mail/realtime/watcher.hpp"
#include "pelso/support/log.hpp"
#include "pelso/support/text.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace pelso::desktop {

namespace {

using Disposition = MailRebuildCancellationDisposition;

template <class F>
auto on_store(F fn) {
    // Store calls block, so they run on the blocking pool and are awaited from the coroutine.
    return async::run_blocking(std::move(fn));
}

void put_progress(AppState& state, MailRebuildProgress progress) {
    std::lock_guard lock(state.mail_rebuild_progress_lock);
    state.mail_rebuild_progress[progress.account_id] = std::move(progress);
}

// Removes and returns the account's progress entry; nothing when none exists.
std::optional<MailRebuildProgress> take_progress(AppState& state, const Uuid& account_id) {
    std::lock_guard lock(state.mail_rebuild_progress_lock);
    auto it = state.mail_rebuild_progress.find(account_id);
    if (it == state.mail_rebuild_progress.end()) return std::nullopt;
    auto out = std::move(it->second);
    state.mail_rebuild_progress.erase(it);
    return out;
}

void publish_finished(AppState& state, const Uuid& account_id, std::string_view outcome) {
    json::Json payload = json::Json::object();
    payload["accountId"] = account_id.to_string();
    payload["outcome"] = std::string(outcome);
    state.publish("mail-rebuild-finished", payload);
}

// A failure of a re-index that was refused the account's sign-in: its watcher is started again so that
// it publishes "paused" with the reason (Settings offers the fix only then), and no retry is scheduled.
bool is_sign_in_failure(const Error& failure) {
    return mail::realtime::is_authentication_failure(failure) ||
           failure.chain_contains("credentials are not stored") || failure.chain_contains("OAuth authentication failed");
}

// The retry of a failed reset re-index: the account has no watcher meanwhile, so it is tried again on
// the watcher's back-off table and the account shows "retrying" with the time of the next attempt.
void schedule_retry(const std::shared_ptr<AppState>& state, const asio::any_io_executor& executor,
                    const Uuid& account_id) {
    std::uint64_t attempt = 0;
    {
        std::lock_guard lock(state->mail_rebuild_retries_lock);
        // The attempt number grows with each consecutive failed reset job of the account;
        // forget_retries clears it after a success.
        attempt = ++state->mail_rebuild_retries[account_id];
    }
    const auto delay = mail::realtime::backoff_delay(attempt, mail::realtime::jitter_percent(account_id));
    mail::realtime::RealtimeSyncStatus status;
    status.account_id = account_id;
    status.state = mail::realtime::kStateRetrying;
    status.retry_at = now_utc() + std::chrono::duration_cast<Timestamp::duration>(delay);
    status.error_kind = mail::realtime::kErrorKindConnection;
    try {
        // A failure to read the parked messages is ignored; the status goes out without them.
        status.parked_messages = state->store.parked_messages(account_id);
    } catch (...) {
        // The status goes out all the same; the next one carries the list.
    }
    spdlog::warn("mail rebuild retry scheduled account_id={} attempt={} retry_seconds={}", account_id.to_string(),
                 attempt, std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    json::Json payload;
    to_json(payload, status);
    state->publish("mail-sync-state", payload);

    // The lambda has no captures, so its arguments are copied into the coroutine frame and outlive
    // the temporary lambda that spawn leaves behind.
    auto retry = [](std::shared_ptr<AppState> state, Uuid account_id,
                    std::chrono::milliseconds delay) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
        // After the delay, the retained job is found again and reserved by
        // resume_scheduled_mail_rebuild; if another run holds the reservation, nothing starts.
        co_await resume_scheduled_mail_rebuild(state, account_id);
    };
    async::spawn(executor, retry(state, account_id, delay));
}

void forget_retries(AppState& state, const Uuid& account_id) {
    std::lock_guard lock(state.mail_rebuild_retries_lock);
    state.mail_rebuild_retries.erase(account_id);
}

}  // namespace

bool reserve_mail_rebuild(AppState& state, const Uuid& account_id) {
    {
        std::lock_guard lock(state.mail_rebuild_reservations_lock);
        // A second reservation for the same account fails; the cancellation record is marked only
        // for the one that succeeds.
        if (!state.mail_rebuild_reservations.insert(account_id).second) return false;
    }
    state.mail_rebuild_cancellations.mark_reserved(account_id);
    return true;
}

void release_mail_rebuild(AppState& state, const Uuid& account_id) {
    bool had = false;
    {
        std::lock_guard lock(state.mail_rebuild_reservations_lock);
        had = state.mail_rebuild_reservations.erase(account_id) > 0;
    }
    // Only a real reservation is unmarked, so releasing twice or without a reservation changes
    // nothing.
    if (had) state.mail_rebuild_cancellations.unmark_reserved(account_id);
}

void request_mail_rebuild_cancel(AppState& state, const Uuid& account_id, Disposition requested) {
    state.mail_rebuild_cancellations.request(account_id, requested);
}

void publish_mail_rebuild_progress(AppState& state, const Uuid& account_id, const mail::SyncProgress& progress) {
    MailRebuildProgress next{account_id, progress.phase, progress.completed, progress.total, false};
    {
        std::lock_guard lock(state.mail_rebuild_progress_lock);
        auto& slot = state.mail_rebuild_progress[account_id];
        // SyncProgress has no reset flag, so the flag already stored for the account is carried
        // over; a first report creates the slot with false.
        next.reset_before_sync = slot.reset_before_sync;
        slot = next;
    }
    json::Json payload;
    to_json(payload, next);
    state.publish("mail-rebuild-progress", payload);
}

bool should_retain_mail_rebuild_job(const Error& failure, Disposition disposition, bool reset_before_sync) {
    // The order decides the result. A superseded job is always kept and an abandoned one never is.
    // An explicit cancellation is dropped. A reset job is kept even after a sign-in failure. Any
    // other failure whose chain mentions a sign-in problem, in any letter case, drops the job.
    if (disposition == Disposition::superseded) return true;
    if (disposition == Disposition::abandoned) return false;
    if (failure.message() == kMailRebuildCancelled) return false;
    if (reset_before_sync) return true;
    for (const auto& layer : failure.chain()) {
        const std::string lower = text::ascii_lowercase(layer);
        for (std::string_view needle : {"credentials are not stored", "imap authentication rejected",
                                        "stored oauth credentials are invalid", "oauth authentication failed"})
            if (lower.find(needle) != std::string::npos) return false;
    }
    return true;
}

asio::awaitable<mail::SyncResult> run_mail_rebuild(std::shared_ptr<AppState> state, Uuid account_id,
                                                   bool reset_before_sync) {
    const auto executor = co_await asio::this_coro::executor;
    // Registered before the lock is awaited, so a cancellation that arrives while waiting for the
    // lock is seen before the watcher is touched.
    auto receiver = state->mail_rebuild_cancellations.register_job(account_id);
    // Used only before the watcher is stopped: it undoes the registration and the reservation, and
    // the failure is rethrown.
    auto end_early = [&] {
        state->mail_rebuild_cancellations.clear(account_id);
        release_mail_rebuild(*state, account_id);
    };

    auto guard = co_await state->operation_locks.acquire(account_id);
    Store store = state->store;
    std::optional<Account> account;
    bool effective_reset = reset_before_sync;
    {
        std::optional<Error> failure;
        try {
            account = co_await on_store([&] { return store.account(account_id); });
            if (account) {
                for (const auto& job : co_await on_store([&] { return store.mail_rebuild_jobs(); }))
                    if (job.account_id == account_id) effective_reset = effective_reset || job.reset_before_sync;
            }
        } catch (...) {
            failure = current_exception_as_error();
        }
        if (failure) {
            end_early();
            throw *failure;
        }
        if (!account) {
            // The account is gone, so any progress left by save_account_with_rebuild_intent is
            // dropped along with the job.
            take_progress(*state, account_id);
            end_early();
            throw Error("Account not found", ErrorKind::not_found);
        }
    }
    const MailRebuildJob initial{account_id, std::string(mail::kPhaseConnecting), 0, std::nullopt, effective_reset};

    std::optional<mail::SyncResult> result;
    std::optional<Error> failure;
    bool watcher_stopped = false;
    // Cancelled while waiting for the lock: the watcher keeps running, no checkpoint is written,
    // and the job ends as cancelled.
    if (receiver.get() != Disposition::none) {
        failure = Error(std::string(kMailRebuildCancelled), ErrorKind::cancelled);
    } else {
        // The watcher is stopped before the checkpoint is saved, and watcher_stopped records that
        // the end must restart it.
        co_await state->realtime.stop_account(account_id);
        watcher_stopped = true;
        try {
            co_await on_store([&] { store.save_mail_rebuild_job(initial); });
        } catch (...) {
            failure = current_exception_as_error();
        }
    }
    if (!failure) {
        put_progress(*state, MailRebuildProgress{account_id, initial.phase, 0, std::nullopt, effective_reset});

        // The lock is given up between batches when someone waits for it, so that starring or moving a
        // message of a large account does not wait for the whole first index. Not while the job is being
        // cancelled: the canceller must find the job ended when it gets the lock.
        auto& locks = state->operation_locks;
        auto gate = [&guard, &locks, &receiver, account_id]() -> asio::awaitable<void> {
            if (receiver.get() != Disposition::none) co_return;
            // gate replaces guard with a freshly acquired lock, so after the rebuild the guard may
            // not own the lock; this is checked again after the rebuild ends.
            guard.unlock();
            guard = co_await locks.acquire(account_id);
        };
        auto progress = [state, account_id](const mail::SyncProgress& p) {
            publish_mail_rebuild_progress(*state, account_id, p);
        };
        auto service = std::make_shared<mail::MailService>(state->mail_service());
        auto rebuild = [service, account = *account, effective_reset, progress,
                        gate]() mutable -> asio::awaitable<mail::SyncResult> {
            co_return co_await service->rebuild_all_with_progress(account, effective_reset, progress, gate);
        };
        auto task = async::spawn(executor, rebuild());
        // Set only when the monitor itself cancelled the task, so a rebuild that ended on its own
        // is not reported as cancelled.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto watch = [](async::Task<mail::SyncResult> task, MailRebuildCancellations::Receiver receiver,
                        std::shared_ptr<std::atomic<bool>> cancelled) -> asio::awaitable<void> {
            // One wake-up decides: a request stops the rebuild, anything else lets it run to its end.
            if (co_await receiver.changed() && receiver.get() != Disposition::none) {
                cancelled->store(true);
                task.cancel();
            }
        };
        auto monitor = async::spawn(executor, watch(task, receiver, cancelled));
        try {
            result = co_await task.join();
        } catch (...) {
            failure = current_exception_as_error();
        }
        // The monitor may still be waiting for a change after the task ended, so it is cancelled,
        // and its join errors are ignored.
        monitor.cancel();
        try {
            co_await monitor.join();
        } catch (...) {
        }
        // When the monitor cancelled the task, whatever the task returned or threw is replaced by
        // the cancellation error.
        if (cancelled->load()) {
            result.reset();
            failure = Error(std::string(kMailRebuildCancelled), ErrorKind::cancelled);
        }
        // The job's records and the watcher are handled under the account's lock, taken again if
        // gate left it released.
        if (!guard.owns_lock()) guard = co_await state->operation_locks.acquire(account_id);
    }

    // The disposition is read once here; it decides retention, the published outcome and the
    // retry.
    const Disposition final_disposition = receiver.get();
    bool retained = false;
    if (!failure) {
        try {
            // If this delete fails, the run counts as failed, but no later branch keeps or deletes
            // the job again.
            co_await on_store([&] { store.delete_mail_rebuild_job(account_id); });
        } catch (...) {
            failure = current_exception_as_error();
        }
        take_progress(*state, account_id);
        if (!failure) {
            json::Json payload = json::Json::object();
            payload["accountId"] = account_id.to_string();
            state->publish("mail-index-rebuilt", payload);
            // The rebuilt index holds every synced message; sort the new ones now, not at the next hydration.
            const auto executor = co_await asio::this_coro::executor;
            kick_classification(state, executor);
        }
    } else if (should_retain_mail_rebuild_job(*failure, final_disposition, effective_reset)) {
        retained = true;
        // The checkpoint is saved with the last reported phase and counts, and only if a progress
        // entry exists; a failure to save is only logged.
        if (auto progress = take_progress(*state, account_id)) {
            MailRebuildJob job{account_id, progress->phase, progress->completed, progress->total,
                               progress->reset_before_sync};
            try {
                co_await on_store([&] { store.save_mail_rebuild_job(job); });
            } catch (...) {
                spdlog::warn("could not persist failed mail rebuild checkpoint account_id={} error={}",
                             account_id.to_string(), current_exception_as_error().full_message());
            }
        }
    } else {
        try {
            co_await on_store([&] { store.delete_mail_rebuild_job(account_id); });
        } catch (...) {
            spdlog::warn("could not delete abandoned mail rebuild job account_id={} error={}", account_id.to_string(),
                         current_exception_as_error().full_message());
        }
        take_progress(*state, account_id);
    }
    publish_finished(*state, account_id,
                     !failure ? "completed" : final_disposition != Disposition::none ? "cancelled" : "failed");

    const bool sign_in_refused = failure && is_sign_in_failure(*failure);
    // The watcher is restarted if this run stopped it, unless a kept reset job will be retried
    // (the account stays without a watcher meanwhile). After a sign-in refusal it is restarted in
    // every case, so it can report paused.
    if (watcher_stopped && (!(retained && effective_reset) || sign_in_refused)) {
        std::optional<Error> restart_failure;
        try {
            co_await restart_realtime_if_current(*state, account_id);
        } catch (...) {
            restart_failure = current_exception_as_error();
        }
        if (restart_failure) {
            // A restart failure becomes the run's error only when the rebuild itself succeeded;
            // otherwise it is logged.
            if (!failure) failure = restart_failure;
            else
                spdlog::warn("could not restart realtime after mail rebuild account_id={} error={}",
                             account_id.to_string(), restart_failure->full_message());
        }
    }

    // The registration and reservation are cleared before the resume below, so its
    // reserve_mail_rebuild can succeed.
    state->mail_rebuild_cancellations.clear(account_id);
    release_mail_rebuild(*state, account_id);
    // For example, a reset job that failed on a connection error with no cancellation request is
    // retried, while a cancelled or sign-in-refused one is not.
    const bool retry = failure && retained && effective_reset && watcher_stopped && !sign_in_refused &&
                       final_disposition == Disposition::none;
    if (!failure) forget_retries(*state, account_id);
    else if (retry) schedule_retry(state, executor, account_id);
    // An edit that interrupted the job waits for the lock: the kept job runs again after it, with the
    // edited account.
    if (retained && final_disposition == Disposition::superseded) co_await resume_scheduled_mail_rebuild(state, account_id);
    guard.unlock();
    if (failure) throw *failure;
    // Without a failure the result is set: the only path that clears it also sets the cancellation
    // failure.
    co_return std::move(*result);
}

asio::awaitable<void> resume_scheduled_mail_rebuild(std::shared_ptr<AppState> state, Uuid account_id) {
    std::optional<bool> reset;
    {
        std::lock_guard lock(state->mail_rebuild_progress_lock);
        auto it = state->mail_rebuild_progress.find(account_id);
        // The reset flag is taken from the in-memory progress first, then from the stored jobs. If
        // neither has a job for the account, nothing is resumed.
        if (it != state->mail_rebuild_progress.end()) reset = it->second.reset_before_sync;
    }
    if (!reset) {
        Store store = state->store;
        std::optional<Error> failure;
        try {
            for (const auto& job : co_await on_store([&] { return store.mail_rebuild_jobs(); }))
                if (job.account_id == account_id) reset = job.reset_before_sync;
        } catch (...) {
            failure = current_exception_as_error();
        }
        if (failure) {
            spdlog::warn("could not load retained mail rebuild job account_id={} error={}", account_id.to_string(),
                         failure->full_message());
            co_return;
        }
        if (!reset) co_return;
    }
    // If a run already holds the reservation, it carries the job and nothing more starts.
    if (!reserve_mail_rebuild(*state, account_id)) co_return;
    // No captures, so the arguments live in the coroutine frame. A failed resumed run is only
    // logged, since nothing awaits it.
    auto job = [](std::shared_ptr<AppState> state, Uuid account_id, bool reset) -> asio::awaitable<void> {
        try {
            co_await run_mail_rebuild(state, account_id, reset);
        } catch (...) {
            spdlog::warn("could not resume retained mail rebuild error={}", current_exception_as_error().full_message());
        }
    };
    async::spawn(co_await asio::this_coro::executor, job(state, account_id, *reset));
}

void save_account_with_rebuild_intent(AppState& state, const Account& account, bool rebuild,
                                      bool refuse_connected_email) {
    if (!rebuild) {
        state.store.save_account(account);
        return;
    }
    const MailRebuildJob job{account.id, std::string(mail::kPhaseConnecting), 0, std::nullopt, true};
    // The account and a reset job are saved by one store call. The job is only recorded here, and
    // the in-memory entry below lets resume_scheduled_mail_rebuild see its reset flag.
    state.store.save_account_with_reset_mail_rebuild_job(account, job, refuse_connected_email);
    // Written only after the store call returns, so a failed save leaves no progress entry behind.
    put_progress(state, MailRebuildProgress{account.id, job.phase, 0, std::nullopt, true});
}

}  // namespace pelso::desktop
