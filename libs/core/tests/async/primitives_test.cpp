/*
 * Tests the async primitives on a Runtime. AsyncMutex must serve waiters in arrival order and
 * exclude them from each other. Semaphore permits can be moved between tasks, and waiters are
 * served first-come. Watch channels report each new value and the sender's departure. Task
 * cancellation must reach every kind of await. run_blocking and with_timeout must report values,
 * errors and cancellation. join_error and is_aborted turn a joined task's outcome into a value the
 * tests can compare, and Log gathers task output under a std::mutex.
 */
#include "pelso/async/mutex.hpp"
#include "pelso/async/runtime.hpp"
#include "pelso/async/semaphore.hpp"
#include "pelso/async/task.hpp"
#include "pelso/async/watch.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using pelso::async::AsyncMutex;
using pelso::async::Runtime;
using pelso::async::Semaphore;
using pelso::async::Task;
using pelso::async::WatchSender;

namespace {

// Rethrows the captured error and reports true only for an asio::system_error carrying
// operation_aborted, which is how the tests recognise a cancelled task.
bool is_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const asio::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

template <class T>
std::exception_ptr join_error(Runtime& rt, Task<T>& task) {
    try {
        rt.block_on(task.join());
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

// Cancelling the awaiting task makes async_wait throw, so this sleep serves as the cancellable
// await in several tests.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Tasks may run on different io threads, so every access goes through the mutex, and items returns
// a copy.
class Log {
public:
    void add(std::string s) {
        std::lock_guard lk(m_);
        items_.push_back(std::move(s));
    }
    std::vector<std::string> items() {
        std::lock_guard lk(m_);
        return items_;
    }

private:
    std::mutex m_;
    std::vector<std::string> items_;
};

}  // namespace

TEST(AsyncMutex, ServesWaitersInArrivalOrderAndSkipsCancelledOnes) {
    // One io thread: tasks start in the order they were spawned, so their arrival order is known.
    Runtime rt({.io_threads = 1});
    AsyncMutex mutex;
    // The lock is held before any task starts, so all four tasks must queue.
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    Log log;
    std::vector<Task<void>> tasks;
    for (std::string name : {"a", "b", "c", "d"}) {
        tasks.push_back(rt.spawn([](AsyncMutex& m, Log& log, std::string name) -> asio::awaitable<void> {
            auto g = co_await m.lock();
            log.add(name);
            co_await sleep_for(1ms);
        }(mutex, log, name)));
    }
    // Task c is cancelled while still queued; its join must report an abort and it must never
    // reach the log.
    tasks[2].cancel();
    EXPECT_TRUE(is_aborted(join_error(rt, tasks[2])));
    // The release passes the lock down the queue, skipping the cancelled waiter, which gives the
    // log order a, b, d.
    held->unlock();
    for (int i : {0, 1, 3}) EXPECT_EQ(join_error(rt, tasks[i]), nullptr);
    EXPECT_EQ(log.items(), (std::vector<std::string>{"a", "b", "d"}));
    // Once every guard is gone, nothing still holds the lock.
    EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, TryLockRefusesWhileHeldOrQueued) {
    Runtime rt({.io_threads = 2});
    AsyncMutex mutex;
    auto g = mutex.try_lock();
    ASSERT_TRUE(g);
    // A second try_lock fails while the first guard is alive.
    EXPECT_FALSE(mutex.try_lock());
    auto waiter = rt.spawn([](AsyncMutex& m) -> asio::awaitable<int> {
        auto g2 = co_await m.lock();
        co_return 7;
    }(mutex));
    // Gives the waiter time to queue behind the held guard before it is released.
    std::this_thread::sleep_for(20ms);
    g.reset();
    EXPECT_EQ(rt.block_on(waiter.join()), 7);
    // The waiter's guard ended with its coroutine, so the lock is free again.
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ManyTasksNeverOverlap) {
    Runtime rt({.io_threads = 4});
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // The counter is a plain int, so reaching 50 × 20 = 1000 depends on the mutex serialising
    // every increment.
    int counter = 0;
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 50; ++i) {
        tasks.push_back(rt.spawn([](AsyncMutex& m, std::atomic<int>& in, std::atomic<int>& ov, int& c) -> asio::awaitable<void> {
            for (int k = 0; k < 20; ++k) {
                auto g = co_await m.lock();
                // Counts any entry that finds another task already inside.
                if (in.fetch_add(1) != 0) ov.fetch_add(1);
                ++c;
                auto ex = co_await asio::this_coro::executor;
                // Yields while holding the lock, so a broken mutex would let another task enter
                // and raise overlaps.
                co_await asio::post(ex, asio::use_awaitable);
                in.fetch_sub(1);
            }
        }(mutex, inside, overlaps, counter)));
    }
    for (auto& t : tasks) rt.block_on(t.join());
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, 1000);
}

