/*
 * Runs an io_context on a pool of threads, and offers with_timeout, which races an awaitable
 * against a steady timer.
 */
#include "pelso/async/runtime.hpp"

#include <algorithm>

namespace pelso::async {

namespace {

asio::awaitable<void> mark_done(asio::awaitable<void> op, bool& done) {
    co_await std::move(op);
    done = true;
}

}  // namespace

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    bool done = false;
    auto [order, op_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, mark_done(std::move(op), done), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // order[0] is the index of whichever operation finished first; 0 is op, so op beat the timer
    // and any exception it threw propagates.
    if (order[0] == 0) {
        if (op_error) std::rethrow_exception(op_error);
        co_return true;
    }
    // The timer finished first but with an error, so it was cancelled rather than expired.
    if (timer_error) {
        if (op_error) std::rethrow_exception(op_error);
        detail::throw_aborted();
    }
    co_return false;
}

Runtime::Runtime(Options options) {
    std::size_t io_threads = options.io_threads;
    // Zero means one thread per hardware thread, never fewer than kMinIoThreads;
    // hardware_concurrency may report 0.
    if (io_threads == 0) io_threads = std::max<std::size_t>(kMinIoThreads, std::thread::hardware_concurrency());
    std::size_t blocking = options.blocking_threads ? options.blocking_threads : kDefaultBlockingThreads;
    asio::make_service<detail::BlockingPool>(io_, blocking);
    // Keeps run() from returning while the context has no work; stop() resets it before stopping.
    guard_.emplace(io_.get_executor());
    threads_.reserve(io_threads);
    for (std::size_t i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    // Clearing threads_ makes a second stop(), such as the one in the destructor, join nothing.
    threads_.clear();
}

}  // namespace pelso::async
