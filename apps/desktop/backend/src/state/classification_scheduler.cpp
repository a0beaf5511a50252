/*
 * Runs background classification of stored messages through one worker coroutine, coordinated by
 * ClassificationScheduler's generation counters. kick_classification bumps the requested
 * generation and spawns drain_pending_classifications only when no worker runs. The worker runs
 * classify_pending_batch, with retries, on a blocking thread until a batch comes back short, then
 * ends the generation or moves on to a newer one requested meanwhile. Every end of a generation
 * updates the scheduler under its mutex and bumps a watch value that wakes wait_for callers. When
 * the worker stops it releases this instance's claim on the classification revision in the store.
 */
#include "state/classification_scheduler.hpp"

#include "state/app_state.hpp"

#include "pelso/async/runtime.hpp"
#include "pelso/async/task.hpp"
#include "pelso/classification/batch.hpp"
#include "pelso/support/error.hpp"
#include "pelso/support/log.hpp"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace pelso::desktop {

namespace {

using namespace std::chrono_literals;

constexpr const char* kStaleAdvice = "retrying with current evidence";

// The text kept for logs and for waiters: an Error's message(), otherwise what().
std::string outermost(const std::exception& e) {
    if (auto* pe = dynamic_cast<const Error*>(&e)) return pe->message();
    return e.what();
}

// Only asio's operation_aborted counts as cancellation; callers rethrow it instead of retrying or
// recording it, so shut-down unwinds the worker and its WorkerGuard fails the waiters.
bool is_cancellation(const std::exception& e) {
    auto* se = dynamic_cast<const std::system_error*>(&e);
    return se && se->code() == asio::error::operation_aborted;
}

// One batch, tried three times in all: 100 ms after the first failure, 500 ms after the second.
asio::awaitable<std::size_t> retry_classification_batch(std::shared_ptr<AppState> state) {
    constexpr std::chrono::milliseconds kDelays[] = {100ms, 500ms};
    for (std::size_t attempt = 1;; ++attempt) {
        std::string failure;
        try {
            // A successful attempt returns its count at once; only failures reach the code after
            // the try block.
            co_return co_await classify_pending_batch(state);
        } catch (const std::exception& e) {
            if (is_cancellation(e)) throw;
            // The failure is kept and handled after the handler because a coroutine cannot
            // co_await inside a catch block, and the retry wait needs co_await.
            failure = outermost(e);
        }
        // Attempt 1 fails and waits kDelays[0] (100 ms), attempt 2 waits kDelays[1] (500 ms), and
        // attempt 3 is greater than the two delays, so its failure is thrown with only the last
        // message.
        if (attempt > std::size(kDelays)) throw Error(failure, ErrorKind::other);
        const auto delay = kDelays[attempt - 1];
        spdlog::warn("classification batch failed; retrying attempt={} retry_delay_ms={} error=\"{}\"", attempt,
                     delay.count(), failure);
        // The timer lives only while it is awaited: a frame destroyed at shut-down while a batch runs (its
        // completion arriving after the runtime stopped) must not hold one whose service is already gone.
        {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

asio::awaitable<void> drain_pending_classifications(std::shared_ptr<AppState> state) {
    ClassificationScheduler& scheduler = state->classification;
    // Whatever ends this task early (cancellation at shut-down, an unexpected exception), no waiter is left
    // waiting for it and the next kick starts a new worker.
    struct WorkerGuard {
        ClassificationScheduler& scheduler;
        bool finished = false;
        ~WorkerGuard() {
            if (!finished) scheduler.abandon_worker("background message classification stopped unexpectedly");
        }
    } guard{scheduler};

    // Counts every message classified since this worker started, across generations; it is never
    // reset, so waiters receive a running total rather than the count of their own pass.
    std::uint64_t total = 0;
    // The request that spawned the worker has already bumped the generation, so the worker starts
    // on that newest one.
    std::uint64_t g = scheduler.next_generation();
    std::optional<std::string> failure;
    for (;;) {
        std::optional<std::size_t> classified;
        std::string error;
        try {
            classified = co_await retry_classification_batch(state);
        } catch (const std::exception& e) {
            if (is_cancellation(e)) throw;
            error = outermost(e);
        }
        if (classified) {
            total += *classified;
            // A full batch of 64 may leave more pending, so the loop goes on under the newest
            // generation without ending the old one. A short batch ends g unless a newer request
            // arrived. For example, batches of 64, 64 and 10 report 138 to g's waiters.
            if (*classified == kClassificationBatch || scheduler.finish_generation(g, total)) {
                g = scheduler.next_generation();
                continue;
            }
            break;
        }
        // Each failure is recorded for g. The loop goes on only if something was requested after
        // g; otherwise fail_generation has already marked the scheduler idle.
        if (scheduler.fail_generation(g, error)) {
            g = scheduler.next_generation();
            continue;
        }
        failure = std::move(error);
        break;
    }
    // From here the scheduler already records how the worker ended, so the guard must not also
    // abandon it.
    guard.finished = true;

    std::optional<std::string> release_error;
    try {
        auto release_classification_revision = [&] {
            state->store.release_classification_revision(state->instance_id);
        };
        co_await async::run_blocking(release_classification_revision);
    } catch (const std::exception& e) {
        release_error = outermost(e);
    }
    // Only one error is logged; a batch failure takes precedence over a failure to release the
    // revision.
    if (failure)
        spdlog::error("background message classification failed error=\"{}\"", *failure);
    else if (release_error)
        spdlog::error("background message classification failed error=\"{}\"", *release_error);
}

}  // namespace

std::pair<std::uint64_t, bool> ClassificationScheduler::request() {
    std::lock_guard lock(mutex_);
    ++requested_generation_;
    // Only the caller that finds the scheduler idle gets start = true; later callers just raise
    // the generation for the running worker to pick up.
    const bool start = !running_;
    running_ = true;
    return {requested_generation_, start};
}

std::uint64_t ClassificationScheduler::next_generation() const {
    std::lock_guard lock(mutex_);
    return requested_generation_;
}

bool ClassificationScheduler::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool ClassificationScheduler::finish_generation(std::uint64_t g, std::uint64_t count) {
    std::uint64_t ended;
    {
        std::lock_guard lock(mutex_);
        // A newer request keeps the worker going and records nothing, so g's waiters are answered
        // when that newer generation ends, since completed_generation_ will then be at least g.
        if (requested_generation_ > g) return true;
        completed_generation_ = g;
        succeeded_generation_ = g;
        last_count_ = count;
        last_error_.reset();
        running_ = false;
        ended = ++ended_count_;
    }
    // The notification is sent after the mutex is released, so woken waiters can take it at once.
    ended_.send(ended);
    return false;
}

bool ClassificationScheduler::fail_generation(std::uint64_t g, std::string error) {
    bool newer;
    std::uint64_t ended;
    {
        std::lock_guard lock(mutex_);
        // The failure is recorded even when a newer generation follows, so waiters of g see it.
        // running_ stays true exactly when the worker goes on.
        completed_generation_ = g;
        failed_generation_ = g;
        last_error_ = std::move(error);
        newer = requested_generation_ > g;
        running_ = newer;
        ended = ++ended_count_;
    }
    ended_.send(ended);
    return newer;
}

void ClassificationScheduler::abandon_worker(std::string error) {
    std::uint64_t ended;
    {
        std::lock_guard lock(mutex_);
        // Every generation requested so far is marked completed and failed, so each waiter wakes
        // and throws.
        completed_generation_ = requested_generation_;
        failed_generation_ = requested_generation_;
        last_error_ = std::move(error);
        running_ = false;
        ended = ++ended_count_;
    }
    ended_.send(ended);
}

asio::awaitable<std::uint64_t> ClassificationScheduler::wait_for(std::uint64_t g) {
    for (;;) {
        // The subscription is taken before the state is read, so an end that lands between the
        // read and the wait still wakes this loop.
        auto ended = ended_.subscribe();
        // Read under the lock, decide after it: g++ 12 can skip a guard's destructor on a co_return or a
        // throw from inside its scope, which leaves the mutex held.
        bool done = false;
        std::optional<std::string> error;
        std::uint64_t count = 0;
        {
            std::lock_guard lock(mutex_);
            if (completed_generation_ >= g) {
                done = true;
                // The error is thrown only if the last failure covers g and no success at or after
                // g followed. For example, g = 3, succeeded 2 and failed 4 throws; if g = 3 had
                // succeeded, a later failure of 4 still answers the count.
                if (last_error_ && failed_generation_ >= g && g > succeeded_generation_) error = last_error_;
                count = last_count_;
            }
        }
        if (done) {
            if (error) throw Error(*error, ErrorKind::other);
            co_return count;
        }
        co_await ended.wait_for_change();
    }
}

std::uint64_t kick_classification(const std::shared_ptr<AppState>& state, const asio::any_io_executor& executor) {
    auto [generation, start] = state->classification.request();
    if (start) {
        try {
            async::spawn(executor, drain_pending_classifications(state));
        } catch (const std::exception& e) {
            // If the worker cannot be spawned, the scheduler is made idle again with that error,
            // so callers waiting on this generation fail instead of hanging.
            state->classification.abandon_worker(outermost(e));
        }
    }
    return generation;
}

asio::awaitable<std::size_t> classify_pending_batch(std::shared_ptr<AppState> state) {
    // Named first: g++ 12 destroys a capturing lambda built inside a co_await expression twice.
    auto work = [state]() -> std::size_t {
        std::string revision;
        {
            std::lock_guard lock(state->classifier_lock);
            // The revision comes from the loaded classifier if there is one, otherwise from the
            // one set-up checked; an empty revision stops the batch before anything is claimed.
            revision = state->classifier ? state->classifier->revision() : state->classifier_revision;
            if (revision.empty()) throw Error("email classifier lock is unavailable", ErrorKind::other);
        }
        state->store.claim_classification_revision(state->instance_id, revision);
        auto batch = state->store.messages_for_model_classification_batch(kClassificationBatch);
        // When nothing is pending, the lock is not taken again and loaded_classifier is never
        // called, so the model is not loaded when there is nothing to classify.
        if (batch.empty()) return 0;
        // The classifier lock is held only while the batch runs, not during the claim or the
        // query.
        std::lock_guard lock(state->classifier_lock);
        return classification::run_classification_batch(state->store, state->loaded_classifier(), state->instance_id,
                                                        batch, kStaleAdvice);
    };
    co_return co_await async::run_blocking(std::move(work));
}

asio::awaitable<std::uint64_t> classify_pending(std::shared_ptr<AppState> state) {
    const auto executor = co_await asio::this_coro::executor;
    const std::uint64_t generation = kick_classification(state, executor);
    co_return co_await state->classification.wait_for(generation);
}

}  // namespace pelso::desktop