TEST(Semaphore, OwnedPermitOutlivesItsScopeAndReturnsItsPermits) {
    Runtime rt({.io_threads = 2});
    auto sem = Semaphore::create(3);
    // Takes 2 of 3 permits, leaving 1, so the try for 2 below must fail.
    auto permit = rt.block_on(sem->acquire_owned(2));
    EXPECT_EQ(permit.count(), 2u);
    EXPECT_EQ(sem->available_permits(), 1u);
    EXPECT_FALSE(sem->try_acquire_owned(2));
    // The permit travels into a task and is released there.
    auto task = rt.spawn([](Semaphore::OwnedPermit p) -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        p.release();
    }(std::move(permit)));
    rt.block_on(task.join());
    EXPECT_EQ(sem->available_permits(), 3u);
}

TEST(Semaphore, LargeWaiterHoldsBackLaterOnesUntilCancelled) {
    Runtime rt({.io_threads = 1});
    auto sem = Semaphore::create(1);
    auto first = sem->try_acquire_owned(1);
    ASSERT_TRUE(first);
    // A waiter for two permits queues first on the single io thread, then a waiter for one.
    auto big = rt.spawn([](std::shared_ptr<Semaphore> s) -> asio::awaitable<void> {
        auto p = co_await s->acquire_owned(2);
    }(sem));
    std::atomic<bool> small_done{false};
    auto small = rt.spawn([](std::shared_ptr<Semaphore> s, std::atomic<bool>& done) -> asio::awaitable<void> {
        auto p = co_await s->acquire_owned(1);
        done = true;
    }(sem, small_done));
    first.reset();
    // One permit is free, but the waiter asking for two is first in line.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(small_done.load());
    // The freed permit stays unclaimed, because the small waiter may not pass the big one ahead of
    // it.
    EXPECT_EQ(sem->available_permits(), 1u);
    big.cancel();
    EXPECT_TRUE(is_aborted(join_error(rt, big)));
    EXPECT_EQ(join_error(rt, small), nullptr);
    EXPECT_TRUE(small_done.load());
    // The small waiter took the freed permit and gave it back on finishing, so the count is 1
    // again.
    EXPECT_EQ(sem->available_permits(), 1u);
}

TEST(Watch, ReceiversSeeNewValuesAndTheSendersDeparture) {
    Runtime rt({.io_threads = 2});
    auto sender = std::make_unique<WatchSender<bool>>(false);
    auto rx1 = sender->subscribe();
    auto rx2 = sender->subscribe();
    // A new receiver has not changed yet; it counts the initial false as already seen.
    EXPECT_FALSE(rx1.has_changed());
    auto waiter = [](pelso::async::WatchReceiver<bool> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        while (co_await rx.changed()) seen.push_back(rx.get() ? 1 : 0);
        seen.push_back(-1);
        co_return seen;
    };
    auto t1 = rt.spawn(waiter(rx1));
    auto t2 = rt.spawn(waiter(rx2));
    std::this_thread::sleep_for(20ms);
    sender->send(true);
    std::this_thread::sleep_for(20ms);
    // Destroying the sender makes every pending changed() return false.
    sender.reset();
    auto s1 = rt.block_on(t1.join());
    auto s2 = rt.block_on(t2.join());
    EXPECT_EQ(s1, (std::vector<int>{1, -1}));
    EXPECT_EQ(s2, (std::vector<int>{1, -1}));
}

