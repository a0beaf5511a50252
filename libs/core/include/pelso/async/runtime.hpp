#pragma once

#include "pelso/async/task.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace pelso::async {

// Threads that run the io_context when the caller does not say.
inline constexpr std::size_t kMinIoThreads = 1;
// Threads of the blocking pool when the caller does not say: enough that a few slow store calls do not
// hold up the rest.
inline constexpr std::size_t kDefaultBlockingThreads = 8;

namespace detail {

// The blocking pool of an execution context, found by run_blocking through the awaiting coroutine's
// executor. A Runtime installs it with its own size; any other context gets the default size on first use.
// Threads start as work arrives, one whenever every running thread has work, up to the size: a short
// command that makes one store call then starts one thread, not the whole pool.
class BlockingPool : public asio::execution_context::service {
public:
    using key_type = BlockingPool;
    static inline asio::execution_context::id id;

    explicit BlockingPool(asio::execution_context& ctx) : BlockingPool(ctx, kDefaultBlockingThreads) {}
    BlockingPool(asio::execution_context& ctx, std::size_t threads)
        : asio::execution_context::service(ctx), max_threads_(threads ? threads : 1) {}

    // Runs `work` on one of the pool's threads. `work` must not throw.
    template <class F>
    void post(F work) {
        const std::size_t pending = pending_.fetch_add(1, std::memory_order_acq_rel) + 1;
        grow_for(pending);
        asio::post(pool_, [this, work = std::move(work)]() mutable {
            work();
            pending_.fetch_sub(1, std::memory_order_acq_rel);
        });
    }

private:
    void grow_for(std::size_t pending) {
        std::lock_guard lock(mutex_);
        if (threads_.size() >= std::min(pending, max_threads_)) return;
        try {
            threads_.emplace_back([this] { pool_.attach(); });
        } catch (...) {
            // The running threads take the work; with none there is nothing to run it.
            if (threads_.empty()) throw;
        }
    }

    void shutdown() override {
        pool_.stop();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
        pool_.join();
    }

    const std::size_t max_threads_;
    // No threads of its own: the threads above attach to it.
    asio::thread_pool pool_{0};
    std::atomic<std::size_t> pending_{0};
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> op, std::optional<T>& out) {
    out.emplace(co_await std::move(op));
}

[[noreturn]] inline void throw_aborted() {
    throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace detail

// Runs blocking work (SQLite, file I/O, big parses) on the blocking pool and resumes the coroutine on its
// own executor with the result, or rethrows what `fn` threw. The work itself cannot be interrupted: a
// cancellation that arrives meanwhile takes effect when it is done, with operation_aborted.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto ex = co_await asio::this_coro::executor;
    auto& ctx = asio::query(ex, asio::execution::context);
    auto& pool = asio::use_service<detail::BlockingPool>(ctx);
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    auto initiation = [&](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        pool.post([&, work, handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            try {
                if constexpr (std::is_void_v<R>) fn(); else result.emplace(fn());
            } catch (...) {
                error = std::current_exception();
            }
            asio::post(work, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(initiation,
                                                                                           asio::use_awaitable);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) detail::throw_aborted();
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Races `op` against a timer: the result of `op`, or nullopt when `limit` passed first (`op` is then
// cancelled and waited for). Errors of `op` are rethrown; a cancellation from outside throws
// operation_aborted, never passes for a time-out.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    std::optional<T> out;
    auto [order, op_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, detail::store_result<T>(std::move(op), out), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (op_error) std::rethrow_exception(op_error);
        co_return out;
    }
    if (timer_error) {
        if (op_error) std::rethrow_exception(op_error);
        detail::throw_aborted();
    }
    co_return std::nullopt;
}

// The same for work without a result: true when it finished in time.
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration limit);

// The process's asynchronous runtime: an io_context run by a fixed set of threads, and a blocking pool
// for run_blocking. Destroying it stops both and joins their threads; unfinished tasks are dropped.
class Runtime {
public:
    struct Options {
        std::size_t io_threads = 0;        // 0: one per hardware thread
        std::size_t blocking_threads = 0;  // 0: kDefaultBlockingThreads
    };

    Runtime() : Runtime(Options{}) {}
    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io_context() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }

    template <class T>
    Task<T> spawn(asio::awaitable<T> work) {
        return async::spawn(executor(), std::move(work));
    }

    // Runs `work` to its end from a thread outside the runtime and returns its result (or throws). Never
    // call it from one of the runtime's own threads.
    template <class T>
    T block_on(asio::awaitable<T> work) {
        std::promise<void> done;
        auto finished = done.get_future();
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> out{};
        asio::co_spawn(asio::make_strand(executor()), body<T>(std::move(work), out),
                       [&done](std::exception_ptr e) {
                           if (e) done.set_exception(e); else done.set_value();
                       });
        finished.get();
        if constexpr (!std::is_void_v<T>) return std::move(*out);
    }

    // Stops the io threads and joins them; idempotent.
    void stop();

private:
    template <class T>
    static asio::awaitable<void> body(asio::awaitable<T> work,
                                      std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>& out) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            out = true;
        } else {
            out.emplace(co_await std::move(work));
        }
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace pelso::async
