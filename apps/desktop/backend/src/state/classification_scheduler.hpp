#pragma once

// Background classification of stored messages. Any part of the application that may have produced
// classifiable messages (a sync, a hydration, a re-index) calls kick_classification; one worker task then
// classifies pending messages in batches of 64 until none are left. Requests are counted as generations so
// that a caller can wait until the pass it asked for has ended: classify_pending does that and answers the
// number of messages the worker classified.

#include "pelso/async/watch.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pelso::desktop {

struct AppState;

inline constexpr std::uint32_t kClassificationBatch = 64;

class ClassificationScheduler {
public:
    // Records a request: the new requested generation, and whether the caller must start the worker (none
    // was running; it is marked running now).
    std::pair<std::uint64_t, bool> request();
    // The newest requested generation.
    std::uint64_t next_generation() const;
    // Ends generation `g` with the worker's running total, unless a newer one was requested (true: the
    // worker goes on).
    bool finish_generation(std::uint64_t g, std::uint64_t count);
    // Records the failure of generation `g`; true when a newer one was requested (the worker goes on).
    bool fail_generation(std::uint64_t g, std::string error);
    // A worker that ends abnormally: every generation requested so far fails with `error` and the scheduler
    // is idle again, so no waiter is left waiting for a worker that is gone.
    void abandon_worker(std::string error);
    // Waits until generation `g` has ended: the last count, or the recorded failure's text (thrown) when that
    // failure is of `g` or newer.
    asio::awaitable<std::uint64_t> wait_for(std::uint64_t g);

    bool running() const;

private:
    mutable std::mutex mutex_;
    std::uint64_t failed_generation_ = 0;
    std::optional<std::string> last_error_;
    std::uint64_t requested_generation_ = 0;
    std::uint64_t completed_generation_ = 0;
    // The last generation that ended in success: its waiters get its count even after a later failure.
    std::uint64_t succeeded_generation_ = 0;
    std::uint64_t last_count_ = 0;
    bool running_ = false;
    // Bumped on every end of a generation; waiters subscribe before they look at the state.
    async::WatchSender<std::uint64_t> ended_{0};
    std::uint64_t ended_count_ = 0;
};

// Asks for a classification pass and starts the worker on `executor` when none runs; returns the new
// requested generation. Never fails.
std::uint64_t kick_classification(const std::shared_ptr<AppState>& state, const asio::any_io_executor& executor);

// One batch: claims the lease with the bundled classifier's revision, classifies up to 64 pending messages
// and writes the results back; the number classified (0 when none is pending).
asio::awaitable<std::size_t> classify_pending_batch(std::shared_ptr<AppState> state);

// kick_classification, then waits for that generation: the count, or the pass's failure.
asio::awaitable<std::uint64_t> classify_pending(std::shared_ptr<AppState> state);

}  // namespace pelso::desktop
