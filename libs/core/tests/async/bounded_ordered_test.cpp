/*
 * Tests run_bounded_ordered, which applies an operation to each input item under two limits at
 * once: a per-call limit and the permits of a shared Semaphore. It returns the results in input
 * order. slow_item tracks how many operations overlap in a Gauge, so the tests can check both
 * bounds. Its delays make later items finish first. Further tests cover empty input, a zero limit,
 * a throwing operation, and permits coming back after the call is cancelled.
 */
#include "pelso/async/bounded_ordered.hpp"

#include "support/async_run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

namespace pelso::test {
namespace {

using namespace std::chrono_literals;

// Counts the operations running at once and the highest count seen.
struct Gauge {
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
};

// Sleeps longer for earlier items, so later items finish first; item 3 of a list fails.
asio::awaitable<std::string> slow_item(Gauge* gauge, int item) {
    const int now = ++gauge->running;
    // Raises peak to now only when now is larger. A failed compare_exchange_weak reloads seen, so
    // the loop ends once peak is at least now.
    for (int seen = gauge->peak; now > seen && !gauge->peak.compare_exchange_weak(seen, now);) {
    }
    // Item 0 waits 35 ms and item 9 waits 8 ms, so completion order is the reverse of input order,
    // and ordered results show real reordering.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5 + (10 - item) * 3));
    co_await timer.async_wait(asio::use_awaitable);
    // The decrement comes after the wait, so the count covers the whole sleep.
    --gauge->running;
    // Item 3 still returns normally; only its text differs, which lets the order check spot it.
    co_return item == 3 ? "failed " + std::to_string(item) : "item " + std::to_string(item);
}

// Returns 0 to n-1; any n of zero or less gives an empty vector.
std::vector<int> range(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

TEST(RunBoundedOrdered, KeepsInputOrderAndBothBounds) {
    auto limiter = async::Semaphore::create(4);
    Gauge gauge;
    auto op = [&gauge](int item) { return slow_item(&gauge, item); };
    // The per-call limit is 2 while the limiter has 4 free permits, so a peak of at most 2 shows
    // the smaller bound wins.
    auto results = run(async::run_bounded_ordered(limiter, range(10), 2, op));
    ASSERT_EQ(results.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(results[i], (i == 3 ? "failed " : "item ") + std::to_string(i));
    EXPECT_LE(gauge.peak, 2);

    // Two calls at once share the limiter's four permits.
    Gauge shared;
    auto op2 = [&shared](int item) { return slow_item(&shared, item); };
    // Both calls are in flight together and each asks for 4, but the limiter holds only 4 in
    // total, so the combined peak must stay at or below 4.
    auto a = asio::co_spawn(test_runtime().executor(), async::run_bounded_ordered(limiter, range(4), 4, op2),
                            asio::use_future);
    auto b = asio::co_spawn(test_runtime().executor(), async::run_bounded_ordered(limiter, range(4), 4, op2),
                            asio::use_future);
    EXPECT_EQ(a.get().size(), 4u);
    EXPECT_EQ(b.get().size(), 4u);
    EXPECT_LE(shared.peak, 4);
    // Both futures have completed here, so every permit either call took must be back.
    EXPECT_EQ(limiter->available_permits(), 4u);
}

TEST(RunBoundedOrdered, EmptyZeroLimitAndAThrowingOperation) {
    auto limiter = async::Semaphore::create(4);
    Gauge gauge;
    auto op = [&gauge](int item) { return slow_item(&gauge, item); };
    EXPECT_TRUE(run(async::run_bounded_ordered(limiter, std::vector<int>{}, 4, op)).empty());
    EXPECT_EQ(gauge.peak, 0);
    // A zero limit is refused even though the input is not empty.
    EXPECT_EQ(run_error(async::run_bounded_ordered(limiter, range(3), 0, op)), "bounded work requires a non-zero limit");

    auto throwing = [](int) -> asio::awaitable<int> { throw Error("boom"); };
    EXPECT_EQ(run_error(async::run_bounded_ordered(limiter, range(3), 4, throwing)), "bounded task must not panic");
    // Gives the failed call time to hand its permits back before they are counted.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(limiter->available_permits(), 4u);
}

TEST(RunBoundedOrdered, AbandonedCallGivesItsPermitsBack) {
    auto limiter = async::Semaphore::create(4);
    auto forever = [](int) -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::use_awaitable);
        co_return 0;
    };
    auto task = async::spawn(test_runtime().executor(), async::run_bounded_ordered(limiter, range(6), 4, forever));
    // With 6 items and a limit of 4, the call should hold all four permits. This polls for up to
    // 500 ms until none are free.
    for (int i = 0; i < 100 && limiter->available_permits() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(limiter->available_permits(), 0u);
    task.cancel();
    // After the cancel, polls for up to 1 s for all four permits to return.
    for (int i = 0; i < 200 && limiter->available_permits() != 4; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(limiter->available_permits(), 4u);
}

}  // namespace
}  // namespace pelso::test
