#pragma once

#include "pelso/storage/sqlite_errors.hpp"
#include "pelso/support/error.hpp"

#include <chrono>
#include <thread>

namespace pelso::storage {

// Two processes may open one database at once; lock conflicts and lost column races during opening
// are waited out for a bounded time.
inline constexpr std::chrono::seconds kConnectRetryWindow{10};
inline constexpr std::chrono::seconds kMigrationRetryWindow{10};
inline constexpr std::chrono::milliseconds kRetryPause{50};

// Opening retries only a connection failure that says another connection holds the database.
inline bool is_connect_retryable(const Error& e) { return e.is(ErrorKind::busy); }
// The migration also retries a column that another process added first. SQLite gives that failure no
// code of its own (SQLITE_ERROR), so its text is what tells it.
inline bool is_migration_retryable(const Error& e) { return e.is(ErrorKind::busy) || is_sqlite_migration_race(e); }

// Runs `attempt` until it succeeds. A failure that `retryable` accepts is retried after `pause` while
// the window, counted from the first attempt, is still open; any other failure, or one after the
// window, leaves unchanged. The first attempt always runs.
template <class Attempt, class Retryable>
auto retry_within(std::chrono::steady_clock::duration window, std::chrono::steady_clock::duration pause,
                  Retryable&& retryable, Attempt&& attempt) -> decltype(attempt()) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
        try {
            return attempt();
        } catch (...) {
            if (!retryable(current_exception_as_error()) || std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace pelso::storage
