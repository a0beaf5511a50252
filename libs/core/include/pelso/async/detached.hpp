#pragma once

// Blocking work that may hang beyond any use (a DNS query on a dead resolver) and cannot be interrupted:
// it runs on a thread of its own, and the caller stops waiting when its time limit runs out. The thread
// is then abandoned and ends whenever the work does; nothing it holds may refer to the caller's frame.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace pelso::async {

// `fn` (owning everything it uses) on its own thread: its result, or nothing when `limit` passed first.
// What `fn` throws is rethrown.
// How often the caller looks whether the detached work is done: the worker touches nothing of the
// caller's (a timer is not thread-safe), so the caller polls.
inline constexpr std::chrono::milliseconds kDetachedPollInterval{10};

// `fn` (owning everything it uses) on its own thread: its result, or nothing when `limit` passed first.
// What `fn` throws is rethrown.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_detached_within(F fn,
                                                                             std::chrono::steady_clock::duration limit) {
    using R = std::invoke_result_t<F&>;
    struct State {
        std::mutex mutex;
        bool done = false;
        std::optional<R> value;
        std::exception_ptr error;
    };
    auto state = std::make_shared<State>();
    std::thread([state, fn = std::move(fn)]() mutable {
        std::optional<R> value;
        std::exception_ptr error;
        try {
            value.emplace(fn());
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lk(state->mutex);
        state->done = true;
        state->value = std::move(value);
        state->error = error;
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lk(state->mutex);
            if (state->done) {
                if (state->error) std::rethrow_exception(state->error);
                co_return std::move(state->value);
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return std::nullopt;
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(kDetachedPollInterval, deadline - now));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace pelso::async