TEST(Watch, AValueSentBeforeTheWaitIsNotMissed) {
    Runtime rt({.io_threads = 1});
    WatchSender<int> sender(0);
    auto rx = sender.subscribe();
    sender.send(5);
    // A value sent before any wait is already pending on the receiver.
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(rt.block_on(rx.changed()));
    EXPECT_EQ(rx.get(), 5);
    // After the wait and the read, the value counts as seen.
    EXPECT_FALSE(rx.has_changed());
}

TEST(Task, CancellationReachesEveryKindOfAwait) {
    Runtime rt({.io_threads = 4});
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    // With zero permits, the acquire below can never succeed, so only cancellation can end it.
    auto sem = Semaphore::create(0);
    WatchSender<bool> stop(false);

    std::vector<Task<void>> tasks;
    tasks.push_back(rt.spawn(sleep_for(std::chrono::hours(1))));
    tasks.push_back(rt.spawn([](AsyncMutex& m) -> asio::awaitable<void> { auto g = co_await m.lock(); }(mutex)));
    tasks.push_back(rt.spawn([](std::shared_ptr<Semaphore> s) -> asio::awaitable<void> {
        auto p = co_await s->acquire_owned();
    }(sem)));
    tasks.push_back(rt.spawn([](pelso::async::WatchReceiver<bool> rx) -> asio::awaitable<void> {
        co_await rx.changed();
    }(stop.subscribe())));
    tasks.push_back(rt.spawn([]() -> asio::awaitable<void> {
        // The two-hour timeout outlasts the one-hour sleep, so only cancellation can end this task
        // within the test.
        auto r = co_await pelso::async::with_timeout(sleep_for(std::chrono::hours(1)), std::chrono::hours(2));
        (void)r;
    }()));
    for (auto& t : tasks) t.cancel();
    for (auto& t : tasks) EXPECT_TRUE(is_aborted(join_error(rt, t)));
    // The cancelled lock waiter did not take the lock with it.
    held.reset();
    // The cancelled lock waiter never took the lock, so try_lock succeeds once the guard is gone.
    EXPECT_TRUE(mutex.try_lock());
    // The cancelled acquire left the semaphore's count at zero.
    EXPECT_EQ(sem->available_permits(), 0u);
}

TEST(Task, AwaitsAfterACaughtCancellationStillThrow) {
    Runtime rt({.io_threads = 2});
    std::atomic<int> caught{0};
    auto task = rt.spawn([](std::atomic<int>& caught) -> asio::awaitable<void> {
        try {
            co_await sleep_for(std::chrono::hours(1));
        } catch (const asio::system_error&) {
            ++caught;
        }
        // This second sleep throws the abort again, so the task ends aborted even though the first
        // abort was caught.
        co_await sleep_for(1ms);
    }(caught));
    std::this_thread::sleep_for(20ms);
    task.cancel();
    EXPECT_TRUE(is_aborted(join_error(rt, task)));
    EXPECT_EQ(caught.load(), 1);
}

TEST(Task, JoinReturnsTheValueOrTheErrorAndLateCancelIsHarmless) {
    Runtime rt({.io_threads = 2});
    auto ok = rt.spawn([]() -> asio::awaitable<std::string> { co_return "done"; }());
    EXPECT_EQ(rt.block_on(ok.join()), "done");
    ok.cancel();
    // Cancelling a finished task leaves it finished with its result intact.
    EXPECT_TRUE(ok.is_finished());
    auto bad = rt.spawn([]() -> asio::awaitable<int> {
        throw std::runtime_error("broken");
        // The co_return makes the lambda a coroutine, so the throw happens inside the task and
        // reaches join.
        co_return 1;
    }());
    try {
        rt.block_on(bad.join());
        FAIL() << "join should rethrow";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "broken");
    }
}

