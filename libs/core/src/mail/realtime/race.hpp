#pragma once

// One phase of real-time work raced against its deadline and the task's cancel flag.

#include "pelso/async/runtime.hpp"
#include "pelso/async/watch.hpp"
#include "pelso/support/error.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace pelso::mail::realtime::detail {

inline bool stop_requested(const async::WatchReceiver<bool>& flag) { return flag.get() || flag.is_closed(); }

// How often a phase looks at the flag while its work runs.
inline constexpr std::chrono::milliseconds kStopPollInterval{100};

// Completes once the flag is true or its sender is gone. It looks rather than waits, so nothing of it
// stays registered with the flag when the phase ends first.
inline asio::awaitable<void> until_stop_requested(async::WatchReceiver<bool> flag) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop_requested(flag)) {
        timer.expires_after(kStopPollInterval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

template <class T>
asio::awaitable<void> keep_result(asio::awaitable<T> op, std::optional<T>& out) {
    out.emplace(co_await std::move(op));
}

// The result of `op`; nothing when the flag asked to stop first (`op` is then cancelled and waited
// for). Past `limit`, fails with `timeout_message`. Failures of `op` pass unchanged.
template <class T>
asio::awaitable<std::optional<T>> within_phase(asio::awaitable<T> op, const async::WatchReceiver<bool>& flag,
                                               std::chrono::steady_clock::duration limit,
                                               const char* timeout_message) {
    if (stop_requested(flag)) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    std::optional<T> out;
    auto [order, op_error, stop_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, keep_result<T>(std::move(op), out), asio::experimental::deferred),
            asio::co_spawn(ex, until_stop_requested(flag), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    switch (order[0]) {
        case 0:
            if (op_error) std::rethrow_exception(op_error);
            co_return out;
        case 1:
            if (!stop_error) co_return std::nullopt;
            break;
        default:
            if (!timer_error) throw Error(timeout_message, ErrorKind::timeout);
            break;
    }
    // The winner was itself cancelled from outside.
    throw asio::system_error(asio::error::operation_aborted);
}

// `op` without a result: true when it ran to its end, false when the flag stopped it.
inline asio::awaitable<bool> within_phase_void(asio::awaitable<void> op, const async::WatchReceiver<bool>& flag,
                                               std::chrono::steady_clock::duration limit,
                                               const char* timeout_message) {
    auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
        co_await std::move(inner);
        co_return true;
    };
    auto done = co_await within_phase<bool>(wrapped(std::move(op)), flag, limit, timeout_message);
    co_return done.has_value();
}

}  // namespace pelso::mail::realtime::detail