TEST(RunBlocking, RunsOnThePoolAndBringsBackValuesAndErrors) {
    // One io thread and two blocking threads, so any thread id different from the io thread's
    // comes from the pool.
    Runtime rt({.io_threads = 1, .blocking_threads = 2});
    auto io_thread = rt.block_on([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
    auto [pool_thread, value] = rt.block_on([]() -> asio::awaitable<std::pair<std::thread::id, int>> {
        int v = co_await pelso::async::run_blocking([] { return 41 + 1; });
        auto id = co_await pelso::async::run_blocking([] { return std::this_thread::get_id(); });
        co_return std::make_pair(id, v);
    }());
    EXPECT_EQ(value, 42);
    EXPECT_NE(pool_thread, io_thread);
    EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
        co_await pelso::async::run_blocking([] { throw std::runtime_error("disk"); });
    }()),
                 std::runtime_error);
}

TEST(RunBlocking, CancellationTakesEffectWhenTheWorkEnds) {
    Runtime rt({.io_threads = 2, .blocking_threads = 1});
    std::atomic<bool> release{false};
    std::atomic<bool> finished_work{false};
    auto task = rt.spawn([](std::atomic<bool>& release, std::atomic<bool>& fin) -> asio::awaitable<int> {
        auto work = [&] {
            while (!release) std::this_thread::sleep_for(1ms);
            fin = true;
            return 1;
        };
        co_return co_await pelso::async::run_blocking(work);
    }(release, finished_work));
    std::this_thread::sleep_for(20ms);
    task.cancel();
    std::this_thread::sleep_for(20ms);
    // Cancellation does not end the task while its blocking work is still running.
    EXPECT_FALSE(task.is_finished());
    release = true;
    // Once the work returns, the task reports the abort instead of the work's value 1.
    EXPECT_TRUE(is_aborted(join_error(rt, task)));
    EXPECT_TRUE(finished_work.load());
}

TEST(WithTimeout, ResultTimeoutErrorAndOutsideCancellationAreTold) {
    Runtime rt({.io_threads = 2});
    auto value = rt.block_on(pelso::async::with_timeout(
        []() -> asio::awaitable<int> { co_return 3; }(), std::chrono::hours(1)));
    // A body that finishes first yields its value wrapped in an optional.
    EXPECT_EQ(value, std::optional<int>(3));

    std::atomic<bool> reached_end{false};
    auto timed_out = rt.block_on(pelso::async::with_timeout(
        [](std::atomic<bool>& end) -> asio::awaitable<int> {
            co_await sleep_for(std::chrono::hours(1));
            end = true;
            co_return 1;
        }(reached_end),
        10ms));
    // On timeout, the result is an empty optional and the body never gets past its sleep.
    EXPECT_FALSE(timed_out);
    EXPECT_FALSE(reached_end.load());

    // An error ends the race at once instead of waiting for the timer.
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(rt.block_on(pelso::async::with_timeout(
                     []() -> asio::awaitable<void> {
                         throw std::runtime_error("io");
                         co_return;
                     }(),
                     std::chrono::hours(1))),
                 std::runtime_error);
    // The body's error ends the wait at once instead of after the hour-long timer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));

    auto task = rt.spawn(pelso::async::with_timeout(sleep_for(std::chrono::hours(1)), std::chrono::hours(1)));
    std::this_thread::sleep_for(20ms);
    task.cancel();
    // An outside cancel surfaces as an abort, not as an empty optional.
    EXPECT_TRUE(is_aborted(join_error(rt, task)));
}
